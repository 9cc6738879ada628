/*
 * Tests the sealing and opening of versioned envelopes and the wrapping of patient keys inside
 * them. An envelope is a version byte, a 24-byte nonce, the ciphertext and a 16-byte tag, and the
 * associated data is authenticated without being stored. The tests fix this layout, the order in
 * which open_envelope refuses bad input, and the binding of a wrapped key to its patient, kind and
 * generation.
 */
#include <hv/crypto/envelope.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

namespace hv::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// The result is dereferenced unchecked because 32 bytes meet the one condition load_secret_key
// sets, its length.
SecretKey32 key_of(std::uint8_t fill) { return std::move(*load_secret_key(Bytes(32, fill))); }

TEST(CryptoEnvelope, SealOpenRoundTripOfManySizes) {
  SecretKey32 key = key_of(7);
  const Bytes ad = {1, 2, 3};
  // The sizes include empty input, both sides of 16 bytes and inputs that span many cipher blocks.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1000u, 70000u}) {
    Bytes plain(n, 0x42);
    auto env = seal_envelope(key, ad, plain);
    ASSERT_TRUE(env);
    // The overhead of 41 is 1 version byte, 24 nonce bytes and 16 tag bytes, so an empty plaintext
    // gives a 41-byte envelope.
    ASSERT_EQ(env->size(), n + 41);
    EXPECT_EQ((*env)[0], 1);
    auto opened = open_envelope(key, ad, *env);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  }
  // Fresh nonce every time.
  auto a = seal_envelope(key, ad, Bytes{9});
  auto b = seal_envelope(key, ad, Bytes{9});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// The version is judged before the length. Forty bytes led by 2 report unsupported version 2,
// while forty led by 1 are one short of the minimum and report InvalidLength. With 41 bytes both
// checks pass and the tag decides. Empty input has no version byte to judge, so it is a length
// error.
TEST(CryptoEnvelope, OpenChecksInOrder) {
  SecretKey32 key = key_of(7);
  auto valid = seal_envelope(key, {}, Bytes{1, 2, 3});
  ASSERT_TRUE(valid);
  Bytes bumped = *valid;
  bumped[0] = 2;
  Bytes v1_short(40, 0);
  v1_short[0] = 1;
  Bytes v2_short(40, 0);
  v2_short[0] = 2;
  struct Case {
    const char* name;
    Bytes input;
    CryptoError want;
  };
  const Case cases[] = {
      {"empty", {}, CryptoErrorKind::InvalidLength},
      {"version 0 one byte", {0}, CryptoError::unsupported_version(0)},
      {"40 bytes v1", v1_short, CryptoErrorKind::InvalidLength},
      {"40 bytes v2", v2_short, CryptoError::unsupported_version(2)},
      {"valid with v2", bumped, CryptoError::unsupported_version(2)},
      {"v255", {255, 1, 2}, CryptoError::unsupported_version(255)},
      {"41 zero bytes v1",
       [] {
         Bytes b(41, 0);
         b[0] = 1;
         return b;
       }(),
       CryptoErrorKind::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    auto r = open_envelope(key, {}, c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // The version number is compared on its own, so the test pins it whether or not equality of
    // errors covers it.
    if (c.want == CryptoErrorKind::UnsupportedVersion) {
      EXPECT_EQ(r.error().found_version(), c.want.found_version()) << c.name;
    }
  }
}

TEST(CryptoEnvelope, EveryChangedByteFailsAuthentication) {
  SecretKey32 key = key_of(3);
  const Bytes ad = {'a', 'd'};
  auto env = seal_envelope(key, ad, Bytes{10, 20, 30, 40});
  ASSERT_TRUE(env);
  // Byte 0 is left out because changing the version gives UnsupportedVersion instead. Indexes 1 to
  // 44 then cover the nonce, the four ciphertext bytes and the tag.
  for (std::size_t i = 1; i < env->size(); ++i) {
    Bytes t = *env;
    t[i] ^= 0x01;
    auto r = open_envelope(key, ad, t);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), CryptoErrorKind::AuthenticationFailed) << i;
  }
  // The last case adds a zero byte. Poly1305 input pads associated data with zeros to 16 bytes, so
  // only the encoded length tells it from the original.
  for (const Bytes& other_ad : {Bytes{}, Bytes{'a'}, Bytes{'a', 'e'}, Bytes{'a', 'd', 0}}) {
    auto r = open_envelope(key, other_ad, *env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoErrorKind::AuthenticationFailed);
  }
  auto wrong_key = open_envelope(key_of(4), ad, *env);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), CryptoErrorKind::AuthenticationFailed);
}

