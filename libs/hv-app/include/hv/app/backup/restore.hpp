#pragma once
// Restore from a backup: reading and checking a backup folder, the preview,
// the restore folder and the copy into it, the checks of the restored copy
// and the restore itself.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/replay.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/repo.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// The largest header a backup may carry.
inline constexpr std::uint64_t kMaxBackupHeaderSize = 1'048'576;
// 9999-12-30 22:00:00 UTC.
inline constexpr std::uint64_t kLatestBackupTimeMs = 253'402'207'200'000;

struct BackupPreview {
  std::string id;
  hv::Timestamp created_at;
  std::uint64_t audit_entries = 0;
  std::optional<bool> same_vault;  // none: no vault on this computer
  friend bool operator==(const BackupPreview&, const BackupPreview&) = default;
};

struct LocalVaultIdentity {
  domain::VaultId vault_id;
  std::optional<crypto::Digest32> genesis;
  friend bool operator==(const LocalVaultIdentity&, const LocalVaultIdentity&) = default;
};

// A member whose passphrase was changed in the live vault after the backup's
// last entry: the restored vault knows only the passphrase of then.
struct PassphraseNotRestored {
  domain::StaffId id;
  std::string username;
  std::string display_name;
  friend bool operator==(const PassphraseNotRestored&, const PassphraseNotRestored&) = default;
};

