#include <hv/app/backup/names.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup_forms.hpp>

#include <hv/base/hex.hpp>
#include <hv/base/utf8.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>

#include "files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace hv::app {

namespace {

namespace fs = std::filesystem;
using namespace backup_detail;

constexpr std::string_view kNotABackup = "not a complete Halvorium backup";
constexpr std::string_view kFilesDiffer = "the backup's files don't match its manifest";

hv::Timestamp from_ms(std::uint64_t ms) {
  return {static_cast<std::int64_t>(ms / 1000),
          static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

bool differs_from_local(const std::optional<LocalVaultIdentity>& local, const BackupManifest& m) {
  if (!local) return false;
  if (local->vault_id != m.vault_id) return true;
  return local->genesis && *local->genesis != m.genesis;
}

// Copies the current failed-sign-in journal into the folder, created new.
AppResult<void> copy_failed_logins(const fs::path& from, const fs::path& to) {
  HV_TRY(Fd in, open_read(from));
  HV_TRY(Fd out, create_new(to));
  HV_TRY(const std::uint64_t copied, copy_content(in.get(), out.get(), std::nullopt,
                                                  "restore.failed_logins.write"));
  (void)copied;
  HV_TRY_VOID(flush(out.get(), "restore.failed_logins.flush"));
  return {};
}

// The witness as the restored copy sees it: reads go to the live witness
// until the copy writes, and the copy's writes are held back until the copy
// has replaced the vault. A restore that fails or is cut short after the
// copy was unlocked, checked and locked thus leaves the witness as the live
// vault's members left it; the live vault, still in place, would otherwise
// hold entries other than those its members are said to have seen, which is
// what a rollback looks like.
class HeldBackWitness final : public WitnessStore {
 public:
  explicit HeldBackWitness(std::shared_ptr<const WitnessStore> live) : m_live(std::move(live)) {}

  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [k, bytes] : m_held) {
      if (k == key) return std::optional<std::vector<std::uint8_t>>(bytes);
    }
    if (!m_live) return std::optional<std::vector<std::uint8_t>>();
    return m_live->load(key);
  }

  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_released) {
      if (!m_live) return {};
      return m_live->save(key, bytes);
    }
    for (auto& [k, held] : m_held) {
      if (k == key) {
        held.assign(bytes.begin(), bytes.end());
        return {};
      }
    }
    m_held.emplace_back(key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }

  // The copy is in place: what it wrote goes to the live witness, and so
  // does every later write, in the order they were made (a write that fails
  // is lost, as any failed witness write is).
  void release() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_live) {
      for (const auto& [key, bytes] : m_held) (void)m_live->save(key, bytes);
    }
    m_held.clear();
    m_released = true;
  }

 private:
  std::shared_ptr<const WitnessStore> m_live;
  mutable std::mutex m_mutex;  // also orders the writes through to the live witness
  mutable bool m_released = false;
  mutable std::vector<std::pair<WitnessKey, std::vector<std::uint8_t>>> m_held;
};

}  // namespace

BackupFile::~BackupFile() {
  if (m_fd >= 0) ::close(m_fd);
}

AppResult<BackupFile> check_backup_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return hv::fail(AppError::integrity(kNotABackup));
  }
  HV_TRY(Fd fd, open_read(path, /*no_follow=*/true));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return hv::fail(AppError::integrity(kNotABackup));
  }
  return BackupFile(fd.release());
}

AppResult<BackupManifest> read_backup_folder(const fs::path& folder) {
  HV_TRY(const BackupFile manifest_file, check_backup_file(folder / std::string(kManifestFileName)));
  HV_TRY(const std::string bytes, read_at_most(manifest_file.fd(), kMaxManifestSize + 1));
  auto manifest = decode_backup_manifest(bytes);
  if (!manifest) return hv::fail(AppError::integrity(kNotABackup));
  fs::path base = folder;
  if (!base.has_filename()) base = base.parent_path();
  const std::string name = base.filename().string();
  if (!is_valid_backup_name(manifest->id) || !hv::is_valid_utf8(name) || name != manifest->id) {
    return hv::fail(AppError::integrity("the backup folder doesn't carry its backup's name"));
  }
  if (manifest->schema_version >= 2) {
    return hv::fail(AppError::integrity("the backup was made by a newer version of Halvorium"));
  }
  HV_TRY_VOID(check_backup_file(folder / std::string(kBackupDatabaseFileName)));
  HV_TRY_VOID(check_backup_file(folder / std::string(kBackupHeaderFileName)));
  return std::move(*manifest);
}

