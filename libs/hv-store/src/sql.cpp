/*
 * Wraps SQLite calls so that failures come back as StoreError or ColumnError values. A Statement
 * is prepared, bound with indexes from 1, stepped, and read with column numbers from 0 while it
 * stands on a row. The readers refuse a value of another storage type where SQLite would convert
 * it, and to_store_error turns such a refusal into a general error. The rest builds the key
 * literal and renders settings and errors as text.
 */
#include "sql.hpp"

#include <hv/crypto/hex.hpp>

#include <charconv>
#include <cstdio>
#include <limits>

namespace hv::store {

// Call it right after the failure, since the next call on the connection may replace the stored
// error. With a null db the code itself supplies both the extended code and the message.
StoreError engine_error(sqlite3* db, int rc) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code: 266, a read error, gives 10, the general I/O error.
  return StoreError::sqlite(rc & 0xff, extended, std::move(message));
}

// Stops at the first statement that fails. What ran before it stays in effect unless the caller
// opened a transaction, as run_migration does.
Result<void> exec_batch(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return hv::fail(engine_error(db, rc));
  return {};
}

// The names follow the order of ColumnFailure, whose value is the index, so both must change
// together. A u32 read of -1 gives "column key_epoch (1): range failure: value -1".
StoreError to_store_error(const ColumnError& e) {
  static constexpr const char* kNames[] = {"width", "type", "range", "encoding"};
  return StoreError::conversion("column " + e.name + " (" + std::to_string(e.column) + "): " +
                                kNames[static_cast<int>(e.failure)] + " failure: " + e.detail);
}

// The length is passed on, so the view needs no terminating NUL. Text after the first statement is
// ignored; exec_batch is the one for several.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return hv::fail(engine_error(db, rc));
  }
  // Text with nothing but blanks or comments compiles without error to a null statement, which
  // must not reach the other methods.
  if (stmt == nullptr)
    return hv::fail(StoreError::sqlite(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"));
  return Statement(db, stmt);
}

// The pointer is null after a move, and the new owner finalises the statement.
Statement::~Statement() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return hv::fail(engine_error(m_db, rc));
  return {};
}

// SQLite takes its own copy (SQLITE_TRANSIENT), so the caller may free or change the bytes as soon
// as this returns.
Result<void> Statement::bind_blob(int index, const std::uint8_t* data, std::size_t size) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(m_stmt, index, size == 0 ? &kEmpty : data,
                                        static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob_borrowed(int index, const std::uint8_t* data, std::size_t size) {
  // Must be static: SQLite keeps this pointer rather than a copy, so a local would be gone by the
  // time the statement runs.
  static const std::uint8_t kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(m_stmt, index, size == 0 ? &kEmpty : data,
                                        static_cast<sqlite3_uint64>(size), SQLITE_STATIC));
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // An empty view may hold a null pointer, which SQLite would bind as NULL instead of as an empty
  // text.
  static const char kEmpty = 0;
  return check_bind(sqlite3_bind_text64(m_stmt, index, text.empty() ? &kEmpty : text.data(),
                                        static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind_text(index, *text);
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(m_stmt, index));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

Result<void> Statement::bind_u64(int index, std::uint64_t value) {
  // SQLite integers are signed 64-bit. 9223372036854775807 is the largest accepted; one more would
  // be stored as a negative number, which u64() refuses to read.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return hv::fail(StoreError::invalid("integer out of range"));
  }
  return bind_int64(index, static_cast<std::int64_t>(value));
}

// Anything but a row or the end is an error, a busy database included. Column values are valid
// until the next step, reset or finalise, so the readers copy them out.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return hv::fail(engine_error(m_db, rc));
}

Result<void> Statement::run() {
  for (;;) {
    HV_TRY(const bool row, step());
    if (!row) return {};
  }
}

// sqlite3_reset repeats the error of the last step, which step() has already returned, so it is
// dropped. Resetting keeps the bound values, hence the second call.
void Statement::reset() noexcept {
  (void)sqlite3_reset(m_stmt);
  (void)sqlite3_clear_bindings(m_stmt);
}

// NULL is a type failure here; optional_blob is the reader for columns that may be NULL. The
// pointer is fetched before the size, the order SQLite advises.
ColumnResult<Blob> Statement::blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) {
    return hv::fail(column_error(ColumnFailure::Type, col, "expected a blob"));
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col));
  // SQLite returns a null pointer for an empty blob, so p is not used.
  if (n == 0) return Blob{};
  return Blob(p, p + n);
}

ColumnResult<std::optional<Blob>> Statement::optional_blob(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<Blob>();
  auto v = blob(col);
  if (!v) return hv::fail(v.error());
  return std::optional<Blob>(std::move(*v));
}

