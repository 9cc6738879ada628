#pragma once
// The sender side of HPKE with the ephemeral secret given, for the published
// test vectors; seal_hpke draws the ephemeral secret and calls this.

#include <hv/crypto/hpke.hpp>

#include <array>
#include <cstdint>

namespace hv::crypto::detail {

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