AppResult<std::optional<LocalVaultIdentity>> read_local_vault_identity(const VaultService& service) {
  struct stat st {};
  const bool header = ::stat(service.paths.header.c_str(), &st) == 0;
  const bool header_backup = ::stat(service.paths.header_backup.c_str(), &st) == 0;
  if (!header && !header_backup && errno == ENOENT) return std::nullopt;
  auto loaded = store::read_vault_header(service.paths);
  if (!loaded) {
    const store::StoreError& e = loaded.error();
    if (e.kind() == store::StoreErrorKind::Corrupt ||
        (e.kind() == store::StoreErrorKind::Io && e.io_error() == std::errc::no_such_file_or_directory)) {
      return std::nullopt;
    }
    return hv::fail(AppError(std::move(loaded).error()));
  }
  auto id = domain::parse_vault_id(loaded->header.vaultId);
  if (!id) return std::nullopt;
  LocalVaultIdentity identity;
  identity.vault_id = *id;
  if (loaded->header.genesis) {
    if (const auto g = parse_hex_32(*loaded->header.genesis)) identity.genesis = *g;
  }
  return identity;
}

AppResult<BackupPreview> inspect_backup_folder(const VaultService& service, const fs::path& folder) {
  HV_TRY(const BackupManifest manifest, read_backup_folder(folder));
  if (manifest.created_at_ms > kLatestBackupTimeMs) return hv::fail(AppError::integrity(kNotABackup));
  HV_TRY(const std::optional<LocalVaultIdentity> local, read_local_vault_identity(service));
  BackupPreview preview;
  preview.id = manifest.id;
  preview.created_at = from_ms(manifest.created_at_ms);
  preview.audit_entries = manifest.audit_seq;
  if (local) {
    preview.same_vault = local->vault_id == manifest.vault_id &&
                         (!local->genesis || *local->genesis == manifest.genesis);
  }
  return preview;
}

AppResult<RestoreCopy> prepare_restore_folder(const store::VaultPaths& paths) {
  const fs::path path = restore_folder_path(paths.dir);
  remove_tree(path);
  HV_TRY_VOID(step("restore.folder.create"));
  HV_TRY_VOID(make_folder(path));
  return RestoreCopy(path);
}

AppResult<void> copy_backup_into_restore_folder(const fs::path& restore_folder,
                                                const fs::path& backup_folder,
                                                std::string_view file_name,
                                                const crypto::FileDigest& expected) {
  const fs::path target = restore_folder / std::string(file_name);
  {
    HV_TRY(const BackupFile in, check_backup_file(backup_folder / std::string(file_name)));
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0) return hv::fail(last_io_error());
    if (static_cast<std::uint64_t>(st.st_size) != expected.size) {
      return hv::fail(AppError::integrity(kFilesDiffer));
    }
    HV_TRY(Fd out, create_new(target));
    HV_TRY(const std::uint64_t copied,
           copy_content(in.fd(), out.get(), expected.size, "restore.copy.write"));
    (void)copied;
    HV_TRY_VOID(flush(out.get(), "restore.copy.flush"));
  }
  HV_TRY(const crypto::FileDigest landed, hash_backup_file(target));
  if (landed != expected) return hv::fail(AppError::integrity(kFilesDiffer));
  return {};
}

AppResult<void> verify_restored_backup(RestoredSession& session, const BackupManifest& manifest,
                                       bool local_vault_exists) {
  if (local_vault_exists && !session.member_is_admin()) {
    return hv::fail(AppError(AppErrorKind::Forbidden));
  }
  if (session.vault_id() != manifest.vault_id || session.genesis() != manifest.genesis) {
    return hv::fail(AppError::integrity("the backup's manifest is of another vault"));
  }
  const auto signer = session.staff().find(manifest.created_by);
  const bool signer_ok =
      signer != session.staff().end() &&
      !(signer->second.removed_at && *signer->second.removed_at <= manifest.audit_seq) &&
      crypto::verify_signature(signer->second.signing_key, hash_backup_manifest(manifest),
                               manifest.signature);
  if (!signer_ok) {
    return hv::fail(AppError::integrity("the backup's manifest isn't signed by a member of its vault"));
  }
  HV_TRY(const std::optional<store::AuditRow> entry,
         session.select_audit_entry_by_seq(manifest.audit_seq));
  if (!entry || entry->entry_hash != manifest.audit_hash) {
    return hv::fail(
        AppError::integrity("the backup doesn't hold the audit log its manifest describes"));
  }
  RestoredDetail detail;
  detail.from = manifest.id;
  detail.held_until_ms = entry->at_ms;
  detail.audit_seq = manifest.audit_seq;
  detail.manifest = to_hex(hash_backup_manifest(manifest));
  detail.records = session.rollback_evidence();
  auto text = encode_restored_detail(detail);
  if (!text) return hv::fail(AppError::integrity("cannot encode audit detail"));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kVaultRestored);
  draft.actor_id = session.member_id();
  draft.detail = std::move(*text);
  return session.append_audit(std::move(draft));
}

