/*
 * Unlocks a copy of a vault as a full session and offers it behind the RestoredSession interface.
 * The Session sits inside a RestoredVaultSession, which answers audit lookups and rollback
 * evidence from its state and passes audit entries on to it. Locking takes the Session back out,
 * so a session goes through unlock, use and lock once.
 */
#include <hv/app/session/restore_sessions.hpp>

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/list_rules.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/unlock.hpp>
#include <hv/store/repo.hpp>

#include <utility>

namespace hv::app {

AppResult<std::optional<store::AuditRow>> RestoredVaultSession::select_audit_entry_by_seq(
    std::uint64_t seq) {
  store::VaultRepo repo(m_session.state().store);
  auto row = repo.select_audit_entry_by_seq(seq);
  if (!row) return hv::fail(AppError(std::move(row).error()));
  return std::move(*row);
}

std::vector<AcknowledgedRecord> RestoredVaultSession::rollback_evidence() const {
  // The entry hashes in lower case, whatever case the witness file held.
  return acknowledged_records_from_witness(m_session.state().rollback_evidence);
}

AppResult<void> RestoredVaultSession::append_audit(AuditEntryDraft draft) {
  HV_TRY_VOID(m_session.append_audit(std::move(draft)));
  return {};
}

AppResult<std::unique_ptr<RestoredSession>> VaultRestoreSessions::unlock(const VaultService& copy,
                                                                         OpenedKeySlot slot) {
  HV_TRY(Session session, unlock_vault(copy, std::move(slot)));
  return std::unique_ptr<RestoredSession>(
      std::make_unique<RestoredVaultSession>(std::move(session)));
}

AppResult<void> VaultRestoreSessions::lock(std::unique_ptr<RestoredSession> session) {
  // A null pointer and any other RestoredSession type both give null here and are refused. The
  // Session must be moved out before the reset, which destroys the wrapper that held it.
  auto* own = dynamic_cast<RestoredVaultSession*>(session.get());
  if (own == nullptr) return hv::fail(AppError::integrity("not a session of the restored copy"));
  Session taken(std::move(own->session()));
  session.reset();
  return lock_session(std::move(taken));
}

void VaultRestoreSessions::wait_for_witness_writes(std::chrono::milliseconds limit) {
  app::wait_for_witness_writes(limit);
}

}  // namespace hv::app
