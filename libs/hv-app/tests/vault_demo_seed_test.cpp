// The demo vault: a generated dataset written as a vault and read back with
// the keys of its demo accounts, and the seeding rules on crafted patients.

#include "vault_fixture.hpp"

#include <hv/app/audit/verify.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/clinical_flags.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/app/vault/status.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>
#include <hv/store/repo.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace hv::app {
namespace {

using namespace vault_testing;
namespace d = hv::domain;

// Seeds vaults from demo datasets and proves the result by decrypting it again and comparing it
// with an expectation built straight from the same dataset. One path runs through
// create_demo_vault_from_dataset and read_back, the other through expected_back, and both end in a
// VaultBack. Creation has to come first, because read_back signs in with a demo account's
// passphrase. The crafted tests swap in small hand-made patients whose times, counters and
// failures can be worked out on paper. This constant drives both the generator and the fake clock,
// so dataset and service share one present.
constexpr std::uint64_t kNowMs = 1'765'000'000'000ULL;

// The generator takes whole seconds, hence the division by 1000. A count of zero still yields the
// staff, which CraftedVault relies on to supply its own patients.
mock::DemoDataset generate(std::size_t count, std::uint64_t seed = mock::kDemoSeed) {
  return mock::generate_demo_dataset(
      mock::DemoConfig{hv::Timestamp{static_cast<std::int64_t>(kNowMs / 1000), 0}, seed, count});
}

// The full demo dataset, generated once for the whole file.
const mock::DemoDataset& full_dataset() {
  // Built on the first call and shared by reference afterwards, so a test that needs changes
  // copies what it wants out of it.
  static const mock::DemoDataset dataset = generate(mock::kDemoPatientCount);
  return dataset;
}

// One stored version in a form that can be compared with the dataset. The random version id is
// left out on purpose, since it differs between two vaults with equal contents.
struct VersionBack {
  hv::Uuid record_id;
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  mock::DemoRecordVersion version;
  // Reported by open_record_version rather than asserted there, so a version with an invalid
  // signature still opens and shows up as a difference in the comparison.
  bool signature_valid = false;
  friend bool operator==(const VersionBack&, const VersionBack&) = default;
};
// The defaulted comparison covers demographics, flags and the order of versions within each
// record, so one == checks a whole patient.
struct PatientBack {
  d::Demographics demographics;
  ClinicalFlags flags;
  std::map<hv::Uuid, std::vector<VersionBack>> records;  // each record's versions in chain order
  friend bool operator==(const PatientBack&, const PatientBack&) = default;
};
// What a vault holds, read back in the clear with one member's keys.
struct VaultBack {
  std::uint64_t audit_entries = 0;
  std::string seeded_detail;
  std::size_t staff = 0;
  std::map<hv::Uuid, PatientBack> patients;
  // Filled by read_back alone. expected_back leaves it at its default, so a whole VaultBack from
  // one can't be compared with one from the other.
  VersionCheck check;
  friend bool operator==(const VaultBack&, const VaultBack&) = default;
};

// Returns void and fills an out parameter because the fatal ASSERT macros need a void function. A
// fatal failure leaves this function only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE and
// don't go on with a half-filled result.
void read_back(const VaultService& service, std::string_view user, std::string_view pass,
               VaultBack& out) {
  auto opened = open_key_slot_with_passphrase(service, user, pass);
  HV_ASSERT_OK(opened);
  // The clinical key is optional in a slot, and it is dereferenced below for the kind tags and the
  // patient keys, so the member used here must have one.
  ASSERT_TRUE(opened->slot.clinical_key);
  auto db_key = derive_database_key(opened->slot.vault_key);
  HV_ASSERT_OK(db_key);
  auto db = store::open_vault_db(service.paths.database, *db_key);
  HV_ASSERT_OK(db);
  // The audit chain is replayed before any patient is read, because the replay supplies the staff
  // registry, the registered patients and the logged versions that the stored rows are checked
  // against.
  auto replay = verify_audit_chain(*db, opened->slot.genesis);
  HV_ASSERT_OK(replay);
  ASSERT_FALSE(replay->failure) << replay->failure->reason;
  out.audit_entries = replay->entries_checked;
  // Counted from the replayed chain, so it covers staff without a key slot too.
  out.staff = replay->staff_registry.size();

  store::VaultRepo repo(*db);
  // A page of one row starting at the number of checked entries holds the last entry. With 135
  // entries it starts at 135, and seeding must have ended with vault.seeded.
  auto last = repo.select_audit_page_from(replay->entries_checked, 1);
  HV_ASSERT_OK(last);
  ASSERT_EQ(last->rows.size(), 1u);
  EXPECT_EQ(last->rows[0].action, "vault.seeded");
  out.seeded_detail = last->rows[0].detail.value_or("");

  auto tags = derive_record_kind_tags(*opened->slot.clinical_key);
  HV_ASSERT_OK(tags);
  auto versions = repo.select_all_record_versions();
  HV_ASSERT_OK(versions);
  // A skipped row would be absent from the checks below, so none may be skipped.
  EXPECT_EQ(versions->skipped, 0u);
  out.check = verify_patient_versions(version_digests_of(versions->rows),
                                      replay->registered_patients, replay->logged_versions);
  auto patients = repo.select_all_patients();
  HV_ASSERT_OK(patients);
  for (const store::PatientRow& row : patients->rows) {
    const hv::Uuid id{row.patient_id};
    // The literal 1 passed to the unwrap and open calls below is this epoch, so a row with another
    // epoch has to stop the test here.
    ASSERT_EQ(row.key_epoch, 1u);
    auto demo_key = crypto::unwrap_patient_key(*opened->slot.demographics_key, row.patient_id,
                                               crypto::PatientKeyKind::Demographics, 1,
                                               row.wrapped_demographics_key);
    HV_ASSERT_OK(demo_key);
    auto clinical_key =
        crypto::unwrap_patient_key(*opened->slot.clinical_key, row.patient_id,
                                   crypto::PatientKeyKind::Clinical, 1, row.wrapped_clinical_key);
    HV_ASSERT_OK(clinical_key);
    PatientBack& p = out.patients[id];
    auto demographics = open_demographics(*demo_key, id, 1, row.demographics);
    HV_ASSERT_OK(demographics);
    p.demographics = std::move(*demographics);
    // The summary must be present even for a patient without records; the crafted test seeds one
    // such patient.
    ASSERT_TRUE(row.clinical_summary);
    auto flags = open_clinical_flags(*clinical_key, id, 1, *row.clinical_summary);
    HV_ASSERT_OK(flags);
    p.flags = *flags;
    // Registered with the commitment of the stored blob.
    const auto registered = replay->registered_patients.find(id);
    ASSERT_NE(registered, replay->registered_patients.end());
    EXPECT_EQ(registered->second.demographics, demographics_commitment(id, row.demographics));

    // Each record's versions followed from its first along the parent links.
    std::vector<const store::RecordVersionRow*> mine;
    for (const auto& v : versions->rows)
      if (v.patient_id == row.patient_id) mine.push_back(&v);
    // Distinct record ids in order of first appearance. Row order decides nothing further, since
    // the versions are put in sequence by their parent links.
    std::vector<hv::Uuid> record_order;
    for (const auto* v : mine) {
      const hv::Uuid rid{v->record_id};
      if (std::find(record_order.begin(), record_order.end(), rid) == record_order.end())
        record_order.push_back(rid);
    }
    for (const hv::Uuid& rid : record_order) {
      std::optional<hv::Uuid> parent;
      std::optional<store::Bytes32> parent_hash;
      // Starts with no parent, which matches the record's first version, then looks for the
      // version naming the one just opened as its parent. For A, B, C the parent goes none, A, B,
      // and the search with C finds nothing and ends the loop. A version off this chain is not
      // collected, so it surfaces later as a mismatch in the comparison or the count.
      for (;;) {
        const store::RecordVersionRow* next = nullptr;
        for (const auto* v : mine) {
          if (hv::Uuid{v->record_id} != rid) continue;
          const std::optional<hv::Uuid> vp =
              v->parent_version_id ? std::optional<hv::Uuid>(hv::Uuid{*v->parent_version_id})
                                   : std::nullopt;
          if (vp == parent) next = v;
        }
        if (next == nullptr) break;
        auto version =
            open_record_version(*clinical_key, *tags, replay->staff_registry, *next, parent_hash);
        HV_ASSERT_OK(version);
        p.records[rid].push_back(
            VersionBack{rid, version->hlc_wall_ms, version->hlc_counter,
                        mock::DemoRecordVersion{version->change, version->record,
                                                version->author_id, version->recorded_at},
                        version->signature_valid});
        parent = hv::Uuid{next->version_id};
        // The next version is opened against the hash of this one's signature, so id and hash must
        // advance together; a stale hash would pair the next version with the wrong predecessor.
        parent_hash = hash_parent_signature(next->signature);
      }
    }
  }
}

// What the vault must hold for a dataset: every patient and version in the
// clear, each version valid when its author may write its kind.
VaultBack expected_back(const mock::DemoDataset& dataset) {
  std::map<d::StaffId, d::Role> roles;
  for (const auto& s : dataset.staff) roles[s.id] = s.role;
  VaultBack out;
  std::uint64_t versions = 0;
  for (const mock::DemoPatient& patient : dataset.patients) {
    PatientBack& p = out.patients[patient.id];
    p.demographics = patient.demographics;
    // Holds pointers into the dataset's records, which outlive this loop.
    std::vector<FlagVersion> counted;
    for (const mock::DemoRecord& record : patient.records) {
      for (std::uint32_t i = 0; i < record.versions.size(); ++i) {
        const auto& v = record.versions[i];
        // The expected counter is the version's index within its record, whatever the times are,
        // so it restarts at 0 for each record.
        p.records[record.id].push_back(
            VersionBack{record.id, mock::recorded_ms(v.recorded_at), i, v,
                        role_may_write_kind(roles.at(v.author), d::record_kind(v.record))});
        ++versions;
      }
      // Only a record's latest version feeds the flags, and a record whose latest change is
      // EnteredInError is left out entirely, earlier versions included.
      if (!std::holds_alternative<d::EnteredInError>(record.versions.back().change))
        counted.push_back({&record.versions.back().record, record.versions.back().recorded_at});
    }
    p.flags = derive_clinical_flags(counted);
  }
  // One entry per staff member and per patient plus two more, the last being vault.seeded. The
  // full dataset gives 1 + 13 + 120 + 1 = 135; versions get no entries of their own in this count
  // and appear as a total in the detail.
  out.audit_entries = 1 + dataset.staff.size() + dataset.patients.size() + 1;
  out.seeded_detail = "{\"patients\":" + std::to_string(dataset.patients.size()) +
                      ",\"versions\":" + std::to_string(versions) + "}";
  out.staff = dataset.staff.size();
  return out;
}

struct DemoVault : ::testing::Test {
  // Declared first so that it is destroyed last, after the service that works inside the directory
  // has been released.
  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNowMs);
  std::shared_ptr<VaultService> service;

