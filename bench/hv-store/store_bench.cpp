// A durable write of one record version and its audit entry in one
// "BEGIN IMMEDIATE" transaction: through the store, and through the raw
// SQLCipher C interface with the same key form, settings and statements.
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hv::store;

// The placeholder numbers tie this text to raw_insert_version, which binds ?1 to ?11 by position
// in this column order. A column added or moved here needs the same change there; kAuditInsert and
// raw_insert_audit are paired the same way.
constexpr const char* kVersionInsert =
    "INSERT INTO record_versions (version_id, record_id, patient_id, parent_version_id, kind_tag, "
    "author_id, hlc_wall_ms, hlc_counter, key_epoch, envelope, signature) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kAuditInsert =
    "INSERT INTO audit_log (seq, device_id, at_ms, actor_id, action, patient_id, record_id, "
    "detail, prev_hash, entry_hash, signer_key, signature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12)";

// Owns a fresh temporary directory for one benchmark call. Each function declares it before its
// database handle, so it is destroyed last and the files are closed before they are removed. Don't
// copy one: both destructors would remove the same tree.
struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "hv-store-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; afterwards tmpl holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    fs::remove_all(path, ec);
  }
};

// A repeatable key: byte i is i * 7 + 1, so 1, 8, 15 and so on up to 218 for i = 31, which still
// fits in a byte.
DatabaseKey bench_key() {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return wrap_database_key(std::span<std::uint8_t, 32>(raw));
}

// The patient under whose id version_row files each version. It is inserted before the timed loop,
// so its cost is not measured.
PatientRow bench_patient() {
  PatientRow p;
  p.patient_id.fill(0x01);
  p.key_epoch = 1;
  p.wrapped_demographics_key.assign(89, 0x11);
  p.wrapped_clinical_key.assign(89, 0x12);
  p.demographics.assign(300, 0x13);
  return p;
}

RecordVersionRow version_row(std::uint64_t n) {
  RecordVersionRow v;
  // Spreads n over the first eight id bytes, lowest byte first, so each n gives a different id:
  // 258 starts with 2, 1, 0.
  for (int i = 0; i < 8; ++i)
    v.version_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  // Record and version share the id and no parent is set, so each row is the first version of a
  // new record, never an amendment.
  v.record_id = v.version_id;
  v.patient_id.fill(0x01);
  v.kind_tag.fill(0x22);
  v.author_id.fill(0x33);
  v.hlc_wall_ms = 1'700'000'000'000ULL + n;
  v.hlc_counter = 0;
  v.key_epoch = 1;
  v.envelope.assign(600, 0x44);
  v.signature.fill(0x55);
  return v;
}

AuditRow audit_row(std::uint64_t n) {
  AuditRow a;
  a.seq = n;
  a.device_id.fill(0x66);
  a.at_ms = 1'700'000'000'000ULL + n;
  // The optional fields are all given a value, if only zeros, because raw_insert_audit
  // dereferences them without checking.
  a.actor_id = Bytes16{};
  a.action = "record.created";
  a.patient_id = Bytes16{};
  a.record_id = Bytes16{};
  a.detail = "{\"kind\":\"note\",\"version\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\"}";
  // Fixed fills stand in for hashes and signatures, so building a row involves no cryptography and
  // prev_hash does not follow the entry before it.
  a.prev_hash.fill(0x77);
  a.entry_hash.fill(0x78);
  a.signer_key.fill(0x79);
  a.signature.fill(0x7A);
  return a;
}

