#pragma once
// Recovery codes: a 16-byte secret shown as 28 Crockford base-32 symbols
// (26 for the secret, 2 check symbols) in seven groups of four.

#include <hv/base/result.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hv::crypto {

inline constexpr std::size_t kRecoverySecretSize = 16;
inline constexpr std::size_t kRecoveryCodeSymbols = 28;
inline constexpr std::size_t kRecoveryCodeLength = 34;

// The 16 bytes behind a recovery code. Move-only; wiped when released.
class RecoverySecret {
 public:
  explicit RecoverySecret(std::span<const std::uint8_t, kRecoverySecretSize> bytes) noexcept;
  RecoverySecret(RecoverySecret&& other) noexcept;
  RecoverySecret& operator=(RecoverySecret&& other) noexcept;
  RecoverySecret(const RecoverySecret&) = delete;
  RecoverySecret& operator=(const RecoverySecret&) = delete;
  ~RecoverySecret();

  std::span<const std::uint8_t, kRecoverySecretSize> bytes() const noexcept { return m_bytes; }

 private:
  std::array<std::uint8_t, kRecoverySecretSize> m_bytes;
};

// The recovery principal's keys.
struct RecoveryKeys {
  SigningKey signing;
  SecretKey32 agreement;  // X25519 agreement secret
};

enum class RecoveryCodeError : std::uint8_t {
  WrongLength = 0,       // not exactly 28 symbols
  InvalidCharacter = 1,  // neither a symbol, nor white space, nor '-'
  ChecksumMismatch = 2,  // check symbols differ, or the first symbol is above 7
};

Result<RecoverySecret> generate_recovery_secret();
// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX", 34 characters.
std::string format_recovery_code(const RecoverySecret& secret);
// Tolerant: skips white space and '-', reads a-z as A-Z, I and L as 1, O as 0.
hv::Result<RecoverySecret, RecoveryCodeError> parse_recovery_code(std::string_view text);
// The two check symbols' values (0 to 31 each).
std::array<std::uint8_t, 2> compute_recovery_checksum(const RecoverySecret& secret);
Result<RecoveryKeys> derive_recovery_keys(const RecoverySecret& secret);

}  // namespace hv::crypto