// The envelope body is XChaCha20-Poly1305: the published cases open (or are
// refused) when framed as version-1 envelopes.
TEST(CryptoEnvelope, WycheproofXChaCha20Poly1305) {
  auto v = testing::load_vectors("wycheproof_xchacha20_poly1305_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    // Sizes are in bits. An envelope has no field for the nonce length, so only groups with
    // 24-byte nonces can be framed.
    if (g["ivSize"] != 192 || g["keySize"] != 256 || g["tagSize"] != 128) continue;
    for (const auto& t : g["tests"]) {
      SecretKey32 key = testing::key_from_hex(t["key"].get<std::string>());
      Bytes env = {1};
      // The order of these names is the order of the parts in the envelope after the version byte.
      for (const char* f : {"iv", "ct", "tag"}) {
        Bytes part = from_hex(t[f].get<std::string>());
        env.insert(env.end(), part.begin(), part.end());
      }
      auto r = open_envelope(key, from_hex(t["aad"].get<std::string>()), env);
      if (t["result"] == "valid") {
        ASSERT_TRUE(r) << t["tcId"];
        EXPECT_EQ(to_hex(r->view()), t["msg"].get<std::string>()) << t["tcId"];
      } else {
        ASSERT_FALSE(r) << t["tcId"];
        EXPECT_EQ(r.error(), CryptoErrorKind::AuthenticationFailed) << t["tcId"];
      }
      ++checked;
    }
  }
  // This floor keeps the test from passing when the filter above skips nearly everything.
  EXPECT_GT(checked, 50);
}

TEST(CryptoPatientKey, AssociatedDataLayout) {
  Bytes zero_id(16, 0);
  Bytes ad =
      patient_key_wrap_associated_data(testing::fixed<16>(zero_id), PatientKeyKind::Clinical, 1);
  // The 51 bytes are an 8-byte label length, the 22-byte label, the 16-byte id, 1 byte for the
  // kind and 4 for the generation.
  ASSERT_EQ(ad.size(), 51u);
  // The first 30 bytes are the length 0x16, which is 22, and the label itself.
  EXPECT_EQ(to_hex(ByteView(ad).first(30)),
            "0000000000000016" + to_hex(as_bytes("hv/patient-key-wrap/v1")));
  EXPECT_EQ(to_hex(ByteView(ad).last(5)), "0200000001");
  Bytes id = from_hex("00112233445566778899aabbccddeeff");
  Bytes ad2 = patient_key_wrap_associated_data(testing::fixed<16>(id), PatientKeyKind::Demographics,
                                               0x01020304);
  // The id follows the label directly with no length of its own, then come the kind and the
  // big-endian generation.
  EXPECT_EQ(to_hex(ByteView(ad2).subspan(30)), to_hex(id) + "01" + "01020304");
}

TEST(CryptoPatientKey, WrapUnwrapAndBindings) {
  SecretKey32 wrapping = key_of(0x11);
  auto pk = generate_patient_key();
  ASSERT_TRUE(pk);
  Bytes id = from_hex("0f0e0d0c0b0a09080706050403020100");
  Bytes other = from_hex("0f0e0d0c0b0a09080706050403020101");
  auto pid = testing::fixed<16>(id);
  auto wrapped = wrap_patient_key(wrapping, pid, PatientKeyKind::Clinical, 5, *pk);
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), kWrappedPatientKeySize);
  // That is 32 key bytes plus the 41 bytes of envelope overhead.
  EXPECT_EQ(wrapped->size(), 73u);
  auto back = unwrap_patient_key(wrapping, pid, PatientKeyKind::Clinical, 5, *wrapped);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), pk->bytes().begin()));

  struct Case {
    const char* name;
    ByteView id;
    PatientKeyKind kind;
    std::uint32_t generation;
  };
  // Each row changes one bound input and keeps the others, so a refusal shows that this input is
  // authenticated.
  const Case wrong[] = {
      {"other kind", id, PatientKeyKind::Demographics, 5},
      {"other generation", id, PatientKeyKind::Clinical, 6},
      {"other patient", other, PatientKeyKind::Clinical, 5},
  };
  for (const auto& c : wrong) {
    auto r = unwrap_patient_key(wrapping, std::span<const std::uint8_t, 16>(c.id.data(), 16),
                                c.kind, c.generation, *wrapped);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoErrorKind::AuthenticationFailed) << c.name;
  }
  auto wrong_key = unwrap_patient_key(key_of(0x12), pid, PatientKeyKind::Clinical, 5, *wrapped);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), CryptoErrorKind::AuthenticationFailed);
}

TEST(CryptoPatientKey, UnwrapRefusesPlaintextsNotOf32Bytes) {
  SecretKey32 wrapping = key_of(0x21);
  Bytes id(16, 0xAA);
  auto pid = testing::fixed<16>(id);
  Bytes ad = patient_key_wrap_associated_data(pid, PatientKeyKind::Demographics, 1);
  // These envelopes are sealed with the right key and associated data, so they authenticate and
  // only the length of the plaintext can cause the refusal.
  for (std::size_t n : {0u, 31u, 33u}) {
    auto env = seal_envelope(wrapping, ad, Bytes(n, 1));
    ASSERT_TRUE(env);
    auto r = unwrap_patient_key(wrapping, pid, PatientKeyKind::Demographics, 1, *env);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), CryptoErrorKind::InvalidLength) << n;
  }
  // An error from opening the envelope reaches the caller unchanged: a lone byte 3 is reported as
  // a version, not as a length.
  auto r = unwrap_patient_key(wrapping, pid, PatientKeyKind::Demographics, 1, Bytes{3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::unsupported_version(3));
}

}  // namespace
}  // namespace hv::crypto
