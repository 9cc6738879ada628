// Key slots, key grants and key identifiers. The layouts are pinned by bytes
// built here by hand, field by field, not by the encoders under test.

#include "vault_fixture.hpp"

#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/hpke.hpp>

#include <cstring>

namespace hv::app {
namespace {

using crypto::Bytes;
using crypto::CryptoErrorKind;

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, crypto::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void put_label(Bytes& out, std::string_view label) {
  put_u64(out, label.size());
  put(out, crypto::as_bytes(label));
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

crypto::SecretKey32 key_of(std::uint8_t start) {
  const auto bytes = filled<32>(start);
  return *crypto::load_secret_key(bytes);
}

domain::VaultId vault_id() { return {hv::Uuid{filled<16>(0x10)}}; }
domain::StaffId staff_id() { return {hv::Uuid{filled<16>(0x20)}}; }

KeySlotContext context() {
  KeySlotContext c;
  c.vault_id = vault_id();
  c.staff_id = staff_id();
  c.slot_id = filled<32>(0x30);
  c.kdf = {65536, 3, 4};
  c.demo = false;
  return c;
}

Bytes manual_aad(const KeySlotContext& c) {
  Bytes b;
  put_label(b, "hv/key-slot/v1");
  put_u32(b, 1);
  put(b, c.vault_id.uuid.bytes);
  put(b, c.staff_id.uuid.bytes);
  put(b, c.slot_id);
  put_u32(b, c.kdf.memory_kib);
  put_u32(b, c.kdf.iterations);
  put_u32(b, c.kdf.parallelism);
  b.push_back(c.demo ? 1 : 0);
  return b;
}

KeySlotPlaintext plaintext(bool demographics, bool clinical) {
  const auto seed = filled<32>(0x80);
  KeySlotPlaintext p{
      key_of(0x40), std::nullopt,     std::nullopt,          crypto::load_signing_key(seed),
      key_of(0xA0), filled<32>(0xC0), 0x0102030405060708ULL, filled<32>(0xE0)};
  if (demographics) p.demographics_key = key_of(0x50);
  if (clinical) p.clinical_key = key_of(0x60);
  return p;
}

// The plaintext by the table: format, flags, keys, seed, agreement secret,
// genesis, checkpoint seq (u64 big-endian), checkpoint hash.
Bytes manual_plaintext(std::uint8_t flags) {
  Bytes b{1, flags};
  put(b, filled<32>(0x40));
  if (flags & 1) put(b, filled<32>(0x50));
  if (flags & 2) put(b, filled<32>(0x60));
  put(b, filled<32>(0x80));
  put(b, filled<32>(0xA0));
  put(b, filled<32>(0xC0));
  put_u64(b, 0x0102030405060708ULL);
  put(b, filled<32>(0xE0));
  return b;
}

TEST(KeySlotLayout, AssociatedDataIsThe103BytesOfTheTable) {
  KeySlotContext c = context();
  const Bytes aad = key_slot_aad(c);
  EXPECT_EQ(aad.size(), kKeySlotAadSize);
  EXPECT_EQ(aad, manual_aad(c));
  // BLAKE3 of the same bytes built outside this code base (b3sum): a fixed
  // answer that moves only with the layout.
  EXPECT_EQ(hv::to_hex(crypto::hash_bytes(aad)),
            "69674a41cbde08fd9ae3e77b89841b2e2806b6a4fa4c3025f66b3789abe2d9e1");
  c.demo = true;
  EXPECT_EQ(key_slot_aad(c).back(), 1);
}

TEST(KeySlotLayout, SealedPlaintextMatchesTheTableForEveryFlagCombination) {
  const crypto::SecretKey32 slot_key = key_of(0x01);
  const KeySlotContext c = context();
  for (std::uint8_t flags = 0; flags < 4; ++flags) {
    SCOPED_TRACE(static_cast<int>(flags));
    const KeySlotPlaintext p = plaintext(flags & 1, flags & 2);
    auto sealed = seal_key_slot(slot_key, c, p);
    HV_ASSERT_OK(sealed);
    auto opened = crypto::open_envelope(slot_key, manual_aad(c), *sealed);
    HV_ASSERT_OK(opened);
    const Bytes expected = manual_plaintext(flags);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), expected);
    EXPECT_EQ(sealed->size(), expected.size() + 41);
    EXPECT_EQ(expected.size(),
              170u + 32u * static_cast<unsigned>((flags & 1) + ((flags >> 1) & 1)));
  }
}

TEST(KeySlotLayout, OpensAHandBuiltSlot) {
  const crypto::SecretKey32 slot_key = key_of(0x01);
  const KeySlotContext c = context();
  // Flags 2 alone: the clinical key starts at offset 34.
  auto sealed = crypto::seal_envelope(slot_key, manual_aad(c), manual_plaintext(2));
  HV_ASSERT_OK(sealed);
  auto opened = open_key_slot(slot_key, c, *sealed);
  HV_ASSERT_OK(opened);
  EXPECT_FALSE(opened->demographics_key);
  ASSERT_TRUE(opened->clinical_key);
  EXPECT_TRUE(std::ranges::equal(opened->clinical_key->bytes(), filled<32>(0x60)));
  EXPECT_TRUE(std::ranges::equal(opened->vault_key.bytes(), filled<32>(0x40)));
  EXPECT_TRUE(std::ranges::equal(opened->signing_key.seed(), filled<32>(0x80)));
  EXPECT_EQ(opened->signing_key.public_key(),
            crypto::load_signing_key(filled<32>(0x80)).public_key());
  EXPECT_TRUE(std::ranges::equal(opened->agreement_secret.bytes(), filled<32>(0xA0)));
  EXPECT_EQ(opened->genesis, filled<32>(0xC0));
  EXPECT_EQ(opened->checkpoint_seq, 0x0102030405060708ULL);
  EXPECT_EQ(opened->checkpoint_hash, filled<32>(0xE0));
}

TEST(KeySlotOpening, MalformedPlaintextsAreRefusedByKind) {
  const crypto::SecretKey32 slot_key = key_of(0x01);
  const KeySlotContext c = context();
  Bytes version2 = manual_plaintext(3);
  version2[0] = 2;
  Bytes flags4 = manual_plaintext(3);
  flags4[1] = 4;
  Bytes flags255 = manual_plaintext(3);
  flags255[1] = 255;
  Bytes short_tail = manual_plaintext(1);
  short_tail.pop_back();
  Bytes long_tail = manual_plaintext(1);
  long_tail.push_back(0);
  const struct {
    const char* name;
    Bytes plain;
    crypto::CryptoError expected;
  } cases[] = {
      {"empty", {}, CryptoErrorKind::InvalidLength},
      {"version 2", version2, crypto::CryptoError::unsupported_version(2)},
      {"one byte", {1}, CryptoErrorKind::InvalidLength},
      {"flags 4", flags4, CryptoErrorKind::InvalidLength},
      {"flags 255", flags255, CryptoErrorKind::InvalidLength},
      {"33 bytes", Bytes(33, 0), CryptoErrorKind::InvalidLength},
      {"tail 135", short_tail, CryptoErrorKind::InvalidLength},
      {"tail 137", long_tail, CryptoErrorKind::InvalidLength},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes plain = tc.plain;
    if (std::string_view(tc.name) == "33 bytes") plain[0] = 1;
    auto sealed = crypto::seal_envelope(slot_key, manual_aad(c), plain);
    HV_ASSERT_OK(sealed);
    auto opened = open_key_slot(slot_key, c, *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), tc.expected);
  }
}

