// HPKE (RFC 9180) base mode, single shot, for the suite
// DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / ChaCha20-Poly1305.

#include <hv/crypto/hpke.hpp>

#include "hkdf.hpp"
#include "hpke_internal.hpp"
#include "secret_access.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace hv::crypto {
namespace detail {
namespace {

// Suite identifiers mixed into every extract and expand, so that the KEM and the key schedule
// cannot derive the same value from equal inputs. The KEM's ends in its id 0x0020; the other lists
// the KEM, KDF (0x0001) and AEAD (0x0003) ids, each big-endian.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

using Block32 = std::array<std::uint8_t, 32>;

// Puts version, suite and label in front of the input, in that order. Both sides must hash
// identical bytes, so reordering the parts breaks interoperability.
void labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm,
                     Block32& prk) noexcept {
  const ByteView parts[] = {as_bytes(kVersionLabel), suite, as_bytes(label), ikm};
  hkdf_extract(salt, parts, prk);
}

bool labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                    std::span<std::uint8_t> out) noexcept {
  // The output length goes first as two big-endian bytes: 32 becomes 00 20, and a 12-byte nonce 00
  // 0C. Asking for another length therefore gives unrelated output, not a prefix.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8),
                                  static_cast<std::uint8_t>(out.size())};
  const ByteView parts[] = {ByteView(length, 2), as_bytes(kVersionLabel), suite, as_bytes(label),
                            info};
  return hkdf_expand(prk, parts, out);
}

// ExtractAndExpand of the KEM over dh and kem_context = enc || pkR.
bool kem_shared_secret(const Block32& dh, KeyBytes32 enc, KeyBytes32 recipient_pk,
                       Block32& shared_secret) noexcept {
  Block32 eae_prk;
  WipeOnExit wipe(eae_prk);
  labeled_extract(kKemSuite, {}, "eae_prk", dh, eae_prk);
  std::array<std::uint8_t, 64> kem_context;
  // The encapsulated key comes first, then the recipient's public key. This ties the shared secret
  // to both, and the sender and the recipient must supply the same two values.
  std::memcpy(kem_context.data(), enc.data(), 32);
  std::memcpy(kem_context.data() + 32, recipient_pk.data(), 32);
  return labeled_expand(kKemSuite, eae_prk, "shared_secret", kem_context, shared_secret);
}

bool key_schedule(const Block32& shared_secret, ByteView info, HpkeKeySchedule& ks) noexcept {
  // 65 bytes: the mode at 0, the PSK id hash at 1 to 32 and the info hash at 33 to 64.
  std::array<std::uint8_t, 65> context;
  context[0] = kModeBase;
  Block32 psk_id_hash, info_hash;
  // Base mode has no PSK, yet the hash of the empty id still belongs in the context.
  labeled_extract(kHpkeSuite, {}, "psk_id_hash", {}, psk_id_hash);
  labeled_extract(kHpkeSuite, {}, "info_hash", info, info_hash);
  std::memcpy(context.data() + 1, psk_id_hash.data(), 32);
  std::memcpy(context.data() + 33, info_hash.data(), 32);
  Block32 secret;
  WipeOnExit wipe(secret);
  // The shared secret takes the salt position; the input is the PSK, empty in base mode.
  labeled_extract(kHpkeSuite, shared_secret, "secret", {}, secret);
  return labeled_expand(kHpkeSuite, secret, "key", context, ks.key) &&
         labeled_expand(kHpkeSuite, secret, "base_nonce", context, ks.base_nonce);
}

}  // namespace

// `out` may have been written even when this returns false, so callers put it under a wiper before
// calling.
bool x25519(const std::uint8_t* scalar, const std::uint8_t* point,
            std::span<std::uint8_t, 32> out) noexcept {
  ensure_sodium();
  if (crypto_scalarmult_curve25519(out.data(), scalar, point) != 0) return false;
  return sodium_is_zero(out.data(), out.size()) == 0;
}

bool chacha20poly1305_seal(KeyBytes32 key, std::span<const std::uint8_t, 12> nonce, ByteView ad,
                           ByteView plaintext, std::span<std::uint8_t> out) noexcept {
  ensure_sodium();
  // The size limit is tested first, so that adding the tag size in the second test cannot
  // overflow.
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX ||
      out.size() != plaintext.size() + kHpkeTagSize) {
    return false;
  }
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                   plaintext.size(), ad.data(), ad.size(), nullptr,
                                                   nonce.data(), key.data()) == 0 &&
         written == out.size();
}

