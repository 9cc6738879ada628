#include <hv/app/audit/verify.hpp>
#include <hv/app/backup/names.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include "forms/backup_forms.hpp"
#include "vault/unlock_alerts.hpp"

#include <hv/base/hex.hpp>
#include <hv/base/utf8.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>

#include "core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace hv::app {

namespace {

namespace fs = std::filesystem;
using namespace file_detail;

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

// What the live vault's own log recorded after the backup's last entry; or,
// when its file is damaged and the log cannot be read, what its header
// still tells; or, when the log fails its check after the backup, what its
// verified entries tell together with what the header and the unverified
// entries agree on.
struct LiveChanges {
  bool log_read = true;                             // every entry verified
  std::vector<domain::StaffId> removed;             // removed after the backup's last entry
  std::optional<RecoveryPrincipal> recovery;        // as the verified log has it
  bool recovery_from_log = true;                    // the verified log reaches past the backup
  std::optional<store::KeyGrant> header_recovery;   // the live header's grant
  std::vector<domain::StaffId> passphrase_changed;  // changed after it, each once
};

constexpr std::uint32_t kLivePageSize = 512;

domain::StaffId staff_id_of(const store::Bytes16& bytes) {
  domain::StaffId id;
  id.uuid.bytes = bytes;
  return id;
}

void add_once(std::vector<domain::StaffId>& list, const domain::StaffId& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// The live vault's key and genesis, as the restorer proved them.
struct LiveAccess {
  crypto::SecretKey32 vault_key;
  std::array<std::uint8_t, 32> genesis{};
};

AppError live_slot_not_opened() {
  return AppError::invalid(kCurrentPassphraseField, kLiveSlotNotOpened);
}

// Opens the restorer's key slot in the live header with `passphrase`: the
// slot key of the backup's slot when salt and costs agree, else derived
// anew.
AppResult<KeySlotPlaintext> open_live_slot(const VaultService& service, const store::KeySlot& live,
                                           const OpenedKeySlot& opened, std::string_view passphrase,
                                           bool backup_passphrase, bool demo) {
  const store::KeySlot& mine = opened.header.slots[opened.slot_index];
  std::optional<crypto::SecretKey32> derived;
  if (!backup_passphrase || live.salt != mine.salt || live.kdf != mine.kdf) {
    if (live.salt.size() != crypto::kPassphraseSaltSize) return hv::fail(live_slot_not_opened());
    auto key = crypto::derive_passphrase_key(
        passphrase, crypto::PassphraseSalt(live.salt.data(), crypto::kPassphraseSaltSize), live.kdf,
        service.kdf_policy.minimum, service.kdf_policy.maximum);
    if (!key) return hv::fail(live_slot_not_opened());
    derived.emplace(std::move(*key));
  }
  const KeySlotContext context{opened.vault_id, opened.staff_id, opened.slot_id, live.kdf, demo};
  auto plain = open_key_slot(derived ? *derived : opened.slot_key, context, live.sealed);
  if (!plain) return hv::fail(live_slot_not_opened());
  return std::move(*plain);
}

// Whoever replaces a vault must be able to read what it recorded since the
// backup: the session she was signed in with on it, else her passphrase
// there now, else the backup's passphrase on her live slot.
AppResult<LiveAccess> open_live_vault(const VaultService& service,
                                      const store::VaultHeader& current,
                                      const OpenedKeySlot& opened, std::string_view passphrase,
                                      const LiveVaultProof& proof) {
  if (proof.session && proof.session->member == opened.staff_id) {
    return LiveAccess{crypto::clone_secret_key(proof.session->vault_key), proof.session->genesis};
  }
  const std::string staff_text = domain::format_entity_id(opened.staff_id);
  const auto live =
      std::find_if(current.slots.begin(), current.slots.end(), [&](const store::KeySlot& slot) {
        return slot.slotId == opened.slot_id_text && slot.staffId == staff_text;
      });
  if (live == current.slots.end()) return hv::fail(AppError(AppErrorKind::Forbidden));
  HV_TRY(KeySlotPlaintext slot,
         open_live_slot(service, *live, opened, proof.passphrase.value_or(passphrase),
                        !proof.passphrase.has_value(), current.demo));
  return LiveAccess{std::move(slot.vault_key), slot.genesis};
}

// The members whose slot the live header holds under another salt or cost
// than the backup's: their passphrase changed since (the restorer's own is
// hers to know).
void passphrases_changed_in_header(const store::VaultHeader& current, const OpenedKeySlot& opened,
                                   LiveChanges& changes) {
  const std::string restorer = domain::format_entity_id(opened.staff_id);
  for (const store::KeySlot& live : current.slots) {
    if (live.staffId == restorer) continue;
    for (const store::KeySlot& then : opened.header.slots) {
      if (then.slotId != live.slotId || then.staffId != live.staffId) continue;
      if (then.salt == live.salt && then.kdf == live.kdf) continue;
      if (auto id = domain::parse_staff_id(live.staffId)) add_once(changes.passphrase_changed, *id);
    }
  }
}

// The live vault whose database file is damaged: no log to read, only its
// header; the recovery grant is the header's.
LiveChanges changes_from_header(const store::VaultHeader& current, const OpenedKeySlot& opened) {
  LiveChanges changes;
  changes.log_read = false;
  changes.recovery_from_log = false;
  changes.header_recovery = current.recovery;
  passphrases_changed_in_header(current, opened, changes);
  return changes;
}

bool header_holds_member(const store::VaultHeader& current, const domain::StaffId& id) {
  const std::string text = domain::format_entity_id(id);
  return std::any_of(current.slots.begin(), current.slots.end(),
                     [&](const store::KeySlot& slot) { return slot.staffId == text; });
}

// Reads the live vault's log for what changed after the entry `since` (the
// backup's last one). A database file the engine finds damaged is no
// refusal: the header's account stands in for the log; nor is a chain that
// fails after the backup, whose entries from the failure on are taken only
// where the header agrees with them.
AppResult<LiveChanges> read_live_changes(const VaultService& service,
                                         const store::VaultHeader& current,
                                         const OpenedKeySlot& opened, std::string_view passphrase,
                                         const LiveVaultProof& proof, std::uint64_t since) {
  const auto failed = [&](store::StoreError error) -> AppResult<LiveChanges> {
    if (error.is_damaged_file()) return changes_from_header(current, opened);
    return hv::fail(AppError(std::move(error)));
  };
  // A live database that is damaged needs no proof of the live account:
  // nothing of it is read, only its header. Without a proof, the backup's
  // vault key tells whether it is (the key opens a sound file only when it
  // is still the live one, and that is no proof of the account).
  auto access = open_live_vault(service, current, opened, passphrase, proof);
  if (!access && access.error() != AppErrorKind::Invalid)
    return hv::fail(std::move(access).error());
  const bool proven = access.has_value();
  const LiveAccess used =
      proven ? std::move(*access)
             : LiveAccess{crypto::clone_secret_key(opened.slot.vault_key), opened.slot.genesis};
  HV_TRY(const store::DatabaseKey key, derive_database_key(used.vault_key));
  auto db = store::open_vault_db_reader(service.paths.database, key);
  // The key comes from a slot that opened, so a file it does not open (the
  // cipher finds its first page altered) is damaged too; without a proof it
  // may be another key.
  if (!db && db.error() == store::StoreErrorKind::WrongKey) {
    if (!proven) return hv::fail(live_slot_not_opened());
    return changes_from_header(current, opened);
  }
  if (!db) return failed(std::move(db).error());
  auto replay = verify_audit_chain(*db, used.genesis);
  if (!replay) return failed(std::move(replay).error());
  if (!proven) return hv::fail(live_slot_not_opened());
  // Entries from the first one that failed on are not the vault's word.
  const std::uint64_t verified_below =
      replay->failure ? replay->failure->seq : std::numeric_limits<std::uint64_t>::max();

  LiveChanges changes;
  changes.header_recovery = current.recovery;
  for (const auto& [id, member] : replay->staff_registry) {
    if (member.removed_at && *member.removed_at > since && *member.removed_at < verified_below) {
      changes.removed.push_back(id);
    }
  }
  changes.recovery = replay->recovery;
  if (replay->failure) {
    changes.log_read = false;
    // The replay stopped before the backup's end: its recovery state is
    // older than the backup's and says nothing of what came after.
    changes.recovery_from_log = verified_below > since;
    passphrases_changed_in_header(current, opened, changes);
  }
  store::VaultRepo repo(*db);
  std::uint64_t next = since + 1;
  for (;;) {
    auto page = repo.select_audit_page_from(next, kLivePageSize);
    if (!page) return failed(std::move(page).error());
    if (page->rows.empty()) break;
    for (const store::AuditRow& row : page->rows) {
      if (row.seq < verified_below) {
        if (row.action == audit_action::kStaffPassphraseChanged && row.actor_id) {
          add_once(changes.passphrase_changed, staff_id_of(*row.actor_id));
        }
        continue;
      }
      // Unverified: a removal stands where the header agrees (her slot is
      // gone from it); keeping revoked access revoked is the side to err on.
      if (row.action != audit_action::kStaffRemoved) continue;
      const auto removed = decode_removed_detail(row.detail);
      if (removed && !header_holds_member(current, removed->staff)) {
        add_once(changes.removed, removed->staff);
      }
    }
    next = page->rows.back().seq + 1;
  }
  return changes;
}

// The backup's recovery grant survives only for the principal the live log
// still holds unused; a code spent or replaced since opens nothing. Without
// the whole log, only for the grant the live header still holds as well (a
// code used leaves the header at once, a new one replaces the grant).
bool recovery_grant_outlived(const std::optional<store::KeyGrant>& grant, const LiveChanges& live) {
  if (!grant) return false;
  const bool log_outlived =
      !live.recovery || live.recovery->used_at ||
      grant->recipient != domain::format_entity_id(live.recovery->principal_id);
  if (live.log_read) return log_outlived;
  const bool header_outlived =
      !live.header_recovery || live.header_recovery->recipient != grant->recipient;
  return header_outlived || (live.recovery_from_log && log_outlived);
}

// "These members changed their passphrase after the backup was made and sign
// in with the one they had then: Петро Лікар (dr.petro), …."
IntegrityAlert passphrases_not_restored_alert(const std::vector<PassphraseNotRestored>& members) {
  std::string detail =
      "These members changed their passphrase after the backup was made and sign in with the one "
      "they had then: ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += members[i].display_name + " (" + members[i].username + ")";
  }
  detail += ".";
  return make_integrity_alert(unlock_alert::kPassphraseNotRestored, detail);
}

AppResult<void> append_integrity_alert(RestoredSession& session, std::string detail) {
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kIntegrityAlert);
  draft.actor_id = session.member_id();
  draft.detail = std::move(detail);
  return session.append_audit(std::move(draft));
}