TEST(KeySlotOpening, EveryBoundValueAndTheKeyMustMatch) {
  const crypto::SecretKey32 slot_key = key_of(0x01);
  const KeySlotContext c = context();
  auto sealed = seal_key_slot(slot_key, c, plaintext(true, true));
  HV_ASSERT_OK(sealed);
  HV_ASSERT_OK(open_key_slot(slot_key, c, *sealed));
  std::vector<KeySlotContext> changed(7, c);
  changed[0].vault_id.uuid.bytes[15] ^= 1;
  changed[1].staff_id.uuid.bytes[0] ^= 1;
  changed[2].slot_id[31] ^= 1;
  changed[3].kdf.memory_kib -= 1;
  changed[4].kdf.iterations = 2;
  changed[5].kdf.parallelism = 1;
  changed[6].demo = true;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    SCOPED_TRACE(i);
    auto opened = open_key_slot(slot_key, changed[i], *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoErrorKind::AuthenticationFailed);
  }
  auto wrong_key = open_key_slot(key_of(0x02), c, *sealed);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), CryptoErrorKind::AuthenticationFailed);
  Bytes flipped = *sealed;
  flipped[30] ^= 0x40;
  EXPECT_EQ(open_key_slot(slot_key, c, flipped).error(), CryptoErrorKind::AuthenticationFailed);
}

TEST(SlotIdentity, SlotIdIsTheHashOfTheTranscript) {
  Bytes t;
  put_label(t, "hv/slot-id/v1");
  put(t, vault_id().uuid.bytes);
  put_u64(t, 8);
  put(t, crypto::as_bytes("dr.smith"));
  EXPECT_EQ(derive_slot_id(vault_id(), "dr.smith"), crypto::hash_bytes(t));
  // The same bytes hashed outside this code base (b3sum).
  EXPECT_EQ(hv::to_hex(derive_slot_id(vault_id(), "dr.smith")),
            "7e030f05d608e283d1246db518484ec5948191d8671a5c14edfd3e67b69b00ce");
  domain::VaultId other = vault_id();
  other.uuid.bytes[0] ^= 1;
  EXPECT_NE(derive_slot_id(other, "dr.smith"), derive_slot_id(vault_id(), "dr.smith"));
  EXPECT_NE(derive_slot_id(vault_id(), "Dr.smith"), derive_slot_id(vault_id(), "dr.smith"));
}

