#include <hv/crypto/hpke.hpp>
#include <hv/crypto/sign.hpp>

#include "hpke_internal.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace hv::crypto {
namespace {

using testing::fixed;
using testing::from_hex;
using testing::to_hex;

// RFC 9180, A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305,
// base mode, first message.
TEST(CryptoHpke, PublishedBaseModeVector) {
  Bytes sk_e = from_hex("f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600");
  Bytes sk_r = from_hex("8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb");
  Bytes pk_r = from_hex("4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a");
  Bytes info = from_hex("4f6465206f6e2061204772656369616e2055726e");
  Bytes pt = from_hex("4265617574792069732074727574682c20747275746820626561757479");
  Bytes aad = from_hex("436f756e742d30");

  SecretKey32 recipient = testing::key_from_hex(to_hex(sk_r));
  EXPECT_EQ(to_hex(compute_agreement_public_key(recipient)), to_hex(pk_r));

  detail::HpkeKeySchedule ks;
  auto sealed =
      detail::seal_hpke_with_ephemeral(fixed<32>(sk_e), fixed<32>(pk_r), info, aad, pt, &ks);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(sealed->enc),
            "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  EXPECT_EQ(to_hex(ks.key), "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  EXPECT_EQ(to_hex(ks.base_nonce), "5c4d98150661b848853b547f");
  EXPECT_EQ(to_hex(sealed->sealed),
            "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b5"
            "1a28");

  auto opened = open_hpke(recipient, sealed->enc, info, aad, sealed->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(opened->view()), to_hex(pt));
}

}  // namespace
}  // namespace hv::crypto