  void SetUp() override { service = open(tmp.path() / "vault"); }
  std::shared_ptr<VaultService> open(const fs::path& dir) {
    auto opened = open_service(dir, clock);
    EXPECT_TRUE(opened) << why(opened);
    return opened ? *opened : nullptr;
  }
};

TEST_F(DemoVault, TheGeneratedVaultHoldsEveryAccountPatientAndSignedVersion) {
  const mock::DemoDataset& dataset = full_dataset();
  ASSERT_EQ(dataset.staff.size(), 13u);
  ASSERT_EQ(dataset.patients.size(), 120u);
  HV_ASSERT_OK(create_demo_vault_from_dataset(*service, dataset));

  auto loaded = store::read_vault_header(service->paths);
  HV_ASSERT_OK(loaded);
  EXPECT_TRUE(loaded->header.demo);
  EXPECT_EQ(loaded->header.slots.size(), 4u) << "generated staff get no key slot";
  EXPECT_FALSE(loaded->header.recovery) << "a demo vault has no recovery code";
  auto status = read_vault_status(*service);
  HV_ASSERT_OK(status);
  EXPECT_TRUE(status->demo);
  ASSERT_EQ(status->demo_accounts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status->demo_accounts[i].username, kDemoAccounts[i].username);
    HV_ASSERT_OK(open_key_slot_with_passphrase(*service, kDemoAccounts[i].username,
                                               kDemoAccounts[i].passphrase));
  }
  // The generated staff are members without a slot: nobody signs in as them.
  std::set<std::string> slot_staff;
  for (const store::KeySlot& slot : loaded->header.slots) slot_staff.insert(slot.staffId);
  for (std::size_t i = 0; i < dataset.staff.size(); ++i) {
    // The first four staff of the dataset are the demo accounts, so membership in the slots
    // depends on the index alone.
    EXPECT_EQ(slot_staff.count(d::format_entity_id(dataset.staff[i].id)), i < 4 ? 1u : 0u) << i;
  }
  for (std::size_t i = 4; i < 8; ++i) {  // four failures stay clear of the lock-out
    auto none = open_key_slot_with_passphrase(*service, dataset.staff[i].username, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), AppErrorKind::WrongCredentials) << dataset.staff[i].username;
  }

  VaultBack back;
  ASSERT_NO_FATAL_FAILURE(read_back(*service, "dr.koval", "trial-medic1", back));
  const VaultBack expected = expected_back(dataset);
  EXPECT_EQ(back.audit_entries, expected.audit_entries);
  EXPECT_EQ(back.seeded_detail, expected.seeded_detail);
  EXPECT_EQ(back.staff, 13u);
  ASSERT_EQ(back.patients.size(), 120u);
  for (const auto& [id, p] : expected.patients) {
    // The comparison below yields a bare true or false, so this trace is what identifies the
    // patient that differs.
    SCOPED_TRACE(to_hex(id.bytes));
    ASSERT_TRUE(back.patients.count(id));
    EXPECT_TRUE(back.patients.at(id) == p);
  }
  EXPECT_TRUE(back.check.tampered_records.empty());
  EXPECT_TRUE(back.check.affected_patients.empty());
  EXPECT_EQ(back.check.missing_count, 0u);
  std::size_t versions = 0;
  for (const auto& [id, p] : back.patients)
    for (const auto& [rid, r] : p.records) versions += r.size();
  // The total on the right counts versions reached along the parent links, while the check works
  // on all stored rows. Equal numbers mean that no stored version lies outside its record's chain.
  EXPECT_EQ(back.check.vouched_versions.size(), versions) << "every version vouched for";

  // Creating again over an existing vault is refused, even with the identical dataset.
  EXPECT_EQ(create_demo_vault_from_dataset(*service, dataset).error().kind(),
            AppErrorKind::VaultExists);
}