// The library may call this function several times while it settles on an iteration count. Each
// call makes its own folder and database, so n can restart at 1 without meeting an id or seq from
// an earlier run.
void BM_StoreDurableVersionWrite(benchmark::State& state) {
  Folder folder;
  auto db = open_vault_db(folder.path / "vault.db", bench_key());
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  VaultRepo repo(*db);
  (void)db->begin_immediate();
  (void)repo.insert_patient_row(bench_patient());
  (void)db->commit();
  std::uint64_t n = 1;
  for (auto _ : state) {
    // Rows are built inside the timed loop here and in raw_write, so both sides carry that cost.
    const RecordVersionRow v = version_row(n);
    const AuditRow a = audit_row(n);
    ++n;
    // The chain stops at the first failure, so commit is reached only when both inserts succeeded.
    bool ok = db->begin_immediate() && repo.insert_record_version(v) && repo.insert_audit_row(a) &&
              db->commit();
    if (!ok) {
      db->rollback_if_open();
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw SQLCipher: same file layout (made by the store), same raw key, same
// settings, same two statements prepared for each use.
struct Raw {
  sqlite3* db = nullptr;
  // sqlite3_close_v2 accepts null, so this also holds when the open was never reached.
  ~Raw() { sqlite3_close_v2(db); }
  bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

bool bind_blob(sqlite3_stmt* s, int i, const void* p, std::size_t n) {
  static const std::uint8_t kEmpty = 0;
  // SQLite binds NULL when the pointer is null, which data() of an empty vector may be. Pointing
  // at kEmpty with length 0 binds an empty blob instead.
  return sqlite3_bind_blob64(s, i, n == 0 ? &kEmpty : p, n, SQLITE_TRANSIENT) == SQLITE_OK;
}

// With a null cached statement, prepares and finalizes one for this call; otherwise reuses the
// caller's, which stays the caller's to finalize.
bool raw_insert_version(sqlite3* db, sqlite3_stmt* cached, const RecordVersionRow& v) {
  sqlite3_stmt* s = cached;
  if (s == nullptr && sqlite3_prepare_v2(db, kVersionInsert, -1, &s, nullptr) != SQLITE_OK)
    return false;
  bool ok = bind_blob(s, 1, v.version_id.data(), 16) && bind_blob(s, 2, v.record_id.data(), 16) &&
            bind_blob(s, 3, v.patient_id.data(), 16) && sqlite3_bind_null(s, 4) == SQLITE_OK &&
            bind_blob(s, 5, v.kind_tag.data(), 32) && bind_blob(s, 6, v.author_id.data(), 16) &&
            sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(v.hlc_wall_ms)) == SQLITE_OK &&
            sqlite3_bind_int64(s, 8, v.hlc_counter) == SQLITE_OK &&
            sqlite3_bind_int64(s, 9, v.key_epoch) == SQLITE_OK &&
            bind_blob(s, 10, v.envelope.data(), v.envelope.size()) &&
            bind_blob(s, 11, v.signature.data(), 64) && sqlite3_step(s) == SQLITE_DONE;
  if (cached == nullptr) {
    sqlite3_finalize(s);
  } else {
    // A stepped statement refuses new bindings until it is reset. The old values stay bound, but
    // the next call overwrites all eleven.
    sqlite3_reset(s);
  }
  return ok;
}

bool raw_insert_audit(sqlite3* db, sqlite3_stmt* cached, const AuditRow& a) {
  sqlite3_stmt* s = cached;
  if (s == nullptr && sqlite3_prepare_v2(db, kAuditInsert, -1, &s, nullptr) != SQLITE_OK)
    return false;
  bool ok = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(a.seq)) == SQLITE_OK &&
            bind_blob(s, 2, a.device_id.data(), 16) &&
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(a.at_ms)) == SQLITE_OK &&
            bind_blob(s, 4, a.actor_id->data(), 16) &&
            sqlite3_bind_text(s, 5, a.action.c_str(), static_cast<int>(a.action.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            bind_blob(s, 6, a.patient_id->data(), 16) && bind_blob(s, 7, a.record_id->data(), 16) &&
            sqlite3_bind_text(s, 8, a.detail->c_str(), static_cast<int>(a.detail->size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            bind_blob(s, 9, a.prev_hash.data(), 32) && bind_blob(s, 10, a.entry_hash.data(), 32) &&
            bind_blob(s, 11, a.signer_key.data(), 32) && bind_blob(s, 12, a.signature.data(), 64) &&
            sqlite3_step(s) == SQLITE_DONE;
  if (cached == nullptr) {
    sqlite3_finalize(s);
  } else {
    sqlite3_reset(s);
  }
  return ok;
}

// Lets the store create the file and its tables, then reopens it through the C interface and times
// the same two inserts.
void raw_write(benchmark::State& state, bool cache_statements) {
  Folder folder;
  const fs::path path = folder.path / "vault.db";
  const DatabaseKey key = bench_key();
  {
    // The enclosing block ends the store's connection before the raw one opens, so only one
    // connection is live during the timing.
    auto made = open_vault_db(path, key);
    if (!made) {
      state.SkipWithError("create failed");
      return;
    }
    VaultRepo repo(*made);
    (void)made->begin_immediate();
    (void)repo.insert_patient_row(bench_patient());
    (void)made->commit();
  }
  Raw raw;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  // Builds SQLCipher's raw key form, x'...' with two hex digits a byte, which skips passphrase
  // derivation. The key's first bytes, 1 and 8, become 0108.
  std::string literal = "x'";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto b : key.bytes()) {
    literal += kHex[b >> 4];
    literal += kHex[b & 15];
  }
  literal += "'";
  if (sqlite3_open_v2(path.c_str(), &raw.db, flags, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(raw.db, 5000) != SQLITE_OK ||
      sqlite3_key_v2(raw.db, "main", literal.data(), static_cast<int>(literal.size())) !=
          SQLITE_OK ||
      !raw.exec("PRAGMA cipher_compatibility = 4; PRAGMA cipher_log_level = NONE; "
                "PRAGMA cipher_memory_security = ON; PRAGMA secure_delete = ON; "
                "PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON; "
                "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                "PRAGMA journal_size_limit = 0;")) {
    state.SkipWithError("raw open failed");
    return;
  }
  sqlite3_stmt* version_stmt = nullptr;
  sqlite3_stmt* audit_stmt = nullptr;
  if (cache_statements) {
    sqlite3_prepare_v2(raw.db, kVersionInsert, -1, &version_stmt, nullptr);
    sqlite3_prepare_v2(raw.db, kAuditInsert, -1, &audit_stmt, nullptr);
  }
  std::uint64_t n = 1;
  for (auto _ : state) {
    const RecordVersionRow v = version_row(n);
    const AuditRow a = audit_row(n);
    ++n;
    bool ok = raw.exec("BEGIN IMMEDIATE") && raw_insert_version(raw.db, version_stmt, v) &&
              raw_insert_audit(raw.db, audit_stmt, a) && raw.exec("COMMIT");
    // Leaves by break, so the statements are still finalized; closing the connection then rolls
    // back an open transaction.
    if (!ok) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  // Finalizing null does nothing, so the uncached run needs no branch here.
  sqlite3_finalize(version_stmt);
  sqlite3_finalize(audit_stmt);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawDurableVersionWrite(benchmark::State& state) { raw_write(state, false); }
void BM_RawDurableVersionWriteCachedStatements(benchmark::State& state) { raw_write(state, true); }

BENCHMARK(BM_StoreDurableVersionWrite)->MinTime(2.0);
BENCHMARK(BM_RawDurableVersionWrite)->MinTime(2.0);
BENCHMARK(BM_RawDurableVersionWriteCachedStatements)->MinTime(2.0);

}  // namespace
