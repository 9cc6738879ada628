/*
 * Writes clinical flags and patient demographics as JSON and reads them back, along with the
 * enumerations and small records nested in them. The encoders emit members by hand and write a key
 * even when its optional is empty. The decoders give a shape table to read_struct, which calls
 * back with the position of the matched field, and the callback picks the target by that position.
 * The order of a table and the cases of its callback therefore form one contract. Errors travel up
 * as json::Result, and a partly filled value is dropped on failure.
 */
#include <hv/app/json_fields.hpp>
#include <hv/app/patient_forms.hpp>

#include "form_util.hpp"

namespace hv::app {

using detail::assign;

namespace {

// Positions here are the switch indices in decode_clinical_flags: triage is 4, and lastActivity is
// 6, which the default case handles. Moving or inserting an entry without changing that switch
// would send a value to the wrong member. The two entries marked false are the ones held in a
// std::optional.
constexpr json::FieldShape kFlagsFields[] = {
    {"allergyCount"},  {"highRiskAllergy"}, {"criticalMedicationCount"}, {"activeConditionCount"},
    {"triage", false}, {"admitted"},        {"lastActivity", false}};
constexpr json::StructShape kFlagsShape{"ClinicalFlags", kFlagsFields, json::UnknownKeys::Skip};

// Indices run from familyName at 0 to department at 10, matching the switch in
// decode_demographics. The five entries marked false are those read through optional readers.
constexpr json::FieldShape kDemographicsFields[] = {{"familyName"},
                                                   {"givenName"},
                                                   {"patronymic", false},
                                                   {"birthDate"},
                                                   {"sex"},
                                                   {"identifiers"},
                                                   {"phone", false},
                                                   {"address", false},
                                                   {"bloodType", false},
                                                   {"emergencyContact", false},
                                                   {"department"}};
constexpr json::StructShape kDemographicsShape{"Demographics", kDemographicsFields,
                                             json::UnknownKeys::Skip};

// decode_identifier tests only for index 0, so a third entry here would be read into value unless
// that test grows too.
constexpr json::FieldShape kIdentifierFields[] = {{"system"}, {"value"}};
constexpr json::StructShape kIdentifierShape{"Identifier", kIdentifierFields,
                                           json::UnknownKeys::Skip};
// Street is what remains after the index tests in decode_address, so it has to stay last.
constexpr json::FieldShape kAddressFields[] = {{"oblast"}, {"city"}, {"street"}};
constexpr json::StructShape kAddressShape{"Address", kAddressFields, json::UnknownKeys::Skip};
constexpr json::FieldShape kBloodTypeFields[] = {{"group"}, {"rh"}};
constexpr json::StructShape kBloodTypeShape{"BloodType", kBloodTypeFields, json::UnknownKeys::Skip};
constexpr json::FieldShape kContactFields[] = {{"name"}, {"relationship"}, {"phone"}};
constexpr json::StructShape kContactShape{"EmergencyContact", kContactFields,
                                        json::UnknownKeys::Skip};

}  // namespace

// ---- Clinical flags -------------------------------------------------------------

json::Result<void> encode_clinical_flags(const ClinicalFlags& f, std::string& out) {
  // Formatted first, so that a failure leaves the caller's buffer as it was.
  std::optional<std::string> last;
  if (f.last_activity) {
    HV_TRY(std::string text, detail::timestamp_text(*f.last_activity));
    last = std::move(text);
  }
  // Nothing after this point returns an error, so an object that is begun here is also closed.
  json::Writer w(out);
  w.begin_object();
  w.key("allergyCount");
  w.u64_value(f.allergy_count);
  w.key("highRiskAllergy");
  w.bool_value(f.high_risk_allergy);
  w.key("criticalMedicationCount");
  w.u64_value(f.critical_medication_count);
  w.key("activeConditionCount");
  w.u64_value(f.active_condition_count);
  w.key("triage");
  if (f.triage)
    encode_enum_text(w, *f.triage);
  else
    w.null_value();
  w.key("admitted");
  w.bool_value(f.admitted);
  w.key("lastActivity");
  detail::write_optional_text(w, last);
  w.end_object();
  return {};
}

json::Result<domain::TriageCategory> decode_triage_category(json::Reader& r) {
  return read_enum_value<domain::TriageCategory>(r);
}

// A triage value that is present passes the same check as one read on its own, since
// decode_triage_category is the inner reader.
json::Result<std::optional<domain::TriageCategory>> read_optional_triage_category(json::Reader& r) {
  return json::read_json_optional(r, decode_triage_category);
}

json::Result<ClinicalFlags> decode_clinical_flags(std::string_view bytes) {
  return json::read_document(bytes, [](json::Reader& r) -> json::Result<ClinicalFlags> {
    // f stays local until the whole struct has been read. HV_TRY_VOID returns an error before
    // that, so no caller sees flags filled halfway.
    ClinicalFlags f;
    HV_TRY_VOID(json::read_struct(
        r, kFlagsShape, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
          switch (i) {
            case 0:
              return assign(f.allergy_count, json::read_json_u32(rr));
            case 1:
              return assign(f.high_risk_allergy, json::read_json_bool(rr));
            case 2:
              return assign(f.critical_medication_count, json::read_json_u32(rr));
            case 3:
              return assign(f.active_condition_count, json::read_json_u32(rr));
            case 4:
              return assign(f.triage, read_optional_triage_category(rr));
            case 5:
              return assign(f.admitted, json::read_json_bool(rr));
            // Index 6, lastActivity. A field appended to kFlagsFields would also land here until
            // it gets a case of its own.
            default:
              return assign(f.last_activity, json::read_json_optional_timestamp(rr));
          }
        }));
    return f;
  });
}

