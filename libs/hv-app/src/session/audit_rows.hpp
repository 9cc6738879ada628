#pragma once
// The rows of the audit page: each stored entry as the administrator sees it,
// with the actor and patient by name, the signer's key fingerprint, and
// whether the row counts as verified against the session's replayed state.

#include <hv/app/audit/replay.hpp>
#include <hv/app/session/views.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace hv::app {

// What the audit page reads of the session.
struct AuditPageState {
  // The seq at which the session's last chain verification failed.
  std::optional<std::uint64_t> failed_at;
  const StaffRegistry& staff_registry;
  const std::set<domain::StaffId>& clinical_receipts;
  const std::set<domain::StaffId>& recovery_uses;
  const std::optional<RecoveryPrincipal>& recovery;
  // The patient index: a patient's demographics, or nullptr when not held.
  std::function<const domain::Demographics*(const hv::Uuid&)> find_patient;
};

// The author as the registry knows it; an unknown id is "?" without a role.
Author author_from_registry(const StaffRegistry& registry, const domain::StaffId& id);

// Times after 9999-12-30T22:00:00Z are shown as the epoch.
inline constexpr std::uint64_t kLatestShownAuditMs = 253'402'207'200'000;

// One row per entry, in the page's order. Never fails.
std::vector<AuditEntryView> build_audit_rows(std::vector<store::AuditRow> entries,
                                             const AuditPageState& state);

}  // namespace hv::app
