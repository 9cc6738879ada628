// The summary, the FHIR export, the print log and the code catalogue: who may
// use them, which version of each record they hand out, what they leave in
// the audit log and the witness, and how they refuse unverified data.

#include <hv/app/session/chart_views.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/domain/ids.hpp>

#include "views_support.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

using namespace views_testing;  // NOLINT(google-build-using-namespace)
using domain::Department;
using domain::Role;

// Calls the summary, export and print functions on a chart of signed record versions and checks
// both the answer and the traces left. A test usually builds its chart first, then notes the audit
// count and starts counting witness writes, so that only the call under test shows up afterwards.
// The fake summarizer keeps the input it was given, which lets a test see exactly which versions
// were chosen. None of these functions takes a break glass request; where one is needed,
// open_chart or emergency_card must open the grant first, using this request.
const BreakGlassRequest kRequest{BreakGlassReason::ContinuityOfCare, "transferred from surgery"};

// Must run before patient_summary is called. The vault and the test share the fake, so the test
// can make it fail or read what it has seen.
std::shared_ptr<FakeSummarizer> use_fake_summarizer(RecordsVault& v) {
  auto fake = std::make_shared<FakeSummarizer>();
  v.state().vault.summarizer = fake;
  return fake;
}

// A patient with an amended allergy, a retracted note, and a medication.
struct Charted {
  hv::Uuid patient;
  store::RecordVersionRow allergy_amended;
  store::RecordVersionRow medication_row;
};
// The other doctor signs these records, so the chart is valid whatever role is signed in. The
// allergy is created before the medication, and the tests rely on that order in the summary's
// input.
Charted chart_with_changes(RecordsVault& v, Department department = Department::Surgery) {
  Charted c;
  c.patient = v.add_patient(department);
  // High at first and Low after the amendment, so the value alone tells which version was handed
  // out.
  const auto first = v.create(c.patient, allergy(domain::Criticality::High), Who::OtherDoctor);
  c.allergy_amended = v.next(c.patient, first, domain::Amended{"criticality"},
                             allergy(domain::Criticality::Low), Who::OtherDoctor);
  const auto n = v.create(c.patient, note(), Who::OtherDoctor);
  // A retraction is one more version that carries the note again, so leaving the note out takes a
  // look at the newest version's change.
  v.next(c.patient, n, domain::EnteredInError{"wrong chart"}, note(), Who::OtherDoctor);
  c.medication_row = v.create(c.patient, medication(), Who::OtherDoctor);
  return c;
}

TEST(Summary, GivesTheSummarizersAnswerOnExportableVersions) {
  RecordsVault v(Role::Nurse, Department::Surgery);
  auto fake = use_fake_summarizer(v);
  const Charted c = chart_with_changes(v);
  // Taken after the chart is built, because creating records adds audit entries too.
  const std::uint64_t before = v.audit_count();
  auto witness = count_witness_writes(v);

  auto summary = patient_summary(*v.session, c.patient, app::Language::En);
  ASSERT_TRUE(summary) << why_not(summary.error());
  EXPECT_EQ(summary->engine, "fake-v0");  // unchanged
  EXPECT_EQ(summary->language, app::Language::En);
  EXPECT_EQ(summary->disclaimer, "not advice");
  EXPECT_EQ(fake->seen_language, app::Language::En);
  ASSERT_TRUE(fake->seen);
  const app::SummaryInput& in = *fake->seen;
  // The time comes from the vault's clock and not from the system, which keeps the answer
  // repeatable.
  EXPECT_EQ(in.now, v.clock->now());
  EXPECT_EQ(in.patient, v.index_entry(c.patient).demographics);
  // The amended allergy at its newest version and the medication; the
  // retracted note is left out.
  ASSERT_EQ(in.records.size(), 2u);
  EXPECT_EQ(in.records[0].record_id, hv::Uuid{c.allergy_amended.record_id});
  EXPECT_EQ(in.records[0].record, allergy(domain::Criticality::Low));
  EXPECT_EQ(in.records[1].record_id, hv::Uuid{c.medication_row.record_id});

  const auto rows = audit_rows_after(v, before);
  // One entry for the whole summary, not one per record; it names the patient and no record.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "summary.viewed");
  EXPECT_EQ(rows[0].patient_id, c.patient.bytes);
  EXPECT_EQ(rows[0].record_id, std::nullopt);
  EXPECT_EQ(rows[0].detail, std::nullopt);
  EXPECT_EQ(settled_saves(*witness), 0);  // a summary writes no witness record
}