// Drops the recovery grant from the copy's header, as a spent code leaves
// the header.
AppResult<void> drop_recovery_grant(const store::VaultPaths& copy) {
  auto loaded = store::read_vault_header(copy);
  if (!loaded) return hv::fail(AppError(std::move(loaded).error()));
  store::VaultHeader header = std::move(loaded->header);
  header.recovery.reset();
  HV_TRY_VOID(step("restore.recovery_dropped"));
  if (auto written = store::write_vault_header(copy, header); !written) {
    return hv::fail(AppError::storage(std::move(written).error()));
  }
  return {};
}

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
  HV_TRY(const BackupFile manifest_file,
         check_backup_file(folder / std::string(kManifestFileName)));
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

AppResult<std::optional<LocalVaultIdentity>> read_local_vault_identity(
    const VaultService& service) {
  // Only when both copies are missing is there no vault; a copy that cannot
  // be looked at for another reason (a link loop, no permission) is read
  // below, whose error then stands.
  const auto missing = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (missing(service.paths.header) && missing(service.paths.header_backup)) return std::nullopt;
  auto loaded = store::read_vault_header(service.paths);
  if (!loaded) {
    const store::StoreError& e = loaded.error();
    if (e.kind() == store::StoreErrorKind::Corrupt ||
        (e.kind() == store::StoreErrorKind::Io &&
         e.io_error() == std::errc::no_such_file_or_directory)) {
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

AppResult<BackupPreview> inspect_backup_folder(const VaultService& service,
                                               const fs::path& folder) {
  HV_TRY(const BackupManifest manifest, read_backup_folder(folder));
  if (manifest.created_at_ms > kLatestBackupTimeMs)
    return hv::fail(AppError::integrity(kNotABackup));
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
    return hv::fail(
        AppError::integrity("the backup's manifest isn't signed by a member of its vault"));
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

AppResult<RestoreOutcome> restore_from_backup(const VaultService& service,
                                              RestoreSessions& sessions, const fs::path& folder,
                                              std::string_view username,
                                              std::string_view passphrase, LiveVaultProof proof) {
  std::lock_guard<std::mutex> operation(service.operation_lock);
  if (service.lock_holders() > 1) return hv::fail(AppError(AppErrorKind::InUse));
  sessions.wait_for_witness_writes(std::chrono::seconds(5));
  if (!apply_restore_journal(service.paths, service.clock->now())) {
    return hv::fail(AppError(AppErrorKind::RestoreInterrupted));
  }

  const std::uint64_t now_ms = service.clock->now_ms();
  const bool vault_exists = file_detail::exists(service.paths.dir);
  if (vault_exists) HV_TRY_VOID(check_login_lockout(service, now_ms));

  HV_TRY(const BackupManifest manifest, read_backup_folder(folder));
  HV_TRY(const std::optional<LocalVaultIdentity> local, read_local_vault_identity(service));
  if (differs_from_local(local, manifest)) {
    return hv::fail(AppError::integrity("the backup is of another vault"));
  }
  if (manifest.header.size > kMaxBackupHeaderSize)
    return hv::fail(AppError::integrity(kNotABackup));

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
    HV_TRY_VOID(copy_failed_logins(service.paths.failed_logins, restored.paths.failed_logins,
                                   {"restore.failed_logins.write", "restore.failed_logins.flush"}));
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

  // Over an existing vault: a key slot both vaults share, and the live
  // account proven too, so that what the live log recorded after the backup
  // can be carried over.
  std::optional<LiveChanges> live;
  std::optional<AppError> live_refusal;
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
    auto read =
        read_live_changes(service, current->header, *opened, passphrase, proof, manifest.audit_seq);
    if (read) {
      live.emplace(std::move(*read));
    } else if (read.error() == AppErrorKind::Invalid) {
      // Told only once the copy has shown her an administrator: a member
      // who is none hears that, not which passphrase to try.
      live_refusal.emplace(std::move(read).error());
    } else {
      return hv::fail(std::move(read).error());
    }
  }
  const bool copy_grant_outlived = live && recovery_grant_outlived(opened->header.recovery, *live);

  HV_TRY_VOID(copy_backup_into_restore_folder(copy.folder(), folder, kBackupDatabaseFileName,
                                              manifest.database));
  HV_TRY(std::unique_ptr<RestoredSession> session, sessions.unlock(restored, std::move(*opened)));
  HV_TRY_VOID(verify_restored_backup(*session, manifest, local.has_value()));
  if (live_refusal) return hv::fail(std::move(*live_refusal));

  RestoreOutcome outcome;
  // The copy's session ends inside the restore: what its unlock found in the
  // witness goes on to the next session on the restored vault (whose own
  // unlock no longer sees the records the copy's lock replaced).
  for (IntegrityAlert& alert : session->alerts()) {
    if (alert.code == unlock_alert::kWitnessInvalid) outcome.alerts.push_back(std::move(alert));
  }
  if (live) {
    // Members the restored vault still holds who were removed since, and
    // those whose passphrase changed since (a removed one needs none).
    const StaffRegistry& staff = session->staff();
    const auto enrolled = [&](const domain::StaffId& id) {
      const auto it = staff.find(id);
      return it != staff.end() && !it->second.removed_at;
    };
    for (const domain::StaffId& id : live->removed) {
      if (enrolled(id)) outcome.removed.push_back(id);
    }
    for (const domain::StaffId& id : live->passphrase_changed) {
      if (!enrolled(id) ||
          std::find(outcome.removed.begin(), outcome.removed.end(), id) != outcome.removed.end()) {
        continue;
      }
      const domain::StaffProfile& profile = staff.find(id)->second.profile;
      outcome.passphrases_not_restored.push_back({id, profile.username, profile.display_name});
    }
    std::sort(outcome.passphrases_not_restored.begin(), outcome.passphrases_not_restored.end(),
              [](const PassphraseNotRestored& a, const PassphraseNotRestored& b) {
                return a.username < b.username;
              });
    outcome.recovery_grant_dropped = copy_grant_outlived;
    outcome.live_log_unread = !live->log_read;

    if (outcome.live_log_unread) {
      outcome.alerts.push_back(make_integrity_alert(unlock_alert::kRestoreLogUnread,
                                                    unlock_alert_text::kRestoreLogUnread));
    }
    if (!outcome.passphrases_not_restored.empty()) {
      outcome.alerts.push_back(passphrases_not_restored_alert(outcome.passphrases_not_restored));
    }
    if (outcome.recovery_grant_dropped) {
      outcome.alerts.push_back(make_integrity_alert(unlock_alert::kRecoveryCodeUnusable,
                                                    unlock_alert_text::kRecoveryCodeUnusable));
    }
    if (!outcome.removed.empty()) {
      const fs::path work = restore_work_folder_path(service.paths.dir);
      HV_TRY(session, sessions.remove_members(restored, std::move(session), outcome.removed, work));
    }
    // Each change carried over is in the restored vault's log: the removals
    // by their own entries, the rest as integrity alerts; and so is a live
    // log that could not be read. They come last before the lock, after
    // the sign-ins the removals make, so that the next administrator's
    // sign-in is the first after them (it shows them until one has).
    if (outcome.live_log_unread) {
      HV_TRY_VOID(append_integrity_alert(*session, std::string(kLiveLogUnreadDetail)));
    }
    if (!outcome.passphrases_not_restored.empty()) {
      HV_TRY_VOID(append_integrity_alert(*session, std::string(kPassphraseNotRestoredDetail)));
    }
    if (outcome.recovery_grant_dropped) {
      HV_TRY_VOID(append_integrity_alert(*session, std::string(kRecoveryGrantDroppedDetail)));
    }
  }
  HV_TRY_VOID(sessions.lock(std::move(session)));
  // After the removals, whose re-keyed header re-seals the grant the
  // backup's log still knows.
  if (outcome.recovery_grant_dropped) HV_TRY_VOID(drop_recovery_grant(restored.paths));
  HV_TRY_VOID(step("restore.replace"));
  auto replaced = replace_vault_with_copy(service.paths.dir, copy, service.clock->now(), "");
  // The copy is in place once the restore folder is gone (even when only
  // the journal's removal failed).
  if (!file_detail::exists(copy.folder())) witness->release();
  if (!replaced) return hv::fail(std::move(replaced).error());
  return outcome;
}

}  // namespace hv::app