// ---- Enumerations and departments ----------------------------------------------

json::Result<domain::Sex> decode_sex(json::Reader& r) { return read_enum_value<domain::Sex>(r); }
json::Result<domain::IdentifierSystem> decode_identifier_system(json::Reader& r) {
  return read_enum_value<domain::IdentifierSystem>(r);
}
json::Result<domain::BloodGroup> decode_blood_group(json::Reader& r) {
  return read_enum_value<domain::BloodGroup>(r);
}
json::Result<domain::Rh> decode_rh(json::Reader& r) { return read_enum_value<domain::Rh>(r); }

// Used by encode_demographics and by the encounter writer, so a department has the same text in
// both.
void encode_department(json::Writer& w, domain::Department department) {
  encode_enum_text(w, department);
}
json::Result<domain::Department> decode_department(json::Reader& r) {
  return read_enum_value<domain::Department>(r);
}
// Works on a held json::Value instead of a Reader, for callers such as decode_encounter whose body
// was kept until its tag was known.
json::Result<domain::Department> decode_buffered_department(const json::Value& v) {
  return decode_buffered_enum<domain::Department>(v);
}

// ---- Nested demographic records -------------------------------------------------

json::Result<domain::Identifier> decode_identifier(json::Reader& r) {
  domain::Identifier id;
  HV_TRY_VOID(json::read_struct(r, kIdentifierShape, [&](std::size_t i, json::Reader& rr) {
    // Only the chosen branch runs, so one value is taken from the reader per field. The branches
    // call assign separately because system is an enumeration and value is text.
    return i == 0 ? assign(id.system, decode_identifier_system(rr))
                  : assign(id.value, json::read_json_string(rr));
  }));
  return id;
}

// Expects the reader to be inside the array already, as read_identifier_array leaves it. An empty
// array gives an empty vector; identifiers keep their order, and repeated ones are kept too.
json::Result<std::vector<domain::Identifier>> decode_identifier_list(json::Reader& r) {
  std::vector<domain::Identifier> out;
  // Declared outside the loop so that next_element can tell the opening element from later ones
  // across calls.
  bool first = true;
  for (;;) {
    HV_TRY(const bool more, r.next_element(first));
    if (!more) break;
    // One failing element ends the list with its error, and the identifiers read so far are
    // discarded.
    HV_TRY(domain::Identifier id, decode_identifier(r));
    out.push_back(std::move(id));
  }
  return out;
}

// Entering the list has to come first, because decode_identifier_list begins by asking for an
// element and does not open the array itself.
json::Result<std::vector<domain::Identifier>> read_identifier_array(json::Reader& r) {
  HV_TRY_VOID(json::enter_list(r));
  return decode_identifier_list(r);
}

json::Result<domain::Address> decode_address(json::Reader& r) {
  domain::Address a;
  HV_TRY_VOID(json::read_struct(r, kAddressShape, [&](std::size_t i, json::Reader& rr) {
    // The three members have one type, so the conditional yields a reference to the chosen one and
    // assign fills it directly: index 1 fills a.city.
    return assign(i == 0 ? a.oblast : i == 1 ? a.city : a.street, json::read_json_string(rr));
  }));
  return a;
}

json::Result<domain::BloodType> decode_blood_type(json::Reader& r) {
  domain::BloodType b;
  HV_TRY_VOID(json::read_struct(r, kBloodTypeShape, [&](std::size_t i, json::Reader& rr) {
    return i == 0 ? assign(b.group, decode_blood_group(rr)) : assign(b.rh, decode_rh(rr));
  }));
  return b;
}