// Built from pointer and length, so a NUL inside the text is kept. Bad UTF-8 gets its own failure
// kind, apart from a wrong type.
ColumnResult<std::string> Statement::text(int col) const {
  if (column_type(col) != SQLITE_TEXT) {
    return hv::fail(column_error(ColumnFailure::Type, col, "expected a text"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col));
  std::string out = n == 0 ? std::string() : std::string(p, n);
  if (!is_valid_utf8(out)) {
    return hv::fail(column_error(ColumnFailure::Encoding, col, "text is not valid UTF-8"));
  }
  return out;
}

ColumnResult<std::optional<std::string>> Statement::optional_text(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto v = text(col);
  if (!v) return hv::fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

ColumnResult<std::int64_t> Statement::i64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) {
    return hv::fail(column_error(ColumnFailure::Type, col, "expected an integer"));
  }
  return column_int64(col);
}

// Accepts 0 to 4294967295. The check runs on the 64-bit value, because a cast first would turn
// 4294967296 into 0.
ColumnResult<std::uint32_t> Statement::u32(int col) const {
  HV_TRY(const std::int64_t v, i64(col));
  if (v < 0 || v > 0xFFFFFFFFLL) {
    return hv::fail(column_error(ColumnFailure::Range, col, "value " + std::to_string(v)));
  }
  return static_cast<std::uint32_t>(v);
}

ColumnResult<std::uint64_t> Statement::u64(int col) const {
  HV_TRY(const std::int64_t v, i64(col));
  if (v < 0) {
    return hv::fail(column_error(ColumnFailure::Range, col, "value " + std::to_string(v)));
  }
  return static_cast<std::uint64_t>(v);
}

std::string Statement::as_setting_text(int col) const {
  switch (column_type(col)) {
    case SQLITE_INTEGER:
      return std::to_string(column_int64(col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(m_stmt, col);
      char buf[64];
      // to_chars ignores the locale and writes the shortest digits that read back as the same
      // double, 0.5 as "0.5". That takes at most 24 characters, so the buffer suffices.
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, r.ptr);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col));
      return n == 0 ? std::string() : std::string(p, n);
    }
    default:
      return std::string();
  }
}

const char* Statement::column_name(int col) const noexcept {
  // SQLite returns null for a column out of range or when memory runs out. column_error builds a
  // std::string from the result, which must not be given null.
  const char* name = sqlite3_column_name(m_stmt, col);
  return name != nullptr ? name : "?";
}

Result<std::string> pragma_setting_text(sqlite3* db, std::string_view name) {
  std::string sql = "PRAGMA ";
  sql += name;
  HV_TRY(auto stmt, Statement::prepare(db, sql));
  HV_TRY(const bool row, stmt.step());
  if (!row) {
    return hv::fail(StoreError::sqlite(SQLITE_ERROR, SQLITE_ERROR, "setting returned no row"));
  }
  return stmt.as_setting_text(0);
}

// Positions 0 and 1 hold x and the quote, 2 to 65 the digits, 66 the closing quote. No NUL
// follows, so the buffer must be passed on with its length. SQLCipher takes this form as the key
// itself and skips passphrase derivation.
void build_key_literal(const DatabaseKey& key, std::array<char, 67>& out) noexcept {
  out[0] = 'x';
  out[1] = '\'';
  (void)crypto::format_secret_hex(key.bytes(), std::span<char>(out.data() + 2, 64));
  out[66] = '\'';
}

// StoreError carries its own copies of these two codes; a mismatch with the engine's stops the
// build.
static_assert(StoreError::kSqliteCorrupt == SQLITE_CORRUPT);
static_assert(StoreError::kSqliteNotADatabase == SQLITE_NOTADB);

// Kinds without a case give their bare name. Sqlite with code 5, extended code 5 and the message
// "database is locked" starts "Sqlite: 5/5 database is locked".
std::string describe(const StoreError& error) {
  static constexpr const char* kNames[] = {
      "WrongKey", "RemoteLocation", "NonUtf8Path", "KeyRejected", "Invalid", "RandomUnavailable",
      "Corrupt",  "Locked",         "NotFound",    "Io",          "Sqlite"};
  // The list is indexed by error.index(), so its order must match the order of the kinds there.
  std::string out = kNames[error.index()];
  switch (error.kind()) {
    case StoreErrorKind::Invalid:
    case StoreErrorKind::Corrupt:
      out += ": ";
      out += error.text();
      break;
    case StoreErrorKind::KeyRejected:
      out += ": " + std::to_string(error.code());
      break;
    case StoreErrorKind::Io:
      out += ": " + error.io_error().message();
      break;
    case StoreErrorKind::Sqlite:
      out += ": " + std::to_string(error.code()) + "/" + std::to_string(error.extended_code()) +
             " " + error.message();
      if (error.is_damaged_file()) out += " (damaged file)";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace hv::store
