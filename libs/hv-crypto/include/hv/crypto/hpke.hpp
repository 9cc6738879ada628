#pragma once
// HPKE base mode, single shot: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>

#include <array>
#include <cstdint>

namespace hv::crypto {

inline constexpr std::size_t kHpkeTagSize = 16;

struct HpkeSealed {
  PublicKey32 enc{};  // the ephemeral X25519 public key
  Bytes sealed;       // ciphertext followed by its 16-byte tag
};

Result<HpkeSealed> seal_hpke(KeyBytes32 recipient_public_key, ByteView info,
                             ByteView associated_data, ByteView plaintext);

Result<WipingBuffer> open_hpke(const SecretKey32& recipient_secret, KeyBytes32 enc, ByteView info,
                               ByteView associated_data, ByteView sealed);

}  // namespace hv::crypto