AppResult<void> restore_from_backup(const VaultService& service, RestoreSessions& sessions,
                                    const fs::path& folder, std::string_view username,
                                    std::string_view passphrase) {
  std::lock_guard<std::mutex> operation(service.operation_lock);
  if (service.lock_holders() > 1) return hv::fail(AppError(AppErrorKind::InUse));
  sessions.wait_for_witness_writes(std::chrono::seconds(5));
  if (!apply_restore_journal(service.paths, service.clock->now())) {
    return hv::fail(AppError(AppErrorKind::RestoreInterrupted));
  }

  const std::uint64_t now_ms = service.clock->now_ms();
  const bool vault_exists = backup_detail::exists(service.paths.dir);
  if (vault_exists) HV_TRY_VOID(check_login_lockout(service, now_ms));

  HV_TRY(const BackupManifest manifest, read_backup_folder(folder));
  HV_TRY(const std::optional<LocalVaultIdentity> local, read_local_vault_identity(service));
  if (differs_from_local(local, manifest)) {
    return hv::fail(AppError::integrity("the backup is of another vault"));
  }
  if (manifest.header.size > kMaxBackupHeaderSize) return hv::fail(AppError::integrity(kNotABackup));

  HV_TRY(RestoreCopy copy, prepare_restore_folder(service.paths));
  HV_TRY_VOID(copy_backup_into_restore_folder(copy.folder(), folder, kBackupHeaderFileName,
                                              manifest.header));

  VaultService restored;
  restored.paths = store::resolve_vault_paths(copy.folder());
  restored.clock = service.clock;
  restored.summarizer = service.summarizer;
  restored.vault_lock = service.vault_lock;
  const auto witness = std::make_shared<const HeldBackWitness>(service.witness);
  restored.witness = witness;
  restored.kdf_policy = service.kdf_policy;

  auto failed_logins = store::read_failed_logins(service.paths);
  if (!failed_logins) return hv::fail(AppError(std::move(failed_logins).error()));
  const std::size_t carried = failed_logins->size();
  if (carried > 0) {
    HV_TRY_VOID(copy_failed_logins(service.paths.failed_logins, restored.paths.failed_logins));
  }

  auto opened = open_key_slot_with_passphrase(restored, username, passphrase);
  if (!opened) {
    if (opened.error() == AppErrorKind::WrongCredentials && vault_exists) {
      auto after = store::read_failed_logins(restored.paths);
      if (!after) return hv::fail(AppError(std::move(after).error()));
      for (std::size_t i = carried; i < after->size(); ++i) {
        auto appended = store::append_failed_login(service.paths, (*after)[i]);
        if (!appended) return hv::fail(AppError(std::move(appended).error()));
      }
    }
    return hv::fail(std::move(opened).error());
  }

  if (local) {
    auto current = store::read_vault_header(service.paths);
    if (!current) return hv::fail(AppError(std::move(current).error()));
    bool shared = false;
    for (const store::KeySlot& slot : current->header.slots) {
      if (slot.slotId == opened->slot_id_text &&
          slot.staffId == domain::format_entity_id(opened->staff_id)) {
        shared = true;
      }
    }
    if (!shared) return hv::fail(AppError(AppErrorKind::Forbidden));
  }

  HV_TRY_VOID(copy_backup_into_restore_folder(copy.folder(), folder, kBackupDatabaseFileName,
                                              manifest.database));
  HV_TRY(std::unique_ptr<RestoredSession> session, sessions.unlock(restored, std::move(*opened)));
  HV_TRY_VOID(verify_restored_backup(*session, manifest, local.has_value()));
  HV_TRY_VOID(sessions.lock(std::move(session)));
  HV_TRY_VOID(step("restore.replace"));
  auto replaced = replace_vault_with_copy(service.paths.dir, copy, service.clock->now(), "");
  // The copy is in place once the restore folder is gone (even when only
  // the journal's removal failed).
  if (!backup_detail::exists(copy.folder())) witness->release();
  return replaced;
}

}  // namespace hv::app
