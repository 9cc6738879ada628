#pragma once
// The one error of every operation of hv-crypto. It carries no message of its
// own: callers compare the kind and, for UnsupportedVersion and KdfParameter,
// read the payload.

#include <hv/base/result.hpp>

#include <cstdint>
#include <string_view>

namespace hv::crypto {

// The position of each kind is fixed (0 to 7); callers may rely on it.
enum class CryptoErrorKind : std::uint8_t {
  RandomnessUnavailable = 0,
  AuthenticationFailed = 1,
  InvalidLength = 2,
  UnsupportedVersion = 3,
  KdfParameter = 4,
  KdfFailure = 5,
  InvalidPublicKey = 6,
  InvalidSignature = 7,
};

class CryptoError {
 public:
  // Any kind without a payload converts implicitly, so `hv::fail(kind)` works.
  constexpr CryptoError(CryptoErrorKind kind) noexcept : m_kind(kind) {}  // NOLINT

  // A sealed envelope started with `found` instead of version 1.
  static constexpr CryptoError unsupported_version(std::uint8_t found) noexcept {
    CryptoError e(CryptoErrorKind::UnsupportedVersion);
    e.m_version = found;
    return e;
  }
  // A passphrase key-derivation parameter was refused; `parameter` is one of
  // the static texts "memory", "iterations", "parallelism", "invalid".
  static constexpr CryptoError kdf_parameter(std::string_view parameter) noexcept {
    CryptoError e(CryptoErrorKind::KdfParameter);
    e.m_parameter = parameter;
    return e;
  }

  constexpr CryptoErrorKind kind() const noexcept { return m_kind; }
  // The variant's position, 0 to 7.
  constexpr std::uint8_t index() const noexcept { return static_cast<std::uint8_t>(m_kind); }
  // The version byte found (UnsupportedVersion only, else 0).
  constexpr std::uint8_t found_version() const noexcept { return m_version; }
  // The refused parameter (KdfParameter only, else empty).
  constexpr std::string_view kdf_parameter_name() const noexcept { return m_parameter; }

  friend constexpr bool operator==(const CryptoError& a, const CryptoError& b) noexcept {
    return a.m_kind == b.m_kind && a.m_version == b.m_version && a.m_parameter == b.m_parameter;
  }
  friend constexpr bool operator==(const CryptoError& a, CryptoErrorKind k) noexcept {
    return a.m_kind == k;
  }

 private:
  CryptoErrorKind m_kind;
  std::uint8_t m_version = 0;
  std::string_view m_parameter;
};

template <class T>
using Result = hv::Result<T, CryptoError>;

}  // namespace hv::crypto
