/*
 * Tests HPKE sealing and opening against a published vector, against itself and against a Python
 * implementation run as a child process. A sealed message has two parts, the 32-byte encapsulated
 * key and the ciphertext with its 16-byte tag, and the info and associated data must match on
 * opening. The ChaCha20-Poly1305 layer beneath is tested separately with the Wycheproof cases.
 */
#include <hv/crypto/hpke.hpp>
#include <hv/crypto/sign.hpp>

#include "hpke_internal.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>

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
  // This confirms that the vector's secret and public key belong together before either is used.
  EXPECT_EQ(to_hex(compute_agreement_public_key(recipient)), to_hex(pk_r));

  // The optional last argument receives the derived key and base nonce, so a mismatch can be
  // placed in the key schedule or in the encryption.
  detail::HpkeKeySchedule ks;
  auto sealed =
      detail::seal_hpke_with_ephemeral(fixed<32>(sk_e), fixed<32>(pk_r), info, aad, pt, &ks);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(sealed->enc),
            "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a");
  EXPECT_EQ(to_hex(ks.key), "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91");
  EXPECT_EQ(to_hex(ks.base_nonce), "5c4d98150661b848853b547f");
  // The plaintext has 29 bytes, so 45 are expected here with the tag.
  EXPECT_EQ(to_hex(sealed->sealed),
            "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b5"
            "1a28");

  auto opened = open_hpke(recipient, sealed->enc, info, aad, sealed->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(opened->view()), to_hex(pt));
}

}  // namespace
}  // namespace hv::crypto

namespace hv::crypto {
namespace {

using testing::fixed;
using testing::from_hex;
using testing::to_hex;

struct Recipient {
  SecretKey32 secret;
  PublicKey32 pub;
};
Recipient make_recipient() {
  auto s = generate_agreement_secret();
  // The public key is computed before the secret is moved out of the result on the next line.
  PublicKey32 p = compute_agreement_public_key(*s);
  return {std::move(*s), p};
}

TEST(CryptoHpke, SealOpenAndBindings) {
  Recipient r = make_recipient();
  const Bytes info = {'i', 'n', 'f', 'o'}, aad = {'a'};
  for (std::size_t n : {0u, 1u, 34u, 1000u}) {
    Bytes pt(n, 0x33);
    auto s1 = seal_hpke(r.pub, info, aad, pt);
    auto s2 = seal_hpke(r.pub, info, aad, pt);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->sealed.size(), n + 16);
    // The inputs are equal, so different encapsulated keys show that each call draws a new
    // ephemeral key.
    EXPECT_NE(s1->enc, s2->enc);
    EXPECT_NE(s1->sealed, s2->sealed);
    for (const auto* s : {&*s1, &*s2}) {
      auto o = open_hpke(r.secret, s->enc, info, aad, s->sealed);
      ASSERT_TRUE(o) << n;
      EXPECT_EQ(Bytes(o->begin(), o->end()), pt);
    }
  }
  auto sealed = seal_hpke(r.pub, info, aad, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  Recipient other = make_recipient();
  PublicKey32 bad_enc = sealed->enc;
  // The altered value still works as a public key but leads to another shared secret, so the
  // failure appears at the tag and not as InvalidPublicKey.
  bad_enc[5] ^= 1;
  Bytes bad_ct = sealed->sealed;
  bad_ct.back() ^= 1;
  struct Case {
    const char* name;
    // A pointer is used because SecretKey32 declares its own move assignment and so has no
    // implicit copy.
    const SecretKey32* secret;
    PublicKey32 enc;
    Bytes info, aad, ct;
  };
  // Each row departs from the valid call in one argument. The last has just the length of a tag,
  // so it passes the length check and fails authentication.
  const Case wrong[] = {
      {"other recipient", &other.secret, sealed->enc, info, aad, sealed->sealed},
      {"other info", &r.secret, sealed->enc, Bytes{'i'}, aad, sealed->sealed},
      {"other aad", &r.secret, sealed->enc, info, Bytes{}, sealed->sealed},
      {"changed enc", &r.secret, bad_enc, info, aad, sealed->sealed},
      {"changed tag", &r.secret, sealed->enc, info, aad, bad_ct},
      {"16 zero bytes", &r.secret, sealed->enc, info, aad, Bytes(16, 0)},
  };
  for (const auto& c : wrong) {
    auto o = open_hpke(*c.secret, c.enc, c.info, c.aad, c.ct);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error(), CryptoErrorKind::AuthenticationFailed) << c.name;
  }
}

TEST(CryptoHpke, LengthAndLowOrderRefusals) {
  Recipient r = make_recipient();
  // Fifteen bytes cannot hold the 16-byte tag. The recipient's own public key serves as a
  // well-formed encapsulated key, so only the length is at fault.
  auto short_ct = open_hpke(r.secret, r.pub, {}, {}, Bytes(15, 0));
  ASSERT_FALSE(short_ct);
  EXPECT_EQ(short_ct.error(), CryptoErrorKind::InvalidLength);
  // The X25519 coordinates 0 and 1 are low-order points, which give an all-zero shared secret with
  // any clamped scalar. Both sealing and opening must refuse them.
  PublicKey32 zero{}, one{};
  one[0] = 1;
  for (const PublicKey32& low : {zero, one}) {
    auto s = seal_hpke(low, {}, {}, Bytes{1});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), CryptoErrorKind::InvalidPublicKey);
    // Twenty bytes are enough for a tag, so the refusal comes from the key and not from the
    // length.
    auto o = open_hpke(r.secret, low, {}, {}, Bytes(20, 0));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), CryptoErrorKind::InvalidPublicKey);
  }
}

