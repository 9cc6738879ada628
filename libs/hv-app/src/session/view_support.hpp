#pragma once
// Small pieces the patient list, the patient header and the exports share:
// the UTC calendar date of an instant, the age in full years on a date, the
// blood type shown for an index entry, the test for a live break-glass
// grant, and the audit entry of a member's action (on one patient).

#include <hv/app/session/session.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hv::app::detail {

// The UTC calendar date of `t`.
constexpr hv::CivilDate utc_date(hv::Timestamp t) noexcept {
  constexpr std::int64_t kSecsPerDay = 86400;
  std::int64_t days = t.secs / kSecsPerDay;
  if (t.secs % kSecsPerDay < 0) --days;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return hv::CivilDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// Today's year minus the birth year, less one while today's month and day
// come before the birth month and day; held in 16 bits (clamped).
constexpr std::int16_t age_on(const hv::CivilDate& birth, const hv::CivilDate& today) noexcept {
  std::int64_t age = std::int64_t{today.year} - birth.year;
  if (today.month < birth.month || (today.month == birth.month && today.day < birth.day)) --age;
  if (age > std::numeric_limits<std::int16_t>::max())
    return std::numeric_limits<std::int16_t>::max();
  if (age < std::numeric_limits<std::int16_t>::min())
    return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(age);
}

// The display text of the blood type when the demographics are verified and
// one is recorded.
inline std::optional<std::string> shown_blood_type(const PatientIndexEntry& entry) {
  if (!entry.demographics_verified || !entry.demographics.blood_type) return std::nullopt;
  return domain::format_blood_type(*entry.demographics.blood_type);
}

// A grant allows access while its expiry lies after `now`.
inline bool has_live_grant(const Session& session, const hv::Uuid& patient_id,
                           const hv::Timestamp& now) {
  const auto& grants = session.break_glass();
  const auto it = grants.find(patient_id);
  return it != grants.end() && it->second > now;
}

// The index entry of a patient, or nullptr. The index holds each patient once
// (it is built from the patients' rows), so the search stops at the first match.
inline const PatientIndexEntry* find_index_entry(const Session& session, const hv::Uuid& id) {
  for (const PatientIndexEntry& entry : session.book().patients) {
    if (entry.patient_id == id) return &entry;
  }
  return nullptr;
}

// The audit entry of the signed-in member's `action`.
inline AuditEntryDraft member_draft(const Session& session, std::string_view action) {
  AuditEntryDraft draft;
  draft.action = std::string(action);
  draft.actor_id = session.member().user.staff_id;
  return draft;
}

// The audit entry of the signed-in member's `action` on one patient.
inline AuditEntryDraft patient_draft(const Session& session, std::string_view action,
                                     const hv::Uuid& patient_id) {
  AuditEntryDraft draft = member_draft(session, action);
  draft.patient_id = patient_id;
  return draft;
}

}  // namespace hv::app::detail
