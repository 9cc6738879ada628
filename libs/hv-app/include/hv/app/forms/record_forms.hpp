#pragma once
// The plain text of a record version (Payload) and the tagged forms of
// clinical records, changes and codings.

#include <hv/base/types.hpp>
#include <hv/domain/records.hpp>
#include <hv/json/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace hv::app {

struct Payload {
  hv::Timestamp recorded_at;      // "recordedAt"
  domain::Change change;          // "change"
  domain::ClinicalRecord record;  // "record"
  friend bool operator==(const Payload&, const Payload&) = default;
};

// The compact payload object. Fails (rather than writing null) when an
// observation's value is not finite, and when an instant or date has no
// RFC 3339 text (years outside 0000..9999).
json::Result<std::string> encode_record_payload(const hv::Timestamp& recorded_at,
                                                const domain::Change& change,
                                                const domain::ClinicalRecord& record);
// One whole document; no key besides recordedAt, change and record.
json::Result<Payload> decode_record_payload(std::string_view bytes);

// The record's object: "kind" first, then every body field (absent ones null).
json::Result<void> encode_clinical_record(json::Writer& w, const domain::ClinicalRecord& record);
// The change's object: "type" first, then "reason" for amended and
// enteredInError.
json::Result<void> encode_record_change(json::Writer& w, const domain::Change& change);
void encode_coding(json::Writer& w, const domain::Coding& coding);

// Tagged readers: object form with the tag anywhere (other members are held
// in document order until the tag is known), or array form with the tag first.
json::Result<domain::ClinicalRecord> decode_clinical_record(json::Reader& r);
json::Result<domain::Change> decode_record_change(json::Reader& r);

// Body readers over the held members (an object without its tag) or the held
// elements after the tag (an array). Unknown keys are skipped.
json::Result<domain::Condition> decode_condition(const json::Value& body);
json::Result<domain::Allergy> decode_allergy(const json::Value& body);
json::Result<domain::Medication> decode_medication(const json::Value& body);
json::Result<domain::Observation> decode_observation(const json::Value& body);
json::Result<domain::ClinicalNote> decode_clinical_note(const json::Value& body);
json::Result<domain::Encounter> decode_encounter(const json::Value& body);
json::Result<domain::TriageAssessment> decode_triage_assessment(const json::Value& body);

// The Allergy field a key names: "substance" 0, "category" 1, "reaction" 2,
// "severity" 3, "criticality" 4; any other text 5 (not a field: skipped).
inline constexpr std::uint8_t kAllergyNoField = 5;
std::uint8_t identify_allergy_field(std::string_view key) noexcept;

}  // namespace hv::app
