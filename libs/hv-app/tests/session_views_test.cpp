// The chart, the emergency card and the record history on stored, signed
// versions: access and break glass, the audit entries each view leaves, the
// header, and how the emergency card picks its records.

#include <hv/app/session/chart_views.hpp>

#include "views_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hv::app {
namespace {

using namespace views_testing;  // NOLINT(google-build-using-namespace)
using domain::Department;
using domain::Role;

// Stores signed record versions in a RecordsVault, opens the three clinical views on them and
// compares what is shown with the audit entries that follow. The chart and the emergency card
// accept a break glass request such as this one, while the history relies on a grant that is
// already live. The audit count is noted after the records are stored, so the rows read later
// belong to the views alone. Records that need a time of their own take it relative to the vault's
// clock, which keeps their order fixed however fast the test runs.
const BreakGlassRequest kRequest{BreakGlassReason::EmergencyCare, "patient unconscious in ER"};

// A negative delta gives a time in the past. The clock itself isn't moved.
hv::Timestamp at_secs(RecordsVault& v, std::int64_t delta) {
  hv::Timestamp t = v.clock->now();
  t.secs += delta;
  return t;
}

// Keeps the order of the views, so comparing the result also checks how the card sorts them.
std::vector<hv::Uuid> record_ids(const std::vector<RecordView>& views) {
  std::vector<hv::Uuid> out;
  for (const RecordView& view : views) out.push_back(view.record_id);
  return out;
}

TEST(ChartViews, ChartShowsCurrentRecordsAndLogsTheOpening) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  const auto first = v.create(p, allergy());
  // Puts the amendment a minute after the first version, so the two don't share a time.
  v.clock->advance_ms(60'000);
  const auto amended =
      v.next(p, first, domain::Amended{"reaction corrected"}, allergy(domain::Criticality::Low));
  const auto note_row = v.create(p, note());
  const auto retracted = v.next(p, note_row, domain::EnteredInError{"wrong patient"}, note());
  (void)amended;
  (void)retracted;
  const std::uint64_t before = v.audit_count();

  auto chart = open_chart(*v.session, p, std::nullopt);
  ASSERT_TRUE(chart) << why_not(chart.error());
  EXPECT_FALSE(chart->break_glass_active);
  // Four versions were stored but they belong to two records, and the chart shows one view per
  // record.
  ASSERT_EQ(chart->records.size(), 2u);
  // The record id stays the same across versions; the first version's row is enough to find the
  // amended record.
  EXPECT_EQ(chart->records[0].record_id, hv::Uuid{first.record_id});
  EXPECT_EQ(chart->records[0].status, RecordStatus::Amended);
  // The creation and the amendment.
  EXPECT_EQ(chart->records[0].version_count, 2u);
  EXPECT_TRUE(chart->records[0].live);
  EXPECT_EQ(chart->records[1].status, RecordStatus::EnteredInError);  // shown, not live
  EXPECT_FALSE(chart->records[1].live);

  EXPECT_EQ(chart->patient.id, p);
  EXPECT_EQ(chart->patient.full_name, "Шевченко Тарас");
  EXPECT_TRUE(chart->patient.records_intact);
  EXPECT_TRUE(chart->patient.demographics_verified);
  EXPECT_EQ(chart->patient.demographics, v.index_entry(p).demographics);

  const auto rows = audit_rows_after(v, before);
  // One entry for the opening, whatever the number of records shown.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "chart.opened");
  EXPECT_EQ(rows[0].patient_id, p.bytes);
  EXPECT_EQ(rows[0].record_id, std::nullopt);
  EXPECT_EQ(rows[0].actor_id, staff_id(Who::Me).uuid.bytes);
  EXPECT_EQ(rows[0].detail, std::nullopt);
}

TEST(ChartViews, BreakGlassForAnotherDepartment) {
  RecordsVault v(Role::Nurse, Department::Surgery);
  const hv::Uuid p = v.add_patient(Department::Neurology);
  // Signed by the other doctor, because a nurse of another department isn't the one who would
  // write here.
  const auto row = v.create(p, allergy(), Who::OtherDoctor);
  const std::uint64_t before = v.audit_count();

  // Without a request both views refuse in the same way, and the count below shows that they leave
  // no entry.
  for (auto result : {open_chart(*v.session, p, std::nullopt).error(),
                      emergency_card(*v.session, p, std::nullopt).error()}) {
    EXPECT_EQ(result.kind(), AppErrorKind::BreakGlassRequired);
  }
  // The history takes no request: it needs a live grant.
  auto history = record_history(*v.session, hv::Uuid{row.record_id});
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().kind(), AppErrorKind::BreakGlassRequired);
  EXPECT_EQ(v.audit_count(), before);

