#pragma once
// The error of every operation of the vault lifecycle, the audit log, the
// sessions and the backups: sixteen kinds in a fixed order. Integrity and
// Invalid carry texts fixed in the program (never built from input), Storage
// the store's error, Crypto the primitive's error, Throttled the seconds to
// wait.

#include <hv/base/result.hpp>
#include <hv/crypto/error.hpp>
#include <hv/store/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  Throttled = 7,
  Locked = 8,
  Forbidden = 9,
  BreakGlassRequired = 10,
  NotFound = 11,
  Integrity = 12,
  Invalid = 13,
  Storage = 14,
  Crypto = 15,
};

class AppError {
 public:
  // Kinds without a payload convert implicitly, so `hv::fail(kind)` works.
  AppError(AppErrorKind kind) noexcept : m_kind(kind) {}  // NOLINT

  static AppError throttled(std::uint64_t retry_after_secs) noexcept {
    AppError e(AppErrorKind::Throttled);
    e.m_retry = retry_after_secs;
    return e;
  }
  // `message` must be a static text.
  static AppError integrity(std::string_view message) noexcept {
    AppError e(AppErrorKind::Integrity);
    e.m_text = message;
    return e;
  }
  // `field` and `reason` must be static texts.
  static AppError invalid(std::string_view field, std::string_view reason) noexcept {
    AppError e(AppErrorKind::Invalid);
    e.m_field = field;
    e.m_text = reason;
    return e;
  }
  static AppError storage(store::StoreError error) {
    AppError e(AppErrorKind::Storage);
    e.m_store.emplace(std::move(error));
    return e;
  }
  static AppError crypto(crypto::CryptoError error) noexcept {
    AppError e(AppErrorKind::Crypto);
    e.m_crypto = error;
    return e;
  }

  AppErrorKind kind() const noexcept { return m_kind; }
  std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(m_kind); }
  // Throttled: the seconds until the next attempt is allowed.
  std::uint64_t retry_after_secs() const noexcept { return m_retry; }
  // Integrity: the message.
  std::string_view message() const noexcept {
    return m_kind == AppErrorKind::Integrity ? m_text : std::string_view{};
  }
  // Invalid: the field and the reason.
  std::string_view field() const noexcept { return m_field; }
  std::string_view reason() const noexcept {
    return m_kind == AppErrorKind::Invalid ? m_text : std::string_view{};
  }
  // Storage: the store's error.
  const store::StoreError* store_error() const noexcept {
    return m_store ? &*m_store : nullptr;
  }
  // Crypto: the primitive's error.
  std::optional<crypto::CryptoError> crypto_error() const noexcept { return m_crypto; }

  friend bool operator==(const AppError& a, AppErrorKind k) noexcept { return a.m_kind == k; }

 private:
  AppErrorKind m_kind;
  std::uint64_t m_retry = 0;
  std::string_view m_text;
  std::string_view m_field;
  std::optional<store::StoreError> m_store;
  std::optional<crypto::CryptoError> m_crypto;
};

template <class T>
using Result = hv::Result<T, AppError>;

// The short snake_case code the commands report for a kind ("no_vault",
// "storage", ...).
std::string_view app_error_code(AppErrorKind kind) noexcept;
inline std::string_view app_error_code(const AppError& error) noexcept {
  return app_error_code(error.kind());
}

// A short description for diagnostics and test output (never shown to users;
// holds no secret).
std::string describe(const AppError& error);

// Storage with an operating-system error.
inline AppError io_error(int errno_value) {
  return AppError::storage(store::StoreError::io({errno_value, std::generic_category()}));
}
inline AppError io_error(std::error_code error) {
  return AppError::storage(store::StoreError::io(error));
}

}  // namespace hv::app
