/*
 * Runs Ed25519 signing, verification and key parsing, key fingerprints and X25519 agreement
 * against published vectors and hand-built edge cases. Hex text is decoded to Bytes, narrowed to a
 * fixed-size view and passed to the library; results are compared as bytes, hex or error kinds.
 * The edge cases rest on the curve's torsion points, combined with ordinary keys through
 * libsodium's point addition. Small-order keys are reported in two ways: verify_signature gives
 * InvalidSignature, parse_verifying_key gives InvalidPublicKey. The tests share only the vector
 * table and one point encoding.
 */
#include <hv/crypto/sign.hpp>

#include "ed25519_point.hpp"
#include "hpke_internal.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace hv::crypto {
namespace {

using testing::fixed;
using testing::from_hex;
using testing::to_hex;

// Copies a signature out of its fixed-size type so that a test can patch R (bytes 0 to 31) or S
// (bytes 32 to 63).
Bytes sig_bytes(const Signature64& s) { return Bytes(s.begin(), s.end()); }

// Long values are split over adjacent string literals, which the compiler joins, so a comma
// between two pieces would shift the later fields. Keep seed, pk and sig in lower case: they are
// compared as text with to_hex output.
struct Rfc8032Case {
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};
// RFC 8032, 7.1, tests 1 to 3 and SHA(abc).
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0"
     "303dca179c138ac17ad9bef1177331a704"},
};

TEST(CryptoEd25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    Bytes seed = from_hex(c.seed), msg = from_hex(c.msg);
    SigningKey key = load_signing_key(fixed<32>(seed));
    EXPECT_EQ(to_hex(key.public_key()), c.pk);
    EXPECT_EQ(to_hex(key.seed()), c.seed);
    Signature64 sig = sign_message(key, msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_EQ(sign_message(key, msg), sig) << "deterministic";
    auto pk = key.public_key();
    EXPECT_TRUE(verify_signature(pk, msg, sig));
    EXPECT_TRUE(parse_verifying_key(pk));
    Bytes other = msg;
    other.push_back(0);
    auto r = verify_signature(pk, other, sig);
    // Stops on a wrongly accepted message, since error() below has meaning only for a failed
    // result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoErrorKind::InvalidSignature);
  }
}