  auto chart = open_chart(*v.session, p, kRequest);
  ASSERT_TRUE(chart) << why_not(chart.error());
  EXPECT_TRUE(chart->break_glass_active);
  // The order matters: the reason for the access is on record before the opening that it allowed.
  EXPECT_EQ(actions_after(v, before),
            (std::vector<std::string>{"chart.break_glass", "chart.opened"}));

  auto card = emergency_card(*v.session, p, std::nullopt);  // the grant is live
  ASSERT_TRUE(card) << why_not(card.error());
  EXPECT_TRUE(card->break_glass_active);
  // The same call that was refused above now succeeds, on the grant opened with the chart.
  history = record_history(*v.session, hv::Uuid{row.record_id});
  ASSERT_TRUE(history) << why_not(history.error());
  // The break glass entry appears once: the card and the history use the live grant and don't
  // record it again.
  EXPECT_EQ(actions_after(v, before),
            (std::vector<std::string>{"chart.break_glass", "chart.opened", "emergency.viewed",
                                      "record.history_viewed"}));
}

TEST(ChartViews, AdministratorsSeeNoClinicalView) {
  RecordsVault v(Role::Admin, std::nullopt);
  const hv::Uuid p = v.add_patient();
  const auto row = v.create(p, allergy(), Who::OtherDoctor);
  const std::uint64_t before = v.audit_count();
  // Even a valid request doesn't help an administrator. The role is checked first, so no grant is
  // opened or logged.
  EXPECT_EQ(open_chart(*v.session, p, kRequest).error().kind(), AppErrorKind::Forbidden);
  EXPECT_EQ(emergency_card(*v.session, p, kRequest).error().kind(), AppErrorKind::Forbidden);
  EXPECT_EQ(record_history(*v.session, hv::Uuid{row.record_id}).error().kind(),
            AppErrorKind::Forbidden);
  // A record nobody stored is not found before the role is looked at.
  EXPECT_EQ(record_history(*v.session, *domain::generate_random_id()).error().kind(),
            AppErrorKind::NotFound);
  EXPECT_EQ(v.audit_count(), before);
}

TEST(ChartViews, RecordHistoryListsEveryVersion) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  const auto first = v.create(p, medication());
  // The nurse's version is properly signed and follows the first one, so what makes it invalid is
  // her role alone.
  const auto second = v.next(p, first, domain::Amended{"dose"}, medication(false), Who::Nurse);
  const std::uint64_t before = v.audit_count();

  auto history = record_history(*v.session, hv::Uuid{first.record_id});
  ASSERT_TRUE(history) << why_not(history.error());
  // The history keeps a version that isn't valid and marks it, so a reader can see that it was
  // stored.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].version_id, hv::Uuid{first.version_id});
  EXPECT_EQ((*history)[0].change, domain::Change{domain::Created{}});
  // The flag joins two checks, a signature that verifies and an author whose role may write this
  // kind of record.
  EXPECT_TRUE((*history)[0].signature_valid);
  EXPECT_EQ((*history)[0].author.display_name, "Доктор Я");
  EXPECT_EQ((*history)[1].version_id, hv::Uuid{second.version_id});
  EXPECT_EQ((*history)[1].record, medication(false));
  // A nurse may not write medications: her version verifies but is not valid.
  EXPECT_FALSE((*history)[1].signature_valid);
  EXPECT_EQ((*history)[1].author.role, Role::Nurse);

  const auto rows = audit_rows_after(v, before);
  // Unlike the chart's entry, this one names the record as well as the patient.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "record.history_viewed");
  EXPECT_EQ(rows[0].patient_id, p.bytes);
  EXPECT_EQ(rows[0].record_id, first.record_id);

  EXPECT_EQ(record_history(*v.session, *domain::generate_random_id()).error().kind(),
            AppErrorKind::NotFound);
  // Versions of one record stored under two patients.
  const hv::Uuid q = v.add_patient();
  // Craft sets fields that v.next wouldn't: here the version belongs to p's record but its row is
  // stored under q.
  Craft c;
  c.record_id = hv::Uuid{first.record_id};
  // Continues from the nurse's version, so the chain of parents is in order and the stored patient
  // is the fault under test.
  c.parent = second;
  c.change = domain::Amended{"moved"};
  c.record = medication();
  c.stored_patient = q;
  v.craft(p, c);
  // Access is decided per patient. With two patients for one record there is no single answer, so
  // the history refuses instead of picking one.
  auto split = record_history(*v.session, hv::Uuid{first.record_id});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(split.error().message(), "this record is stored under more than one patient");
}

