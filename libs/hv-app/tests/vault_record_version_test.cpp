// Record kind tags, record version envelopes, patient blobs and the database
// key. Layouts are pinned by transcripts built here field by field.

#include "vault_fixture.hpp"

#include <hv/app/forms/record_forms.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/test_support/process.hpp>
#include "forms/backup_forms.hpp"

namespace hv::app {
namespace {

namespace d = hv::domain;
using crypto::Bytes;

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
crypto::SecretKey32 key_of(std::uint8_t v) {
  std::array<std::uint8_t, 32> b{};
  b.fill(v);
  return *crypto::load_secret_key(b);
}
hv::Uuid id_of(std::uint8_t v) {
  hv::Uuid u;
  u.bytes.fill(v);
  return u;
}

d::ClinicalRecord medication() {
  return d::Medication{"Metformin",
                       "500 mg",
                       d::Route::Oral,
                       "twice daily",
                       d::MedicationStatus::Active,
                       false,
                       hv::CivilDate{2024, 1, 2},
                       std::nullopt,
                       std::nullopt};
}
d::ClinicalRecord allergy() {
  return d::Allergy{"Penicillin", d::AllergyCategory::Medication, "rash", d::Severity::Moderate,
                    d::Criticality::High};
}

struct Author {
  crypto::SigningKey key = *crypto::generate_signing_key();
  d::StaffId id{id_of(0xA1)};
};

StaffRegistry registry_with(const Author& author, d::Role role) {
  StaffRegistry r;
  ReplayedStaff s;
  s.profile.id = author.id;
  s.profile.username = "someone";
  s.profile.display_name = "Someone";
  s.profile.role = role;
  s.profile.department = d::Department::Emergency;
  s.signing_key = author.key.public_key();
  r.emplace(author.id, s);
  return r;
}

RecordVersionHeader header_for(const d::ClinicalRecord& record, const Author& author) {
  RecordVersionHeader h;
  h.version_id = id_of(0x11);
  h.record_id = id_of(0x22);
  h.patient_id = id_of(0x33);
  h.author_id = author.id;
  h.hlc_wall_ms = 0x0000018F00000001ULL;
  h.hlc_counter = 7;
  h.key_epoch = 1;
  h.kind = d::record_kind(record);
  return h;
}

TEST(RecordKindTags, AreKeyedHashesOfTheKindNamesUnderTheDerivedTagKey) {
  const crypto::SecretKey32 clinical = key_of(0x42);
  auto tags = derive_record_kind_tags(clinical);
  HV_ASSERT_OK(tags);
  auto tag_key = crypto::derive_subkey(clinical, "halvorium/v1/record-kind-tag");
  HV_ASSERT_OK(tag_key);
  const char* names[] = {"condition", "allergy",   "medication", "observation",
                         "note",      "encounter", "triage"};
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(static_cast<std::size_t>((*tags)[k].kind), k);
    EXPECT_EQ((*tags)[k].tag, crypto::hash_bytes_keyed(*tag_key, crypto::as_bytes(names[k])));
  }
  EXPECT_EQ(find_record_kind_tag(*tags, d::RecordKind::Triage), (*tags)[6].tag);
  auto other = derive_record_kind_tags(key_of(0x43));
  EXPECT_NE((*other)[0].tag, (*tags)[0].tag);
}

TEST(RecordVersionLayout, TranscriptFollowsTheTableWithAndWithoutParent) {
  const Author author;
  RecordVersionHeader h = header_for(medication(), author);
  Bytes t;
  put_label(t, "hv/record-version/v1");
  t.push_back(1);
  put_u32(t, 1);
  put(t, h.patient_id.bytes);
  put(t, h.record_id.bytes);
  put(t, h.version_id.bytes);
  t.push_back(0);
  t.push_back(0);
  put_u64(t, 10);
  put(t, crypto::as_bytes("medication"));
  put(t, author.id.uuid.bytes);
  put_u64(t, h.hlc_wall_ms);
  put_u32(t, 7);
  EXPECT_EQ(record_version_transcript(h), t);
  // BLAKE3 of the same bytes built outside this code base (b3sum): a fixed
  // answer that moves only with the layout.
  ASSERT_EQ(t.size(), 129u);
  EXPECT_EQ(hv::to_hex(crypto::hash_bytes(record_version_transcript(h))),
            "e173944725d63db2f147c5b8df5e5f96a31e8916e0e5174640981e23b3751bcf");

  h.parent = VersionParent{id_of(0x44), {}};
  h.parent->hash.fill(0x55);
  Bytes with_parent;
  put_label(with_parent, "hv/record-version/v1");
  with_parent.push_back(1);
  put_u32(with_parent, 1);
  put(with_parent, h.patient_id.bytes);
  put(with_parent, h.record_id.bytes);
  put(with_parent, h.version_id.bytes);
  with_parent.push_back(1);
  put(with_parent, id_of(0x44).bytes);
  with_parent.push_back(1);
  put(with_parent, h.parent->hash);
  put_u64(with_parent, 10);
  put(with_parent, crypto::as_bytes("medication"));
  put(with_parent, author.id.uuid.bytes);
  put_u64(with_parent, h.hlc_wall_ms);
  put_u32(with_parent, 7);
  EXPECT_EQ(record_version_transcript(h), with_parent);
  ASSERT_EQ(with_parent.size(), 177u);
  EXPECT_EQ(hv::to_hex(crypto::hash_bytes(record_version_transcript(h))),
            "0de6f6023f036bfd10c9262f748add05fe73fc751f422a524800ef20000b3399");
}

TEST(RecordVersionLayout, RowEnvelopeAndSignatureAreBuiltAsLaidOut) {
  const Author author;
  const crypto::SecretKey32 clinical = key_of(0x42);
  const RecordKindTags tags = *derive_record_kind_tags(clinical);
  const auto record = medication();
  const RecordVersionHeader h = header_for(record, author);
  const hv::Timestamp at{1'700'000'000, 0};
  auto row = seal_record_version(clinical, tags, author.key, h, at, d::Created{}, record);
  HV_ASSERT_OK(row);
  EXPECT_EQ(row->kind_tag, tags[2].tag);
  EXPECT_EQ(row->version_id, h.version_id.bytes);
  EXPECT_EQ(row->hlc_counter, 7u);
  EXPECT_FALSE(row->parent_version_id);
  const Bytes transcript = record_version_transcript(h);
  auto plain = crypto::open_envelope(clinical, transcript, row->envelope);
  HV_ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->as_string_view()), *encode_record_payload(at, d::Created{}, record));
  Bytes message;
  put_label(message, "hv/record-signature/v1");
  put_u64(message, transcript.size());
  put(message, transcript);
  put(message, crypto::hash_bytes(row->envelope));
  HV_ASSERT_OK(crypto::verify_signature(author.key.public_key(), message, row->signature));
}

