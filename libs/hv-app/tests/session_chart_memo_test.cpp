// The session's remembered signature checks: a chart load with them gives
// exactly what a load without them gives, for sound and crafted rows alike,
// and a row changed in the store after it passed is checked again.

#include "crafted_rows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using namespace records_testing;

hv::Uuid id_of(const store::RecordVersionRow& row) { return hv::Uuid{row.version_id}; }
hv::Uuid record_of(const store::RecordVersionRow& row) { return hv::Uuid{row.record_id}; }

template <std::size_t N>
std::string sql_blob(const std::array<std::uint8_t, N>& bytes) {
  std::string out = "x'";
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out + "'";
}

void run_sql(RecordsVault& vault, const std::string& sql) {
  ASSERT_TRUE(vault.state().store.execute(sql.c_str())) << sql;
}

// Every field of two loaded charts, version by version.
void expect_same_chart(const ChartVersions& a, const ChartVersions& b) {
  EXPECT_EQ(a.records_intact, b.records_intact);
  EXPECT_EQ(a.accounted, b.accounted);
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t r = 0; r < a.records.size(); ++r) {
    const RecordVersions& x = a.records[r];
    const RecordVersions& y = b.records[r];
    EXPECT_EQ(x.record_id, y.record_id);
    EXPECT_EQ(x.chain_length, y.chain_length);
    EXPECT_EQ(x.head_signature, y.head_signature);
    EXPECT_EQ(x.intact, y.intact);
    EXPECT_EQ(x.live, y.live);
    if (x.live && y.live) {
      EXPECT_EQ(x.live_version_id, y.live_version_id);
    }
    ASSERT_EQ(x.versions.size(), y.versions.size());
    for (std::size_t i = 0; i < x.versions.size(); ++i) {
      const ChartVersion& v = x.versions[i];
      const ChartVersion& w = y.versions[i];
      EXPECT_EQ(v.version.version_id, w.version.version_id);
      EXPECT_EQ(v.version.signature_valid, w.version.signature_valid) << "record " << r << " #" << i;
      EXPECT_EQ(v.valid, w.valid) << "record " << r << " #" << i;
      EXPECT_EQ(v.signature, w.signature);
      EXPECT_EQ(v.version.change, w.version.change);
      EXPECT_EQ(v.version.record, w.version.record);
      EXPECT_EQ(v.version.author_id, w.version.author_id);
      EXPECT_EQ(v.version.recorded_at, w.version.recorded_at);
      EXPECT_EQ(v.version.parent_version_id, w.version.parent_version_id);
    }
  }
}

// A load that checks every signature afresh.
AppResult<ChartVersions> uncached_chart(RecordsVault& vault, const hv::Uuid& patient) {
  vault.state().verified_signatures.clear();
  return vault.chart(patient);
}

TEST(ChartSignatureMemo, ASecondLoadChecksNoSignatureItHasSeenAndAgrees) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  vault.next(p, v1, domain::Amended{"уточнення"}, allergy(domain::Criticality::Low));
  vault.create(p, note());

  auto cold = uncached_chart(vault, p);
  RECORDS_ASSERT_OK(cold);
  EXPECT_EQ(vault.state().verified_signatures.size(), 3u);
  auto warm = vault.chart(p);
  RECORDS_ASSERT_OK(warm);
  EXPECT_EQ(vault.state().verified_signatures.size(), 3u);
  expect_same_chart(*cold, *warm);
  EXPECT_TRUE(warm->records_intact);
}

TEST(ChartSignatureMemo, ARowTamperedBetweenTwoLoadsFailsAgain) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  const auto v2 = vault.next(p, v1, domain::Amended{"уточнення"}, allergy());
  auto first = vault.chart(p);
  RECORDS_ASSERT_OK(first);
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_TRUE(first->records.front().versions.back().valid);

  // The head's signature, one bit flipped: its envelope still opens (the
  // signature is not part of it), so only the signature check can tell.
  store::Bytes64 flipped = v2.signature;
  flipped[17] ^= 0x01;
  run_sql(vault, "UPDATE record_versions SET signature = " + sql_blob(flipped) +
                     " WHERE version_id = " + sql_blob(v2.version_id));
  auto second = vault.chart(p);
  RECORDS_ASSERT_OK(second);
  const RecordVersions& r = second->records.front();
  ASSERT_EQ(r.versions.size(), 2u);
  EXPECT_TRUE(r.versions[0].valid);
  EXPECT_FALSE(r.versions[1].version.signature_valid);
  EXPECT_FALSE(r.versions[1].valid);
  expect_same_chart(*second, *uncached_chart(vault, p));

  // Put back byte for byte, the row passes again.
  run_sql(vault, "UPDATE record_versions SET signature = " + sql_blob(v2.signature) +
                     " WHERE version_id = " + sql_blob(v2.version_id));
  auto third = vault.chart(p);
  RECORDS_ASSERT_OK(third);
  EXPECT_TRUE(third->records.front().versions[1].valid);
  EXPECT_EQ(id_of(v2), third->records.front().versions[1].version.version_id);
}

