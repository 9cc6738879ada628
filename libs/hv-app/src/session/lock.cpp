#include <hv/app/session/lock.hpp>

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/failed_logins.hpp>
#include "session/header_commit.hpp"

#include <optional>
#include <string>
#include <utility>

namespace hv::app {

namespace {

// The staff.key_received draft when this lock records that the member took
// up a clinical grant; none when there is nothing to record.
AppResult<std::optional<AuditEntryDraft>> key_received_draft(const Session& session) {
  const auto self = session.replayed().staff.find(session.member().user.staff_id);
  if (self == session.replayed().staff.end() || !session.member().vault_keys.clinical ||
      session.vault().audit_failure) {
    return std::optional<AuditEntryDraft>{};
  }
  const ClinicalAccess access = session.clinical_access_of(self->second);
  if (access != ClinicalAccess::AwaitingSignIn && access != ClinicalAccess::AwaitingGrant) {
    return std::optional<AuditEntryDraft>{};
  }
  HV_TRY(const crypto::Digest32 key_id, derive_key_id(*session.member().vault_keys.clinical));
  auto detail = encode_key_received_detail(KeyReceivedDetail{hv::to_hex(key_id)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kStaffKeyReceived);
  draft.actor_id = session.member().user.staff_id;
  draft.detail = std::move(*detail);
  return std::optional<AuditEntryDraft>(std::move(draft));
}

// session.locked, after staff.key_received when there is one, in one
// transaction: the lock's own entry is the head that the checkpoint and the
// witness name, so a cut of any entry this lock wrote shows at the next
// sign-in. Gives the row of session.locked.
AppResult<store::AuditRow> append_lock_entries(Session& s,
                                               std::optional<AuditEntryDraft> received) {
  AuditEntryDraft locked;
  locked.action = std::string(audit_action::kSessionLocked);
  locked.actor_id = s.member().user.staff_id;
  const std::uint64_t at_ms = s.vault().clock->now_ms();
  if (!received) {
    return append_audit_in_transaction(s.db(), std::move(locked), s.vault().device_id,
                                       s.member().signing_key, at_ms);
  }
  if (auto begun = s.db().begin_immediate(); !begun) return hv::fail(AppError(begun.error()));
  auto row = [&]() -> store::Result<store::AuditRow> {
    HV_TRY_VOID(audit_append(s.db(), s.vault().device_id, s.member().signing_key, at_ms,
                             std::move(*received)));
    HV_TRY(store::AuditRow appended,
           audit_append(s.db(), s.vault().device_id, s.member().signing_key, at_ms,
                        std::move(locked)));
    HV_TRY_VOID(s.db().commit());
    return appended;
  }();
  if (!row) {
    s.db().rollback_if_open();
    return hv::fail(AppError(row.error()));
  }
  return std::move(*row);
}

AppResult<void> lock_steps(Session& session) {
  // The unlock was recorded but its failed sign-ins could not be cleared
  // then: try again (a second failure does no harm, the entries are logged).
  if (session.book().clear_failed_logins_at_lock) {
    if (store::clear_failed_logins(session.vault().paths)) session.failed_logins_cleared();
  }

  // Clinical flags a record write could not store; a failure here must not
  // keep the checkpoint from being stored, and the next write mends them.
  (void)store_stale_clinical_flags(session);

  // Whether this lock records a clinical grant taken up. When the entry
  // cannot be made, the lock is still logged, and the slot is not re-sealed.
  AppResult<std::optional<AuditEntryDraft>> received = key_received_draft(session);
  HV_TRY(const store::AuditRow row,
         append_lock_entries(session,
                             received ? std::move(*received) : std::optional<AuditEntryDraft>{}));
  session.witness_audit_head(row);
  session.set_logout_checkpoint(LogoutCheckpoint{row.seq, row.entry_hash});
  if (!received) return hv::fail(std::move(received).error());

  // Re-sealed under the same key and cost.
  const crypto::SecretKey32 slot_key = crypto::clone_secret_key(session.member().slot_key);
  const store::KeySlot slot_template = session.member().key_slot;

  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    HV_TRY(SlotChange change, reseal_own_key_slot(session, header, slot_key, slot_template));
    return std::vector<SlotChange>{change};
  };
  HV_TRY_VOID(commit_header(session, edit, std::nullopt));
  return {};
}

}  // namespace

std::string lock_failure_reason(const AppError& error) {
  if (error.kind() == AppErrorKind::Integrity &&
      error.message() == header_commit_refusal::kHeaderChanged) {
    return "header_changed";
  }
  if (is_vault_file_damage(error)) return "vault_file_damaged";
  return std::string(error_code(error.kind()));
}

AppResult<void> lock_session(Session session) {
  // The session (and with it every key holder) is dropped when this returns,
  // whatever the outcome.
  return lock_steps(session);
}

}  // namespace hv::app