// Every published case: valid ones verify, invalid ones are refused (those
// whose signature is not 64 bytes cannot be passed at all). The file has no
// "acceptable" cases; if one appears, the strict rule decides: it must be
// refused unless it is a plain valid signature.
TEST(CryptoEd25519, WycheproofStrictVerification) {
  auto v = testing::load_vectors("wycheproof_ed25519_test.json");
  // Counts only the cases that reach verify_signature, so the bound at the end also catches a file
  // that parses but yields too few usable cases.
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    Bytes pk = from_hex(g["publicKey"]["pk"].get<std::string>());
    ASSERT_EQ(pk.size(), 32u);
    for (const auto& t : g["tests"]) {
      Bytes msg = from_hex(t["msg"].get<std::string>());
      Bytes sig = from_hex(t["sig"].get<std::string>());
      const std::string result = t["result"];
      ASSERT_NE(result, "acceptable") << "decide tcId " << t["tcId"] << " by the strict rule";
      // fixed<64> throws on any other length, so these cases have to leave the loop body before
      // the call.
      if (sig.size() != 64) {
        EXPECT_EQ(result, "invalid") << t["tcId"];
        continue;
      }
      auto r = verify_signature(fixed<32>(pk), msg, fixed<64>(sig));
      EXPECT_EQ(r.has_value(), result == "valid") << t["tcId"] << " " << t["comment"];
      if (!r) {
        EXPECT_EQ(r.error(), CryptoErrorKind::InvalidSignature) << t["tcId"];
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

// Order-8 point of the curve (a canonical encoding).
const char* kTorsion8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";

// Starts from one good key and signature and replaces the key, R or S. The expected error tells
// the rules apart: a key that is not a canonical point encoding gives InvalidPublicKey, while a
// small-order key or R, or an S that is too large, gives InvalidSignature.
TEST(CryptoEd25519, StrictRulesOnKeysAndSignatures) {
  Bytes seed(32, 0x42);
  SigningKey key = load_signing_key(fixed<32>(seed));
  const Bytes msg = {'h', 'i'};
  PublicKey32 pk = key.public_key();
  Signature64 sig = sign_message(key, msg);

  // S + L: the same point equation, a non-canonical scalar.
  Bytes high_s = sig_bytes(sig);
  {
    // L, the order of the base point, lowest byte first, which is also how S is stored.
    const Bytes order =
        from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      // Adds byte by byte from the lowest: 0xf0 + 0xed is 0x1dd, so 0xdd is stored and 1 is
      // carried.
      unsigned s = high_s[32 + i] + order[i] + carry;
      high_s[32 + i] = static_cast<std::uint8_t>(s);
      carry = s >> 8;
    }
    // S is below L and L is just above 2^252, so the sum stays below 2^254 and fits in 32 bytes.
    ASSERT_EQ(carry, 0u);
  }
  // The neutral element as key and R with S = 0 satisfies the cofactorless
  // equation for every message; only the small-order rule refuses it.
  Bytes identity(32, 0);
  // A point is encoded as y, lowest byte first, with the sign of x in the top bit. The neutral
  // element is x = 0, y = 1.
  identity[0] = 1;
  Bytes identity_sig = identity;
  // The first 32 bytes stay as R; the zero fill becomes S.
  identity_sig.resize(64, 0);
  Bytes torsion = from_hex(kTorsion8);
  Bytes torsion_r = sig_bytes(sig);
  std::copy(torsion.begin(), torsion.end(), torsion_r.begin());

  struct SigCase {
    const char* name;
    Bytes pk;
    Bytes sig;
    CryptoErrorKind want;
  };
  // In these strings p = 2^255 - 19 is ed, thirty ff bytes, 7f. So ec...7f is p - 1, that is y =
  // -1, and a final ff instead of 7f adds the sign bit. For y = 1 and y = -1 the only x is 0,
  // which has no negative, so a set sign bit makes the encoding invalid.
  const SigCase cases[] = {
      {"S at or above L", Bytes(pk.begin(), pk.end()), high_s, CryptoErrorKind::InvalidSignature},
      {"identity key and R", identity, identity_sig, CryptoErrorKind::InvalidSignature},
      {"all-zero key", Bytes(32, 0), sig_bytes(sig), CryptoErrorKind::InvalidSignature},
      {"small-order R", Bytes(pk.begin(), pk.end()), torsion_r, CryptoErrorKind::InvalidSignature},
      {"key y = 2 not on curve", from_hex("02" + std::string(62, '0')), sig_bytes(sig),
       CryptoErrorKind::InvalidPublicKey},
      {"key y = p", from_hex("ed" + std::string(60, 'f') + "7f"), sig_bytes(sig),
       CryptoErrorKind::InvalidPublicKey},
      {"key x = 0 with sign bit", from_hex("01" + std::string(60, '0') + "80"), sig_bytes(sig),
       CryptoErrorKind::InvalidPublicKey},
      {"key y = p - 1 (order 2)", from_hex("ec" + std::string(60, 'f') + "7f"), sig_bytes(sig),
       CryptoErrorKind::InvalidSignature},
      {"key y = p - 1, x = 0 with sign bit", from_hex("ec" + std::string(62, 'f')), sig_bytes(sig),
       CryptoErrorKind::InvalidPublicKey},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(fixed<32>(c.pk), msg, fixed<64>(c.sig));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // The unaltered signature still passes, so the refusals above come from the altered parts.
  EXPECT_TRUE(verify_signature(pk, msg, sig));
}

TEST(CryptoEd25519, ParseVerifyingKey) {
  Bytes seed(32, 7);
  PublicKey32 pk = load_signing_key(fixed<32>(seed)).public_key();
  // A full-order key plus a torsion point: mixed order, not small order.
  Bytes mixed(32);
  // libsodium returns 0 only when both inputs decode to curve points; otherwise the test stops
  // before mixed is used.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), from_hex(kTorsion8).data()), 0);
  Bytes identity(32, 0);
  identity[0] = 1;
  Bytes minus_one = from_hex("ec" + std::string(60, 'f') + "7f");  // order 2
  struct Case {
    const char* name;
    Bytes key;
    bool ok;
  };
  // Mixed order is accepted, because only small order is refused. The last row encodes y = p + 1,
  // which reduces to 1: a second spelling of the neutral element.
  const Case cases[] = {
      {"generated", Bytes(pk.begin(), pk.end()), true},
      {"mixed order", mixed, true},
      {"all zero (order 4)", Bytes(32, 0), false},
      {"neutral element", identity, false},
      {"order 2", minus_one, false},
      {"order 8", from_hex(kTorsion8), false},
      {"not on curve", from_hex("02" + std::string(62, '0')), false},
      {"non-canonical y", from_hex("ee" + std::string(60, 'f') + "7f"), false},
  };
  for (const auto& c : cases) {
    auto r = parse_verifying_key(fixed<32>(c.key));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(Bytes(r->bytes.begin(), r->bytes.end()), c.key);
    } else {
      EXPECT_EQ(r.error(), CryptoErrorKind::InvalidPublicKey) << c.name;
    }
  }
}

// The table of small-order encodings agrees with [8]P == neutral element.
TEST(CryptoEd25519, SmallOrderTableMatchesMultiplicationByEight) {
  // Doubles its own copy three times, P to 2P to 4P to 8P. Comparing bytes is enough because
  // libsodium writes results in canonical form.
  auto times_eight_is_neutral = [](Bytes p) {
    for (int i = 0; i < 3; ++i) {
      if (crypto_core_ed25519_add(p.data(), p.data(), p.data()) != 0) return true;
    }
    Bytes identity(32, 0);
    identity[0] = 1;
    return p == identity;
  };
  // Walk the torsion subgroup: k * T8 for k = 0..7, each also plus a
  // full-order point (mixed order, never small).
  Bytes t8 = from_hex(kTorsion8);
  Bytes seed(32, 3);
  PublicKey32 full = load_signing_key(fixed<32>(seed)).public_key();
  // acc holds k * T8: the neutral element at k = 0, then one more T8 at the end of each pass. The
  // checks in a pass must come before that addition.
  Bytes acc(32, 0);
  acc[0] = 1;
  int small = 0;
  // The points for k = 0 to 7 have orders 1, 8, 4, 8, 2, 8, 4 and 8, so eight doublings' worth of
  // each is neutral.
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(detail::ed25519_decompresses(acc.data()));
    EXPECT_TRUE(detail::ed25519_has_small_order(acc.data())) << k;
    EXPECT_TRUE(times_eight_is_neutral(acc));
    small += detail::ed25519_has_small_order(acc.data()) ? 1 : 0;
    Bytes mixed(32);
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), acc.data(), full.data()), 0);
    EXPECT_FALSE(detail::ed25519_has_small_order(mixed.data()));
    // Multiplying by eight removes the torsion part and leaves 8 * full, which is not neutral
    // because full has a large prime order.
    EXPECT_FALSE(times_eight_is_neutral(mixed));
    ASSERT_EQ(crypto_core_ed25519_add(acc.data(), acc.data(), t8.data()), 0);
  }
  EXPECT_EQ(small, 8);
  // The order-4 point with the sign bit set is the other square root of -1.
  Bytes y0(32, 0);
  y0[31] = 0x80;
  EXPECT_TRUE(detail::ed25519_decompresses(y0.data()));
  EXPECT_TRUE(times_eight_is_neutral(y0));
  EXPECT_TRUE(detail::ed25519_has_small_order(y0.data()));
}