TEST(RecordVersionOpening, ChainsOpenInOrderAndEveryMetadataColumnIsBound) {
  const Author author;
  const crypto::SecretKey32 clinical = key_of(0x42);
  const RecordKindTags tags = *derive_record_kind_tags(clinical);
  const StaffRegistry registry = registry_with(author, d::Role::Doctor);
  const auto record = medication();
  RecordVersionHeader h1 = header_for(record, author);
  auto first =
      seal_record_version(clinical, tags, author.key, h1, {1'700'000'000, 0}, d::Created{}, record);
  HV_ASSERT_OK(first);
  RecordVersionHeader h2 = h1;
  h2.version_id = id_of(0x12);
  h2.hlc_counter = 8;
  h2.parent = VersionParent{h1.version_id, hash_parent_signature(first->signature)};
  auto second = seal_record_version(clinical, tags, author.key, h2, {1'700'000'100, 0},
                                    d::Amended{"dose"}, record);
  HV_ASSERT_OK(second);
  EXPECT_EQ(second->parent_version_id, h1.version_id.bytes);

  auto o1 = open_record_version(clinical, tags, registry, *first, std::nullopt);
  HV_ASSERT_OK(o1);
  EXPECT_TRUE(o1->signature_valid);
  EXPECT_EQ(o1->recorded_at, (hv::Timestamp{1'700'000'000, 0}));
  auto o2 = open_record_version(clinical, tags, registry, *second,
                                hash_parent_signature(first->signature));
  HV_ASSERT_OK(o2);
  EXPECT_EQ(o2->parent_version_id, h1.version_id);
  EXPECT_EQ(o2->change, d::Change(d::Amended{"dose"}));

  auto expect_refused = [&](const store::RecordVersionRow& row,
                            const std::optional<store::Bytes32>& parent, std::string_view message,
                            const char* what) {
    SCOPED_TRACE(what);
    auto opened = open_record_version(clinical, tags, registry, row, parent);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(opened.error().message(), message);
  };
  constexpr std::string_view kMismatch = "record version does not match its metadata";
  expect_refused(*second, crypto::hash_bytes(first->envelope), kMismatch,
                 "hash of the envelope instead of the signature");
  expect_refused(*second, std::nullopt, "record version chain is broken", "parent not expected");
  expect_refused(*first, hash_parent_signature(first->signature), "record version chain is broken",
                 "parent expected");
  store::RecordVersionRow r = *first;
  r.hlc_counter += 1;
  expect_refused(r, std::nullopt, kMismatch, "counter");
  r = *first;
  r.hlc_wall_ms += 1;
  expect_refused(r, std::nullopt, kMismatch, "wall ms");
  r = *first;
  r.author_id[0] ^= 1;
  expect_refused(r, std::nullopt, kMismatch, "author");
  r = *first;
  r.key_epoch = 2;
  expect_refused(r, std::nullopt, kMismatch, "key epoch");
  r = *first;
  r.kind_tag = tags[0].tag;
  expect_refused(r, std::nullopt, kMismatch, "another kind's tag");
  r = *first;
  r.kind_tag[0] ^= 1;
  expect_refused(r, std::nullopt, "unknown record kind tag", "tag of nothing");
  const RecordKindTags other = *derive_record_kind_tags(key_of(0x43));
  auto foreign = open_record_version(clinical, other, registry, *first, std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "unknown record kind tag");
}

TEST(RecordVersionOpening, SignatureFlagFollowsTheAuthorsRole) {
  const Author author;
  const crypto::SecretKey32 clinical = key_of(0x42);
  const RecordKindTags tags = *derive_record_kind_tags(clinical);
  for (const auto& [role, record, valid] : {std::tuple{d::Role::Nurse, medication(), false},
                                            std::tuple{d::Role::Doctor, medication(), true},
                                            std::tuple{d::Role::Nurse, allergy(), true},
                                            std::tuple{d::Role::Admin, allergy(), false}}) {
    SCOPED_TRACE(static_cast<int>(role));
    auto row = seal_record_version(clinical, tags, author.key, header_for(record, author),
                                   {1'700'000'000, 0}, d::Created{}, record);
    HV_ASSERT_OK(row);
    auto opened =
        open_record_version(clinical, tags, registry_with(author, role), *row, std::nullopt);
    HV_ASSERT_OK(opened);
    EXPECT_EQ(opened->signature_valid, valid);
  }
  auto row = seal_record_version(clinical, tags, author.key, header_for(allergy(), author),
                                 {1'700'000'000, 0}, d::Created{}, allergy());
  auto unknown = open_record_version(clinical, tags, StaffRegistry{}, *row, std::nullopt);
  HV_ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->signature_valid) << "an unknown author only clears the flag";
  StaffRegistry removed = registry_with(author, d::Role::Doctor);
  removed.begin()->second.removed_at = 9;
  EXPECT_TRUE(open_record_version(clinical, tags, removed, *row, std::nullopt)->signature_valid);
  row->signature[5] ^= 1;
  auto bad = open_record_version(clinical, tags, registry_with(author, d::Role::Doctor), *row,
                                 std::nullopt);
  HV_ASSERT_OK(bad);
  EXPECT_FALSE(bad->signature_valid);
}

TEST(RecordVersionSealing, KindMustMatchTheHeader) {
  const Author author;
  const crypto::SecretKey32 clinical = key_of(0x42);
  const RecordKindTags tags = *derive_record_kind_tags(clinical);
  RecordVersionHeader h = header_for(medication(), author);
  auto row = seal_record_version(clinical, tags, author.key, h, {1, 0}, d::Created{}, allergy());
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "record kind does not match its header");
}

// ---- Patient blobs and the database key ----------------------------------------------

d::Demographics demographics() {
  d::Demographics x;
  x.family_name = "Шевченко";
  x.given_name = "Тарас";
  x.birth_date = {1980, 3, 9};
  x.sex = d::Sex::Male;
  x.department = d::Department::Trauma;
  return x;
}

TEST(PatientBlobs, AssociatedDataAndRoundTrips) {
  Bytes demo_aad;
  put_label(demo_aad, "hv/demographics/v1");
  put(demo_aad, id_of(0x33).bytes);
  put_u32(demo_aad, 1);
  EXPECT_EQ(demographics_aad(id_of(0x33), 1), demo_aad);
  EXPECT_EQ(demo_aad.size(), 46u);
  Bytes flags_aad;
  put_label(flags_aad, "hv/clinical-flags/v1");
  put(flags_aad, id_of(0x33).bytes);
  put_u32(flags_aad, 1);
  EXPECT_EQ(clinical_flags_aad(id_of(0x33), 1), flags_aad);
  EXPECT_EQ(flags_aad.size(), 48u);

  const crypto::SecretKey32 key = key_of(0x77);
  auto sealed = seal_demographics(key, id_of(0x33), 1, demographics());
  HV_ASSERT_OK(sealed);
  std::string json;
  ASSERT_TRUE(encode_demographics(demographics(), json));
  EXPECT_EQ(sealed->size(), json.size() + 41);
  auto opened = open_demographics(key, id_of(0x33), 1, *sealed);
  HV_ASSERT_OK(opened);
  EXPECT_EQ(*opened, demographics());

  ClinicalFlags flags;
  flags.allergy_count = 2;
  flags.admitted = true;
  auto sealed_flags = seal_clinical_flags(key, id_of(0x33), 1, flags);
  HV_ASSERT_OK(sealed_flags);
  EXPECT_EQ(*open_clinical_flags(key, id_of(0x33), 1, *sealed_flags), flags);

  constexpr std::string_view kNoMatch = "patient data does not match its key";
  EXPECT_EQ(open_demographics(key, id_of(0x34), 1, *sealed).error().message(), kNoMatch);
  EXPECT_EQ(open_demographics(key, id_of(0x33), 2, *sealed).error().message(), kNoMatch);
  EXPECT_EQ(open_demographics(key_of(0x78), id_of(0x33), 1, *sealed).error().message(), kNoMatch);
  EXPECT_EQ(open_clinical_flags(key, id_of(0x33), 1, *sealed).error().message(), kNoMatch)
      << "a demographics blob opened as flags";
  EXPECT_EQ(open_demographics(key, id_of(0x33), 1, *sealed_flags).error().message(), kNoMatch);

  auto wrong_shape = crypto::seal_envelope(key, demo_aad, crypto::as_bytes("{\"a\":1}"));
  EXPECT_EQ(open_demographics(key, id_of(0x33), 1, *wrong_shape).error().message(),
            "malformed patient data");
}

TEST(DatabaseKey, IsTheSqlcipherSubkeyOfTheVaultKey) {
  const crypto::SecretKey32 vault_key = key_of(0x99);
  auto a = derive_database_key(vault_key);
  auto b = derive_database_key(vault_key);
  HV_ASSERT_OK(a);
  EXPECT_TRUE(std::ranges::equal(a->bytes(), b->bytes()));
  auto expected = crypto::derive_subkey(vault_key, "halvorium/v1/sqlcipher");
  EXPECT_TRUE(std::ranges::equal(a->bytes(), expected->bytes()));
  auto key_id = crypto::derive_subkey(vault_key, "halvorium/v1/key-id");
  EXPECT_FALSE(std::ranges::equal(a->bytes(), key_id->bytes()));
}

}  // namespace
}  // namespace hv::app

namespace hv::app {
namespace {

using ::hv::test_support::run_command;

// The three derivations of a vault key checked against HKDF-SHA256 of an
// independent implementation (Python's cryptography package).
TEST(KeyDerivationLabels, MatchAnIndependentHkdf) {
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "k = bytes.fromhex(sys.argv[1])\n"
      "for label in sys.argv[2:]:\n"
      "    print(HKDF(hashes.SHA256(), 32, b'tessaly/kdfsalt/2', "
      "label.encode()).derive(k).hex())\n";
  const std::string probe =
      run_command(std::string(HV_PYTHON3) + " -c 'import cryptography' 2>/dev/null && echo ok");
  if (probe != "ok\n") GTEST_SKIP() << "no Python cryptography package";
  const crypto::SecretKey32 key = key_of(0x5A);
  const std::string out =
      run_command(std::string(HV_PYTHON3) + " -c \"" + script + "\" " + to_hex(key.bytes()) +
                  " halvorium/v1/key-id halvorium/v1/sqlcipher"
                  " halvorium/v1/record-kind-tag");
  const std::string key_id = to_hex(*derive_key_id(key));
  const std::string db_key = to_hex(derive_database_key(key)->bytes());
  auto tag_key = crypto::load_secret_key(*parse_hex_32(out.substr(130, 64)));
  const RecordKindTags tags = *derive_record_kind_tags(key);
  EXPECT_EQ(out.substr(0, 64), key_id);
  EXPECT_EQ(out.substr(65, 64), db_key);
  EXPECT_EQ(tags, hash_record_kind_names(*tag_key));
}

}  // namespace
}  // namespace hv::app
