#include <hv/crypto/kdf.hpp>

#include "hkdf.hpp"
#include "secret_access.hpp"

#include <argon2.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <cstring>
#include <limits>

namespace hv::crypto {
namespace {

// NFKC of UTF-8 into a wiping buffer; every intermediate UTF-16 buffer is a
// wiping buffer too, so no copy of the passphrase is left behind. When ICU
// cannot normalise (its data missing, or a text too long for its lengths) the
// derivation fails: the text as typed would give another key for the same
// passphrase.
Result<WipingBuffer> normalize_utf8(std::string_view text) {
  if (text.empty()) return WipingBuffer();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return hv::fail(CryptoErrorKind::KdfFailure);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status) || nfkc == nullptr) return hv::fail(CryptoErrorKind::KdfFailure);
  const auto text_len = static_cast<int32_t>(text.size());

  // UTF-8 to UTF-16: at most one unit per byte.
  WipingBuffer utf16(static_cast<std::size_t>(text_len) * sizeof(UChar));
  int32_t units = 0;
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), text_len, &units, text.data(),
                       text_len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return hv::fail(CryptoErrorKind::KdfFailure);

  // Normalise, growing the output as ICU asks.
  int32_t cap = units * 3 + 16;
  WipingBuffer normal;
  int32_t normal_units = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    normal = WipingBuffer(static_cast<std::size_t>(cap) * sizeof(UChar));
    status = U_ZERO_ERROR;
    normal_units = unorm2_normalize(nfkc, reinterpret_cast<const UChar*>(utf16.data()), units,
                                    reinterpret_cast<UChar*>(normal.data()), cap, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    cap = normal_units + 16;
  }
  if (U_FAILURE(status)) return hv::fail(CryptoErrorKind::KdfFailure);

  // UTF-16 to UTF-8: at most three bytes per unit.
  WipingBuffer out(static_cast<std::size_t>(normal_units) * 3 + 1);
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()),
                     &out_len, reinterpret_cast<const UChar*>(normal.data()), normal_units, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return hv::fail(CryptoErrorKind::KdfFailure);
  out.truncate(static_cast<std::size_t>(out_len));
  return out;
}

bool outside(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v < lo || v > hi; }

}  // namespace

Result<SecretKey32> derive_subkey(const SecretKey32& key, std::string_view purpose_label) {
  return detail::hkdf_sha256_key(as_bytes(kHkdfSalt), key.bytes(), as_bytes(purpose_label));
}

Result<void> check_kdf_params(const SlotKdf& kdf, const SlotKdf& minimum, const SlotKdf& maximum) {
  if (outside(kdf.memory_kib, minimum.memory_kib, maximum.memory_kib)) {
    return hv::fail(CryptoError::kdf_parameter("memory"));
  }
  if (outside(kdf.iterations, minimum.iterations, maximum.iterations)) {
    return hv::fail(CryptoError::kdf_parameter("iterations"));
  }
  if (outside(kdf.parallelism, minimum.parallelism, maximum.parallelism)) {
    return hv::fail(CryptoError::kdf_parameter("parallelism"));
  }
  return {};
}

Result<SecretKey32> derive_passphrase_key(std::string_view passphrase, PassphraseSalt salt,
                                          const SlotKdf& kdf, const SlotKdf& minimum,
                                          const SlotKdf& maximum) {
  HV_TRY_VOID(check_kdf_params(kdf, minimum, maximum));
  HV_TRY(WipingBuffer normal, normalize_utf8(passphrase));
  if (kdf.iterations == 0 || kdf.memory_kib < 8 || kdf.parallelism == 0 ||
      kdf.parallelism > 0xFFFFFFu ||
      static_cast<std::uint64_t>(kdf.memory_kib) < 8ull * kdf.parallelism) {
    return hv::fail(CryptoError::kdf_parameter("invalid"));
  }
  SecretKey32 out = detail::SecretAccess::zeroed();
  argon2_context ctx{};
  ctx.out = detail::SecretAccess::mutable_data(out);
  ctx.outlen = SecretKey32::kSize;
  if (normal.size() > std::numeric_limits<std::uint32_t>::max()) {
    return hv::fail(CryptoErrorKind::KdfFailure);
  }
  // libargon2 reads the password through a non-const pointer but does not
  // write it unless asked to clear it (it is not: `normal` wipes itself).
  ctx.pwd = normal.empty() ? nullptr : normal.data();
  ctx.pwdlen = static_cast<std::uint32_t>(normal.size());
  std::array<std::uint8_t, kPassphraseSaltSize> salt_copy;
  std::memcpy(salt_copy.data(), salt.data(), salt_copy.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.t_cost = kdf.iterations;
  ctx.m_cost = kdf.memory_kib;
  ctx.lanes = kdf.parallelism;
  ctx.threads = kdf.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;  // the library wipes its own memory blocks
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return hv::fail(CryptoErrorKind::KdfFailure);  // `out` wipes itself
  return out;
}

Result<WipingBuffer> normalize_passphrase(std::string_view passphrase) {
  return normalize_utf8(passphrase);
}

}  // namespace hv::crypto