TEST(CryptoEd25519, GeneratedKeysSignAndFingerprint) {
  auto a = generate_signing_key();
  auto b = generate_signing_key();
  // Both results are dereferenced below, so a failed generation has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  const Bytes msg = {1, 2, 3};
  EXPECT_TRUE(verify_signature(a->public_key(), msg, sign_message(*a, msg)));
  EXPECT_FALSE(verify_signature(b->public_key(), msg, sign_message(*a, msg)));
  // Reloading the seed gives the same key.
  SigningKey again = load_signing_key(a->seed());
  EXPECT_EQ(again.public_key(), a->public_key());

  // Eight bytes give 16 hex digits; with three colons between the four groups that makes 19
  // characters.
  const std::regex form("[0-9a-f]{4}:[0-9a-f]{4}:[0-9a-f]{4}:[0-9a-f]{4}");
  for (const auto* k : {&*a, &*b}) {
    std::string fp = format_key_fingerprint(k->public_key());
    EXPECT_EQ(fp.size(), 19u);
    EXPECT_TRUE(std::regex_match(fp, form)) << fp;
  }
  // Known value: the first 8 bytes of BLAKE3 of 32 zero bytes, grouped.
  EXPECT_EQ(format_key_fingerprint(PublicKey32{}), "2ada:83c1:819a:5372");
}

