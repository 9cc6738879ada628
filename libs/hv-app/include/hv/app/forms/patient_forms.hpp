#pragma once
// The sealed patient blobs: clinical flags and demographics, and the text
// codec of departments.

#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>
#include <hv/json/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// A summary of one patient's chart.
struct ClinicalFlags {
  std::uint32_t allergy_count = 0;               // "allergyCount"
  bool high_risk_allergy = false;                // "highRiskAllergy"
  std::uint32_t critical_medication_count = 0;   // "criticalMedicationCount"
  std::uint32_t active_condition_count = 0;      // "activeConditionCount"
  std::optional<domain::TriageCategory> triage;  // "triage"
  bool admitted = false;                         // "admitted"
  std::optional<hv::Timestamp> last_activity;    // "lastActivity"
  friend bool operator==(const ClinicalFlags&, const ClinicalFlags&) = default;
};

// Appends the compact form to `out` (absent values as null).
json::Result<void> encode_clinical_flags(const ClinicalFlags& flags, std::string& out);
// One whole document; unknown keys are read over and dropped.
json::Result<ClinicalFlags> decode_clinical_flags(std::string_view bytes);

// The triage category straight from bytes: its text, or {"text": null}.
json::Result<domain::TriageCategory> decode_triage_category(json::Reader& r);

// Appends the compact form (eleven keys, absent values as null) to `out`.
json::Result<void> encode_demographics(const domain::Demographics& demographics, std::string& out);
// One value at the reader's position (the caller finishes the document).
json::Result<domain::Demographics> decode_demographics(json::Reader& r);
// One whole document.
json::Result<domain::Demographics> decode_demographics_document(std::string_view bytes);

json::Result<domain::Identifier> decode_identifier(json::Reader& r);
// The elements of an identifier array after its opening bracket, up to and
// including the closing bracket.
json::Result<std::vector<domain::Identifier>> decode_identifier_list(json::Reader& r);
json::Result<domain::Address> decode_address(json::Reader& r);
json::Result<domain::BloodType> decode_blood_type(json::Reader& r);
json::Result<domain::EmergencyContact> decode_emergency_contact(json::Reader& r);

// Departments: the text as a JSON string.
void encode_department(json::Writer& w, domain::Department department);
json::Result<domain::Department> decode_department(json::Reader& r);
// null gives none; otherwise decode_department (a staff profile's department).
json::Result<std::optional<domain::Department>> read_optional_department(json::Reader& r);
json::Result<domain::Department> decode_buffered_department(const json::Value& v);

}  // namespace hv::app