// What a restore over an existing vault carried over from the live vault's
// log into the restored one, and what it could not.
struct RestoreOutcome {
  // Removed from the restored vault as they were from the live one.
  std::vector<domain::StaffId> removed;
  // The backup's recovery grant, spent or replaced since, was dropped.
  bool recovery_grant_dropped = false;
  // In the order of their profiles' user names.
  std::vector<PassphraseNotRestored> passphrases_not_restored;
  // The live vault's log could not be read (its file was damaged) or failed
  // its check after the backup: members removed or recovery codes spent
  // after the backup may be back. What its header still told was carried
  // over (a recovery grant gone from it, passphrases re-sealed under a new
  // salt, a removal the unverified entries and the header agree on).
  bool live_log_unread = false;
  // The integrity alerts the restore raised, for the next session opened
  // on the restored vault: witness_invalid of the copy's unlock,
  // restore_log_unread, passphrase_not_restored, recovery_code_unusable.
  std::vector<IntegrityAlert> alerts;
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// The detail of the integrity.alert entries a restore writes is the alert's
// code, as for every integrity alert: for members whose passphrase it could
// not carry over, for a recovery grant it dropped, and for a live vault whose
// log it could not read (or read only in part). The members are named in the
// outcome and in the alert the next session shows.
inline constexpr std::string_view kPassphraseNotRestoredDetail = "passphrase_not_restored";
inline constexpr std::string_view kRecoveryGrantDroppedDetail = "recovery_code_unusable";
inline constexpr std::string_view kLiveLogUnreadDetail = "restore_log_unread";

// The field named when the restorer's account in the live vault is not
// proven (the passphrase given does not open her slot there).
inline constexpr std::string_view kCurrentPassphraseField = "currentPassphrase";
inline constexpr std::string_view kLiveSlotNotOpened =
    "the passphrase doesn't open your account in the vault on this computer";

// How the restorer proves her account in the live vault, beside her slot in
// the backup: the session she was signed in with on it (its vault key), or
// her passphrase there now. With neither, the backup's passphrase is tried on
// her live slot (it opens both while it has not changed since).
struct LiveVaultProof {
  struct SessionKey {
    domain::StaffId member;
    crypto::SecretKey32 vault_key;
    std::array<std::uint8_t, 32> genesis{};
  };
  std::optional<SessionKey> session;
  std::optional<std::string_view> passphrase;
};

// A file of a backup, open for reading; closed when dropped.
class BackupFile {
 public:
  explicit BackupFile(int fd) noexcept : m_fd(fd) {}
  BackupFile(BackupFile&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  BackupFile& operator=(BackupFile&&) = delete;
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;
  ~BackupFile();
  int fd() const noexcept { return m_fd; }

 private:
  int m_fd;
};

// The session opened on the restored copy, as the restore sees it.
class RestoredSession {
 public:
  virtual ~RestoredSession() = default;
  virtual domain::StaffId member_id() const = 0;
  virtual bool member_is_admin() const = 0;
  virtual domain::VaultId vault_id() const = 0;
  virtual crypto::Digest32 genesis() const = 0;
  // The staff registry replayed from the copy's audit log.
  virtual const StaffRegistry& staff() const = 0;
  virtual AppResult<std::optional<store::AuditRow>> select_audit_entry_by_seq(
      std::uint64_t seq) = 0;
  // The witness records the session holds as rollback evidence.
  virtual std::vector<AcknowledgedRecord> rollback_evidence() const = 0;
  // Appends the entry with the member as signer.
  virtual AppResult<void> append_audit(AuditEntryDraft draft) = 0;
  // The integrity alerts the unlock of the copy raised.
  virtual std::vector<IntegrityAlert> alerts() const { return {}; }
};

// The unlock, the lock and the witness writes, as the restore uses them
// (the vault service's operations implement it; tests pass their own).
class RestoreSessions {
 public:
  virtual ~RestoreSessions() = default;
  // Every integrity check of an unlock, on the copy's service.
  virtual AppResult<std::unique_ptr<RestoredSession>> unlock(const VaultService& copy,
                                                             OpenedKeySlot slot) = 0;
  // Appends `session.locked` and re-seals the member's slot in the copy.
  virtual AppResult<void> lock(std::unique_ptr<RestoredSession> session) = 0;
  // Removes each member from the copy as the staff removal does (its guards
  // on the copy's session, the re-keyed vault with staff.removed), one after
  // the other. Each re-keyed vault is built in `work` (created empty for it)
  // and then takes the place of the copy's folder; the session returned is
  // the member's, opened on the final one. Removed on failure: `work`.
  virtual AppResult<std::unique_ptr<RestoredSession>> remove_members(
      const VaultService& copy, std::unique_ptr<RestoredSession> session,
      const std::vector<domain::StaffId>& members, const std::filesystem::path& work) = 0;
  virtual void wait_for_witness_writes(std::chrono::milliseconds limit) = 0;
};

// The manifest of a complete backup folder.
AppResult<BackupManifest> read_backup_folder(const std::filesystem::path& folder);
// A regular file (not a folder, not a link), opened for reading.
AppResult<BackupFile> check_backup_file(const std::filesystem::path& path);
// The current vault's identifier and genesis, none when there is no vault.
AppResult<std::optional<LocalVaultIdentity>> read_local_vault_identity(const VaultService& service);
// Changes nothing.
AppResult<BackupPreview> inspect_backup_folder(const VaultService& service,
                                               const std::filesystem::path& folder);

// Copies one file of the backup into the restore folder: its size must be
// the manifest's, the copy is flushed and hashed again.
AppResult<void> copy_backup_into_restore_folder(const std::filesystem::path& restore_folder,
                                                const std::filesystem::path& backup_folder,
                                                std::string_view file_name,
                                                const crypto::FileDigest& expected);

// The checks of the restored copy against its manifest; appends
// `vault.restored` to the copy's log.
AppResult<void> verify_restored_backup(RestoredSession& session, const BackupManifest& manifest,
                                       bool local_vault_exists);

// Replaces the vault with the backup after the member signed in to it; on
// success no session is open. Over an existing vault, what its log recorded
// after the backup's last entry is carried over first: members removed
// since are removed again, a recovery grant spent or replaced since is
// dropped, and the members whose passphrase changed since are named. A live
// vault whose database file is damaged does not stop the restore (it is
// what a restore mends): what its header tells is carried over and the
// outcome says that its log could not be read. Entries of a live log from
// the first one that fails its check on are no more trusted than an unread
// log; a removal they record that the live header agrees with (the member's
// slot is gone from it) is carried over all the same. The restorer proves
// her live account with `proof`; a proof that fails is Invalid (field
// kCurrentPassphraseField). A live database that is damaged needs no proof:
// only the backup's slot.
AppResult<RestoreOutcome> restore_from_backup(
    const VaultService& service, RestoreSessions& sessions, const std::filesystem::path& folder,
    std::string_view username, std::string_view passphrase, LiveVaultProof proof = {});

}  // namespace hv::app
