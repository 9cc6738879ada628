/*
 * Produces a backup in stages: start a job, snapshot the vault into a staging folder, sign the
 * manifest, then copy the result to a destination. Each stage returns a value that the next one
 * takes. Starting and signing need the session, whereas the snapshot and the copy work just from
 * what they are handed. Ownership of the staging folder moves along with these values, so dropping
 * the current one at any stage deletes the folder. The copy takes the signed backup by const
 * reference, so one backup can go to several destinations.
 */
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/names.hpp>

#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/store/header.hpp>
#include <hv/store/snapshot.hpp>

#include "core/files.hpp"

#include <cstring>

namespace hv::app {

namespace {

namespace fs = std::filesystem;
using namespace file_detail;

constexpr std::string_view kHeaderChanged = "the vault header changed during the backup";

// Creates `name` in `folder` new, writes `bytes` completely and flushes it.
AppResult<void> write_new_file(const fs::path& path, std::string_view bytes,
                               std::string_view write_point, std::string_view flush_point) {
  HV_TRY(Fd fd, create_new(path));
  HV_TRY_VOID(write_all(fd.get(), bytes, write_point));
  HV_TRY_VOID(flush(fd.get(), flush_point));
  return {};
}

}  // namespace

// Deletes the folder held so far before taking over the other. The source path is cleared
// explicitly because a moved-from path has no guaranteed value, and a leftover one would make two
// owners delete the same tree.
OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    if (!m_path.empty()) remove_tree(m_path);
    m_path = std::move(other.m_path);
    other.m_path.clear();
  }
  return *this;
}

OwnedFolder::~OwnedFolder() {
  // An empty path means that nothing is owned.
  if (!m_path.empty()) remove_tree(m_path);
}

fs::path staging_folder_path(const store::VaultPaths& paths) {
  return sibling_path(paths.dir, "staging");
}

// Gathers from the session what the snapshot needs, so that snapshot_vault can run without it. The
// database gets its own connection, opened with a key derived from the vault key.
AppResult<BackupJob> start_backup_job(BackupSession& session) {
  HV_TRY(std::string name, make_backup_name(session.vault_id(), session.clock().now()));
  const fs::path staging = staging_folder_path(session.vault_paths()) / name;
  HV_TRY_VOID(step("backup.staging.create"));
  HV_TRY_VOID(make_folders(staging));
  // Taken into ownership at once, so that a failure further down removes the folder again. Just
  // the folder named after the backup is owned; the staging folder above it stays.
  OwnedFolder owned(staging);
  HV_TRY(store::DatabaseKey key, derive_database_key(session.vault_key()));
  auto db = store::open_vault_db(session.vault_paths().database, key);
  if (!db) return hv::fail(AppError(std::move(db).error()));
  BackupJob job;
  job.name = std::move(name);
  job.staging = std::move(owned);
  job.db.emplace(std::move(*db));
  job.paths = session.vault_paths();
  job.vault_id = session.vault_id();
  job.genesis = session.genesis();
  job.created_by = session.member_id();
  job.created_at_ms = session.clock().now_ms();
  // sign_backup_manifest compares this with the session's serial at that time.
  job.serial = session.serial();
  job.vault_lock = session.vault_lock();
  return job;
}

// The admin check is made here alone; start_backup_job does not look at the member's role.
AppResult<BackupJob> start_manual_backup_job(BackupSession& session) {
  if (!session.member_is_admin()) return hv::fail(AppError(AppErrorKind::Forbidden));
  return start_backup_job(session);
}

// The vault header is a file apart from the database, so one copy operation cannot capture both.
// The header is therefore read before and after the database is copied, and the pair is accepted
// if the generation stayed the same and is not behind the one recorded in the copy.
AppResult<BackupSnapshot> snapshot_vault(BackupJob job) {
  // The connection and the lock share end with the job, on every way out;
  // the staging folder goes with it unless it reaches the snapshot.
  const fs::path staging = job.staging.path();
  auto first = store::read_vault_header(job.paths);
  if (!first) return hv::fail(AppError(std::move(first).error()));
  HV_TRY_VOID(step("backup.snapshot.vacuum"));
  auto facts = store::vacuum_into_snapshot(*job.db, staging / std::string(kBackupDatabaseFileName));
  if (!facts) return hv::fail(AppError(std::move(facts).error()));
  HV_TRY_VOID(step("backup.snapshot.done"));
  auto second = store::read_vault_header(job.paths);
  if (!second) return hv::fail(AppError(std::move(second).error()));

  const auto vault_id = facts->meta.find(store::kMetaVaultId);
  // The size test comes before memcmp, which would otherwise read past the end of a shorter value.
  if (vault_id == facts->meta.end() || vault_id->second.size() != 16 ||
      std::memcmp(vault_id->second.data(), job.vault_id.uuid.bytes.data(), 16) != 0) {
    return hv::fail(AppError::integrity("the snapshot is of another vault"));
  }
  const auto generation_entry = facts->meta.find(store::kMetaHeaderGeneration);
  // Stays empty both when the entry is missing and when it cannot be decoded; either one fails the
  // snapshot below.
  const std::optional<std::uint64_t> db_generation =
      generation_entry == facts->meta.end()
          ? std::nullopt
          : store::decode_header_generation(generation_entry->second);
  if (!db_generation) return hv::fail(AppError::integrity("vault metadata missing"));
  // If the first read gave 7 and the second 8, the header was replaced during the copy, and it is
  // unclear which one belongs to the database.
  if (first->header.generation != second->header.generation) {
    return hv::fail(AppError::integrity(kHeaderChanged));
  }
  // A header ahead of the database is accepted, one behind it is not: header 8 with database 7
  // passes, header 7 with database 8 fails.
  if (second->header.generation < *db_generation) {
    return hv::fail(AppError::integrity("the vault header is older than its database"));
  }
  if (!facts->audit_head) return hv::fail(AppError::integrity("the snapshot has no audit log"));

  // The backup gets the header that was just checked, encoded again from memory; copying the
  // vault's file now could pick up a later one.
  auto header_bytes = store::encode_vault_header(second->header);
  if (!header_bytes) return hv::fail(AppError::integrity("cannot encode the vault header"));
  const fs::path header_path = staging / std::string(kBackupHeaderFileName);
  HV_TRY_VOID(write_new_file(
      header_path,
      std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()),
      "backup.snapshot.header.write", "backup.snapshot.header.flush"));

  // Both digests are taken from the files in staging, after they were written, and through the
  // manifest they become part of what is signed.
  HV_TRY(const crypto::FileDigest database,
         hash_backup_file(staging / std::string(kBackupDatabaseFileName)));
  HV_TRY(const crypto::FileDigest header, hash_backup_file(header_path));

  BackupSnapshot snapshot;
  BackupManifest& m = snapshot.manifest;
  m.id = job.name;
  m.vault_id = job.vault_id;
  m.genesis = job.genesis;
  m.schema_version = facts->schema_version;
  // The generation found in the database copy, which may be lower than the one in the header file
  // beside it.
  m.header_generation = *db_generation;
  m.audit_seq = facts->audit_head->seq;
  m.audit_hash = facts->audit_head->entry_hash;
  m.created_by = job.created_by;
  m.created_at_ms = job.created_at_ms;
  m.database = database;
  m.header = header;
  // From here the snapshot owns the folder, so the end of the job no longer deletes it.
  snapshot.staging = std::move(job.staging);
  snapshot.serial = job.serial;
  return snapshot;
}

