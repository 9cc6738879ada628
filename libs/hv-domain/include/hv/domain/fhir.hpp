#pragma once
// FHIR R4 export of one patient as a Bundle of type "collection", built as a
// held JSON value whose objects keep their members in ascending byte order of
// their keys. Pure functions: no state, no I/O, no failure.
//
// Every element that would be empty (an empty object, array or string, which
// FHIR JSON does not allow) is left out, so that every export is a valid
// FHIR R4 Bundle: outside a demo vault there is no "meta", a patient without
// identifiers has no "identifier", and empty demographic texts leave no key.

#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/records.hpp>
#include <hv/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace hv::domain {

// One record at its current version.
struct ExportRecord {
  hv::Uuid record_id;
  ClinicalRecord record;
  hv::Timestamp recorded_at;  // when the current version was recorded
};

// The input of build_fhir_bundle, read for the duration of the call.
struct FhirExportInput {
  const Demographics& demographics;
  const std::vector<ExportRecord>& records;  // in chart order, none entered in error
  hv::Uuid patient_id;
  hv::Timestamp generated_at;  // becomes the Bundle's timestamp
  bool test_data = false;      // a demo vault: every resource carries the test-data tag
};

// The Bundle. Written out with json::to_pretty (two-space indentation).
json::Value build_fhir_bundle(const FhirExportInput& input);

// The pieces of the Bundle, for callers that need them alone.
// `meta` is the export meta: null outside a demo vault, else the tag object.
json::Value build_fhir_patient(const FhirExportInput& input, const json::Value& meta);
std::vector<json::Value> build_fhir_identifiers(const std::vector<Identifier>& identifiers);
json::Value build_bundle_entry(std::string_view id_text, json::Value resource);
json::Value build_fhir_resource(const ExportRecord& record, std::string_view id_text,
                                const json::Value& meta, const json::Value& subject);
json::Value build_codeable_concept(std::string_view system, std::string_view code);

// The export meta: the object with the ActReason "HTEST" tag when
// `test_data`, otherwise null (no "meta" element is written).
json::Value build_export_meta(bool test_data);

// {"reference": "urn:uuid:<patient id>"}.
json::Value build_subject_reference(const hv::Uuid& patient_id);

// The stable id of a patient's blood-type Observation: UUID version 5 of
// "<patient id>/blood-type" in the namespace made of the ASCII bytes of
// "halvoriumfhirv01".
hv::Uuid blood_type_observation_id(const hv::Uuid& patient_id);

// English display text of a route: "Oral", "Intravenous", ...
std::string_view format_medication_route(Route route) noexcept;

// Removes every object member whose value is null, recursively; array
// elements are kept.
void remove_null_members(json::Value& value);

// Removes, recursively, object members and array elements that are null,
// empty strings, or objects and arrays that are empty once cleaned.
void remove_empty_elements(json::Value& value);

// "YYYY-MM-DD".
std::string format_fhir_date(const hv::CivilDate& date);
// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when
// the nanoseconds are not zero, without trailing zeros.
std::string format_fhir_timestamp(const hv::Timestamp& timestamp);

}  // namespace hv::domain