TEST(SlotIdentity, SlotHashCoversTheStoredTextsAndRawBytes) {
  store::KeySlot slot;
  slot.slotId = std::string(64, 'a');
  slot.staffId = "20212223-2425-2627-2829-2a2b2c2d2e2f";
  slot.kdf = {65536, 3, 4};
  slot.salt.assign(16, 0x11);
  slot.sealed.assign(275, 0x22);
  Bytes t;
  put_label(t, "hv/slot-hash/v1");
  put_u64(t, 64);
  put(t, crypto::as_bytes(slot.slotId));
  put_u64(t, 36);
  put(t, crypto::as_bytes(slot.staffId));
  put_u32(t, 65536);
  put_u32(t, 3);
  put_u32(t, 4);
  put_u64(t, 16);
  put(t, slot.salt);
  put_u64(t, 275);
  put(t, slot.sealed);
  const auto hash = hash_key_slot(slot);
  EXPECT_EQ(hash, crypto::hash_bytes(t));
  // The same bytes hashed outside this code base (b3sum).
  EXPECT_EQ(hv::to_hex(hash), "643fef0248d402e9f06bdea4bd4d1eff2f2a021836407e5a6584f0b85c6f925e");
  store::KeySlot upper = slot;
  upper.slotId = std::string(64, 'A');
  EXPECT_NE(hash_key_slot(upper), hash);
  store::KeySlot cheaper = slot;
  cheaper.kdf.iterations = 2;
  EXPECT_NE(hash_key_slot(cheaper), hash);
  store::KeySlot resealed = slot;
  resealed.sealed[0] ^= 1;
  EXPECT_NE(hash_key_slot(resealed), hash);
}

// ---- Key grants ----------------------------------------------------------------

struct Recipient {
  crypto::SecretKey32 secret = key_of(0x70);
  crypto::PublicKey32 public_key = crypto::compute_agreement_public_key(secret);
  hv::Uuid id{filled<16>(0x90)};
};

Genesis genesis() { return filled<32>(0xB0); }

Bytes manual_info(const hv::Uuid& recipient, std::uint8_t keys) {
  Bytes b;
  put_label(b, "hv/key-grant/v1");
  put(b, vault_id().uuid.bytes);
  put(b, genesis());
  put(b, recipient.bytes);
  b.push_back(keys);
  return b;
}

VaultKeys keys_of(KeySet set) {
  VaultKeys k;
  if (set & 1) k.vault = key_of(0x40);
  if (set & 2) k.demographics = key_of(0x50);
  if (set & 4) k.clinical = key_of(0x60);
  return k;
}

TEST(KeyGrantLayout, InfoAndPlaintextFollowTheTable) {
  const Recipient r;
  EXPECT_EQ(key_grant_info(vault_id(), genesis(), r.id, 5).size(), 88u);
  for (KeySet set = 1; set <= 7; ++set) {
    SCOPED_TRACE(static_cast<int>(set));
    EXPECT_EQ(key_grant_info(vault_id(), genesis(), r.id, set), manual_info(r.id, set));
    auto grant = seal_key_grant(vault_id(), genesis(), r.id, r.public_key, keys_of(set));
    HV_ASSERT_OK(grant);
    EXPECT_EQ(grant->recipient, "90919293-9495-9697-9899-9a9b9c9d9e9f");
    EXPECT_EQ(grant->keys, set);
    ASSERT_EQ(grant->enc.size(), 32u);
    auto plain = crypto::open_hpke(r.secret, crypto::KeyBytes32(grant->enc.data(), 32),
                                   manual_info(r.id, set), {}, grant->sealed);
    HV_ASSERT_OK(plain);
    Bytes expected{1, set};
    if (set & 1) put(expected, filled<32>(0x40));
    if (set & 2) put(expected, filled<32>(0x50));
    if (set & 4) put(expected, filled<32>(0x60));
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), expected);
    EXPECT_EQ(grant->sealed.size(), expected.size() + 16);

    auto opened = open_key_grant(vault_id(), genesis(), r.id, r.secret, *grant);
    HV_ASSERT_OK(opened);
    EXPECT_EQ(opened->key_set(), set);
  }
}