AppResult<SignedBackup> sign_backup_manifest(BackupSession& session, BackupSnapshot snapshot) {
  // A different serial means the session is no longer in the state in which the job started, so
  // its key is not used for this snapshot. The early return also deletes the staging folder, as
  // the snapshot was passed by value.
  if (snapshot.serial != session.serial()) return hv::fail(AppError(AppErrorKind::Locked));
  BackupManifest manifest = snapshot.manifest;
  // The signed hash leaves out the signature field, so it is the same before and after this
  // assignment. The encoding below must come later, or the stored manifest would lack the
  // signature.
  manifest.signature = crypto::sign_message(session.signing_key(), hash_backup_manifest(manifest));
  HV_TRY(std::string bytes, encode_backup_manifest(manifest));
  SignedBackup signed_backup;
  signed_backup.manifest = std::move(manifest);
  signed_backup.manifest_bytes = std::move(bytes);
  signed_backup.staging = std::move(snapshot.staging);
  signed_backup.serial = snapshot.serial;
  return signed_backup;
}

// The manifest is written last, after both data files have been read back and compared, because
// find_backup_in_destinations recognises a backup by its manifest. A failure leaves the partial
// folder in place, and a second attempt with the same backup and destination then fails at
// make_folder.
AppResult<void> copy_backup_to_destination(const SignedBackup& backup,
                                           const fs::path& destination) {
  const fs::path folder = destination / backup.manifest.id;
  HV_TRY_VOID(step("backup.copy.folder"));
  HV_TRY_VOID(make_folder(folder));
  // The destination is the user's folder, and others may write there: the
  // new backup folder is opened once, not through a link, and every file of
  // the copy is made and read back inside that opened folder, so nothing
  // swapped in beside it afterwards can take the files elsewhere.
  HV_TRY(const Fd dir, open_folder(folder));
  const struct {
    std::string_view name;
    const crypto::FileDigest& expected;
  } files[] = {{kBackupDatabaseFileName, backup.manifest.database},
               {kBackupHeaderFileName, backup.manifest.header}};
  for (const auto& file : files) {
    {
      // The inner scope closes both descriptors before the file is opened again for checking.
      HV_TRY(Fd in, open_read(backup.staging.path() / std::string(file.name)));
      HV_TRY(Fd out, create_new_at(dir.get(), file.name));
      HV_TRY(const std::uint64_t copied,
             copy_content(in.get(), out.get(), std::nullopt, "backup.copy.write"));
      (void)copied;
      HV_TRY_VOID(flush(out.get(), "backup.copy.flush"));
    }
    HV_TRY_VOID(step("backup.copy.verify"));
    HV_TRY(Fd landed_file, open_read_at(dir.get(), file.name));
    auto landed = crypto::hash_file(landed_file.release());
    if (!landed) return hv::fail(io_error(landed.error()));
    // The comparison uses the manifest's digests and not the bytes just read from staging, so a
    // staged file that changed after the snapshot is caught too.
    if (landed->size != file.expected.size || landed->digest != file.expected.digest) {
      return hv::fail(AppError::integrity("the copy at the destination differs from the backup"));
    }
  }
  {
    HV_TRY(Fd manifest, create_new_at(dir.get(), kManifestFileName));
    HV_TRY_VOID(write_all(manifest.get(), backup.manifest_bytes, "backup.manifest.write"));
    HV_TRY_VOID(flush(manifest.get(), "backup.manifest.flush"));
  }
  // The files' entries in the backup folder, then the backup folder's own
  // entry in the destination: without the second a power cut can lose the
  // whole backup that was just reported stored. Either failing fails this
  // destination (its folder then holds a complete copy, which nothing counts).
  HV_TRY_VOID(flush_folder_at(dir.get()));
  return flush_folder(destination);
}

}  // namespace hv::app
