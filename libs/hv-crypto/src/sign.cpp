#include <hv/crypto/hash.hpp>
#include <hv/crypto/sign.hpp>

#include <hv/base/hex.hpp>

#include "ed25519_point.hpp"
#include "secret_access.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hv::crypto {
namespace detail {
namespace {

// Little-endian 2^255 - 19 and the group order L.
constexpr std::array<std::uint8_t, 32> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The eight points whose order divides 8, in their canonical encodings: the
// neutral element (y = 1) and the point of order 2 (y = p - 1), the two with
// x = 0, then two of order 4 and four of order 8. Among encodings that
// decompress, exactly these have small order.
constexpr std::array<std::array<std::uint8_t, 32>, 8> kSmallOrder = {{
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
}};
constexpr const std::array<std::uint8_t, 32>& kNeutralY = kSmallOrder[0];
constexpr const std::array<std::uint8_t, 32>& kMinusOneY = kSmallOrder[1];

// a < b for little-endian numbers of 32 bytes.
bool less_le(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  for (int i = 31; i >= 0; --i) {
    auto k = static_cast<std::size_t>(i);
    if (a[k] != b[k]) return a[k] < b[k];
  }
  return false;
}

}  // namespace

bool ed25519_decompresses(const std::uint8_t* encoding) noexcept {
  ensure_sodium();
  std::array<std::uint8_t, 32> y;
  std::memcpy(y.data(), encoding, 32);
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  if (!less_le(y.data(), kFieldPrime.data())) return false;  // y >= p
  // x = 0 exactly for y = 1 and y = p - 1; a set sign bit is then invalid.
  if (sign && (y == kNeutralY || y == kMinusOneY)) return false;
  // libsodium's point addition decodes both operands (x from y, refusing
  // non-squares) and checks that they lie on the curve, without any subgroup
  // test.
  std::array<std::uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), encoding, encoding) == 0;
}

bool ed25519_has_small_order(const std::uint8_t* encoding) noexcept {
  for (const auto& p : kSmallOrder) {
    if (std::memcmp(p.data(), encoding, 32) == 0) return true;
  }
  return false;
}

bool ed25519_scalar_is_canonical(const std::uint8_t* scalar) noexcept {
  return less_le(scalar, kGroupOrder.data());
}

}  // namespace detail

PublicKey32 SigningKey::public_key() const noexcept {
  PublicKey32 out;
  std::memcpy(out.data(), m_keypair.data() + 32, 32);
  return out;
}

Result<SigningKey> generate_signing_key() {
  std::array<std::uint8_t, 32> seed;
  detail::WipeOnExit wipe_seed(seed);
  HV_TRY_VOID(fill_random_bytes(seed));
  return load_signing_key(seed);
}

SigningKey load_signing_key(KeyBytes32 seed) {
  detail::ensure_sodium();
  SigningKey key;
  std::array<std::uint8_t, 32> pk;
  crypto_sign_ed25519_seed_keypair(pk.data(), key.m_keypair.data(), seed.data());
  return key;
}

Signature64 sign_message(const SigningKey& key, ByteView message) {
  detail::ensure_sodium();
  Signature64 sig;
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(),
                                   key.m_keypair.data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return sig;
}

Result<VerifyingKey> parse_verifying_key(KeyBytes32 public_key) {
  if (!detail::ed25519_decompresses(public_key.data()) ||
      detail::ed25519_has_small_order(public_key.data())) {
    return hv::fail(CryptoErrorKind::InvalidPublicKey);
  }
  VerifyingKey key;
  std::memcpy(key.bytes.data(), public_key.data(), 32);
  return key;
}

Result<void> verify_signature(KeyBytes32 public_key, ByteView message, SignatureBytes signature) {
  detail::ensure_sodium();
  const std::uint8_t* a = public_key.data();
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  // libsodium's verifier is the strict, cofactorless one: it refuses a
  // non-canonical S, a small-order R, a non-canonical or small-order key, a
  // key that does not decompress, and recomputes [S]B - [k]A to compare its
  // encoding with R byte for byte (so an R that does not decompress never
  // matches). The small-order tests are repeated here so that the rule does
  // not rest on how libsodium was built.
  if (detail::ed25519_scalar_is_canonical(s) && !detail::ed25519_has_small_order(r) &&
      !detail::ed25519_has_small_order(a) &&
      crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), a) ==
          0) {
    return {};
  }
  // Only on failure is it worth a separate decompression, to tell a key that
  // is no point at all from a bad signature.
  if (!detail::ed25519_decompresses(a)) return hv::fail(CryptoErrorKind::InvalidPublicKey);
  return hv::fail(CryptoErrorKind::InvalidSignature);
}

std::string format_key_fingerprint(KeyBytes32 public_key) {
  const Digest32 d = hash_bytes(public_key);
  std::string out;
  out.reserve(19);
  for (std::size_t i = 0; i < 8; i += 2) {
    if (i != 0) out.push_back(':');
    append_hex(out, std::span(d).subspan(i, 2));
  }
  return out;
}

Result<SecretKey32> generate_agreement_secret() { return generate_secret_key(); }

PublicKey32 compute_agreement_public_key(const SecretKey32& secret) {
  detail::ensure_sodium();
  PublicKey32 out;
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

bool check_agreement_public_key(KeyBytes32 public_key) {
  detail::ensure_sodium();
  // Any fixed non-zero scalar serves: low-order points give zero for all.
  std::array<std::uint8_t, 32> scalar;
  scalar.fill(0x5c);
  std::array<std::uint8_t, 32> shared;
  int rc = crypto_scalarmult_curve25519(shared.data(), scalar.data(), public_key.data());
  bool usable = rc == 0 && sodium_is_zero(shared.data(), shared.size()) == 0;
  secure_wipe(scalar.data(), scalar.size());
  secure_wipe(shared.data(), shared.size());
  return usable;
}

}  // namespace hv::crypto
