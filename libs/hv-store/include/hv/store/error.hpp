#pragma once
// The one error of every operation of hv-store. It carries no message meant
// for the user: callers turn it into their own errors. Invalid and Corrupt
// carry a fixed text naming what was refused, Io the operating-system error,
// Sqlite the engine's result codes and message.

#include <hv/base/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::store {

// The position of each kind is fixed (0 to 10).
enum class StoreErrorKind : std::uint8_t {
  WrongKey = 0,           // the key does not open this database file
  RemoteLocation = 1,     // a network or URI location
  NonUtf8Path = 2,        // a target path that is not valid Unicode text
  KeyRejected = 3,        // the engine refused the key call (its result code)
  Invalid = 4,            // a refused value or a setting that did not take effect
  RandomUnavailable = 5,  // the operating system's random source failed
  Corrupt = 6,            // stored data that cannot be right
  Locked = 7,             // the vault folder's lock is held elsewhere
  NotFound = 8,           // an update by key changed other than one row
  Io = 9,                 // a file operation failed
  Sqlite = 10,            // any other failure of the engine
};

class StoreError {
 public:
  // The engine's primary result codes of a damaged file (SQLITE_CORRUPT,
  // SQLITE_NOTADB), kept here so that callers need not see the engine.
  static constexpr int kSqliteCorrupt = 11;
  static constexpr int kSqliteNotADatabase = 26;

  // Kinds without a payload convert implicitly, so `hv::fail(kind)` works.
  StoreError(StoreErrorKind kind) noexcept : m_kind(kind) {}  // NOLINT

  static StoreError key_rejected(int code) {
    StoreError e(StoreErrorKind::KeyRejected);
    e.m_code = code;
    return e;
  }
  // `text` must be a static text.
  static StoreError invalid(std::string_view text) {
    StoreError e(StoreErrorKind::Invalid);
    e.m_text = text;
    return e;
  }
  // `text` must be a static text.
  static StoreError corrupt(std::string_view text) {
    StoreError e(StoreErrorKind::Corrupt);
    e.m_text = text;
    return e;
  }
  static StoreError io(std::error_code error) {
    StoreError e(StoreErrorKind::Io);
    e.m_io = error;
    return e;
  }
  // An engine failure: primary and extended result code and the engine's
  // message (which never holds key material).
  static StoreError sqlite(int primary, int extended, std::string message) {
    StoreError e(StoreErrorKind::Sqlite);
    e.m_code = primary;
    e.m_extended = extended;
    e.m_message = std::move(message);
    e.m_damaged = primary == kSqliteCorrupt || primary == kSqliteNotADatabase;
    return e;
  }

  // A column or parameter that did not convert (width, type, range or text
  // encoding); reported as Sqlite with result codes 0.
  static StoreError conversion(std::string message) {
    StoreError e(StoreErrorKind::Sqlite);
    e.m_message = std::move(message);
    e.m_conversion = true;
    return e;
  }

  StoreErrorKind kind() const noexcept { return m_kind; }
  std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(m_kind); }
  // Invalid and Corrupt: the fixed text; otherwise empty.
  std::string_view text() const noexcept { return m_text; }
  // Io: the operating-system error.
  std::error_code io_error() const noexcept { return m_io; }
  // KeyRejected: the engine's result code. Sqlite: the primary result code
  // (0 for a conversion failure).
  int code() const noexcept { return m_code; }
  // Sqlite: the extended result code (0 for a conversion failure).
  int extended_code() const noexcept { return m_extended; }
  // Sqlite: the engine's message, or the conversion failure's description.
  const std::string& message() const noexcept { return m_message; }
  // Sqlite: true when a column or parameter failed to convert.
  bool is_conversion() const noexcept { return m_conversion; }
  // Sqlite: true when the engine found the file itself damaged: a page that
  // failed its authentication, or pages that cannot be what the file's
  // structure says they are. Only restoring a backup mends it.
  bool is_damaged_file() const noexcept { return m_damaged; }

  friend bool operator==(const StoreError& a, StoreErrorKind k) noexcept { return a.m_kind == k; }

 private:
  StoreErrorKind m_kind;
  int m_code = 0;
  int m_extended = 0;
  bool m_conversion = false;
  bool m_damaged = false;
  std::string_view m_text;
  std::error_code m_io;
  std::string m_message;
};

template <class T>
using Result = hv::Result<T, StoreError>;

// A short description for diagnostics and test output (never shown to users;
// holds no secret).
std::string describe(const StoreError& error);

}  // namespace hv::store
