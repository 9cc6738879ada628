// Recovery codes: the secret as 26 Crockford base-32 digits, two check
// symbols from a BLAKE3 digest, tolerant parsing, and the recovery
// principal's keys.

#include <hv/base/utf8.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/crypto/transcript.hpp>

#include "hkdf.hpp"
#include "secret_access.hpp"

#include <cstring>

namespace hv::crypto {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kDataSymbols = 26;

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads one UTF-8 character at `i`; malformed bytes read as U+FFFD (which is
// refused as an invalid character anyway), so an overlong or surrogate form
// can't sneak a symbol past the check.
char32_t next_char(std::string_view s, std::size_t& i) {
  char32_t c = 0;
  return hv::next_code_point(s, i, c) ? c : U'\uFFFD';
}

// The value of an accepted character, or -1 for an invalid one.
int symbol_value(char32_t c) {
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 'A' || c > 'Z' || c == 'U') return -1;
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  for (int v = 10; v < 32; ++v) {
    if (kAlphabet[v] == static_cast<char>(c)) return v;
  }
  return -1;
}

// secret (as a 128-bit big-endian number) >> (5 * k), low five bits.
std::uint8_t digit_at(const std::uint8_t* secret, std::size_t k) {
  std::size_t bit = 5 * k;  // position of the digit's lowest bit, from the right
  unsigned value = 0;
  for (std::size_t j = 0; j < 5; ++j) {
    std::size_t b = bit + j;
    if (b >= 128) break;
    std::size_t byte = 15 - b / 8;
    value |= ((static_cast<unsigned>(secret[byte]) >> (b % 8)) & 1u) << j;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

RecoverySecret::RecoverySecret(std::span<const std::uint8_t, kRecoverySecretSize> bytes) noexcept {
  std::memcpy(m_bytes.data(), bytes.data(), m_bytes.size());
}

RecoverySecret::RecoverySecret(RecoverySecret&& other) noexcept : m_bytes(other.m_bytes) {
  secure_wipe(other.m_bytes.data(), other.m_bytes.size());
}

RecoverySecret& RecoverySecret::operator=(RecoverySecret&& other) noexcept {
  if (this != &other) {
    m_bytes = other.m_bytes;
    secure_wipe(other.m_bytes.data(), other.m_bytes.size());
  }
  return *this;
}

RecoverySecret::~RecoverySecret() { secure_wipe(m_bytes.data(), m_bytes.size()); }

Result<RecoverySecret> generate_recovery_secret() {
  std::array<std::uint8_t, kRecoverySecretSize> draw;
  detail::WipeOnExit wipe(draw);
  HV_TRY_VOID(fill_random_bytes(draw));
  return RecoverySecret(draw);
}

std::array<std::uint8_t, 2> compute_recovery_checksum(const RecoverySecret& secret) {
  CanonicalWriter w(kLabelRecoveryCode);
  w.append_raw(secret.bytes());
  Bytes input = std::move(w).take();
  Digest32 d = hash_bytes(input);
  secure_wipe(input.data(), input.size());
  std::array<std::uint8_t, 2> check = {
      static_cast<std::uint8_t>(d[0] >> 3),
      static_cast<std::uint8_t>(((d[0] & 7) << 2) | (d[1] >> 6)),
  };
  secure_wipe(d.data(), d.size());
  return check;
}

std::string format_recovery_code(const RecoverySecret& secret) {
  std::array<char, kRecoveryCodeSymbols> symbols;
  detail::WipeOnExit wipe(symbols);
  for (std::size_t i = 0; i < kDataSymbols; ++i) {
    symbols[i] = kAlphabet[digit_at(secret.bytes().data(), kDataSymbols - 1 - i)];
  }
  auto check = compute_recovery_checksum(secret);
  symbols[26] = kAlphabet[check[0]];
  symbols[27] = kAlphabet[check[1]];
  std::string out;
  out.reserve(kRecoveryCodeLength);
  for (std::size_t i = 0; i < kRecoveryCodeSymbols; ++i) {
    if (i != 0 && i % 4 == 0) out.push_back('-');
    out.push_back(symbols[i]);
  }
  return out;
}

hv::Result<RecoverySecret, RecoveryCodeError> parse_recovery_code(std::string_view text) {
  std::array<std::uint8_t, kRecoveryCodeSymbols> symbols{};
  detail::WipeOnExit wipe_symbols(symbols);
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (is_white_space(c) || c == '-') continue;
    int v = symbol_value(c);
    if (v < 0) return hv::fail(RecoveryCodeError::InvalidCharacter);
    if (count == kRecoveryCodeSymbols) return hv::fail(RecoveryCodeError::WrongLength);
    symbols[count++] = static_cast<std::uint8_t>(v);
  }
  if (count < kRecoveryCodeSymbols) return hv::fail(RecoveryCodeError::WrongLength);
  if (symbols[0] > 7) return hv::fail(RecoveryCodeError::ChecksumMismatch);

  // 26 digits of 5 bits, most significant first: 130 bits, of which the top
  // two are zero (first symbol at most 7, i.e. 3 bits).
  std::array<std::uint8_t, kRecoverySecretSize> bytes{};
  detail::WipeOnExit wipe_bytes(bytes);
  for (std::size_t i = 0; i < kDataSymbols; ++i) {
    std::size_t k = kDataSymbols - 1 - i;  // digit's power of 32
    for (std::size_t j = 0; j < 5; ++j) {
      std::size_t b = 5 * k + j;
      if (b >= 128) continue;
      if ((static_cast<unsigned>(symbols[i]) >> j) & 1u)
        bytes[15 - b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    }
  }
  RecoverySecret secret(bytes);
  auto check = compute_recovery_checksum(secret);
  bool match = check[0] == symbols[26] && check[1] == symbols[27];
  if (!match) return hv::fail(RecoveryCodeError::ChecksumMismatch);  // `secret` wipes itself
  return secret;
}

Result<RecoveryKeys> derive_recovery_keys(const RecoverySecret& secret) {
  // The root comes from the 16 secret bytes themselves, so it is HKDF over
  // them rather than derive_subkey of a 32-byte key.
  HV_TRY(SecretKey32 root,
         detail::hkdf_sha256_key(as_bytes(kHkdfSalt), secret.bytes(), as_bytes(kPurposeRecovery)));
  HV_TRY(SecretKey32 seed, derive_subkey(root, kPurposeRecoverySigning));
  HV_TRY(SecretKey32 agreement, derive_subkey(root, kPurposeRecoveryAgreement));
  return RecoveryKeys{load_signing_key(seed.bytes()), std::move(agreement)};
}

}  // namespace hv::crypto