TEST(Summary, NoSummaryIsAnIntegrityFailureAndLeavesNoEntry) {
  RecordsVault v;
  auto fake = use_fake_summarizer(v);
  // Makes the summarizer give no answer, so the call gets past the access check and fails after
  // it.
  fake->fail = true;
  const hv::Uuid p = v.add_patient();
  const std::uint64_t before = v.audit_count();
  auto summary = patient_summary(*v.session, p, app::Language::Uk);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(summary.error().message(), "summary unavailable");
  // The view is logged only when there is a summary to hand out.
  EXPECT_EQ(v.audit_count(), before);
}

TEST(Summary, UnverifiedDemographicsAreSummarisedWithoutBloodType) {
  RecordsVault v;
  auto fake = use_fake_summarizer(v);
  // False leaves the demographics unverified, so even the patient's own department needs break
  // glass.
  const hv::Uuid p = v.add_patient(Department::Surgery, false);
  // The blood type is set straight in the session's index, to prove that it is there and held
  // back, not merely missing.
  for (PatientIndexEntry& e : v.state().book.patients) {
    if (e.patient_id == p) {
      e.demographics.blood_type = domain::BloodType{domain::BloodGroup::B, domain::Rh::Negative};
    }
  }
  EXPECT_EQ(patient_summary(*v.session, p, app::Language::Uk).error().kind(),
            AppErrorKind::BreakGlassRequired);
  // Opens the grant that the summary, the export and the print below all rely on. Without it they
  // would stop at BreakGlassRequired and never reach the check on unverified data.
  ASSERT_TRUE(open_chart(*v.session, p, kRequest));
  auto summary = patient_summary(*v.session, p, app::Language::Uk);
  ASSERT_TRUE(summary) << why_not(summary.error());
  // A wrong blood type is dangerous, so one that isn't verified doesn't reach the summarizer.
  EXPECT_EQ(fake->seen->patient.blood_type, std::nullopt);
  // Export and print refuse the same patient.
  auto exported = export_fhir(*v.session, p);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(exported.error().message(),
            "this patient's data failed verification and can't be exported");
  auto printed = log_print(*v.session, p);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(printed.error().message(),
            "this patient's data failed verification and can't be printed");
}

TEST(Export, OnlyDoctorsAndOnlyWithAccess) {
  for (Role role : {Role::Nurse, Role::Admin}) {
    RecordsVault v(
        role, role == Role::Admin ? std::nullopt : std::optional<Department>(Department::Surgery));
    const hv::Uuid p = v.add_patient();
    const std::uint64_t before = v.audit_count();
    // Refused before the patient is looked up.
    EXPECT_EQ(export_fhir(*v.session, *domain::generate_random_id()).error().kind(),
              AppErrorKind::Forbidden);
    EXPECT_EQ(export_fhir(*v.session, p).error().kind(), AppErrorKind::Forbidden);
    EXPECT_EQ(log_print(*v.session, p).error().kind(), AppErrorKind::Forbidden);
    EXPECT_EQ(v.audit_count(), before);
  }
  RecordsVault v(Role::Doctor, Department::Surgery);
  use_fake_summarizer(v);
  // A patient of Neurology seen by a doctor of Surgery: the role is enough, the department is not.
  const Charted c = chart_with_changes(v, Department::Neurology);
  EXPECT_EQ(export_fhir(*v.session, *domain::generate_random_id()).error().kind(),
            AppErrorKind::NotFound);
  EXPECT_EQ(export_fhir(*v.session, c.patient).error().kind(), AppErrorKind::BreakGlassRequired);
  EXPECT_EQ(log_print(*v.session, c.patient).error().kind(), AppErrorKind::BreakGlassRequired);
  EXPECT_EQ(patient_summary(*v.session, c.patient, app::Language::Uk).error().kind(),
            AppErrorKind::BreakGlassRequired);
  // The emergency card accepts the request and opens the grant, which then covers the other
  // functions for the same patient.
  ASSERT_TRUE(emergency_card(*v.session, c.patient, kRequest));
  EXPECT_TRUE(export_fhir(*v.session, c.patient));
  EXPECT_TRUE(log_print(*v.session, c.patient));
  EXPECT_TRUE(patient_summary(*v.session, c.patient, app::Language::Uk));
  // 3,600,000 ms is exactly one hour, and the grant no longer holds at its last instant.
  v.clock->advance_ms(3'600'000);  // the grant has run out
  EXPECT_EQ(export_fhir(*v.session, c.patient).error().kind(), AppErrorKind::BreakGlassRequired);
}

