#pragma once
// AppError: the error of every operation of the vault lifecycle, the audit
// log, the session and backup. Sixteen kinds in a fixed order; the shell
// turns each into its command-error code in one place.

#include <hv/base/result.hpp>
#include <hv/crypto/error.hpp>
#include <hv/domain/error.hpp>
#include <hv/store/error.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

namespace hv::app {

// The position of each kind is fixed (0 to 15).
enum class AppErrorKind : std::uint8_t {
  NoVault = 0,
  AlreadyOpen = 1,
  InUse = 2,
  RestoreInterrupted = 3,
  VaultExists = 4,
  WrongCredentials = 5,
  KeysChanged = 6,
  Throttled = 7,  // with the seconds to wait
  Locked = 8,
  Forbidden = 9,
  BreakGlassRequired = 10,
  NotFound = 11,
  Integrity = 12,  // with a fixed message the command error does not pass on
  Invalid = 13,    // with a field name and a reason, both fixed texts
  Storage = 14,    // with the store's error
  Crypto = 15,     // with the cryptographic error
};

class AppError {
 public:
  // Kinds without a payload convert implicitly, so `hv::fail(kind)` works.
  AppError(AppErrorKind kind) noexcept : m_kind(kind) {}  // NOLINT
  // A store error reports as Storage, a cryptographic one as Crypto.
  AppError(store::StoreError error) noexcept  // NOLINT
      : m_kind(AppErrorKind::Storage), m_store(std::move(error)) {}
  AppError(crypto::CryptoError error) noexcept  // NOLINT
      : m_kind(AppErrorKind::Crypto), m_crypto(error) {}

  static AppError throttled(std::uint64_t retry_after_secs) noexcept {
    AppError e(AppErrorKind::Throttled);
    e.m_retry_after = retry_after_secs;
    return e;
  }
  // `message` must be a static text.
  static AppError integrity(std::string_view message) noexcept {
    AppError e(AppErrorKind::Integrity);
    e.m_message = message;
    return e;
  }
  // `field` and `reason` must be static texts.
  static AppError invalid(std::string_view field, std::string_view reason) noexcept {
    AppError e(AppErrorKind::Invalid);
    e.m_field = field;
    e.m_message = reason;
    return e;
  }
  // A refused input: Invalid with the check's field and message.
  static AppError invalid(const domain::ValidationError& error) noexcept {
    return invalid(error.field, error.message);
  }
  static AppError storage(store::StoreError error) noexcept { return AppError(std::move(error)); }
  static AppError crypto(crypto::CryptoError error) noexcept { return AppError(error); }

  AppErrorKind kind() const noexcept { return m_kind; }
  std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(m_kind); }
  // Throttled: the seconds to wait; otherwise 0.
  std::uint64_t retry_after_secs() const noexcept { return m_retry_after; }
  // Integrity: the message. Invalid: the reason. Otherwise empty.
  std::string_view message() const noexcept { return m_message; }
  std::string_view reason() const noexcept { return m_message; }
  // Invalid: the field name; otherwise empty.
  std::string_view field() const noexcept { return m_field; }
  // Storage: the store's error (meaningless for other kinds).
  const store::StoreError& store_error() const noexcept { return m_store; }
  // Crypto: the cryptographic error (meaningless for other kinds).
  const crypto::CryptoError& crypto_error() const noexcept { return m_crypto; }

  friend bool operator==(const AppError& a, AppErrorKind k) noexcept { return a.m_kind == k; }

 private:
  AppErrorKind m_kind;
  std::uint64_t m_retry_after = 0;
  std::string_view m_field;
  std::string_view m_message;
  store::StoreError m_store{store::StoreErrorKind::Io};
  crypto::CryptoError m_crypto{crypto::CryptoErrorKind::RandomnessUnavailable};
};

template <class T>
using AppResult = hv::Result<T, AppError>;

// The command-error code of a kind ("no_vault" ... "crypto").
std::string_view error_code(AppErrorKind kind) noexcept;

// The message of the Integrity error that an operation answers when it meets
// a damaged vault file.
inline constexpr std::string_view kVaultFileDamagedMessage =
    "the vault file is damaged: restore a backup";

// Whether the error tells of a damaged vault file: the Integrity answer of an
// operation that met one, or the store's own report of it.
bool is_vault_file_damage(const AppError& error) noexcept;

// A short description for diagnostics and test output (never shown to users;
// holds no secret).
std::string describe(const AppError& error);

}  // namespace hv::app
