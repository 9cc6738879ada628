/*
 * Opens SQLCipher connections to a vault database and hands them out as owning VaultDb objects.
 * The open functions settle the path and the flags, then go through open_with to configure_steps,
 * which keys the connection, sets its options, reads them back and migrates the schema. That order
 * matters: the key comes first, and the cipher options must be in place before the first page is
 * read. A failure at any step closes the handle, so a caller gets either a fully configured
 * connection or an error.
 */
#include <hv/crypto/secret.hpp>
#include <hv/store/db.hpp>
#include <hv/store/fs_guard.hpp>

#include "db_internal.hpp"
#include "schema.hpp"
#include "sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <new>

namespace hv::store {

namespace detail {
namespace {
std::atomic<KeyLiteralHook> g_literal_hook{nullptr};
}
void set_key_literal_hook(KeyLiteralHook hook) noexcept { g_literal_hook.store(hook); }
}  // namespace detail

namespace {

// The open flags of a vault file: read-write, create, no mutex of the
// connection's own, the name may not be a symbolic link, extended result
// codes. No URI names.
constexpr int kFileOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
// Without the create flag a missing file is an open error instead of a new empty vault.
constexpr int kExistingFileOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
constexpr int kReaderFileOpenFlags =
    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
constexpr int kMemoryOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;

// file_only marks settings that are checked only for a database on disk, as an in-memory one
// cannot use WAL.
struct ExpectedSetting {
  const char* name;
  const char* expected;
  bool file_only;
};

constexpr ExpectedSetting kHardening[] = {
    {"cipher_log_level", "NONE", false},
    {"cipher_memory_security", "1", false},
    {"cipher_page_size", "4096", false},
    {"cipher_hmac_algorithm", "HMAC_SHA512", false},
    {"cipher_plaintext_header_size", "0", false},
    {"secure_delete", "1", false},
    {"temp_store", "2", false},
    {"foreign_keys", "1", false},
    {"journal_mode", "wal", true},
    {"synchronous", "2", true},
    {"journal_size_limit", "0", true},
};

// Folds only A-Z, independent of the locale, so "WAL" equals "wal" while other bytes must match
// exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Setting a key does not test it; the first read of the schema does, because it must decrypt page
// 1. A new, empty database passes with a count of 0.
Result<void> check_database_key(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  StoreError error(StoreErrorKind::WrongKey);
  const bool failed = rc != SQLITE_OK;
  // The low byte is the primary code, since extended result codes are on: 261 (busy during
  // recovery) gives 5, so it is reported as an engine error and not as a wrong key. The error is
  // built before the finalize call, which may change the connection's error state.
  if (failed && (rc & 0xff) != SQLITE_NOTADB) error = engine_error(db, rc);
  sqlite3_finalize(stmt);
  if (failed) return hv::fail(std::move(error));
  return {};
}

}  // namespace

Result<void> detail::verify_hardening(sqlite3* db, bool is_file) {
  for (const auto& s : kHardening) {
    if (s.file_only && !is_file) continue;
    HV_TRY(const std::string value, pragma_setting_text(db, s.name));
    if (!equal_ascii_nocase(value, s.expected)) return hv::fail(StoreError::invalid(s.name));
  }
  return {};
}

namespace {

Result<void> configure_steps(sqlite3* db, const DatabaseKey& key, bool is_file) {
  {
    KeyLiteral literal(key);
    const int rc = sqlite3_key_v2(db, "main", literal.data(), static_cast<int>(literal.size()));
    // Wiped before the result is looked at, so the key text is gone on both paths; the
    // destructor's second wipe does no harm.
    literal.wipe();
    if (rc != SQLITE_OK) return hv::fail(StoreError::key_rejected(rc));
  }
  HV_TRY_VOID(exec_batch(db, "PRAGMA cipher_compatibility = 4;"));
  HV_TRY_VOID(exec_batch(db, "PRAGMA cipher_log_level = NONE;"));
  HV_TRY_VOID(exec_batch(db, "PRAGMA cipher_memory_security = ON;"));
  HV_TRY_VOID(check_database_key(db));
  HV_TRY_VOID(exec_batch(
      db, "PRAGMA secure_delete = ON; PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON;"));
  if (is_file) {
    HV_TRY(const std::string mode, pragma_setting_text(db, "journal_mode = 'WAL'"));
    if (!equal_ascii_nocase(mode, "wal")) {
      return hv::fail(StoreError::invalid("WAL journal mode unavailable"));
    }
    HV_TRY_VOID(exec_batch(db, "PRAGMA synchronous = 'FULL';"));
    HV_TRY_VOID(exec_batch(db, "PRAGMA journal_size_limit = 0;"));
  }
  // Comes before the migration, so that no schema change is written under settings that were not
  // confirmed.
  HV_TRY_VOID(detail::verify_hardening(db, is_file));
  HV_TRY_VOID(migrate_vault_schema(db));
  return {};
}

// Keys, hardens, checks, verifies and migrates; closes the handle on failure.
Result<VaultDb> configure_vault_db(sqlite3* db, const DatabaseKey& key, bool is_file) {
  // Owns db from here on: it is closed on an error or passed to the VaultDb, never both.
  auto r = configure_steps(db, key, is_file);
  if (!r) {
    sqlite3_close_v2(db);
    return hv::fail(std::move(r).error());
  }
  return VaultDbAccess::adopt(db);
}

Result<VaultDb> open_with(const char* name, int flags, const DatabaseKey& key, bool is_file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails; it carries the error text and must
    // still be closed, in that order.
    StoreError e = engine_error(db, rc);
    sqlite3_close_v2(db);
    return hv::fail(std::move(e));
  }
  return configure_vault_db(db, key, is_file);
}

}  // namespace