TEST_F(DemoVault, TheSameConfigurationGivesTheSameVaultContents) {
  const mock::DemoDataset first = generate(6, 7);
  const mock::DemoDataset second = generate(6, 7);
  auto other = open(tmp.path() / "other");
  HV_ASSERT_OK(create_demo_vault_from_dataset(*service, first));
  HV_ASSERT_OK(create_demo_vault_from_dataset(*other, second));
  VaultBack a, b;
  // The two vaults are read by different members on purpose: what comes back must not depend on
  // whose slot opened it.
  ASSERT_NO_FATAL_FAILURE(read_back(*service, "dr.melnyk", "trial-medic2", a));
  ASSERT_NO_FATAL_FAILURE(read_back(*other, "nurse.bondar", "trial-nurse", b));
  // Keys and version ids are fresh random values; everything else repeats.
  EXPECT_EQ(a.check.vouched_versions.size(), b.check.vouched_versions.size());
  a.check = b.check = VersionCheck{};
  EXPECT_TRUE(a == b);
  // Equality between the two vaults would also hold if both were wrong in the same way, so one is
  // tied back to its dataset.
  EXPECT_TRUE(a.patients == expected_back(first).patients);
}

// ---- Crafted patients ---------------------------------------------------------------------------

d::ClinicalRecord condition(d::ClinicalStatus status) {
  d::Condition c;
  c.code = d::Coding{d::CodeSystem::Icd10, "I10", "Гіпертензія", "Hypertension"};
  c.clinical_status = status;
  return c;
}
d::ClinicalRecord allergy(d::Criticality criticality) {
  d::Allergy a;
  a.substance = "Пеніцилін";
  a.category = d::AllergyCategory::Medication;
  a.severity = d::Severity::Severe;
  a.criticality = criticality;
  return a;
}