TEST(Export, BundleTextFileNameAndAuditTrail) {
  RecordsVault v;
  const Charted c = chart_with_changes(v);
  // Marks the vault as a demo, which the export must show with the test tag looked for at the end.
  v.state().vault.header.demo = true;
  const std::uint64_t before = v.audit_count();
  auto witness = count_witness_writes(v);

  auto first = export_fhir(*v.session, c.patient);
  ASSERT_TRUE(first) << why_not(first.error());
  auto second = export_fhir(*v.session, c.patient);
  ASSERT_TRUE(second) << why_not(second.error());
  // The name depends on the patient and the day, so a second export on the same day has the same
  // name. It still gets its own audit entry and witness write.
  EXPECT_EQ(first->file_name, second->file_name);
  EXPECT_EQ(first->file_name, "halvorium-fhir-" + domain::format_entity_id(c.patient).substr(0, 8) +
                                  "-2025-06-15.json");
  const auto rows = audit_rows_after(v, before);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.action, "export.fhir");
    EXPECT_EQ(row.patient_id, c.patient.bytes);
    EXPECT_EQ(row.detail, std::nullopt);
  }
  EXPECT_EQ(settled_saves(*witness), 2);

  // Pretty text, two spaces per level, members in byte order, no final newline.
  const std::string& text = first->json;
  ASSERT_FALSE(text.empty());
  // An opening brace, a newline and two spaces: the start of an indented object.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');
  // In byte order "timestamp" comes before "type", since "i" sorts before "y".
  EXPECT_LT(text.find("\"timestamp\": "), text.find("\"type\": "));
  EXPECT_NE(text.find("Пеніцилін"), std::string::npos);  // non-ASCII as it is
  // The patient, the amended allergy and the medication; the retraction is absent.
  std::size_t entries = 0;
  // Counts the entries by a member that appears once in each of them, without parsing the JSON.
  for (std::size_t at = text.find("\"fullUrl\""); at != std::string::npos;
       at = text.find("\"fullUrl\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(text.find("Огляд"), std::string::npos);
  EXPECT_NE(text.find("\"low\""), std::string::npos);   // the newest allergy version
  EXPECT_EQ(text.find("\"high\""), std::string::npos);  // not the first
  EXPECT_NE(text.find("HTEST"), std::string::npos);     // a demo vault's test tag
}

TEST(Export, RecordsThatFailedVerificationBlockExportAndPrint) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  // An intact record beside the bad one: a single unverified record is enough to block the whole
  // export.
  v.create(p, allergy());
  Craft unlogged;
  unlogged.record_id = *domain::generate_random_id();
  unlogged.record = medication();
  unlogged.logged = false;  // no audit entry vouches for it
  // Stores the medication as it is, without the log entry that v.create leaves.
  v.craft(p, unlogged);
  const std::uint64_t before = v.audit_count();
  EXPECT_EQ(export_fhir(*v.session, p).error().message(),
            "this patient's data failed verification and can't be exported");
  EXPECT_EQ(log_print(*v.session, p).error().message(),
            "this patient's data failed verification and can't be printed");
  // Both refusals come before the audit append, so a failed export isn't logged as one that took
  // place.
  EXPECT_EQ(v.audit_count(), before);
  // A summary is still given, from the intact records alone.
  auto fake = use_fake_summarizer(v);
  ASSERT_TRUE(patient_summary(*v.session, p, app::Language::Uk));
  // The allergy alone; the unlogged medication is held back.
  EXPECT_EQ(fake->seen->records.size(), 1u);
}

