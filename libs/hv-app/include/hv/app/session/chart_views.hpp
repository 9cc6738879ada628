#pragma once
// The three clinical read views of one patient:
//
//   open_chart(session, patient, request)      -> header + current record views ("chart.opened")
//   emergency_card(session, patient, request)  -> the facts needed in an emergency
//   ("emergency.viewed") record_history(session, record)            -> every version of one record
//   ("record.history_viewed")
//
// Each passes the access rule (the chart and the card with the member's
// break-glass request, the history with none), loads and verifies the chart
// and appends its audit entry before it answers.

#include <hv/app/session/chart.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace hv::app {

// The vital signs of the emergency card, in the order it lists them.
inline constexpr std::array<std::string_view, 7> kEmergencyVitalCodes = {
    "8480-6", "8462-4", "8867-4", "9279-1", "8310-5", "59408-5", "29463-7"};

// The header of the chart and of the emergency card; today is the UTC date
// of the clock's current time.
PatientHeader build_patient_header(const Clock& clock, const PatientIndexEntry& entry,
                                   bool records_intact);

AppResult<Chart> open_chart(Session& session, const hv::Uuid& patient_id,
                            const std::optional<BreakGlassRequest>& request);
AppResult<EmergencyCard> emergency_card(Session& session, const hv::Uuid& patient_id,
                                        const std::optional<BreakGlassRequest>& request);
AppResult<std::vector<VersionView>> record_history(Session& session, const hv::Uuid& record_id);

}  // namespace hv::app
