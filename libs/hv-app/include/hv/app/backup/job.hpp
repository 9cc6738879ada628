#pragma once
// One backup: the job started from the open session, the snapshot of the
// database and header into the staging folder, the signed manifest, and the
// copy into one destination folder, checked byte for byte.

#include <hv/app/backup/manifest.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/store/db.hpp>
#include <hv/store/fs_guard.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace hv::app {

// A folder removed with everything in it when the owner is dropped.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  explicit OwnedFolder(std::filesystem::path path) noexcept : m_path(std::move(path)) {}
  OwnedFolder(OwnedFolder&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
  }
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();
  const std::filesystem::path& path() const noexcept { return m_path; }

 private:
  std::filesystem::path m_path;
};

// The staging folder beside the vault folder ("vault" -> "vault.staging").
std::filesystem::path staging_folder_path(const store::VaultPaths& paths);

struct BackupJob {
  std::string name;
  OwnedFolder staging;               // staging path / the backup's name
  std::optional<store::VaultDb> db;  // a connection of the job's own
  store::VaultPaths paths;
  domain::VaultId vault_id;
  crypto::Digest32 genesis{};
  domain::StaffId created_by;
  std::uint64_t created_at_ms = 0;
  std::uint64_t serial = 0;
  VaultLockShare vault_lock;  // held until the snapshot ends
};

struct BackupSnapshot {
  BackupManifest manifest;  // zero signature
  OwnedFolder staging;
  std::uint64_t serial = 0;
};

struct SignedBackup {
  BackupManifest manifest;
  std::string manifest_bytes;
  OwnedFolder staging;
  std::uint64_t serial = 0;
};

// Under the session lock: names the backup, creates its staging folder and
// opens a second connection to the live database.
AppResult<BackupJob> start_backup_job(BackupSession& session);
// The same for a run started by a person: Forbidden unless an administrator.
AppResult<BackupJob> start_manual_backup_job(BackupSession& session);
// Without the session lock: VACUUM INTO the staging folder, the header, the
// checks of the snapshot and the two file digests.
AppResult<BackupSnapshot> snapshot_vault(BackupJob job);
// Under the session lock again: Locked when the session changed; signs the
// manifest digest with the member's key.
AppResult<SignedBackup> sign_backup_manifest(BackupSession& session, BackupSnapshot snapshot);
// Without the session lock: the backup folder in `destination` (which must
// exist), the two files copied, flushed, re-read and compared, then
// manifest.json. Nothing is cleaned up after a failure.
AppResult<void> copy_backup_to_destination(const SignedBackup& backup,
                                           const std::filesystem::path& destination);

}  // namespace hv::app