// Keeps the generated staff, and with it the demo accounts, but starts without patients. Each test
// fills dataset.patients itself before creating the vault.
struct CraftedVault : DemoVault {
  mock::DemoDataset dataset = generate(0);
  d::StaffId doctor() const { return dataset.staff[0].id; }
  // Fixed ids that differ in their first byte, so equal arguments give equal ids and a test can
  // name a record by a small number.
  hv::Uuid id(std::uint8_t n) const {
    hv::Uuid u{};
    u.bytes[0] = n;
    u.bytes[15] = 0x42;
    return u;
  }
  mock::DemoRecordVersion version(d::Change change, d::ClinicalRecord record,
                                  hv::Timestamp at) const {
    return {std::move(change), std::move(record), doctor(), at};
  }
};

TEST_F(CraftedVault, CountersTimesAndFlagsFollowTheSeedingRules) {
  // The nanoseconds sit just below a full millisecond, so rounding up would give 124 where
  // truncation gives 123.
  const hv::Timestamp t{1'760'000'000, 123'999'999};
  mock::DemoPatient p;
  p.id = id(1);
  p.demographics = full_dataset().patients[0].demographics;
  // Two versions of one record in one millisecond, and another record then.
  p.records.push_back({id(2),
                       {version(d::Created{}, condition(d::ClinicalStatus::Active), t),
                        version(d::Amended{"уточнення"}, condition(d::ClinicalStatus::Active),
                                hv::Timestamp{t.secs, t.nanos - 500'000})}});
  p.records.push_back({id(3), {version(d::Created{}, condition(d::ClinicalStatus::Active), t)}});
  // Recorded before 1970; and an allergy entered in error.
  p.records.push_back(
      {id(4), {version(d::Created{}, condition(d::ClinicalStatus::Resolved), {-86'400, 5})}});
  p.records.push_back({id(5),
                       {version(d::Created{}, allergy(d::Criticality::High), t),
                        version(d::EnteredInError{"не той пацієнт"}, allergy(d::Criticality::High),
                                {t.secs + 60, 0})}});
  // A patient with no records at all, to show that seeding still stores demographics and default
  // flags.
  mock::DemoPatient empty;
  empty.id = id(9);
  empty.demographics = full_dataset().patients[1].demographics;
  dataset.patients = {p, empty};
  HV_ASSERT_OK(create_demo_vault_from_dataset(*service, dataset));

  VaultBack back;
  ASSERT_NO_FATAL_FAILURE(read_back(*service, "dr.koval", "trial-medic1", back));
  EXPECT_EQ(back.seeded_detail, "{\"patients\":2,\"versions\":6}");
  const PatientBack& seeded = back.patients.at(p.id);
  // Flattened in the order the records were added, 2 + 1 + 1 + 2 versions, so that index i lines
  // up with the table below.
  std::vector<VersionBack> versions;
  for (const mock::DemoRecord& r : p.records) {
    ASSERT_TRUE(seeded.records.count(r.id));
    for (const VersionBack& v : seeded.records.at(r.id)) versions.push_back(v);
  }
  ASSERT_EQ(versions.size(), 6u);
  const std::uint64_t ms = 1'760'000'000'123ULL;
  struct Row {
    std::uint8_t record;
    std::uint64_t wall_ms;
    std::uint32_t counter;
  };
  // Record 3 shares its millisecond with record 2 yet starts at counter 0, so counters are kept
  // per record. Record 5's second version is a minute later and still has counter 1, so a new
  // millisecond doesn't reset it. The time before 1970 becomes 0.
  const Row rows[] = {{2, ms, 0}, {2, ms, 1},
                      {3, ms, 0}, {4, 0, 0},
                      {5, ms, 0}, {5, static_cast<std::uint64_t>(t.secs + 60) * 1000ULL, 1}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(versions[i].record_id, id(rows[i].record));
    EXPECT_EQ(versions[i].wall_ms, rows[i].wall_ms);
    EXPECT_EQ(versions[i].counter, rows[i].counter);
    EXPECT_TRUE(versions[i].signature_valid);
  }
  // Clamping touches the wall time alone; the recorded time keeps its negative seconds.
  EXPECT_EQ(versions[3].version.recorded_at, (hv::Timestamp{-86'400, 5}));
  ClinicalFlags flags;
  // Records 2 and 3 are active and the resolved condition in record 4 isn't counted. The last
  // activity is record 3's time t, not the t + 60 s of the withdrawn allergy.
  flags.active_condition_count = 2;  // the allergy entered in error counts for nothing
  flags.last_activity = t;
  EXPECT_EQ(seeded.flags, flags);
  EXPECT_EQ(back.patients.at(empty.id), (PatientBack{empty.demographics, ClinicalFlags{}, {}}));
  EXPECT_TRUE(back.check.tampered_records.empty());
  EXPECT_TRUE(back.check.affected_patients.empty());
}

// Creation is all or nothing: one bad version must leave no vault behind, and the same service
// must accept a corrected dataset afterwards.
TEST_F(CraftedVault, AnAuthorOutsideTheStaffFailsTheWholeCreation) {
  mock::DemoPatient p;
  p.id = id(1);
  p.demographics = full_dataset().patients[0].demographics;
  auto v = version(d::Created{}, condition(d::ClinicalStatus::Active), {1'760'000'000, 0});
  v.author = d::StaffId{id(77)};
  p.records.push_back({id(2), {v}});
  // The valid patient comes first, so the dataset is not wrong from its very start and the good
  // part must not survive the failure either.
  dataset.patients = {full_dataset().patients[0], p};
  auto created = create_demo_vault_from_dataset(*service, dataset);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(created.error().message(), "unknown author");
  EXPECT_FALSE(read_vault_status(*service)->exists);
  EXPECT_FALSE(fs::exists(service->paths.header_backup));
  // A new attempt starts over.
  dataset.patients = {full_dataset().patients[0]};
  HV_ASSERT_OK(create_demo_vault_from_dataset(*service, dataset));
}

// The second case lies one nanosecond before the epoch and gives 0, where an unclamped negative
// value would wrap in an unsigned result. The third is 1000 ms plus 1.999999 ms, cut to 1001.
TEST(DemoSeedTimes, RecordedMillisecondsTruncateAndStopAtTheEpoch) {
  EXPECT_EQ(mock::recorded_ms({0, 999'999'999}), 999u);
  EXPECT_EQ(mock::recorded_ms({-1, 999'999'999}), 0u);
  EXPECT_EQ(mock::recorded_ms({1, 1'999'999}), 1001u);
  EXPECT_EQ(mock::recorded_ms({1'760'000'000, 123'456'789}), 1'760'000'000'123ULL);
}

}  // namespace
}  // namespace hv::app