TEST(ChartViews, EmergencyCardPicksTheFactsThatMatter) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  const auto allergy_row = v.create(p, allergy());
  const auto critical = v.create(p, medication(true));
  v.create(p, medication(false));  // active, not critical
  domain::Medication stopped = std::get<domain::Medication>(medication(true));
  // Active and critical when first stored, then stopped. If the card looked at any version but the
  // newest, this medication would appear.
  const auto stopped_first = v.create(p, medication(true));
  stopped.status = domain::MedicationStatus::Stopped;
  stopped.end = hv::CivilDate{2025, 1, 1};
  v.next(p, stopped_first, domain::Amended{"stopped"}, stopped);  // matched earlier, not now
  const auto active = v.create(p, condition());
  domain::Condition resolved = std::get<domain::Condition>(condition());
  resolved.clinical_status = domain::ClinicalStatus::Resolved;
  v.create(p, resolved);
  // Remission isn't Active, so it is left out just as the resolved condition is.
  domain::Condition remission = std::get<domain::Condition>(condition());
  remission.clinical_status = domain::ClinicalStatus::Remission;
  v.create(p, remission);
  // An allergy that was entered in error must not appear on the card, although its content still
  // looks like a real one.
  const auto retracted = v.create(p, allergy(domain::Criticality::Low, "Латекс"));
  v.next(p, retracted, domain::EnteredInError{"wrong patient"},
         allergy(domain::Criticality::Low, "Латекс"));

  // Heart rate three times: the latest effective time wins, wherever stored.
  v.create(p, vital("8867-4", 70, at_secs(v, -300)));
  // The readings are 300, 60 and 120 seconds old in stored order. The one with 90 is the latest,
  // though it is neither first nor last in the chart.
  const auto latest_pulse = v.create(p, vital("8867-4", 90, at_secs(v, -60)));
  v.create(p, vital("8867-4", 80, at_secs(v, -120)));
  // Two weights at the same time: the later record in the chart wins.
  v.create(p, vital("29463-7", 70, at_secs(v, -600)));
  // Both weights are 600 seconds old, so the time can't decide and the position in the chart does:
  // 71 wins over 70.
  const auto later_weight = v.create(p, vital("29463-7", 71, at_secs(v, -600)));
  // Systolic pressure, listed first though stored last.
  const auto systolic = v.create(p, vital("8480-6", 120, at_secs(v, -30)));
  // Two triage assessments: the later assessment wins.
  const auto later_triage = v.create(p, triage(domain::TriageCategory::Immediate, at_secs(v, -10)));
  // Stored last but ten seconds older than the other assessment, so choosing by stored order would
  // return the wrong one.
  v.create(p, triage(domain::TriageCategory::Minor, at_secs(v, -20)));

  const std::uint64_t before = v.audit_count();
  auto card = emergency_card(*v.session, p, std::nullopt);
  ASSERT_TRUE(card) << why_not(card.error());
  EXPECT_FALSE(card->break_glass_active);
  // The exact list, so the retracted allergy would show up here as an extra id.
  EXPECT_EQ(record_ids(card->allergies), (std::vector<hv::Uuid>{hv::Uuid{allergy_row.record_id}}));
  EXPECT_EQ(record_ids(card->critical_medications),
            (std::vector<hv::Uuid>{hv::Uuid{critical.record_id}}));
  EXPECT_EQ(record_ids(card->active_conditions),
            (std::vector<hv::Uuid>{hv::Uuid{active.record_id}}));
  // One reading per code, in the card's own order: pressure, pulse, weight. The stored order was
  // pulse, weight, pressure.
  EXPECT_EQ(record_ids(card->latest_vitals),
            (std::vector<hv::Uuid>{hv::Uuid{systolic.record_id}, hv::Uuid{latest_pulse.record_id},
                                   hv::Uuid{later_weight.record_id}}));
  ASSERT_TRUE(card->triage);
  EXPECT_EQ(card->triage->record_id, hv::Uuid{later_triage.record_id});
  // The default patient has no emergency contact, and the card reports that as absent.
  EXPECT_EQ(card->emergency_contact, std::nullopt);
  EXPECT_EQ(actions_after(v, before), (std::vector<std::string>{"emergency.viewed"}));
}