TEST(KeyGrantOpening, RefusalsBeforeAndAfterTheCryptography) {
  const Recipient r;
  auto grant = seal_key_grant(vault_id(), genesis(), r.id, r.public_key, keys_of(3));
  HV_ASSERT_OK(grant);
  auto expect_integrity = [&](const store::KeyGrant& g, const char* what) {
    SCOPED_TRACE(what);
    auto opened = open_key_grant(vault_id(), genesis(), r.id, r.secret, g);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(opened.error().message(), "malformed key grant");
  };
  auto expect_crypto = [&](const store::KeyGrant& g, const Genesis& gen, const char* what) {
    SCOPED_TRACE(what);
    auto opened = open_key_grant(vault_id(), gen, r.id, r.secret, g);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Crypto);
  };
  store::KeyGrant upper = *grant;
  for (char& ch : upper.recipient)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect_integrity(upper, "upper-case recipient");
  store::KeyGrant bare = *grant;
  std::erase(bare.recipient, '-');
  expect_integrity(bare, "recipient without hyphens");
  for (int keys : {0, 8, 255}) {
    store::KeyGrant g = *grant;
    g.keys = static_cast<std::uint8_t>(keys);
    expect_integrity(g, "keys out of range");
  }
  for (std::size_t n : {31u, 33u}) {
    store::KeyGrant g = *grant;
    g.enc.resize(n);
    expect_integrity(g, "enc length");
  }
  store::KeyGrant widened = *grant;
  widened.keys = 7;
  expect_crypto(widened, genesis(), "keys edited: the info differs");
  Genesis other = genesis();
  other[0] ^= 1;
  expect_crypto(*grant, other, "another chain");
  store::KeyGrant flipped = *grant;
  flipped.sealed[0] ^= 1;
  expect_crypto(flipped, genesis(), "changed ciphertext");

  EXPECT_EQ(
      seal_key_grant(vault_id(), genesis(), r.id, r.public_key, VaultKeys{}).error().message(),
      "a key grant holds no key");
}

TEST(KeyGrantOpening, PlaintextShapeIsChecked) {
  const Recipient r;
  // Hand-sealed plaintexts that open but do not match the grant's keys.
  const struct {
    const char* name;
    std::uint8_t keys;
    Bytes plain;
  } cases[] = {
      {"version 2", 1,
       [] {
         Bytes b{2, 1};
         put(b, filled<32>(0));
         return b;
       }()},
      {"second byte differs", 1,
       [] {
         Bytes b{1, 3};
         put(b, filled<32>(0));
         return b;
       }()},
      {"a block short", 3,
       [] {
         Bytes b{1, 3};
         put(b, filled<32>(0));
         return b;
       }()},
      {"a byte long", 1,
       [] {
         Bytes b{1, 1};
         put(b, filled<32>(0));
         b.push_back(0);
         return b;
       }()},
      {"one byte", 1, Bytes{1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sealed = crypto::seal_hpke(r.public_key, manual_info(r.id, tc.keys), {}, tc.plain);
    HV_ASSERT_OK(sealed);
    store::KeyGrant g{domain::format_entity_id(r.id), tc.keys,
                      Bytes(sealed->enc.begin(), sealed->enc.end()), sealed->sealed};
    auto opened = open_key_grant(vault_id(), genesis(), r.id, r.secret, g);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "malformed key grant");
  }
}

TEST(KeyGrantOpening, ClinicalGrantsHoldExactlyTheClinicalKey) {
  const Recipient r;
  const crypto::SecretKey32 clinical = key_of(0x60);
  auto grant = seal_clinical_grant(vault_id(), genesis(), r.id, r.public_key, clinical);
  HV_ASSERT_OK(grant);
  EXPECT_EQ(grant->keys, 4);
  auto opened = open_clinical_grant(vault_id(), genesis(), r.id, r.secret, *grant);
  HV_ASSERT_OK(opened);
  EXPECT_TRUE(std::ranges::equal(opened->bytes(), clinical.bytes()));
  auto six = seal_key_grant(vault_id(), genesis(), r.id, r.public_key, keys_of(6));
  HV_ASSERT_OK(six);
  HV_ASSERT_OK(open_key_grant(vault_id(), genesis(), r.id, r.secret, *six));
  auto refused = open_clinical_grant(vault_id(), genesis(), r.id, r.secret, *six);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "malformed key grant");
}

TEST(KeyIdentifiers, AreStableAndDifferPerKeyAndPurpose) {
  const auto a = derive_key_id(key_of(0x40));
  const auto b = derive_key_id(key_of(0x40));
  const auto c = derive_key_id(key_of(0x60));
  HV_ASSERT_OK(a);
  HV_ASSERT_OK(c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  auto subkey = crypto::derive_subkey(key_of(0x40), crypto::kPurposeKeyId);
  HV_ASSERT_OK(subkey);
  EXPECT_TRUE(std::ranges::equal(*a, subkey->bytes()));
}

}  // namespace
}  // namespace hv::app
