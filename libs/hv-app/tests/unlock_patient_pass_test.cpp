// The patient pass and the record version digests of unlock give the same
// result on worker threads as on the calling thread, over rows damaged at
// random (property test over seeded cases).

#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/mock/generator.hpp>
#include "vault/unlock.hpp"

#include "../src/vault/unlock_rows.hpp"

#include <gtest/gtest.h>

#include <random>

namespace hv::app {
namespace {

struct Rows {
  std::vector<store::PatientRow> rows;
  std::map<hv::Uuid, RegisteredPatient> registered;
  std::optional<crypto::SecretKey32> demographics_key = std::move(*crypto::generate_secret_key());
  std::optional<crypto::SecretKey32> clinical_key = std::move(*crypto::generate_secret_key());
};

// `count` patients sealed as a vault stores them, each registered; then a
// random share of them damaged in one of several ways.
Rows make_rows(std::size_t count, std::uint64_t seed) {
  Rows out;
  const mock::DemoDataset dataset =
      mock::generate_demo_dataset(mock::DemoConfig{hv::Timestamp{1'765'000'000, 0}, seed, count});
  std::mt19937_64 rng(seed);
  for (const mock::DemoPatient& p : dataset.patients) {
    store::PatientRow row;
    row.patient_id = p.id.bytes;
    row.key_epoch = 1 + static_cast<std::uint32_t>(rng() % 3);
    auto dk = crypto::generate_secret_key();
    auto ck = crypto::generate_secret_key();
    row.wrapped_demographics_key =
        *crypto::wrap_patient_key(*out.demographics_key, crypto::PatientId(row.patient_id),
                                  crypto::PatientKeyKind::Demographics, row.key_epoch, *dk);
    row.wrapped_clinical_key =
        *crypto::wrap_patient_key(*out.clinical_key, crypto::PatientId(row.patient_id),
                                  crypto::PatientKeyKind::Clinical, row.key_epoch, *ck);
    row.demographics = *seal_demographics(*dk, p.id, row.key_epoch, p.demographics);
    if (rng() % 4 != 0) {
      ClinicalFlags flags;
      flags.allergy_count = static_cast<std::uint32_t>(rng() % 5);
      row.clinical_summary = *seal_clinical_flags(*ck, p.id, row.key_epoch, flags);
    }
    RegisteredPatient reg;
    reg.demographics = demographics_commitment(p.id, row.demographics);
    out.registered.emplace(p.id, reg);

    switch (rng() % 8) {
      case 0:  // a damaged wrapped demographics key
        row.wrapped_demographics_key[5 + rng() % 40] ^= 0x01;
        break;
      case 1:  // damaged demographics: not verified, not readable
        row.demographics[5 + rng() % 20] ^= 0x01;
        break;
      case 2:  // a damaged clinical summary
        if (row.clinical_summary) (*row.clinical_summary)[3] ^= 0x01;
        break;
      case 3:  // never registered
        out.registered.erase(p.id);
        break;
      case 4:  // a damaged wrapped clinical key
        row.wrapped_clinical_key[10] ^= 0x01;
        break;
      default:
        break;
    }
    out.rows.push_back(std::move(row));
  }
  // A registration without a row.
  hv::Uuid missing;
  missing.bytes.fill(0xEE);
  out.registered.emplace(missing, RegisteredPatient{});
  return out;
}

void expect_same(const PatientPass& a, const PatientPass& b) {
  EXPECT_EQ(a.unverified, b.unverified);
  EXPECT_EQ(a.registered_found, b.registered_found);
  EXPECT_EQ(a.unreadable, b.unreadable);
  ASSERT_EQ(a.index.size(), b.index.size());
  for (std::size_t i = 0; i < a.index.size(); ++i) {
    EXPECT_EQ(a.index[i].patient_id, b.index[i].patient_id);
    EXPECT_EQ(a.index[i].demographics, b.index[i].demographics);
    EXPECT_EQ(a.index[i].demographics_verified, b.index[i].demographics_verified);
    EXPECT_EQ(a.index[i].flags, b.index[i].flags);
    EXPECT_EQ(a.index[i].sort_key, b.index[i].sort_key);
  }
}

TEST(UnlockPatientPass, WorkersGiveTheSequentialResult) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const Rows r = make_rows(150 + seed * 17, seed);
    const PatientPass sequential =
        read_patient_rows(r.rows, r.registered, r.demographics_key, r.clinical_key, 0);
    // The damage shows: some rows unreadable or unverified, most listed.
    EXPECT_GT(sequential.unreadable, 0u);
    EXPECT_GT(sequential.unverified, 0u);
    EXPECT_GT(sequential.index.size(), r.rows.size() / 2);
    for (std::size_t workers : {1u, 3u, 8u}) {
      expect_same(sequential, read_patient_rows(r.rows, r.registered, r.demographics_key,
                                                r.clinical_key, workers));
    }
    // The commitments hashed beforehand (as when the rows are read during the
    // walk) give the same pass, damaged demographics included.
    std::vector<Hash32> commitments;
    for (const store::PatientRow& row : r.rows) {
      commitments.push_back(demographics_commitment(hv::Uuid{row.patient_id}, row.demographics));
    }
    for (std::size_t workers : {0u, 3u}) {
      expect_same(sequential,
                  detail::read_patient_rows_hashed(r.rows, commitments, r.registered,
                                                   r.demographics_key, r.clinical_key, workers));
    }
    // Without a clinical key no patient has flags; without a demographics key
    // nobody is listed but the registrations are still counted.
    const PatientPass no_clinical =
        read_patient_rows(r.rows, r.registered, r.demographics_key, std::nullopt, 4);
    for (const PatientIndexEntry& e : no_clinical.index) EXPECT_FALSE(e.flags);
    const PatientPass no_keys =
        read_patient_rows(r.rows, r.registered, std::nullopt, std::nullopt, 4);
    EXPECT_TRUE(no_keys.index.empty());
    EXPECT_EQ(no_keys.unreadable, 0u);
    EXPECT_EQ(no_keys.unverified, sequential.unverified);
    EXPECT_EQ(no_keys.registered_found, sequential.registered_found);
  }
}

TEST(UnlockPatientPass, VersionDigestsOnWorkersAreTheSequentialOnes) {
  std::mt19937_64 rng(7);
  std::vector<store::RecordVersionRow> rows(1'000);
  for (store::RecordVersionRow& row : rows) {
    for (auto& b : row.version_id) b = static_cast<std::uint8_t>(rng());
    for (auto& b : row.record_id) b = static_cast<std::uint8_t>(rng() % 4);
    for (auto& b : row.patient_id) b = static_cast<std::uint8_t>(rng() % 2);
    if (rng() % 2 != 0) row.parent_version_id = row.record_id;
    row.hlc_wall_ms = rng();
    row.envelope.resize(50 + rng() % 200);
    for (auto& b : row.envelope) b = static_cast<std::uint8_t>(rng());
    for (auto& b : row.signature) b = static_cast<std::uint8_t>(rng());
  }
  const std::vector<VersionDigest> sequential = version_digests_of(rows);
  for (std::size_t workers : {0u, 1u, 3u, 8u}) {
    EXPECT_EQ(digest_record_versions(rows, workers), sequential) << workers;
  }
  EXPECT_TRUE(digest_record_versions({}, 4).empty());
}

}  // namespace
}  // namespace hv::app
