/*
 * Turns input keying material into output of a chosen length through two chained HMAC-SHA256
 * stages. Extract condenses the salt and the input parts into a 32-byte pseudorandom key; expand
 * stretches that key over numbered blocks bound to the info parts. The key-deriving function at
 * the end runs both in that order and writes straight into a secret key holder.
 */
#include "hkdf.hpp"
#include "secret_access.hpp"

#include <hv/crypto/secret.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace hv::crypto::detail {

namespace {

const std::uint8_t kNoBytes[1] = {0};

// Gives an empty salt a valid address, so HMAC gets no null key pointer; the length passed beside
// it stays zero.
const std::uint8_t* ptr(ByteView v) noexcept { return v.empty() ? kNoBytes : v.data(); }

}  // namespace

void hkdf_extract(ByteView salt, std::span<const ByteView> ikm,
                  std::span<std::uint8_t, kSha256Size> prk) noexcept {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(salt), salt.size());
  for (ByteView part : ikm) {
    if (!part.empty()) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
  }
  crypto_auth_hmacsha256_final(&st, prk.data());
  secure_wipe(&st, sizeof st);
}

bool hkdf_expand(ByteView prk, std::span<const ByteView> info,
                 std::span<std::uint8_t> out) noexcept {
  ensure_sodium();
  if (prk.size() < kSha256Size || out.size() > 255 * kSha256Size) return false;
  crypto_auth_hmacsha256_state st;
  std::uint8_t block[kSha256Size];
  std::size_t done = 0;
  // The counter is one byte, hence the cap of 255 blocks or 8160 bytes; at that cap it wraps to 0
  // only as the loop ends. For 80 bytes the steps take 32, 32 and 16.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
    for (ByteView part : info) {
      if (!part.empty()) crypto_auth_hmacsha256_update(&st, part.data(), part.size());
    }
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block);
    std::size_t take = std::min(sizeof block, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
  secure_wipe(&st, sizeof st);
  secure_wipe(block, sizeof block);
  return true;
}

Result<SecretKey32> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
  std::array<std::uint8_t, kSha256Size> prk;
  WipeOnExit wipe_prk(prk);
  hkdf_extract(salt, ikm, prk);
  SecretKey32 out = SecretAccess::zeroed();
  if (!hkdf_expand(prk, info,
                   std::span<std::uint8_t>(SecretAccess::mutable_data(out), SecretKey32::kSize))) {
    return hv::fail(CryptoErrorKind::KdfFailure);  // `out` wipes itself
  }
  return out;
}

}  // namespace hv::crypto::detail