json::Result<domain::EmergencyContact> decode_emergency_contact(json::Reader& r) {
  domain::EmergencyContact c;
  HV_TRY_VOID(json::read_struct(r, kContactShape, [&](std::size_t i, json::Reader& rr) {
    // Selects by reference as decode_address does: 0 is name, 1 is relationship, and 2 falls
    // through to phone.
    return assign(i == 0 ? c.name : i == 1 ? c.relationship : c.phone, json::read_json_string(rr));
  }));
  return c;
}

// This reader and the two after it add the empty case to the nested decoders. An address that is
// present still has to satisfy kAddressShape.
json::Result<std::optional<domain::Address>> read_optional_address(json::Reader& r) {
  return json::read_json_optional(r, decode_address);
}
json::Result<std::optional<domain::BloodType>> read_optional_blood_type(json::Reader& r) {
  return json::read_json_optional(r, decode_blood_type);
}
json::Result<std::optional<domain::EmergencyContact>> read_optional_emergency_contact(
    json::Reader& r) {
  return json::read_json_optional(r, decode_emergency_contact);
}

// ---- Demographics ---------------------------------------------------------------

json::Result<void> encode_demographics(const domain::Demographics& d, std::string& out) {
  // Date formatting is the one step here that can return an error, so it runs before the writer
  // exists and a failure leaves out untouched.
  HV_TRY(const std::string birth, detail::date_text(d.birth_date));
  json::Writer w(out);
  w.begin_object();
  w.key("familyName");
  w.string_value(d.family_name);
  w.key("givenName");
  w.string_value(d.given_name);
  w.key("patronymic");
  detail::write_optional_text(w, d.patronymic);
  w.key("birthDate");
  w.string_value(birth);
  w.key("sex");
  encode_enum_text(w, d.sex);
  w.key("identifiers");
  // A patient without identifiers gets an empty array here, which decode_identifier_list turns
  // back into an empty vector.
  w.begin_array();
  for (const domain::Identifier& id : d.identifiers) {
    w.begin_object();
    w.key("system");
    encode_enum_text(w, id.system);
    w.key("value");
    w.string_value(id.value);
    w.end_object();
  }
  w.end_array();
  w.key("phone");
  detail::write_optional_text(w, d.phone);
  w.key("address");
  // The nested keys are spelled out again here. A key changed in this block has to change in
  // kAddressFields as well, or the text no longer reads back.
  if (d.address) {
    w.begin_object();
    w.key("oblast");
    w.string_value(d.address->oblast);
    w.key("city");
    w.string_value(d.address->city);
    w.key("street");
    w.string_value(d.address->street);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("bloodType");
  if (d.blood_type) {
    w.begin_object();
    w.key("group");
    encode_enum_text(w, d.blood_type->group);
    w.key("rh");
    encode_enum_text(w, d.blood_type->rh);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("emergencyContact");
  if (d.emergency_contact) {
    w.begin_object();
    w.key("name");
    w.string_value(d.emergency_contact->name);
    w.key("relationship");
    w.string_value(d.emergency_contact->relationship);
    w.key("phone");
    w.string_value(d.emergency_contact->phone);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("department");
  encode_department(w, d.department);
  w.end_object();
  return {};
}

// Takes a Reader so that demographics can be read as part of a larger value;
// decode_demographics_document is the entry for text that stands alone.
json::Result<domain::Demographics> decode_demographics(json::Reader& r) {
  domain::Demographics d;
  HV_TRY_VOID(json::read_struct(
      r, kDemographicsShape, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
        // For birthDate the table gives 3, so case 3 parses a civil date. For department it gives
        // 10, which only the default case covers.
        switch (i) {
          case 0:
            return assign(d.family_name, json::read_json_string(rr));
          case 1:
            return assign(d.given_name, json::read_json_string(rr));
          case 2:
            return assign(d.patronymic, json::read_json_optional_string(rr));
          case 3:
            return assign(d.birth_date, json::read_json_civil_date(rr));
          case 4:
            return assign(d.sex, decode_sex(rr));
          case 5:
            return assign(d.identifiers, read_identifier_array(rr));
          case 6:
            return assign(d.phone, json::read_json_optional_string(rr));
          case 7:
            return assign(d.address, read_optional_address(rr));
          case 8:
            return assign(d.blood_type, read_optional_blood_type(rr));
          case 9:
            return assign(d.emergency_contact, read_optional_emergency_contact(rr));
          default:
            return assign(d.department, decode_department(rr));
        }
      }));
  return d;
}

json::Result<domain::Demographics> decode_demographics_document(std::string_view bytes) {
  return json::read_document(bytes, decode_demographics);
}

// Demographics read their department with decode_department directly; this variant also admits an
// empty one.
json::Result<std::optional<domain::Department>> read_optional_department(json::Reader& r) {
  return json::read_json_optional(r, decode_department);
}

}  // namespace hv::app