// Each side combines its own secret with the other's public key, and both must reach the same
// published shared value.
TEST(CryptoX25519, Rfc7748AndAgreementChecks) {
  SecretKey32 alice =
      testing::key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  SecretKey32 bob =
      testing::key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  PublicKey32 a = compute_agreement_public_key(alice);
  PublicKey32 b = compute_agreement_public_key(bob);
  EXPECT_EQ(to_hex(a), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(b), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<std::uint8_t, 32> s1, s2;
  ASSERT_TRUE(detail::x25519(alice.data(), b.data(), s1));
  ASSERT_TRUE(detail::x25519(bob.data(), a.data(), s2));
  EXPECT_EQ(to_hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);

  EXPECT_TRUE(check_agreement_public_key(a));
  EXPECT_FALSE(check_agreement_public_key(PublicKey32{}));
  // u = 1 is a low-order point. Clamped scalars are multiples of 8, so it gives a zero shared
  // value with every secret.
  PublicKey32 one{};
  one[0] = 1;
  EXPECT_FALSE(check_agreement_public_key(one));
  auto g = generate_agreement_secret();
  ASSERT_TRUE(g);
  EXPECT_TRUE(check_agreement_public_key(compute_agreement_public_key(*g)));
}

// Every published case: a zero shared value is refused (and the public key
// reported unusable); every other case, twist and non-canonical inputs
// included, computes the published value.
TEST(CryptoX25519, Wycheproof) {
  auto v = testing::load_vectors("wycheproof_x25519_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    for (const auto& t : g["tests"]) {
      Bytes pub = from_hex(t["public"].get<std::string>());
      Bytes priv = from_hex(t["private"].get<std::string>());
      Bytes shared = from_hex(t["shared"].get<std::string>());
      // The calls below need exactly 32 bytes, so other lengths are left out and not counted.
      if (pub.size() != 32 || priv.size() != 32) continue;
      // The expected shared value alone decides the outcome; the file's result field is not read.
      const bool zero = shared == Bytes(32, 0);
      std::array<std::uint8_t, 32> out;
      EXPECT_EQ(detail::x25519(priv.data(), pub.data(), out), !zero) << t["tcId"];
      if (!zero) {
        EXPECT_EQ(to_hex(out), to_hex(shared)) << t["tcId"];
      }
      EXPECT_EQ(check_agreement_public_key(fixed<32>(pub)), !zero) << t["tcId"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 400);
}

}  // namespace
}  // namespace hv::crypto
