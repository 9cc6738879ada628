/*
 * Produces a patient's summary and FHIR export, and records printouts in the audit log. Each path
 * checks access, loads the chart and appends its audit entry before it reports success, so a
 * failed append also withholds the result. Export and print share load_for_export, which refuses
 * the whole chart if anything in it failed verification, while the summary leaves out what it
 * cannot use. Summary and export both let find_exportable_version choose at most one version of
 * each record.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/domain/fhir.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/writer.hpp>
#include "session/file_damage.hpp"

#include "view_support.hpp"

#include <cstdio>

namespace hv::app {

namespace {

// The export and the printout: a doctor, with access, whose patient's
// records and demographics all verified. Gives the loaded chart.
AppResult<ChartVersions> load_for_export(Session& session, const hv::Uuid& patient_id,
                                         std::string_view failed_text) {
  HV_TRY_VOID(session.require(CapabilityKind::Export));
  HV_TRY_VOID(session.ensure_patient_access(patient_id, std::nullopt));
  HV_TRY(ChartVersions chart, load_patient_chart(session, patient_id));
  const PatientIndexEntry* entry = detail::find_index_entry(session, patient_id);
  if (entry == nullptr) return hv::fail(AppErrorKind::NotFound);
  // All or nothing: one damaged record or unverified demographics stops the export or printout, so
  // that neither goes out with silent gaps. The caller supplies the message, which lets export and
  // print word the refusal differently.
  if (!chart.records_intact || !entry->demographics_verified) {
    return hv::fail(AppError::integrity(failed_text));
  }
  return chart;
}

}  // namespace

domain::Demographics clone_demographics(const domain::Demographics& demographics) {
  return demographics;
}

domain::ClinicalRecord clone_clinical_record(const domain::ClinicalRecord& record) {
  return record;
}

// Gives the version to show for a record, or null if the record is damaged, empty or marked as
// entered in error. The pointer refers into the record passed in, so the chart must outlive it.
const ChartVersion* find_exportable_version(const RecordVersions& record) {
  if (!record.intact) return nullptr;
  const std::size_t n = record.chain_length;
  // Looks at the end of the chain first. If versions 1 and 3 are valid, 2 is not, and 3 marks the
  // record as entered in error, the walk below would stop at 1 and bring the withdrawn record
  // back. The bounds keep n - 1 inside the list when the chain length is zero or exceeds the
  // loaded versions.
  if (n >= 1 && n <= record.versions.size()) {
    const ChartVersion& last_chained = record.versions[n - 1];
    if (last_chained.valid && is_entered_in_error(last_chained.version.change)) return nullptr;
  }
  if (record.versions.empty() || !record.versions.front().valid) return nullptr;
  // Walks the unbroken run of valid versions from the start. With valid, valid, invalid, valid it
  // stops at index 1: a version after a gap is not used, though valid itself.
  std::size_t last = 0;
  while (last + 1 < record.versions.size() && record.versions[last + 1].valid) ++last;
  const ChartVersion& candidate = record.versions[last];
  if (is_entered_in_error(candidate.version.change)) return nullptr;
  return &candidate;
}

// An id whose text starts with 0f3a9c12, exported on 7 March 2025 UTC, gives
// halvorium-fhir-0f3a9c12-2025-03-07.json. Eight characters do not identify a patient for certain,
// and two exports on one day get the same name.
std::string fhir_export_file_name(const hv::Uuid& patient_id, const hv::Timestamp& at) {
  const hv::CivilDate date = detail::utc_date(at);
  char day[24];
  const int n = std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(date.year),
                              static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
  std::string name = "halvorium-fhir-";
  name += domain::format_entity_id(patient_id).substr(0, 8);
  name += '-';
  // snprintf returns a negative number on failure; the date is then left empty instead of the
  // value turning into a huge length.
  name.append(day, n > 0 ? static_cast<std::size_t>(n) : 0);
  name += ".json";
  return name;
}

namespace {

AppResult<app::PatientSummary> patient_summary_steps(Session& session, const hv::Uuid& patient_id,
                                                     app::Language language) {
  // Needs access to the patient but, unlike load_for_export, not the Export capability.
  HV_TRY_VOID(session.ensure_patient_access(patient_id, std::nullopt));
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id));

  app::SummaryInput input;
  for (const RecordVersions& record : chart.records) {
    const ChartVersion* version = find_exportable_version(record);
    if (version == nullptr) continue;
    input.records.push_back({clone_clinical_record(version->version.record), record.record_id,
                             version->version.recorded_at});
  }
  const PatientIndexEntry* entry = detail::find_index_entry(session, patient_id);
  if (entry == nullptr) return hv::fail(AppErrorKind::NotFound);
  // A copy, so that clearing the blood type below does not touch the session's index entry.
  input.patient = clone_demographics(entry->demographics);
  // An unverified blood type is shown nowhere, the summary included.
  if (!entry->demographics_verified) input.patient.blood_type.reset();
  input.now = session.vault().clock->now();

  auto summary = session.vault().summarizer->summarize(input, language);
  if (!summary) return hv::fail(AppError::integrity(kSummaryUnavailable));
  // Appended only once a summary exists, so a failed summarizer leaves no entry saying that one
  // was viewed.
  HV_TRY_VOID(session.append_audit(
      detail::patient_draft(session, audit_action::kSummaryViewed, patient_id)));
  return std::move(*summary);
}

}  // namespace

AppResult<app::PatientSummary> patient_summary(Session& session, const hv::Uuid& patient_id,
                                               app::Language language) {
  return detail::told_damage(session, patient_summary_steps(session, patient_id, language));
}

namespace {

AppResult<FhirExport> export_fhir_steps(Session& session, const hv::Uuid& patient_id) {
  HV_TRY(const ChartVersions chart,
         load_for_export(session, patient_id, kExportFailedVerification));
  // The dereference relies on load_for_export, which has already returned NotFound if the patient
  // has no index entry.
  const PatientIndexEntry& entry = *detail::find_index_entry(session, patient_id);

  std::vector<domain::ExportRecord> records;
  for (const RecordVersions& record : chart.records) {
    const ChartVersion* version = find_exportable_version(record);
    if (version == nullptr) continue;
    records.push_back({record.record_id, clone_clinical_record(version->version.record),
                       version->version.recorded_at});
  }
  // Read once and used for both the bundle and the file name, so the two cannot fall on different
  // days around midnight.
  const hv::Timestamp now = session.vault().clock->now();
  const domain::FhirExportInput input{entry.demographics, records, patient_id, now,
                                      session.vault().header.demo};
  FhirExport result;
  result.json = json::to_pretty(domain::build_fhir_bundle(input));
  // An empty text counts as a failed encoding and is refused before the audit entry, so the log
  // does not record an export that was never made.
  if (result.json.empty()) return hv::fail(AppError::integrity(kCannotEncodeExport));

  HV_TRY(const store::AuditRow row, session.append_audit(detail::patient_draft(
                                        session, audit_action::kExportFhir, patient_id)));
  session.witness_audit_head(row);
  result.file_name = fhir_export_file_name(patient_id, now);
  return result;
}

}  // namespace

AppResult<FhirExport> export_fhir(Session& session, const hv::Uuid& patient_id) {
  return detail::told_damage(session, export_fhir_steps(session, patient_id));
}

namespace {

AppResult<void> log_print_steps(Session& session, const hv::Uuid& patient_id) {
  // The chart itself is dropped; only the checks matter here. Success tells the caller that the
  // patient may be printed and that the entry is in the log.
  HV_TRY_VOID(load_for_export(session, patient_id, kPrintFailedVerification));
  HV_TRY(const store::AuditRow row, session.append_audit(detail::patient_draft(
                                        session, audit_action::kExportPrint, patient_id)));
  session.witness_audit_head(row);
  return {};
}

}  // namespace

AppResult<void> log_print(Session& session, const hv::Uuid& patient_id) {
  return detail::told_damage(session, log_print_steps(session, patient_id));
}

CodeCatalog code_catalog() noexcept { return {domain::ICD10_CATALOG, domain::LOINC_CATALOG}; }

}  // namespace hv::app