TEST(Print, LogsAndWitnesses) {
  RecordsVault v;
  const hv::Uuid p = v.add_patient();
  const std::uint64_t before = v.audit_count();
  auto witness = count_witness_writes(v);
  ASSERT_TRUE(log_print(*v.session, p));
  const auto rows = audit_rows_after(v, before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "export.print");
  EXPECT_EQ(rows[0].actor_id, staff_id(Who::Me).uuid.bytes);
  EXPECT_EQ(rows[0].patient_id, p.bytes);
  EXPECT_EQ(settled_saves(*witness), 1);

  // SQLite allows no second transaction on a connection with one open, so the append can't begin
  // its own.
  ASSERT_TRUE(v.state().vault.store.begin_immediate());  // the append fails
  EXPECT_EQ(log_print(*v.session, p).error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(export_fhir(*v.session, p).error().kind(), AppErrorKind::Storage);
  // With a working summarizer the summary gets as far as its audit entry, and the error is about
  // storage.
  use_fake_summarizer(v);
  EXPECT_EQ(patient_summary(*v.session, p, app::Language::Uk).error().kind(),
            AppErrorKind::Storage);
  // Ends the test's own transaction before the count is read.
  v.state().vault.store.rollback_if_open();
  // The one extra entry is the first print's; the failed calls added nothing.
  EXPECT_EQ(v.audit_count(), before + 1);
}

TEST(CodeCatalogue, EveryRowInTableOrder) {
  const CodeCatalog catalog = code_catalog();
  // The sizes are asserted first because the loops below run over the catalogue: a shorter one
  // would otherwise pass with rows missing.
  ASSERT_EQ(catalog.conditions.size(), 36u);
  ASSERT_EQ(catalog.observations.size(), 20u);
  for (std::size_t i = 0; i < catalog.conditions.size(); ++i) {
    EXPECT_EQ(catalog.conditions[i].code, domain::ICD10_CATALOG[i].code);
    EXPECT_EQ(catalog.conditions[i].en, domain::ICD10_CATALOG[i].en);
  }
  for (std::size_t i = 0; i < catalog.observations.size(); ++i) {
    EXPECT_EQ(catalog.observations[i].code, domain::LOINC_CATALOG[i].code);
    EXPECT_EQ(catalog.observations[i].unit, domain::LOINC_CATALOG[i].unit);
    EXPECT_EQ(catalog.observations[i].decimals, domain::LOINC_CATALOG[i].decimals);
  }
  // Pins the first row to a known code. The loops compare two lists and would not notice if both
  // changed together.
  EXPECT_EQ(catalog.observations.front().code, "8480-6");
}

TEST(Export, FileNames) {
  auto id = domain::parse_uuid("1f0c9a2e-0000-4000-8000-000000000001");
  ASSERT_TRUE(id);
  // The name takes the first eight characters of the id and the date in UTC.
  EXPECT_EQ(fhir_export_file_name(*id, {1'772'841'600, 0}),  // 2026-03-07T00:00:00Z
            "halvorium-fhir-1f0c9a2e-2026-03-07.json");
  // 1,772,841,600 + 86,399 seconds, so the date must not round up to the next day.
  EXPECT_EQ(fhir_export_file_name(*id, {1'772'927'999, 999'999'999}),  // the day's last instant
            "halvorium-fhir-1f0c9a2e-2026-03-07.json");
  // One second before the epoch is still 1969. Dividing by the length of a day must round down;
  // rounding towards zero would give 1970-01-01.
  EXPECT_EQ(fhir_export_file_name(*id, {-1, 0}), "halvorium-fhir-1f0c9a2e-1969-12-31.json");
}

}  // namespace
}  // namespace hv::app
