/*
 * Converts clinical flags and demographics between their structs and JSON. Each struct has one
 * constant form that lists its keys, codecs and members, and both directions run through it, so a
 * key changed there changes what is written and what is read alike. Demographics nest the smaller
 * forms, which the decoders below also read on their own. Writing goes through one helper that
 * hands over the complete text or nothing; reading starts either from a whole document or from a
 * reader already inside a larger one.
 */
#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/base/secret_text.hpp>

namespace hv::app {

namespace {

namespace d = hv::domain;
using json::field;
using json::OptionalCodec;
using json::TextCodec;
using json::U32Codec;
constexpr auto kSkip = json::UnknownKeys::Skip;
constexpr auto kOptional = json::Presence::Optional;

// Members marked kOptional may be missing when read, the others may not. The order of the fields
// is the order in which they are written.
constexpr json::Form kFlagsForm{
    "ClinicalFlags",
    kSkip,
    field<U32Codec>("allergyCount", &ClinicalFlags::allergy_count),
    field<json::BoolCodec>("highRiskAllergy", &ClinicalFlags::high_risk_allergy),
    field<U32Codec>("criticalMedicationCount", &ClinicalFlags::critical_medication_count),
    field<U32Codec>("activeConditionCount", &ClinicalFlags::active_condition_count),
    field<OptionalCodec<EnumCodec<d::TriageCategory>>>("triage", &ClinicalFlags::triage, kOptional),
    field<json::BoolCodec>("admitted", &ClinicalFlags::admitted),
    field<OptionalCodec<json::TimestampCodec>>("lastActivity", &ClinicalFlags::last_activity,
                                               kOptional)};

constexpr json::Form kIdentifierForm{
    "Identifier", kSkip, field<EnumCodec<d::IdentifierSystem>>("system", &d::Identifier::system),
    field<TextCodec>("value", &d::Identifier::value)};

constexpr json::Form kAddressForm{"Address", kSkip, field<TextCodec>("oblast", &d::Address::oblast),
                                  field<TextCodec>("city", &d::Address::city),
                                  field<TextCodec>("street", &d::Address::street)};

constexpr json::Form kBloodTypeForm{"BloodType", kSkip,
                                    field<EnumCodec<d::BloodGroup>>("group", &d::BloodType::group),
                                    field<EnumCodec<d::Rh>>("rh", &d::BloodType::rh)};

constexpr json::Form kContactForm{
    "EmergencyContact", kSkip, field<TextCodec>("name", &d::EmergencyContact::name),
    field<TextCodec>("relationship", &d::EmergencyContact::relationship),
    field<TextCodec>("phone", &d::EmergencyContact::phone)};

// Takes the form by reference as a template argument, which needs an object of static storage
// duration; the smaller forms therefore stand as constants at namespace scope, above the form that
// nests them.
template <const auto& kForm>
using Nested = json::FormCodec<kForm>;

// A patient without a patronymic, phone, address, blood type or emergency contact can be read, but
// the identifiers key has to be there.
constexpr json::Form kDemographicsForm{
    "Demographics",
    kSkip,
    field<TextCodec>("familyName", &d::Demographics::family_name),
    field<TextCodec>("givenName", &d::Demographics::given_name),
    field<OptionalCodec<TextCodec>>("patronymic", &d::Demographics::patronymic, kOptional),
    field<json::DateCodec>("birthDate", &d::Demographics::birth_date),
    field<EnumCodec<d::Sex>>("sex", &d::Demographics::sex),
    field<json::ListCodec<Nested<kIdentifierForm>>>("identifiers", &d::Demographics::identifiers),
    field<OptionalCodec<TextCodec>>("phone", &d::Demographics::phone, kOptional),
    field<OptionalCodec<Nested<kAddressForm>>>("address", &d::Demographics::address, kOptional),
    field<OptionalCodec<Nested<kBloodTypeForm>>>("bloodType", &d::Demographics::blood_type,
                                                 kOptional),
    field<OptionalCodec<Nested<kContactForm>>>("emergencyContact",
                                               &d::Demographics::emergency_contact, kOptional),
    field<EnumCodec<d::Department>>("department", &d::Demographics::department)};

// Appends the whole form to `out`, or nothing when it cannot be written. The
// text is patient data: it is built in a secret text, which wipes every block
// it outgrows and the partial text of a failed write, and reaches `out` in one
// piece.
template <const auto& kForm, class S>
json::Result<void> append_form(const S& value, std::string& out) {
  SecretText text;
  // Room for a small form at once, so that the text need not grow, and wipe its old block, for the
  // first few members.
  text.reserve(128);
  json::Writer w(text);
  HV_TRY_VOID(json::write_form(w, kForm, value));
  // Adds to what `out` already holds and does not clear it: a buffer with 10 characters and a form
  // of 50 ends at 60.
  out.append(text.view());
  return {};
}

}  // namespace

// ---- Clinical flags -------------------------------------------------------------

json::Result<void> encode_clinical_flags(const ClinicalFlags& f, std::string& out) {
  return append_form<kFlagsForm>(f, out);
}

json::Result<domain::TriageCategory> decode_triage_category(json::Reader& r) {
  return read_enum_value<domain::TriageCategory>(r);
}

json::Result<ClinicalFlags> decode_clinical_flags(std::string_view bytes) {
  return json::read_document(bytes, [](json::Reader& r) { return json::read_form(r, kFlagsForm); });
}

// ---- Enumerations and departments ----------------------------------------------

void encode_department(json::Writer& w, domain::Department department) {
  encode_enum_text(w, department);
}
json::Result<domain::Department> decode_department(json::Reader& r) {
  return read_enum_value<domain::Department>(r);
}
json::Result<domain::Department> decode_buffered_department(const json::Value& v) {
  return decode_buffered_enum<domain::Department>(v);
}

// ---- Nested demographic records -------------------------------------------------

json::Result<domain::Identifier> decode_identifier(json::Reader& r) {
  return json::read_form(r, kIdentifierForm);
}

// Expects the opening bracket to be consumed already: it does not call enter, as read_tagged in
// record_forms.cpp does before it asks for elements. An array without elements gives an empty
// vector, and the first bad identifier fails the whole list.
json::Result<std::vector<domain::Identifier>> decode_identifier_list(json::Reader& r) {
  std::vector<domain::Identifier> out;
  // Lives outside the loop because next_element uses it to tell the first element, which has no
  // comma before it, from the later ones.
  bool first = true;
  for (;;) {
    HV_TRY(const bool more, r.next_element(first));
    if (!more) break;
    HV_TRY(domain::Identifier id, decode_identifier(r));
    out.push_back(std::move(id));
  }
  return out;
}

json::Result<domain::Address> decode_address(json::Reader& r) {
  return json::read_form(r, kAddressForm);
}

json::Result<domain::BloodType> decode_blood_type(json::Reader& r) {
  return json::read_form(r, kBloodTypeForm);
}

json::Result<domain::EmergencyContact> decode_emergency_contact(json::Reader& r) {
  return json::read_form(r, kContactForm);
}

// ---- Demographics ---------------------------------------------------------------

json::Result<void> encode_demographics(const domain::Demographics& d, std::string& out) {
  return append_form<kDemographicsForm>(d, out);
}

json::Result<domain::Demographics> decode_demographics(json::Reader& r) {
  return json::read_form(r, kDemographicsForm);
}

json::Result<domain::Demographics> decode_demographics_document(std::string_view bytes) {
  // Passes the same reader that serves demographics inside a larger text, so that a stand-alone
  // document follows the same rules.
  return json::read_document(bytes, decode_demographics);
}

json::Result<std::optional<domain::Department>> read_optional_department(json::Reader& r) {
  return json::read_json_optional(r, decode_department);
}

}  // namespace hv::app
