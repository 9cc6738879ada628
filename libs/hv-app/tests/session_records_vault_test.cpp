// Record changes on a vault in a folder, signed into with a passphrase: what
// a session writes must satisfy the next session's replay of the audit log,
// and flags a write could not store are stored when the session locks.

#include "commit_fixture.hpp"

#include <hv/app/test_support/patients.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace hv::app {
namespace {

using namespace commit_testing;

domain::ClinicalRecord allergy(domain::Criticality criticality) {
  domain::Allergy a;
  a.substance = "Пеніцилін";
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = criticality;
  return a;
}

domain::ClinicalRecord medication() {
  domain::Medication m;
  m.name = "Варфарин";
  m.dose = "5 мг";
  m.route = domain::Route::Oral;
  m.frequency = "щодня";
  m.status = domain::MedicationStatus::Active;
  m.critical = true;
  m.start = hv::CivilDate{2024, 3, 1};
  return m;
}

// What record work needs of the session beyond the sign-in: the patient the
// test stored after the sign-in in the index, with its demographics counted
// as verified (the test writes no registration for it).
void prepare_for_records(Session& session, const domain::Demographics& patient,
                         const hv::Uuid& patient_id) {
  UnlockedVault& s = session_state(session);
  if (!s.member.kind_tags) {
    auto tags = derive_record_kind_tags(*s.member.vault_keys.clinical);
    ASSERT_TRUE(tags);
    s.member.kind_tags = *tags;
  }
  auto replay = verify_audit_chain(s.vault.store, s.member.genesis_hash);
  ASSERT_TRUE(replay);
  EXPECT_EQ(s.replayed.logged_versions.size(), replay->logged_versions.size());
  s.replayed.logged_versions = LoggedVersions(replay->logged_versions);
  store::VaultRepo repo(s.vault.store);
  auto hlc = repo.select_max_hlc();
  ASSERT_TRUE(hlc);
  if (*hlc) {
    EXPECT_EQ(s.book.hlc.newest(), (HlcTimestamp{(*hlc)->wall_ms, (*hlc)->counter}));
    s.book.hlc = HlcClock({(*hlc)->wall_ms, (*hlc)->counter});
  }
  for (PatientIndexEntry& e : s.book.patients) {
    if (e.patient_id == patient_id) {
      e.demographics_verified = true;
      return;
    }
  }
  s.book.patients.push_back(build_patient_index_entry(patient_id, patient, true, std::nullopt));
}

TEST(RecordsOnAVault, WritesSatisfyTheNextSessionAndStaleFlagsAreStoredAtLock) {
  CommitVault v;
  Session first = v.session_of(kDoctorName);

  // One patient of the doctor's department, under fresh patient keys.
  const hv::Uuid patient_id = *domain::generate_random_id();
  const domain::Demographics patient = test_support::demo_patient();
  auto inserted = test_support::insert_patient_row(session_state(first), patient_id, patient);
  ASSERT_TRUE(inserted) << inserted.error();
  const crypto::SecretKey32 clinical = std::move(*inserted);
  prepare_for_records(first, patient, patient_id);

  auto a = add_record(first, patient_id, allergy(domain::Criticality::Low));
  ASSERT_TRUE(a) << describe(a.error());
  v.clock->advance_ms(1'000);
  ASSERT_TRUE(amend_record(first, a->record_id, allergy(domain::Criticality::High), "уточнення"));
  auto m = add_record(first, patient_id, medication());
  ASSERT_TRUE(m) << describe(m.error());
  ASSERT_TRUE(mark_entered_in_error(first, m->record_id, "не той пацієнт"));
  {
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("session.flags.store", EIO);
    ASSERT_TRUE(add_record(first, patient_id, allergy(domain::Criticality::High)));
  }
  ASSERT_TRUE(session_state(first).book.stale_flags.contains(patient_id));
  ASSERT_TRUE(lock_session(std::move(first)));
  wait_for_witness_writes(std::chrono::seconds(3));

  // The next session's replay vouches for every version written.
  Session second = v.session_of(kDoctorName);
  prepare_for_records(second, patient, patient_id);
  EXPECT_EQ(session_state(second).replayed.logged_versions.size(), 5u);
  auto chart = load_patient_chart(second, patient_id);
  ASSERT_TRUE(chart) << describe(chart.error());
  EXPECT_TRUE(chart->records_intact);
  ASSERT_EQ(chart->records.size(), 3u);
  for (const RecordVersions& r : chart->records) {
    EXPECT_TRUE(r.intact);
    for (const ChartVersion& version : r.versions) EXPECT_TRUE(version.valid);
  }
  EXPECT_FALSE(chart->records[1].live);  // the retracted medication

  // The flags stored at lock count both high-risk allergies and no
  // medication.
  store::VaultRepo repo(session_state(second).vault.store);
  auto row = repo.select_patient_row(patient_id.bytes);
  ASSERT_TRUE(row && *row && (*row)->clinical_summary);
  auto flags = open_clinical_flags(clinical, patient_id, 1, *(*row)->clinical_summary);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->allergy_count, 2u);
  EXPECT_TRUE(flags->high_risk_allergy);
  EXPECT_EQ(flags->critical_medication_count, 0u);
  EXPECT_EQ(derive_chart_flags(*chart), *flags);

  // A write continues the stored clock.
  const HlcTimestamp held = session_state(second).book.hlc.newest();
  v.clock->set_ms(held.wall_ms - 10'000);  // the clock went back
  auto later = add_record(second, patient_id, allergy(domain::Criticality::Low));
  ASSERT_TRUE(later) << describe(later.error());
  EXPECT_EQ(session_state(second).book.hlc.newest(),
            (HlcTimestamp{held.wall_ms, held.counter + 1}));
  ASSERT_TRUE(lock_session(std::move(second)));
  EXPECT_EQ(v.sign_in_checks(), "");
}

}  // namespace
}  // namespace hv::app
