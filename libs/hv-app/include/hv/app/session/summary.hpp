#pragma once
// What a session hands out of a patient as a whole, and the code tables:
//
//   patient_summary(session, patient, language) -> the summarizer's summary ("summary.viewed")
//   export_fhir(session, patient)               -> FHIR Bundle text + file name ("export.fhir")
//   log_print(session, patient)                 -> records a printout ("export.print")
//   code_catalog()                              -> the ICD-10 and LOINC tables
//
// The three patient operations pass the access rule without a break-glass
// request (so outside the member's department they need a live grant), load
// and verify the chart, and append their audit entry before they answer.

#include <hv/app/core/summarizer.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/session.hpp>
#include <hv/domain/catalog.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/records.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

inline constexpr std::string_view kSummaryUnavailable = "summary unavailable";
inline constexpr std::string_view kExportFailedVerification =
    "this patient's data failed verification and can't be exported";
inline constexpr std::string_view kPrintFailedVerification =
    "this patient's data failed verification and can't be printed";
inline constexpr std::string_view kCannotEncodeExport = "cannot encode export";

struct FhirExport {
  std::string file_name;  // "halvorium-fhir-<8 id digits>-<UTC date>.json"
  std::string json;       // the Bundle, pretty, keys in byte order
  friend bool operator==(const FhirExport&, const FhirExport&) = default;
};

// The built-in tables themselves, not copies.
struct CodeCatalog {
  std::span<const domain::CatalogCondition> conditions;      // ICD10_CATALOG, in table order
  std::span<const domain::CatalogObservation> observations;  // LOINC_CATALOG, in table order
};

// Full copies, field by field.
domain::Demographics clone_demographics(const domain::Demographics& demographics);
domain::ClinicalRecord clone_clinical_record(const domain::ClinicalRecord& record);

// The version of a record that a summary or an export shows: the last of the
// leading run of valid versions, when the record is intact and neither that
// version nor the last chained one is a valid retraction. Null otherwise.
const ChartVersion* find_exportable_version(const RecordVersions& record);

AppResult<app::PatientSummary> patient_summary(Session& session, const hv::Uuid& patient_id,
                                               app::Language language);
AppResult<FhirExport> export_fhir(Session& session, const hv::Uuid& patient_id);
AppResult<void> log_print(Session& session, const hv::Uuid& patient_id);
CodeCatalog code_catalog() noexcept;

// "halvorium-fhir-", the first eight characters of the patient id's text, a
// hyphen, the UTC date of `at` (YYYY-MM-DD) and ".json".
std::string fhir_export_file_name(const hv::Uuid& patient_id, const hv::Timestamp& at);

}  // namespace hv::app
