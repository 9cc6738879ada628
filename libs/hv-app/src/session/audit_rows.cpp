/*
 * Turns stored audit entries into rows for display and decides for each whether it counts as
 * verified. build_audit_rows walks the entries once: it resolves the actor through
 * author_from_registry, asks allowed whether that actor may have written the action, and combines
 * the answer with the point where the chain failed. A row that fails a check is still returned,
 * with verified false. The page state holds references, so what they refer to has to outlive the
 * call.
 */
#include "session/audit_rows.hpp"
#include <hv/app/audit/entry.hpp>
#include <hv/crypto/sign.hpp>

#include <utility>

namespace hv::app {

Author author_from_registry(const StaffRegistry& registry, const domain::StaffId& id) {
  const auto it = registry.find(id);
  if (it == registry.end()) return Author{id, "?", std::nullopt};
  return Author{id, it->second.profile.display_name, it->second.profile.role};
}

namespace {

// A member with no added_at needs no receipt. One who has it counts only once their id is in
// clinical_receipts, and a removed member never counts.
bool clinical_member(const ReplayedStaff& m, const domain::StaffId& id,
                     const AuditPageState& state) {
  return !m.removed_at && (!m.added_at || state.clinical_receipts.contains(id));
}

// Whether the actor may have written an entry of this action, by the
// session's replayed state.
bool allowed(std::string_view action, const std::optional<domain::StaffId>& actor,
             const AuditPageState& state) {
  namespace a = audit_action;
  const bool needs_admin = action == a::kStaffAdded || action == a::kStaffRemoved ||
                           action == a::kVaultKeysRotated || action == a::kAppUpdateStarted ||
                           action == a::kVaultRecoveryConfigured ||
                           action == a::kVaultRollbackAcknowledged;
  const bool restricted = needs_admin || action == a::kStaffKeyGranted ||
                          action == a::kVaultClinicalKeyRotated || action == a::kStaffKeyReceived;
  // Unrestricted actions pass even with no actor or one the registry doesn't know; the lookups
  // below apply only to restricted ones.
  if (!restricted) return true;
  if (!actor) return false;
  const auto it = state.staff_registry.find(*actor);
  if (it == state.staff_registry.end()) return false;
  const ReplayedStaff& m = it->second;
  const domain::Role role = m.profile.role;
  if (needs_admin) return role == domain::Role::Admin;
  if (action == a::kStaffKeyGranted) {
    return role == domain::Role::Doctor && clinical_member(m, *actor, state);
  }
  if (action == a::kVaultClinicalKeyRotated) {
    return role != domain::Role::Admin && clinical_member(m, *actor, state);
  }
  return state.clinical_receipts.contains(*actor);  // staff.key_received
}

}  // namespace

std::vector<AuditEntryView> build_audit_rows(std::vector<store::AuditRow> entries,
                                             const AuditPageState& state) {
  std::vector<AuditEntryView> rows;
  rows.reserve(entries.size());
  for (store::AuditRow& e : entries) {
    AuditEntryView row;
    row.seq = e.seq;
    std::optional<domain::StaffId> actor;
    if (e.actor_id) actor = domain::StaffId{hv::Uuid{*e.actor_id}};
    // An actor found among the recovery ids skips the role check, and row.actor is left unset.
    const bool by_principal = actor && (state.recovery_uses.contains(*actor) ||
                                        (state.recovery && state.recovery->principal_id == *actor));
    bool ok = true;
    if (!by_principal) {
      if (actor) row.actor = author_from_registry(state.staff_registry, *actor);
      ok = allowed(e.action, actor, state);
    }
    // The failing entry itself is unverified too: with failed_at 120, row 119 can be verified, but
    // 120 and later can't.
    row.verified = ok && (!state.failed_at || e.seq < *state.failed_at);
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500,000,000 ns. A later
    // time leaves row.at at its default.
    if (e.at_ms <= kLatestShownAuditMs) {
      row.at.secs = static_cast<std::int64_t>(e.at_ms / 1000);
      row.at.nanos = static_cast<std::uint32_t>((e.at_ms % 1000) * 1'000'000);
    }
    // Moved only now because allowed reads e.action above.
    row.action = std::move(e.action);
    if (e.patient_id) {
      row.patient_id = hv::Uuid{*e.patient_id};
      if (state.find_patient) {
        if (const domain::Demographics* d = state.find_patient(*row.patient_id)) {
          row.patient_name = domain::format_full_name(*d);
        }
      }
    }
    if (e.record_id) row.record_id = hv::Uuid{*e.record_id};
    row.detail = std::move(e.detail);
    row.signer_fingerprint = crypto::parse_verifying_key(e.signer_key)
                                 ? crypto::format_key_fingerprint(e.signer_key)
                                 : std::string("invalid");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace hv::app
