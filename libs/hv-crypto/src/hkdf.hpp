#pragma once
// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256. Every state and
// intermediate block is wiped before returning.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace hv::crypto::detail {

inline constexpr std::size_t kSha256Size = 32;

// PRK = HMAC-SHA256(salt, ikm), `ikm` being the concatenation of the parts.
void hkdf_extract(ByteView salt, std::span<const ByteView> ikm,
                  std::span<std::uint8_t, kSha256Size> prk) noexcept;

inline void hkdf_extract(ByteView salt, ByteView ikm,
                         std::span<std::uint8_t, kSha256Size> prk) noexcept {
  const ByteView parts[] = {ikm};
  hkdf_extract(salt, parts, prk);
}

// OKM of out.size() bytes; fails (false) above 255 * 32 bytes or with a PRK
// shorter than 32 bytes. `info` is the concatenation of the given parts.
bool hkdf_expand(ByteView prk, std::span<const ByteView> info,
                 std::span<std::uint8_t> out) noexcept;

inline bool hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) noexcept {
  const ByteView parts[] = {info};
  return hkdf_expand(prk, parts, out);
}

// A 32-byte key: HKDF-Extract over `salt` and `ikm`, then HKDF-Expand with
// `info`, straight into a zero-filled holder. KdfFailure if the expansion
// fails (it cannot for 32 bytes); the PRK is wiped on every path.
Result<SecretKey32> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info);

}  // namespace hv::crypto::detail
