#pragma once
// The sender side of HPKE with the ephemeral secret given, for the published
// test vectors; seal_hpke draws the ephemeral secret and calls this.

#include <hv/crypto/hpke.hpp>

#include <array>
#include <cstdint>

namespace hv::crypto::detail {

// X25519; false when the shared value is all zeros (a low-order peer key).
bool x25519(const std::uint8_t* scalar, const std::uint8_t* point,
            std::span<std::uint8_t, 32> out) noexcept;

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce: ciphertext || tag into
// `out` (plaintext size + 16 bytes); false when the cipher refuses.
bool chacha20poly1305_seal(KeyBytes32 key, std::span<const std::uint8_t, 12> nonce, ByteView ad,
                           ByteView plaintext, std::span<std::uint8_t> out) noexcept;
// Opens ciphertext || tag into a wiping buffer; AuthenticationFailed on a bad
// tag, InvalidLength when shorter than the tag.
Result<WipingBuffer> chacha20poly1305_open(KeyBytes32 key, std::span<const std::uint8_t, 12> nonce,
                                           ByteView ad, ByteView sealed);

struct HpkeKeySchedule {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> base_nonce{};
  ~HpkeKeySchedule();
};

Result<HpkeSealed> seal_hpke_with_ephemeral(KeyBytes32 ephemeral_secret,
                                            KeyBytes32 recipient_public_key, ByteView info,
                                            ByteView associated_data, ByteView plaintext,
                                            HpkeKeySchedule* schedule_out = nullptr);

}  // namespace hv::crypto::detail
