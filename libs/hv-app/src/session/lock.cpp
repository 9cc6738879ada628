#include <hv/app/session/lock.hpp>

#include <hv/app/audit/details.hpp>
#include <hv/app/audit/entry.hpp>
#include <hv/app/session/header_commit.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/failed_logins.hpp>

#include <optional>
#include <string>
#include <utility>

namespace hv::app {

namespace {

// The staff.key_received draft when this lock records that the member took
// up a clinical grant; none when there is nothing to record.
AppResult<std::optional<AuditEntryDraft>> key_received_draft(const Session& session) {
  const UnlockedVault& s = session.state();
  const auto self = s.staff.find(s.user.staff_id);
  if (self == s.staff.end() || !s.vault_keys.clinical || s.audit_failure) {
    return std::optional<AuditEntryDraft>{};
  }
  const ClinicalAccess access = session.clinical_access_of(self->second);
  if (access != ClinicalAccess::AwaitingSignIn && access != ClinicalAccess::AwaitingGrant) {
    return std::optional<AuditEntryDraft>{};
  }
  HV_TRY(const crypto::Digest32 key_id, derive_key_id(*s.vault_keys.clinical));
  auto detail = encode_key_received_detail(KeyReceivedDetail{hv::to_hex(key_id)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kStaffKeyReceived);
  draft.actor_id = s.user.staff_id;
  draft.detail = std::move(*detail);
  return std::optional<AuditEntryDraft>(std::move(draft));
}

AppResult<void> lock_steps(Session& session) {
  UnlockedVault& s = session.state();

  // The unlock was recorded but its failed sign-ins could not be cleared
  // then: try again (a second failure does no harm, the entries are logged).
  if (s.clear_failed_logins_at_lock) {
    if (store::clear_failed_logins(s.paths)) s.clear_failed_logins_at_lock = false;
  }

  // Clinical flags a record write could not store; a failure here must not
  // keep the checkpoint from being stored, and the next write mends them.
  (void)store_stale_clinical_flags(session);

  AuditEntryDraft locked;
  locked.action = std::string(audit_action::kSessionLocked);
  locked.actor_id = s.user.staff_id;
  HV_TRY(const store::AuditRow row,
         append_audit_in_transaction(s.store, std::move(locked), s.device_id, s.signing_key,
                                     s.clock->now_ms()));
  session.witness_audit_head(row);
  s.logout_checkpoint = LogoutCheckpoint{row.seq, row.entry_hash};

  // Re-sealed under the same key and cost.
  const crypto::SecretKey32 slot_key = crypto::clone_secret_key(s.slot_key);
  const store::KeySlot slot_template = s.key_slot;

  HV_TRY(std::optional<AuditEntryDraft> received, key_received_draft(session));

  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    HV_TRY(SlotChange change, reseal_own_key_slot(session, header, slot_key, slot_template));
    return std::vector<SlotChange>{change};
  };
  HV_TRY_VOID(commit_header(session, edit, std::move(received)));
  return {};
}

}  // namespace

AppResult<void> lock_session(Session session) {
  // The session (and with it every key holder) is dropped when this returns,
  // whatever the outcome.
  return lock_steps(session);
}

}  // namespace hv::app
