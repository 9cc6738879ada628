#include "schema.hpp"

#include "sql.hpp"

namespace hv::store {

namespace {

// Version 1: the five tables and the two indexes of the vault.
constexpr const char* kMigrationV1 =
    "CREATE TABLE meta (\n"
    "  key TEXT PRIMARY KEY NOT NULL,\n"
    "  value BLOB NOT NULL\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE slot_registry (\n"
    "  slot_id BLOB PRIMARY KEY NOT NULL,\n"
    "  staff_id BLOB NOT NULL,\n"
    "  slot_hash BLOB NOT NULL,\n"
    "  pending_hash BLOB\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE patients (\n"
    "  patient_id BLOB PRIMARY KEY NOT NULL,\n"
    "  key_epoch INTEGER NOT NULL,\n"
    "  wrapped_demographics_key BLOB NOT NULL,\n"
    "  wrapped_clinical_key BLOB NOT NULL,\n"
    "  demographics BLOB NOT NULL,\n"
    "  clinical_summary BLOB\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE TABLE record_versions (\n"
    "  version_id BLOB PRIMARY KEY NOT NULL,\n"
    "  record_id BLOB NOT NULL,\n"
    "  patient_id BLOB NOT NULL REFERENCES patients(patient_id),\n"
    "  parent_version_id BLOB,\n"
    "  kind_tag BLOB NOT NULL,\n"
    "  author_id BLOB NOT NULL,\n"
    "  hlc_wall_ms INTEGER NOT NULL,\n"
    "  hlc_counter INTEGER NOT NULL,\n"
    "  key_epoch INTEGER NOT NULL,\n"
    "  envelope BLOB NOT NULL,\n"
    "  signature BLOB NOT NULL\n"
    ") STRICT, WITHOUT ROWID;\n"
    "CREATE INDEX record_versions_by_patient ON record_versions(patient_id, kind_tag);\n"
    "CREATE INDEX record_versions_by_record ON record_versions(record_id);\n"
    "CREATE TABLE audit_log (\n"
    "  seq INTEGER PRIMARY KEY NOT NULL,\n"
    "  device_id BLOB NOT NULL,\n"
    "  at_ms INTEGER NOT NULL,\n"
    "  actor_id BLOB,\n"
    "  action TEXT NOT NULL,\n"
    "  patient_id BLOB,\n"
    "  record_id BLOB,\n"
    "  detail TEXT,\n"
    "  prev_hash BLOB NOT NULL,\n"
    "  entry_hash BLOB NOT NULL,\n"
    "  signer_key BLOB NOT NULL,\n"
    "  signature BLOB NOT NULL\n"
    ") STRICT;\n";

struct Migration {
  std::uint32_t version;
  const char* sql;
  const char* set_version;
};

// Entries must be in ascending order, since migrate_vault_schema runs them as listed.
constexpr Migration kMigrations[] = {
    {1, kMigrationV1, "PRAGMA user_version = 1;"},
};

// Must equal the version of the last entry: a lower value would make migrate_vault_schema refuse a
// database it had itself brought up to date.
constexpr std::uint32_t kCurrentVersion = 1;

// A new database reports 0. A negative number fails the u32 conversion and is returned as an
// error, not as a huge version.
Result<std::uint32_t> read_user_version(sqlite3* db) {
  HV_TRY(auto stmt, Statement::prepare(db, "PRAGMA user_version"));
  HV_TRY(const bool row, stmt.step());
  if (!row) return hv::fail(StoreError::sqlite(SQLITE_ERROR, SQLITE_ERROR, "no user_version"));
  auto v = stmt.u32(0);
  if (!v) return hv::fail(to_store_error(v.error()));
  return *v;
}

Result<void> run_migration(sqlite3* db, const Migration& m) {
  HV_TRY_VOID(exec_batch(db, "BEGIN DEFERRED"));
  auto r = exec_batch(db, m.sql);
  // user_version lives in the database file and obeys the transaction, so a failure here undoes
  // the tables too.
  if (r) r = exec_batch(db, m.set_version);
  if (r) r = exec_batch(db, "COMMIT");
  if (!r) {
    // Some failures make SQLite roll back by itself, which turns autocommit on again and leaves
    // nothing to roll back. The caller gets the step's own error either way.
    if (sqlite3_get_autocommit(db) == 0) {
      (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return hv::fail(std::move(r).error());
  }
  return {};
}

}  // namespace

Result<void> migrate_vault_schema(sqlite3* db) {
  HV_TRY(const std::uint32_t version, read_user_version(db));
  if (version > kCurrentVersion) {
    return hv::fail(StoreError::corrupt("vault was created by a newer Halvorium version"));
  }
  // From version 0 entry 1 runs; from version 1 it is skipped. Each entry has its own transaction,
  // so a failing one leaves the earlier ones committed.
  for (const auto& m : kMigrations) {
    if (m.version <= version) continue;
    HV_TRY_VOID(run_migration(db, m));
  }
  return {};
}

}  // namespace hv::store
