// Vault key rotation and staff removal: the guards on the open session, the
// rotated copy built beside the vault, opened and locked like a sign-in,
// swapped in under the restore journal, and the witness record of the new
// vault's newest entry.

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>
#include "session/staff_removal.hpp"
#include "vault/unlock.hpp"

#include "core/files.hpp"
#include "core/io_errors.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

namespace hv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWitnessWaitBeforeRotation{5};

using detail::step;

// What the final witness record needs, kept aside before the session state
// goes into the rotation.
struct WitnessSigner {
  crypto::SigningKey key;
  domain::VaultId vault_id;
  Hash32 genesis{};
  domain::StaffId staff_id;
};

// Opens the now live database with the new key and hands a witness record
// of its newest entry to a background write. Reports nothing: the rotation
// is complete whatever happens here, and the next unlock writes a record.
void witness_rotated_vault(const VaultService& service, const crypto::SecretKey32& vault_key,
                           const WitnessSigner& signer) {
  if (hv::fault_point("vault.rotation.witness") != 0) return;
  auto db_key = derive_database_key(vault_key);
  if (!db_key) return;
  auto db = store::open_vault_db(service.paths.database, *db_key);
  if (!db) return;
  auto last = store::VaultRepo(*db).select_last_audit_entry();
  if (!last || !*last) return;
  const store::AuditRow& head = **last;
  StoredRecord record =
      sign_witness_record(signer.vault_id, signer.genesis, head.seq, head.entry_hash, head.at_ms,
                          signer.staff_id, signer.key);
  spawn_witness_write(service.witness, std::move(record), {}, {});
}

}  // namespace

hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> ReadOnlyWitnessStore::load(
    const WitnessKey& key) const {
  if (!m_inner) return std::optional<std::vector<std::uint8_t>>();
  return m_inner->load(key);
}

hv::Result<void, std::error_code> ReadOnlyWitnessStore::save(const WitnessKey&,
                                                             std::span<const std::uint8_t>) const {
  return {};
}

AppResult<void> rotate_keys_keeping_staff(const VaultService& service, SessionSlot& slot) {
  return run_key_rotation(service, slot, std::nullopt);
}

AppResult<void> remove_staff_member(const VaultService& service, SessionSlot& slot,
                                    const domain::StaffId& member) {
  return run_key_rotation(service, slot, member);
}

AppResult<void> run_key_rotation(const VaultService& service, SessionSlot& slot,
                                 const std::optional<domain::StaffId>& removed) {
  // The guards, with the session still signed in.
  std::lock_guard<std::mutex> operation(service.operation_lock);
  if (!slot) return hv::fail(AppErrorKind::Locked);
  HV_TRY_VOID(check_staff_removal(*slot, removed));
  if (service.lock_holders() > 2) return hv::fail(AppErrorKind::InUse);
  HV_TRY_VOID(refresh_from_vault(*slot));

  // The session leaves the slot for good.
  Session session = std::move(*slot);
  slot.reset();
  UnlockedVault state = take_session_state(std::move(session));
  const WitnessSigner signer{crypto::load_signing_key(state.member.signing_key.seed()),
                             state.vault.vault_id, state.member.genesis_hash,
                             state.member.user.staff_id};

  // No witness write of the old log may land after the swap; then the copy.
  wait_for_witness_writes(kWitnessWaitBeforeRotation);
  HV_TRY(RestoreCopy work, prepare_restore_folder(service));
  HV_TRY(RotatedVault rotated,
         rotate_vault_keys(std::move(state), removed, work.folder(), service.clock->now_ms()));

  // The copy opened and locked like a sign-in, on a service of its own whose
  // witness saves go nowhere. Dropping `work` on a failure removes the folder.
  {
    VaultService copy;
    copy.paths = store::resolve_vault_paths(work.folder());
    copy.clock = service.clock;
    copy.summarizer = service.summarizer;
    copy.vault_lock = service.vault_lock;
    copy.witness = std::make_shared<ReadOnlyWitnessStore>(service.witness);
    copy.kdf_policy = service.kdf_policy;
    HV_TRY_VOID(file_detail::copy_failed_logins(
        service.paths.failed_logins, copy.paths.failed_logins,
        {"vault.rotation.journal_copy", "vault.rotation.journal_flush"}));
    HV_TRY(OpenedKeySlot opened,
           open_key_slot_with_key(copy, rotated.user_name, std::move(rotated.slot_key)));
    HV_TRY(Session copy_session, unlock_vault(copy, std::move(opened)));
    HV_TRY_VOID(step("vault.rotation.unlocked"));
    HV_TRY_VOID(lock_session(std::move(copy_session)));
    HV_TRY_VOID(step("vault.rotation.locked"));
  }

  // The swap; from here the work folder is the swap's.
  HV_TRY_VOID(swap_in_rotated_vault(service, work, service.clock->now()));

  // The witness record of the new vault. The rotation is live by now,
  // so nothing here can fail it.
  witness_rotated_vault(service, rotated.vault_key, signer);
  return {};
}

}  // namespace hv::app
