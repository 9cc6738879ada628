/*
 * Decides whether a key rotation or staff removal may go ahead, first from what the session knows
 * and then against the vault on disk. check_staff_removal works on the replayed registry and
 * changes nothing; refresh_from_vault reads the header, verifies the audit chain anew and replaces
 * the session's replay as its last step.
 */
#include "session/staff_removal.hpp"
#include <hv/app/audit/verify.hpp>
#include <hv/store/header.hpp>

#include <algorithm>

namespace hv::app {

namespace {

constexpr std::string_view kAuditLogBroken = "the audit log is broken";

// Enrolled at creation, or a receiver of a granted clinical key; never an
// administrator, never a removed member.
bool holds_clinical_access(const Session& v, const ReplayedStaff& entry) {
  if (entry.removed_at || entry.profile.role == domain::Role::Admin) return false;
  return !entry.added_at || v.replayed().clinical_holders.count(entry.profile.id) != 0;
}

}  // namespace

AppResult<void> check_staff_removal(const Session& session,
                                    const std::optional<domain::StaffId>& member) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));
  // Comes before any look at the registry, since the member lookup and the counts below rest on
  // the replayed log.
  if (session.vault().audit_failure) return hv::fail(AppError::integrity(kAuditLogBroken));
  // Without a member there is no one to remove, as in a plain rotation, so the caller's right and
  // an unbroken log suffice.
  if (!member) return {};
  const auto it = session.replayed().staff.find(*member);
  if (it == session.replayed().staff.end() || it->second.removed_at)
    return hv::fail(AppErrorKind::NotFound);
  if (*member == session.member().user.staff_id)
    return hv::fail(AppError::invalid("staff", "yourself"));
  const ReplayedStaff& target = it->second;
  // Removing someone without clinical access cannot take away the last holder, so the count is
  // skipped.
  if (!holds_clinical_access(session, target)) return {};
  // Counts who would remain. If the target is a doctor and the one other holder is not,
  // other_holder ends true and other_doctor false: "last doctor". With no other holder at all,
  // "last clinician" is reported first.
  bool other_holder = false;
  bool other_doctor = false;
  for (const auto& [id, entry] : session.replayed().staff) {
    if (id == *member || !holds_clinical_access(session, entry)) continue;
    other_holder = true;
    if (entry.profile.role == domain::Role::Doctor) other_doctor = true;
  }
  if (!other_holder) return hv::fail(AppError::invalid("staff", "last clinician"));
  if (target.profile.role == domain::Role::Doctor && !other_doctor) {
    return hv::fail(AppError::invalid("staff", "last doctor"));
  }
  return {};
}

AppResult<void> refresh_from_vault(Session& session) {
  HV_TRY(const store::LoadedVaultHeader loaded, store::read_vault_header(session.vault().paths));
  const store::KeySlot& mine = session.member().key_slot;
  const bool still_there = std::any_of(
      loaded.header.slots.begin(), loaded.header.slots.end(), [&](const store::KeySlot& s) {
        // The id alone is not enough: a slot rewritten under the same id with a new salt or new
        // costs no longer matches what this session signed in with.
        return s.slotId == mine.slotId && s.salt == mine.salt && s.kdf == mine.kdf;
      });
  if (!still_there) return hv::fail(AppErrorKind::InUse);
  HV_TRY(AuditReplay replay, verify_audit_chain(session.db(), session.member().genesis_hash));
  // Verification can return normally and still carry a failure in its replay. Such a replay is
  // dropped here, and the session keeps the one it had.
  if (replay.failure) return hv::fail(AppError::integrity(kAuditLogBroken));
  session.apply_audit_replay(replay);
  return {};
}

}  // namespace hv::app
