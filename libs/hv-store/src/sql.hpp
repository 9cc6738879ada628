#pragma once
// Internal helpers over the SQLite C interface: one prepared statement per
// use, typed binding and strict column conversion.

#include <hv/base/utf8.hpp>
#include <hv/store/db.hpp>
#include <hv/store/error.hpp>

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::store {

struct VaultDbAccess {
  static sqlite3* handle(const VaultDb& db) noexcept { return db.m_db; }
  static VaultDb adopt(sqlite3* db) noexcept { return VaultDb(db); }
};

using Blob = std::vector<std::uint8_t>;

// The engine's current error on `db` as a StoreError.
StoreError engine_error(sqlite3* db, int rc);

using hv::is_valid_utf8;

// Runs a fixed batch of statements.
Result<void> exec_batch(sqlite3* db, const char* sql);

// Why a column did not convert. Width, Type and Range failures are what the
// tolerant lists skip; Encoding (a text that is not UTF-8) is never skipped.
enum class ColumnFailure : std::uint8_t { Width, Type, Range, Encoding };

struct ColumnError {
  ColumnFailure failure;
  int column;
  std::string name;  // the column's name in the statement
  std::string detail;
};

template <class T>
using ColumnResult = hv::Result<T, ColumnError>;

StoreError to_store_error(const ColumnError& e);

// A prepared statement, finalised when dropped.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : m_db(o.m_db), m_stmt(o.m_stmt) { o.m_stmt = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_blob(int index, const std::uint8_t* data, std::size_t size);
  template <std::size_t N>
  Result<void> bind_blob(int index, const std::array<std::uint8_t, N>& value) {
    return bind_blob(index, value.data(), N);
  }
  Result<void> bind_blob(int index, const Blob& value) {
    return bind_blob(index, value.data(), value.size());
  }
  template <class T>
  Result<void> bind_optional_blob(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind_blob(index, *value);
  }
  // Without a copy: the bytes must stay unchanged until the statement is
  // reset or finalised.
  Result<void> bind_blob_borrowed(int index, const std::uint8_t* data, std::size_t size);
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_u32(int index, std::uint32_t value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  // Refused with Invalid "integer out of range" above the signed 64-bit range.
  Result<void> bind_u64(int index, std::uint64_t value);

  // One step: true for a row, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  // Ready to run again with new values: the last run ended and every
  // parameter is unbound.
  void reset() noexcept;

  int column_type(int col) const noexcept { return sqlite3_column_type(m_stmt, col); }
  std::int64_t column_int64(int col) const noexcept { return sqlite3_column_int64(m_stmt, col); }

  // Strict column readers.
  template <std::size_t N>
  ColumnResult<std::array<std::uint8_t, N>> fixed(int col) const;
  template <std::size_t N>
  ColumnResult<std::optional<std::array<std::uint8_t, N>>> optional_fixed(int col) const {
    if (column_type(col) == SQLITE_NULL) return std::optional<std::array<std::uint8_t, N>>();
    auto v = fixed<N>(col);
    if (!v) return hv::fail(v.error());
    return std::optional<std::array<std::uint8_t, N>>(*v);
  }
  ColumnResult<Blob> blob(int col) const;
  ColumnResult<std::optional<Blob>> optional_blob(int col) const;
  ColumnResult<std::string> text(int col) const;
  ColumnResult<std::optional<std::string>> optional_text(int col) const;
  ColumnResult<std::uint32_t> u32(int col) const;
  ColumnResult<std::uint64_t> u64(int col) const;
  ColumnResult<std::int64_t> i64(int col) const;
  // The value as text by the read-back rules: integers in decimal, reals in
  // shortest form, texts as they are, NULL and blobs as the empty text.
  std::string as_setting_text(int col) const;

  const char* column_name(int col) const noexcept;

 private:
  ColumnError column_error(ColumnFailure failure, int col, std::string detail) const {
    return ColumnError{failure, col, column_name(col), std::move(detail)};
  }
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : m_db(db), m_stmt(stmt) {}
  Result<void> check_bind(int rc);
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

template <std::size_t N>
ColumnResult<std::array<std::uint8_t, N>> Statement::fixed(int col) const {
  if (column_type(col) != SQLITE_BLOB) {
    return hv::fail(column_error(ColumnFailure::Type, col, "expected a blob"));
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col));
  if (n != N) {
    return hv::fail(
        column_error(ColumnFailure::Width, col,
                     "expected " + std::to_string(N) + " bytes, found " + std::to_string(n)));
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = p[i];
  return out;
}

// Reads "PRAGMA <name>" and returns the first column of the first row by the
// read-back rules; a failing statement or no row is Sqlite.
Result<std::string> pragma_setting_text(sqlite3* db, std::string_view name);

// Builds the 67-byte raw-key literal x'<64 hex digits>' into `out`.
void build_key_literal(const DatabaseKey& key, std::array<char, 67>& out) noexcept;

// The raw-key literal of a key in a fixed buffer that is overwritten with
// zeros on every way out of its scope (and may be wiped earlier).
class KeyLiteral {
 public:
  explicit KeyLiteral(const DatabaseKey& key) noexcept { build_key_literal(key, m_text); }
  KeyLiteral(const KeyLiteral&) = delete;
  KeyLiteral& operator=(const KeyLiteral&) = delete;
  ~KeyLiteral();

  const char* data() const noexcept { return m_text.data(); }
  std::size_t size() const noexcept { return m_text.size(); }
  std::string_view text() const noexcept { return {m_text.data(), m_text.size()}; }
  void wipe() noexcept;

 private:
  std::array<char, 67> m_text{};
};

}  // namespace hv::store