void KeyLiteral::wipe() noexcept { crypto::secure_wipe(m_text.data(), m_text.size()); }

KeyLiteral::~KeyLiteral() {
  wipe();
  // Runs after the wipe, so the hook sees the buffer as it is left behind.
  if (auto hook = detail::g_literal_hook.load()) hook(m_text.data(), m_text.size());
}

DatabaseKey wrap_database_key(std::span<std::uint8_t, 32> bytes) {
  auto key = crypto::load_secret_key(std::span<const std::uint8_t>(bytes));
  // The caller's own buffer is cleared, so the returned key is the copy to keep using.
  crypto::secure_wipe(bytes.data(), bytes.size());
  // Exactly 32 bytes: loading cannot be refused.
  return DatabaseKey(std::move(*key));
}

DatabaseKey wrap_database_key(const crypto::SecretKey32& secret) {
  return DatabaseKey(crypto::clone_secret_key(secret));
}

Result<DatabaseKey> generate_database_key() {
  auto key = crypto::generate_secret_key();
  if (!key) return hv::fail(StoreError(StoreErrorKind::RandomUnavailable));
  return DatabaseKey(std::move(*key));
}

VaultDb& VaultDb::operator=(VaultDb&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the other is taken over; clearing the source
    // stops its destructor from closing the same handle.
    if (m_db != nullptr) sqlite3_close_v2(m_db);
    m_db = other.m_db;
    other.m_db = nullptr;
  }
  return *this;
}

VaultDb::~VaultDb() {
  if (m_db != nullptr) sqlite3_close_v2(m_db);
}

Result<void> VaultDb::execute(const char* sql) { return exec_batch(m_db, sql); }

void VaultDb::rollback_if_open() noexcept {
  // SQLite may already have rolled back by itself after a serious error; the check then finds no
  // open transaction and nothing is sent.
  if (in_transaction()) (void)sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The number changes when another connection commits, not for commits made through this one, so
// only values read from the same connection can be compared.
Result<std::uint64_t> VaultDb::data_version() {
  HV_TRY(const std::string text, pragma_setting_text(m_db, "data_version"));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return hv::fail(StoreError::invalid("data_version"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool VaultDb::in_transaction() const noexcept {
  // Autocommit is off between BEGIN and its COMMIT or ROLLBACK. A moved-from object has no handle
  // and answers false.
  return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0;
}

Result<VaultDb> open_vault_db(const std::filesystem::path& path, const DatabaseKey& key) {
  if (is_remote_location(path)) return hv::fail(StoreError(StoreErrorKind::RemoteLocation));
  const std::string& name = path.native();
  // An embedded NUL would cut the name short at c_str(), and a different file would be opened.
  if (!is_valid_utf8(name) || name.find('\0') != std::string::npos) {
    return hv::fail(StoreError::conversion("path is not valid Unicode text"));
  }
  // A new database file is made 0600 before the engine opens it, whatever the
  // umask; the engine gives its -wal and -shm files the database file's mode.
  if (auto fd = hv::create_exclusive(path, 0600)) {
    // The descriptor closes with this block, before SQLite opens the file. A file that already
    // exists is not created again and keeps its mode.
    if (::fchmod(fd->get(), 0600) != 0) return hv::fail(StoreError::io(hv::errno_error(errno)));
  }
  return open_with(name.c_str(), kFileOpenFlags, key, true);
}

namespace {

Result<VaultDb> open_existing_with(const std::filesystem::path& path, const DatabaseKey& key,
                                   int flags) {
  if (is_remote_location(path)) return hv::fail(StoreError(StoreErrorKind::RemoteLocation));
  const std::string& name = path.native();
  if (!is_valid_utf8(name) || name.find('\0') != std::string::npos) {
    return hv::fail(StoreError::conversion("path is not valid Unicode text"));
  }
  struct ::stat st {};
  // lstat does not follow links, so a symbolic link counts as present here and is then refused by
  // SQLITE_OPEN_NOFOLLOW.
  if (::lstat(name.c_str(), &st) != 0) {
    return hv::fail(StoreError::io({errno, std::generic_category()}));
  }
  // Without the create flag the engine refuses a file that vanished since.
  return open_with(name.c_str(), flags, key, true);
}

}  // namespace

Result<VaultDb> open_existing_vault_db(const std::filesystem::path& path, const DatabaseKey& key) {
  return open_existing_with(path, key, kExistingFileOpenFlags);
}

Result<VaultDb> open_vault_db_reader(const std::filesystem::path& path, const DatabaseKey& key) {
  // The journal mode read back is the file's own (already WAL); a schema
  // that still needed a migration fails the open, as the write is refused.
  return open_existing_with(path, key, kReaderFileOpenFlags);
}

Result<VaultDb> open_memory_db(const DatabaseKey& key) {
  return open_with(":memory:", kMemoryOpenFlags, key, false);
}

}  // namespace hv::store
