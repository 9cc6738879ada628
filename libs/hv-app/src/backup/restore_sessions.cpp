/*
 * Adapts an unlocked vault session to the interface a restore uses on its copy of the vault.
 * unlock wraps a Session in a RestoredVaultSession, and lock and remove_members take the Session
 * out again after checking the concrete type. Removing members re-keys the copy once per member:
 * the session's state is consumed, the vault is written under new keys to a work folder, that
 * folder replaces the copy's, and the vault is opened again with the new key slot. The copy must
 * not be in use while its folder is swapped.
 */
#include <hv/app/backup/restore_sessions.hpp>

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/store/repo.hpp>
#include "core/files.hpp"
#include "session/list_rules.hpp"
#include "session/staff_removal.hpp"
#include "vault/unlock.hpp"

#include <hv/base/fault.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

namespace hv::app {

AppResult<std::optional<store::AuditRow>> RestoredVaultSession::select_audit_entry_by_seq(
    std::uint64_t seq) {
  store::VaultRepo repo(m_session.db());
  auto row = repo.select_audit_entry_by_seq(seq);
  // A store failure is wrapped as an AppError, so callers deal with a single error type.
  if (!row) return hv::fail(AppError(std::move(row).error()));
  return std::move(*row);
}

std::vector<AcknowledgedRecord> RestoredVaultSession::rollback_evidence() const {
  // The entry hashes in lower case, whatever case the witness file held.
  return acknowledged_records_from_witness(m_session.book().rollback_evidence);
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
  // The cast also gives null for a null session, so that ends in the same integrity error.
  auto* own = dynamic_cast<RestoredVaultSession*>(session.get());
  if (own == nullptr) return hv::fail(AppError::integrity("not a session of the restored copy"));
  // The Session is moved out before its wrapper is destroyed, which leaves lock_session the only
  // holder of it.
  Session taken(std::move(own->session()));
  session.reset();
  return lock_session(std::move(taken));
}

namespace {

namespace fs = std::filesystem;

AppError io_failure(const std::error_code& ec) { return AppError(store::StoreError::io(ec)); }

AppResult<void> reach(std::string_view point) {
  // fault_point returns an errno value, or 0 to go on, so an injected fault looks to the caller
  // like a real I/O error.
  if (const int e = hv::fault_point(point); e != 0) {
    return hv::fail(io_failure(std::error_code(e, std::generic_category())));
  }
  return {};
}

// The re-keyed vault in `work` takes the place of the copy's folder: the
// copy's failed sign-ins go with it, then the old copy is removed and `work`
// renamed into its place, the folders that held them flushed. Nothing here
// touches the live vault, and a crash leaves folders that the next start
// removes.
AppResult<void> move_rekeyed_into_place(const store::VaultPaths& copy, const fs::path& work) {
  const store::VaultPaths rekeyed = store::resolve_vault_paths(work);
  // Done while the old folder still exists, because the removal below would take the journal with
  // it.
  HV_TRY_VOID(file_detail::copy_failed_logins(
      copy.failed_logins, rekeyed.failed_logins,
      {"restore.rekey.journal_copy", "restore.rekey.journal_flush"}));
  HV_TRY_VOID(reach("restore.rekey.swap"));
  std::error_code ec;
  // A folder cannot be renamed over one that still has entries, so the old copy has to go first.
  fs::remove_all(copy.dir, ec);
  if (ec) return hv::fail(io_failure(ec));
  auto renamed = hv::rename_entry(work, copy.dir);
  if (!renamed) return hv::fail(io_failure(renamed.error()));
  HV_TRY_VOID(file_detail::flush_folder(copy.dir.parent_path()));
  // A rename changes the folder it leaves as well as the one it enters; when the two differ, both
  // need a flush for the move to be durable.
  if (work.parent_path() != copy.dir.parent_path()) {
    HV_TRY_VOID(file_detail::flush_folder(work.parent_path()));
  }
  return {};
}

}  // namespace

AppResult<std::unique_ptr<RestoredSession>> VaultRestoreSessions::remove_members(
    const VaultService& copy, std::unique_ptr<RestoredSession> session,
    const std::vector<domain::StaffId>& members, const fs::path& work) {
  // Each pass hands a freshly opened session to the next, so the members are removed one after
  // another, each with its own key rotation. With an empty list the session comes back untouched.
  for (const domain::StaffId& member : members) {
    auto* own = dynamic_cast<RestoredVaultSession*>(session.get());
    if (own == nullptr) return hv::fail(AppError::integrity("not a session of the restored copy"));
    // Checked while the session is still whole, since the next step empties it.
    HV_TRY_VOID(check_staff_removal(own->session(), member));
    UnlockedVault state = take_session_state(std::move(own->session()));
    session.reset();

    std::error_code ec;
    // Clears what an earlier pass or an interrupted run left at this path.
    fs::remove_all(work, ec);
    RestoreCopy owned(work);  // removed on every failure below
    // create_directory returns false without an error when the folder already exists. That counts
    // as a failure here, so the rotation starts only in a folder this pass created.
    if (!fs::create_directory(work, ec) || ec) {
      return hv::fail(io_failure(ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
    HV_TRY(RotatedVault rotated,
           rotate_vault_keys(std::move(state), member, work, copy.clock->now_ms()));
    HV_TRY_VOID(move_rekeyed_into_place(copy.paths, work));
    owned.set_keep(true);  // it is the copy's folder now

    // The old session's state went into the rotation, so the copy is opened again with the slot
    // key the rotation returned.
    HV_TRY(OpenedKeySlot opened,
           open_key_slot_with_key(copy, rotated.user_name, std::move(rotated.slot_key)));
    HV_TRY(Session reopened, unlock_vault(copy, std::move(opened)));
    session = std::make_unique<RestoredVaultSession>(std::move(reopened));
  }
  return session;
}

void VaultRestoreSessions::wait_for_witness_writes(std::chrono::milliseconds limit) {
  // The qualified name reaches the free function; unqualified, the call would find this method and
  // recurse.
  app::wait_for_witness_writes(limit);
}

}  // namespace hv::app