TEST(ChartViews, EmergencyCardOfAnEmptyChartAndOfWeightsOnly) {
  RecordsVault v;
  const hv::Uuid empty = v.add_patient();
  // A patient without records is no error: the card comes back with empty lists and is safe to
  // show.
  auto card = emergency_card(*v.session, empty, std::nullopt);
  ASSERT_TRUE(card) << why_not(card.error());
  EXPECT_TRUE(card->allergies.empty());
  EXPECT_TRUE(card->latest_vitals.empty());
  EXPECT_EQ(card->triage, std::nullopt);

  const hv::Uuid weights = v.add_patient();
  // With weights alone the other vital signs are simply left out, without empty places for them.
  v.create(weights, vital("29463-7", 80, at_secs(v, -100)));
  v.create(weights, vital("29463-7", 81, at_secs(v, -50)));
  card = emergency_card(*v.session, weights, std::nullopt);
  ASSERT_TRUE(card) << why_not(card.error());
  ASSERT_EQ(card->latest_vitals.size(), 1u);
  // The reading from 50 seconds ago, 81, replaces the one from 100 seconds ago, 80.
  EXPECT_EQ(std::get<domain::Observation>(card->latest_vitals[0].record).value, 81.0);
}

TEST(ChartViews, HeaderContactBloodTypeAndAge) {
  RecordsVault v(Role::Doctor, Department::Surgery);
  const hv::Uuid p = v.add_patient(Department::Surgery, false);  // not verified
  // Edits the session's index in place, since the view builds its header from there and not from
  // the stored row.
  for (PatientIndexEntry& e : v.state().book.patients) {
    if (e.patient_id != p) continue;
    e.demographics.blood_type = domain::BloodType{domain::BloodGroup::A, domain::Rh::Positive};
    e.demographics.emergency_contact =
        domain::EmergencyContact{"Олена", "дружина", "+380501234567"};
    e.demographics.birth_date = hv::CivilDate{2025, 6, 15};  // the fixture's clock: today
  }
  auto card = emergency_card(*v.session, p, kRequest);  // unverified: break glass
  ASSERT_TRUE(card) << why_not(card.error());
  EXPECT_TRUE(card->break_glass_active);
  // The contact is shown even though the demographics aren't verified; a number that may be wrong
  // is still worth calling in an emergency.
  ASSERT_TRUE(card->emergency_contact);
  EXPECT_EQ(card->emergency_contact->name, "Олена");
  // The header leaves the blood type out while unverified. The demographics below keep the value,
  // next to the flag that says it isn't verified.
  EXPECT_EQ(card->patient.blood_type, std::nullopt);
  EXPECT_FALSE(card->patient.demographics_verified);
  EXPECT_EQ(card->patient.demographics.blood_type,
            (domain::BloodType{domain::BloodGroup::A, domain::Rh::Positive}));

  // Changes the flag alone, so the blood type that appears next is the one held back before.
  for (PatientIndexEntry& e : v.state().book.patients) {
    if (e.patient_id == p) e.demographics_verified = true;
  }
  // Built directly, without a session call, so no access check or audit entry is involved. The
  // last argument goes straight to records_intact.
  const PatientHeader header = build_patient_header(*v.clock, v.index_entry(p), false);
  EXPECT_EQ(header.blood_type, "A(II) Rh+");
  EXPECT_FALSE(header.records_intact);
  EXPECT_EQ(header.age, 0);  // born today
  PatientIndexEntry older = v.index_entry(p);
  older.demographics.birth_date = {1995, 6, 15};
  // The clock stands at 2025-06-15, so 2025 - 1995 = 30 is reached on the day itself.
  EXPECT_EQ(build_patient_header(*v.clock, older, true).age, 30);  // the birthday counts
  // The birthday is tomorrow, so one year comes off: 30 - 1 = 29.
  older.demographics.birth_date = {1995, 6, 16};
  EXPECT_EQ(build_patient_header(*v.clock, older, true).age, 29);
  // Day 1 is before day 15 but July is after June. The month must be compared before the day, or
  // this would give 30.
  older.demographics.birth_date = {1995, 7, 1};
  EXPECT_EQ(build_patient_header(*v.clock, older, true).age, 29);
}

TEST(ChartViews, AFailedAuditAppendShowsNothing) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  const auto row = v.create(p, allergy());
  const std::uint64_t before = v.audit_count();
  // An open transaction makes the view's BEGIN IMMEDIATE fail.
  ASSERT_TRUE(v.state().vault.store.begin_immediate());
  // The audit entry is part of the view: if it can't be written the caller gets an error and no
  // clinical data.
  EXPECT_EQ(open_chart(*v.session, p, std::nullopt).error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(emergency_card(*v.session, p, std::nullopt).error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(record_history(*v.session, hv::Uuid{row.record_id}).error().kind(),
            AppErrorKind::Storage);
  // Closes the test's transaction, so the count below sees the log as it was before the three
  // attempts.
  v.state().vault.store.rollback_if_open();
  EXPECT_EQ(v.audit_count(), before);
}

}  // namespace
}  // namespace hv::app