TEST(ChartSignatureMemo, AChangedAuthorKeyOrRoleIsCheckedAgain) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto by_nurse = vault.create(p, note(), Who::Nurse);
  auto first = vault.chart(p);
  RECORDS_ASSERT_OK(first);
  EXPECT_TRUE(first->records.front().versions.front().valid);

  // The registry names another key for the author (kept in place, so the
  // remembered checks are not dropped with it).
  ReplayedStaff& nurse = vault.state().staff.at(staff_id(Who::Nurse));
  const Hash32 real_key = nurse.signing_key;
  nurse.signing_key = vault.state().staff.at(staff_id(Who::OtherDoctor)).signing_key;
  auto rekeyed = vault.chart(p);
  RECORDS_ASSERT_OK(rekeyed);
  EXPECT_FALSE(rekeyed->records.front().versions.front().version.signature_valid);
  expect_same_chart(*rekeyed, *uncached_chart(vault, p));

  // Back to the real key, but a role that may not write notes.
  nurse.signing_key = real_key;
  ASSERT_TRUE(vault.chart(p));
  nurse.profile.role = Role::Admin;
  auto demoted = vault.chart(p);
  RECORDS_ASSERT_OK(demoted);
  EXPECT_FALSE(demoted->records.front().versions.front().version.signature_valid);
  EXPECT_EQ(record_of(by_nurse), demoted->records.front().record_id);
  expect_same_chart(*demoted, *uncached_chart(vault, p));
}

TEST(ChartSignatureMemo, ANewStaffRegistryStartsTheChecksOver) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  vault.create(p, allergy());
  ASSERT_TRUE(vault.chart(p));
  EXPECT_EQ(vault.state().verified_signatures.size(), 1u);
  AuditReplay replay;
  replay.staff_registry = vault.state().staff;
  vault.session->apply_audit_replay(replay);
  EXPECT_EQ(vault.state().verified_signatures.size(), 0u);
}

// Random charts (sound versions, forks, missing parents, bad signatures,
// unlogged versions, authors who may not write the kind, future times),
// then random changes to the stored rows and to the registry between
// loads: a load that remembers earlier checks always equals one that
// checks every signature afresh.
TEST(ChartSignatureMemo, RememberedChecksNeverChangeALoad) {
  constexpr int kSeeds = 24;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    auto chance = [&rng](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    };
    auto pick = [&rng](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const Who authors[] = {Who::Me, Who::Me, Who::Nurse, Who::OtherDoctor, Who::Admin,
                           Who::Stranger};

    RecordsVault vault;
    const hv::Uuid p = vault.add_patient();
    std::vector<store::RecordVersionRow> rows;
    const int versions = 6 + static_cast<int>(pick(14));
    for (int i = 0; i < versions; ++i) {
      vault.clock->advance_ms(static_cast<std::int64_t>(pick(3)));
      Craft c;
      c.author = authors[pick(std::size(authors))];
      c.record = chance(50) ? note("Огляд " + std::to_string(i)) : allergy();
      if (!rows.empty() && chance(65)) {
        const store::RecordVersionRow& parent = rows[pick(rows.size())];  // may fork
        c.record_id = record_of(parent);
        c.parent = parent;
        c.change = chance(25) ? domain::Change(domain::EnteredInError{"помилковий запис"})
                              : domain::Change(domain::Amended{"уточнення"});
      } else {
        c.record_id = *domain::generate_random_id();
        if (chance(5)) c.missing_parent = *domain::generate_random_id();
      }
      c.bad_signature = chance(12);
      c.logged = !chance(10);
      if (chance(8)) {
        const hv::Timestamp now = vault.clock->now();
        c.recorded_at = hv::Timestamp{now.secs + 900, now.nanos};
      }
      rows.push_back(vault.craft(p, c));
    }

    auto cold = uncached_chart(vault, p);
    RECORDS_ASSERT_OK(cold);
    auto warm = vault.chart(p);
    RECORDS_ASSERT_OK(warm);
    expect_same_chart(*cold, *warm);

    for (int round = 0; round < 4; ++round) {
      const store::RecordVersionRow& row = rows[pick(rows.size())];
      const std::string where = " WHERE version_id = " + sql_blob(row.version_id);
      switch (pick(5)) {
        case 0: {  // a flipped signature bit
          store::Bytes64 sig = row.signature;
          sig[pick(sig.size())] ^= static_cast<std::uint8_t>(1U << pick(8));
          run_sql(vault, "UPDATE record_versions SET signature = " + sql_blob(sig) + where);
          break;
        }
        case 1: {  // another row's signature
          const store::RecordVersionRow& other = rows[pick(rows.size())];
          run_sql(vault,
                  "UPDATE record_versions SET signature = " + sql_blob(other.signature) + where);
          break;
        }
        case 2:  // the row as it was stored
          run_sql(vault,
                  "UPDATE record_versions SET signature = " + sql_blob(row.signature) + where);
          break;
        case 3: {  // another key for a member, in place
          const Who who = authors[pick(std::size(authors) - 1)];
          const Who keyed = authors[pick(std::size(authors) - 1)];
          vault.state().staff.at(staff_id(who)).signing_key =
              vault.state().staff.at(staff_id(keyed)).signing_key;
          break;
        }
        default: {  // another role for a member, in place
          const Who who = authors[pick(std::size(authors) - 1)];
          const Role roles[] = {Role::Doctor, Role::Nurse, Role::Admin};
          vault.state().staff.at(staff_id(who)).profile.role = roles[pick(3)];
          break;
        }
      }
      auto remembered = vault.chart(p);
      RECORDS_ASSERT_OK(remembered);
      auto fresh = uncached_chart(vault, p);
      RECORDS_ASSERT_OK(fresh);
      expect_same_chart(*fresh, *remembered);
      ASSERT_TRUE(vault.chart(p));  // warm again for the next round
    }
  }
}

}  // namespace
}  // namespace hv::app