TEST(CryptoChaCha20Poly1305, Wycheproof) {
  auto v = testing::load_vectors("wycheproof_chacha20_poly1305_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    // Sizes are in bits: a 12-byte nonce, a 32-byte key and a 16-byte tag.
    if (g["ivSize"] != 96 || g["keySize"] != 256 || g["tagSize"] != 128) continue;
    for (const auto& t : g["tests"]) {
      Bytes key = from_hex(t["key"].get<std::string>());
      Bytes iv = from_hex(t["iv"].get<std::string>());
      Bytes aad = from_hex(t["aad"].get<std::string>());
      Bytes msg = from_hex(t["msg"].get<std::string>());
      // The vectors list ciphertext and tag apart, while the functions under test expect the tag
      // directly after the ciphertext.
      Bytes sealed = from_hex(t["ct"].get<std::string>() + t["tag"].get<std::string>());
      auto o = detail::chacha20poly1305_open(fixed<32>(key), fixed<12>(iv), aad, sealed);
      if (t["result"] == "valid") {
        ASSERT_TRUE(o) << t["tcId"];
        EXPECT_EQ(to_hex(o->view()), to_hex(msg)) << t["tcId"];
        // Encryption is deterministic for a given key and nonce, so valid cases are also sealed
        // again and compared byte for byte.
        Bytes out(msg.size() + 16);
        ASSERT_TRUE(detail::chacha20poly1305_seal(fixed<32>(key), fixed<12>(iv), aad, msg, out));
        EXPECT_EQ(out, sealed) << t["tcId"];
      } else {
        ASSERT_FALSE(o) << t["tcId"];
        EXPECT_EQ(o.error(), CryptoErrorKind::AuthenticationFailed) << t["tcId"];
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

// What we seal, Python's `cryptography` opens, and the other way round.
TEST(CryptoHpke, InteroperatesWithPythonCryptography) {
  const std::string oracle =
      std::string(HV_PYTHON3) + " " + HV_SOURCE_DIR + "/libs/hv-crypto/tests/hpke_oracle.py";
  Recipient r = make_recipient();
  struct Case {
    Bytes info, aad, pt;
  };
  // The second case leaves all three inputs empty, which checks that both sides treat missing data
  // alike.
  const Case cases[] = {
      {Bytes{'h', 'v', '/', 'k', 'g'}, {}, Bytes(34, 0x5a)},
      {{}, {}, {}},
      {Bytes(100, 1), {'a', 'd'}, Bytes(1000, 7)},
  };
  // The quotes keep an empty value as an argument of its own; without them the shell would drop it
  // and shift the ones after it.
  auto hex_arg = [](const Bytes& b) { return "'" + to_hex(b) + "'"; };
  for (const auto& c : cases) {
    // Ours to Python.
    auto sealed = seal_hpke(r.pub, c.info, c.aad, c.pt);
    ASSERT_TRUE(sealed);
    // The script takes one string, the 32-byte encapsulated key followed by the ciphertext and
    // tag.
    Bytes wire(32 + sealed->sealed.size());
    std::memcpy(wire.data(), sealed->enc.data(), 32);
    std::memcpy(wire.data() + 32, sealed->sealed.data(), sealed->sealed.size());
    int status = 0;
    std::string out =
        testing::run_command(oracle + " open " + to_hex(r.secret.bytes()) + " " + hex_arg(c.info) +
                                 " " + hex_arg(c.aad) + " " + hex_arg(wire),
                             &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, to_hex(c.pt) + "\n");
    // Python to ours.
    out = testing::run_command(oracle + " seal " + to_hex(r.pub) + " " + hex_arg(c.info) + " " +
                                   hex_arg(c.aad) + " " + hex_arg(c.pt),
                               &status);
    ASSERT_EQ(status, 0) << out;
    // The last character is the newline that the script prints after its hex output.
    Bytes theirs = from_hex(out.substr(0, out.size() - 1));
    // The three terms are the encapsulated key, the plaintext length and the tag.
    ASSERT_EQ(theirs.size(), 32 + c.pt.size() + 16);
    auto opened = open_hpke(r.secret, fixed<32>(Bytes(theirs.begin(), theirs.begin() + 32)), c.info,
                            c.aad, ByteView(theirs).subspan(32));
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), c.pt);
    // And a wrong info is refused by Python too.
    out = testing::run_command(oracle + " open " + to_hex(r.secret.bytes()) + " 'ff' " +
                                   hex_arg(c.aad) + " " + hex_arg(wire),
                               &status);
    // The info byte ff matches none of the cases, so the script must end with a non-zero status
    // each time.
    EXPECT_NE(status, 0);
  }
}

}  // namespace
}  // namespace hv::crypto