Result<WipingBuffer> chacha20poly1305_open(KeyBytes32 key, std::span<const std::uint8_t, 12> nonce,
                                           ByteView ad, ByteView sealed) {
  ensure_sodium();
  if (sealed.size() < kHpkeTagSize) return hv::fail(CryptoErrorKind::InvalidLength);
  // Room for the whole input, so the buffer is never empty; the plaintext is
  // 16 bytes shorter.
  WipingBuffer plain(sealed.size());
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(),
                                                sealed.size(), ad.data(), ad.size(), nonce.data(),
                                                key.data()) != 0) {
    return hv::fail(CryptoErrorKind::AuthenticationFailed);  // `plain` wipes itself
  }
  // Drops the 16 spare bytes. An input that is only a tag opens to an empty plaintext, which is a
  // success and not an error.
  plain.truncate(static_cast<std::size_t>(plain_len));
  return plain;
}

HpkeKeySchedule::~HpkeKeySchedule() {
  secure_wipe(key.data(), key.size());
  secure_wipe(base_nonce.data(), base_nonce.size());
}

// Derives the shared secret, then the key schedule, then encrypts. The ephemeral secret must be
// fresh for each message: reusing it with the same recipient and info repeats both key and nonce.
Result<HpkeSealed> seal_hpke_with_ephemeral(KeyBytes32 ephemeral_secret,
                                            KeyBytes32 recipient_public_key, ByteView info,
                                            ByteView associated_data, ByteView plaintext,
                                            HpkeKeySchedule* schedule_out) {
  ensure_sodium();
  HpkeSealed out;
  // The ephemeral public key is what the recipient gets as `enc`; it must be computed before the
  // KEM step, which hashes it.
  crypto_scalarmult_curve25519_base(out.enc.data(), ephemeral_secret.data());
  Block32 dh, shared_secret;
  // The wipers are set up before the buffers are filled, so the early returns below also clear
  // them.
  WipeOnExit wipe_dh(dh), wipe_shared(shared_secret);
  if (!x25519(ephemeral_secret.data(), recipient_public_key.data(), dh)) {
    return hv::fail(CryptoErrorKind::InvalidPublicKey);
  }
  if (!kem_shared_secret(dh, out.enc, recipient_public_key, shared_secret)) {
    return hv::fail(CryptoErrorKind::KdfFailure);
  }
  HpkeKeySchedule ks;
  if (!key_schedule(shared_secret, info, ks)) return hv::fail(CryptoErrorKind::KdfFailure);
  out.sealed.resize(plaintext.size() + kHpkeTagSize);
  // The base nonce is used unchanged, as RFC 9180 prescribes for sequence number zero; a
  // single-shot seal has no later message.
  if (!chacha20poly1305_seal(ks.key, ks.base_nonce, associated_data, plaintext, out.sealed)) {
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  // Filled only on success; after an error the caller's schedule is left as it was.
  if (schedule_out != nullptr) {
    schedule_out->key = ks.key;
    schedule_out->base_nonce = ks.base_nonce;
  }
  return out;
}

}  // namespace detail

Result<HpkeSealed> seal_hpke(KeyBytes32 recipient_public_key, ByteView info,
                             ByteView associated_data, ByteView plaintext) {
  // A new ephemeral secret for every call, so sealing the same plaintext twice gives different
  // output. If none can be drawn, the error is returned and nothing is sealed.
  HV_TRY(SecretKey32 ephemeral, generate_secret_key());
  return detail::seal_hpke_with_ephemeral(ephemeral.bytes(), recipient_public_key, info,
                                          associated_data, plaintext);
}

// Mirrors the sender: the recipient's secret with `enc` gives the same X25519 value as the
// ephemeral secret with the recipient's public key, so both sides reach the same key and nonce.
Result<WipingBuffer> open_hpke(const SecretKey32& recipient_secret, KeyBytes32 enc, ByteView info,
                               ByteView associated_data, ByteView sealed) {
  detail::ensure_sodium();
  if (sealed.size() < kHpkeTagSize) return hv::fail(CryptoErrorKind::InvalidLength);
  detail::Block32 dh, shared_secret;
  detail::WipeOnExit wipe_dh(dh), wipe_shared(shared_secret);
  if (!detail::x25519(recipient_secret.data(), enc.data(), dh)) {
    return hv::fail(CryptoErrorKind::InvalidPublicKey);
  }
  // The KEM context needs the recipient's public key, which is recomputed from the secret. A
  // sender who sealed to any other key gets a different shared secret.
  PublicKey32 own_public;
  crypto_scalarmult_curve25519_base(own_public.data(), recipient_secret.data());
  if (!detail::kem_shared_secret(dh, enc, own_public, shared_secret)) {
    return hv::fail(CryptoErrorKind::KdfFailure);
  }
  detail::HpkeKeySchedule ks;
  if (!detail::key_schedule(shared_secret, info, ks)) return hv::fail(CryptoErrorKind::KdfFailure);
  // Nothing before this step detects a mismatch. A different `info` or `enc` merely yields another
  // key, so it shows up here as AuthenticationFailed, just like altered ciphertext or associated
  // data.
  return detail::chacha20poly1305_open(ks.key, ks.base_nonce, associated_data, sealed);
}

}  // namespace hv::crypto
