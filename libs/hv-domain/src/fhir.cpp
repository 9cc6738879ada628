/*
 * Turns a patient's demographics and records into a FHIR Bundle held as a JSON value.
 * build_fhir_bundle makes the meta and subject values once, then adds an entry for the patient,
 * one for the blood type when it is known, and one per record in input order. ResourceBuilder
 * chooses the members by record kind, and build_fhir_resource adds id and meta to them. The
 * builders write absent elements as null or empty and rely on remove_empty_elements to drop them,
 * so a resource is finished only after that pass. No state is kept between calls.
 */
#include <hv/base/base64.hpp>
#include <hv/domain/catalog.hpp>
#include <hv/domain/fhir.hpp>
#include <hv/domain/ids.hpp>

#include "civil_time.hpp"
#include "unicode.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

namespace hv::domain {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Receivers compare these system URIs as plain text, so a single changed character would assign
// the codes to a different system.
constexpr std::string_view kIcd10System = "http://hl7.org/fhir/sid/icd-10";
constexpr std::string_view kLoincSystem = "http://loinc.org";
constexpr std::string_view kConditionClinical =
    "http://terminology.hl7.org/CodeSystem/condition-clinical";
constexpr std::string_view kConditionVerStatus =
    "http://terminology.hl7.org/CodeSystem/condition-ver-status";
constexpr std::string_view kAllergyClinical =
    "http://terminology.hl7.org/CodeSystem/allergyintolerance-clinical";
constexpr std::string_view kObservationCategory =
    "http://terminology.hl7.org/CodeSystem/observation-category";
constexpr std::string_view kObservationInterpretation =
    "http://terminology.hl7.org/CodeSystem/v3-ObservationInterpretation";
constexpr std::string_view kActCode = "http://terminology.hl7.org/CodeSystem/v3-ActCode";
constexpr std::string_view kActReason = "http://terminology.hl7.org/CodeSystem/v3-ActReason";
constexpr std::string_view kUcum = "http://unitsofmeasure.org";

// An object under construction; members are kept in byte order of their keys.
class Obj {
 public:
  // Returns the object itself so that calls can be chained; the order of the calls does not decide
  // the order of the members.
  Obj& set(std::string key, Value value) {
    json::object_set(m_object, std::move(key), std::move(value));
    return *this;
  }
  // Moves the members out, so it must be the last call on an object.
  Value done() { return Value(std::move(m_object)); }

 private:
  Object m_object;
};

Value text(std::string_view s) { return Value(s); }

template <class T>
Value optional_text(const std::optional<T>& s) {
  return s ? Value(std::string_view(*s)) : Value();
}

// A concept without a code system. With a blank text, the cleaning pass removes "text", and then
// the concept it leaves empty.
Value text_concept(std::string_view s) { return Obj().set("text", text(s)).done(); }

// The export's own text for a required element whose text would be blank
// (data that validation refuses but a damaged stored version can hold).
constexpr std::string_view kNotGiven = "не вказано";

// Shared by required_text and is_empty_element, so the texts that get a substitute are exactly
// those the cleaning pass would remove.
bool is_blank(std::string_view s) { return detail::trim_white_space(s).empty(); }

// The result refers either to the constant or to the caller's text, so it must not outlive `s`.
std::string_view required_text(std::string_view s) { return is_blank(s) ? kNotGiven : s; }

// FHIR writes a repeatable element as an array even when it holds one value.
Value array_of(Value v) {
  Array a;
  a.push_back(std::move(v));
  return Value(std::move(a));
}

// Every system other than Icd10 is taken as LOINC, so a third CodeSystem would need its own branch
// here.
std::string_view system_uri(CodeSystem system) {
  return system == CodeSystem::Icd10 ? kIcd10System : kLoincSystem;
}

// The English name goes into the coding's "display", the Ukrainian name into the concept's "text".
Value coded_concept(const Coding& coding) {
  Value c = Obj()
                .set("system", text(system_uri(coding.system)))
                .set("code", text(coding.code))
                .set("display", text(coding.display_en))
                .done();
  return Obj().set("coding", array_of(std::move(c))).set("text", text(coding.display)).done();
}

// JSON has no form for NaN or infinity. Such a value becomes null, and the cleaning pass then
// leaves the quantity without "value".
Value number(double v) { return std::isfinite(v) ? Value::from_double(v) : Value(); }

// The UCUM code is written twice, as the readable "unit" and as the "code" that belongs to the
// UCUM system.
Value quantity(double v, std::string_view unit) {
  return Obj()
      .set("value", number(v))
      .set("unit", text(unit))
      .set("system", text(kUcum))
      .set("code", text(unit))
      .done();
}

// The last enumerator breaks out to the final return, which also answers for a value outside the
// enumeration. There is no default label, so a compiler's switch warning can still point out a new
// enumerator. The switches below follow the same pattern.
std::string_view identifier_system_uri(IdentifierSystem system) {
  switch (system) {
    case IdentifierSystem::Unzr:
      return "urn:halvorium:test:ua-unzr";
    case IdentifierSystem::Rnokpp:
      return "urn:halvorium:test:ua-rnokpp";
    case IdentifierSystem::Passport:
      return "urn:halvorium:test:ua-passport";
    case IdentifierSystem::Internal:
      break;
  }
  return "urn:halvorium:mrn";
}

std::string_view note_type_name(NoteType t) {
  switch (t) {
    case NoteType::Admission:
      return "Admission note";
    case NoteType::Progress:
      return "Progress note";
    case NoteType::Discharge:
      return "Discharge summary";
    case NoteType::Nursing:
      return "Nursing note";
    case NoteType::Consultation:
      return "Consultation note";
    case NoteType::Triage:
      break;
  }
  return "Triage note";
}

// The codes belong to kActCode, which the Encounter overload writes beside them; the two must
// change together.
std::string_view encounter_class_code(EncounterClass c) {
  switch (c) {
    case EncounterClass::Outpatient:
      return "AMB";
    case EncounterClass::Inpatient:
      return "IMP";
    case EncounterClass::Emergency:
      break;
  }
  return "EMER";
}

std::string_view department_name(Department d) {
  switch (d) {
    case Department::Emergency:
      return "Emergency department";
    case Department::InternalMedicine:
      return "Internal medicine";
    case Department::Surgery:
      return "Surgery";
    case Department::Trauma:
      return "Trauma & orthopaedics";
    case Department::Neurology:
      return "Neurology";
    case Department::Pediatrics:
      break;
  }
  return "Pediatrics";
}

std::string_view triage_category_name(TriageCategory c) {
  switch (c) {
    case TriageCategory::Immediate:
      return "Immediate (red)";
    case TriageCategory::Delayed:
      return "Delayed (yellow)";
    case TriageCategory::Minor:
      return "Minor (green)";
    case TriageCategory::Expectant:
      break;
  }
  return "Expectant (black)";
}

std::string_view interpretation_code(RangeInterpretation r) {
  switch (r) {
    case RangeInterpretation::Below:
      return "L";
    case RangeInterpretation::Within:
      return "N";
    case RangeInterpretation::Above:
      break;
  }
  return "H";
}

// The members of each kind, before "id" and "meta".
struct ResourceBuilder {
  // Both members are references to the caller's objects, so a builder must not outlive the
  // std::visit call it is made for. `rec` is there for recorded_at, which the clinical record
  // itself does not hold.
  const ExportRecord& rec;
  const Value& subject;

  // The verification status is the constant "confirmed", since a Condition has no field for it.
  // Missing onset, severity and note are set to null here and dropped later by
  // build_fhir_resource.
  Obj operator()(const Condition& r) const {
    Obj o;
    o.set("resourceType", "Condition")
        .set("clinicalStatus",
             build_codeable_concept(kConditionClinical, to_text(r.clinical_status)))
        .set("verificationStatus", build_codeable_concept(kConditionVerStatus, "confirmed"))
        .set("code", coded_concept(r.code))
        .set("subject", subject)
        .set("onsetDateTime", r.onset ? Value(format_fhir_date(*r.onset)) : Value())
        .set("severity", r.severity ? text_concept(to_text(*r.severity)) : Value())
        .set("note", r.note ? array_of(Obj().set("text", text(*r.note)).done()) : Value());
    return o;
  }

  // The clinical status is the constant "active", since an Allergy has no field for it. When no
  // reaction text is recorded, the manifestation reads kNotGiven, so the "reaction" element keeps
  // a manifestation beside its severity.
  Obj operator()(const Allergy& r) const {
    Value manifestation = text_concept(
        required_text(r.reaction ? std::string_view(*r.reaction) : std::string_view()));
    Obj o;
    o.set("resourceType", "AllergyIntolerance")
        .set("clinicalStatus", build_codeable_concept(kAllergyClinical, "active"))
        .set("category", array_of(text(to_text(r.category))))
        .set("criticality", text(to_text(r.criticality)))
        .set("code", text_concept(r.substance))
        .set("patient", subject)
        .set("reaction", array_of(Obj()
                                      .set("manifestation", array_of(std::move(manifestation)))
                                      .set("severity", text(to_text(r.severity)))
                                      .done()));
    return o;
  }

  Obj operator()(const Medication& r) const {
    // Dose and frequency share one text: "500 mg" and "twice daily" become "500 mg, twice daily".
    std::string dosage_text = r.dose;
    dosage_text.append(", ");
    dosage_text.append(r.frequency);
    Obj o;
    o.set("resourceType", "MedicationStatement")
        .set("status", text(to_text(r.status)))
        .set("medicationCodeableConcept", text_concept(required_text(r.name)))
        .set("subject", subject)
        .set("effectivePeriod", Obj()
                                    .set("start", format_fhir_date(r.start))
                                    .set("end", r.end ? Value(format_fhir_date(*r.end)) : Value())
                                    .done())
        .set("dosage", array_of(Obj()
                                    .set("text", Value(std::move(dosage_text)))
                                    .set("route", text_concept(detail::to_full_lower(
                                                      format_medication_route(r.route))))
                                    .done()))
        .set("reasonCode", r.indication ? array_of(text_concept(*r.indication)) : Value());
    return o;
  }

  Obj operator()(const Observation& r) const {
    const std::string_view category =
        r.category == ObservationCategory::VitalSign ? "vital-signs" : "laboratory";
    Obj o;
    o.set("resourceType", "Observation")
        .set("status", "final")
        .set("category", array_of(build_codeable_concept(kObservationCategory, category)))
        .set("code", coded_concept(r.code))
        .set("subject", subject)
        .set("effectiveDateTime", format_fhir_timestamp(r.effective_at))
        .set("valueQuantity", quantity(r.value, r.unit));
    // The reference range is not part of the record but is read from the catalogue at export. A
    // code without a row, or a row without a range, gets neither "referenceRange" nor
    // "interpretation".
    const CatalogObservation* row = find_loinc_code(r.code.code);
    if (row != nullptr && row->reference) {
      o.set("referenceRange", array_of(Obj()
                                           .set("low", quantity(row->reference->low, r.unit))
                                           .set("high", quantity(row->reference->high, r.unit))
                                           .done()));
      // Adds the flag that matches the range just written: with a range of 3.9 to 5.5, a value of
      // 5.9 reads as Above and gives "H", while 5.5 is still Within and gives "N".
      if (const auto interpretation = interpret_observation_value(r)) {
        o.set("interpretation",
              array_of(build_codeable_concept(kObservationInterpretation,
                                              interpretation_code(*interpretation))));
      }
    }
    return o;
  }

  // The note's body travels as base64 in an attachment, so line breaks need no escaping. The title
  // appears both there and as "description". The date is the recording time of the current
  // version, since a note has no time of its own.
  Obj operator()(const ClinicalNote& r) const {
    Value attachment = Obj()
                           .set("contentType", "text/plain; charset=utf-8")
                           .set("language", "uk")
                           .set("title", text(r.title))
                           .set("data", Value(hv::base64_encode(std::string_view(r.text))))
                           .done();
    Obj o;
    o.set("resourceType", "DocumentReference")
        .set("status", "current")
        .set("type", text_concept(note_type_name(r.note_type)))
        .set("subject", subject)
        .set("date", format_fhir_timestamp(rec.recorded_at))
        .set("description", text(r.title))
        .set("content", array_of(Obj().set("attachment", std::move(attachment)).done()));
    return o;
  }

  // The presence of `end` decides two things at once: with it the status is "finished" and the
  // period is closed; without it the status is "in-progress" and the null "end" is dropped.
  Obj operator()(const Encounter& r) const {
    Obj o;
    o.set("resourceType", "Encounter")
        .set("status", r.end ? "finished" : "in-progress")
        .set("class", Obj()
                          .set("system", text(kActCode))
                          .set("code", text(encounter_class_code(r.encounter_class)))
                          .done())
        .set("serviceType", text_concept(department_name(r.department)))
        .set("subject", subject)
        .set("period", Obj()
                           .set("start", format_fhir_timestamp(r.start))
                           .set("end", r.end ? Value(format_fhir_timestamp(*r.end)) : Value())
                           .done())
        .set("reasonCode", array_of(text_concept(r.reason)));
    return o;
  }

  // A triage decision also goes out as an Observation, but its value is a concept instead of a
  // quantity, and it carries no "category".
  Obj operator()(const TriageAssessment& r) const {
    Obj o;
    o.set("resourceType", "Observation")
        .set("status", "final")
        .set("code", text_concept("START triage category"))
        .set("subject", subject)
        .set("effectiveDateTime", format_fhir_timestamp(r.assessed_at))
        .set("valueCodeableConcept", text_concept(triage_category_name(r.category)))
        .set("note", array_of(Obj().set("text", text(r.chief_complaint)).done()));
    return o;
  }
};

}  // namespace

// Pads with zeros: year 2024, month 3, day 5 gives "2024-03-05".
std::string format_fhir_date(const hv::CivilDate& date) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year),
                              static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
  // snprintf reports a failure as a negative count, which gives an empty text here. The count can
  // otherwise serve as the length because the longest possible result is shorter than the buffer.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string format_fhir_timestamp(const hv::Timestamp& ts) {
  // utc_parts rounds towards the earlier day, so times before 1970 work too: -1 second gives
  // 1969-12-31 and second 86399 of that day, written as "1969-12-31T23:59:59Z".
  const detail::UtcParts parts = detail::utc_parts(ts.secs);
  std::string out = format_fhir_date(parts.date);
  char buf[48];
  // Second 3661 of the day, for example, splits into 3661 / 3600 = 1, 61 % 60 = 1 and 3661 % 60 =
  // 1, written as "T01:01:01".
  int n = std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u", parts.secs_of_day / 3600,
                        parts.secs_of_day / 60 % 60, parts.secs_of_day % 60);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (ts.nanos != 0) {
    // The leading zeros carry the scale: 5,000,000 ns is printed as ".005000000" and trimmed to
    // ".005". The remainder keeps the number within nine digits, and the size test of the loop
    // leaves at least one digit after the point.
    n = std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(ts.nanos % 1'000'000'000u));
    std::string fraction(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (fraction.size() > 2 && fraction.back() == '0') fraction.pop_back();
    out.append(fraction);
  }
  out.push_back('Z');
  return out;
}

std::string_view format_medication_route(Route route) noexcept {
  switch (route) {
    case Route::Oral:
      return "Oral";
    case Route::Intravenous:
      return "Intravenous";
    case Route::Intramuscular:
      return "Intramuscular";
    case Route::Subcutaneous:
      return "Subcutaneous";
    case Route::Inhaled:
      return "Inhaled";
    case Route::Topical:
      return "Topical";
    case Route::Sublingual:
      return "Sublingual";
    case Route::Other:
      break;
  }
  return "Other";
}

Value build_codeable_concept(std::string_view system, std::string_view code) {
  return Obj()
      .set("coding", array_of(Obj().set("system", text(system)).set("code", text(code)).done()))
      .done();
}

Value build_export_meta(bool test_data) {
  // Callers set this null as "meta" without testing it; the cleaning pass removes the member.
  if (!test_data) return Value();
  Value tag = Obj()
                  .set("system", text(kActReason))
                  .set("code", "HTEST")
                  .set("display", "test health data")
                  .done();
  return Obj().set("tag", array_of(std::move(tag))).done();
}

// Uses the same "urn:uuid:" form as the fullUrl of the patient's entry. The two must stay equal,
// or the records no longer point to the patient inside the Bundle.
Value build_subject_reference(const hv::Uuid& patient_id) {
  return Obj().set("reference", Value("urn:uuid:" + format_entity_id(patient_id))).done();
}

hv::Uuid blood_type_observation_id(const hv::Uuid& patient_id) {
  static constexpr std::string_view kNamespace = "halvoriumfhirv01";
  hv::Uuid ns;
  // Copies one character per id byte, so the namespace text needs at least as many characters as a
  // UUID has bytes; it has exactly 16.
  for (std::size_t i = 0; i < ns.bytes.size(); ++i) {
    ns.bytes[i] = static_cast<std::uint8_t>(kNamespace[i]);
  }
  // The id is a hash of these texts, so repeated exports give the same id without storing it.
  // Changing the suffix, the namespace or the id's text form would give every patient's
  // observation a new id.
  return make_name_based_id(ns, format_entity_id(patient_id) + "/blood-type");
}

void remove_null_members(Value& value) {
  if (Object* o = value.as_object()) {
    // Nulls go before the descent. An object that loses its last member further down stays as an
    // empty object, unlike in remove_empty_elements.
    std::erase_if(*o, [](const json::Member& m) { return m.value.is_null(); });
    for (json::Member& m : *o) remove_null_members(m.value);
  } else if (Array* a = value.as_array()) {
    for (Value& v : *a) remove_null_members(v);
  }
}

namespace {
// Text of white space only counts as empty: no element is written blank.
bool is_empty_element(const Value& v) {
  if (v.is_null()) return true;
  if (const std::string* s = v.as_string()) return is_blank(*s);
  if (const Array* a = v.as_array()) return a->empty();
  if (const Object* o = v.as_object()) return o->empty();
  // Numbers and booleans count as content, 0 and false included.
  return false;
}
}  // namespace

void remove_empty_elements(Value& value) {
  if (Object* o = value.as_object()) {
    // Children are cleaned before they are judged, so emptiness travels upwards. In {"note":
    // [{"text": ""}]} the text goes first, then the object it leaves empty, then the array, and
    // the result is {}. The outermost value itself is never removed, even when nothing is left in
    // it.
    for (json::Member& m : *o) remove_empty_elements(m.value);
    std::erase_if(*o, [](const json::Member& m) { return is_empty_element(m.value); });
  } else if (Array* a = value.as_array()) {
    for (Value& v : *a) remove_empty_elements(v);
    std::erase_if(*a, [](const Value& v) { return is_empty_element(v); });
  }
}

std::vector<Value> build_fhir_identifiers(const std::vector<Identifier>& identifiers) {
  std::vector<Value> out;
  out.reserve(identifiers.size());
  for (const Identifier& id : identifiers) {
    out.push_back(Obj()
                      .set("system", text(identifier_system_uri(id.system)))
                      .set("value", text(id.value))
                      .done());
  }
  return out;
}

Value build_bundle_entry(std::string_view id_text, Value resource) {
  std::string full_url = "urn:uuid:";
  full_url.append(id_text);
  return Obj()
      .set("fullUrl", Value(std::move(full_url)))
      .set("resource", std::move(resource))
      .done();
}

namespace {
// The name parts that are not blank, joined by one space (the full name of
// every valid record); empty when none is left.
std::string full_name_text(const Demographics& d) {
  std::string out;
  // Pointers avoid copying the parts, with null for an absent patronymic. The separator is added
  // only before a second or later part, so an empty given name leaves one space between the other
  // two, where format_full_name would leave two.
  for (const std::string* part :
       {&d.family_name, &d.given_name, d.patronymic ? &*d.patronymic : nullptr}) {
    if (part == nullptr || is_blank(*part)) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(*part);
  }
  return out;
}
}  // namespace

Value build_fhir_patient(const FhirExportInput& input, const Value& meta) {
  const Demographics& d = input.demographics;
  Array given;
  given.emplace_back(std::string_view(d.given_name));
  // The patronymic follows the given name as a second entry of "given"; the order of that array is
  // the order of the names.
  if (d.patronymic) given.emplace_back(std::string_view(*d.patronymic));
  Value name = Obj()
                   .set("use", "official")
                   .set("family", text(d.family_name))
                   .set("given", Value(std::move(given)))
                   .set("text", Value(full_name_text(d)))
                   .done();
  std::vector<Value> identifiers = build_fhir_identifiers(d.identifiers);
  Obj o;
  o.set("resourceType", "Patient")
      .set("id", Value(format_entity_id(input.patient_id)))
      .set("meta", meta)
      .set("identifier", Value(Array(std::make_move_iterator(identifiers.begin()),
                                     std::make_move_iterator(identifiers.end()))))
      .set("name", array_of(std::move(name)))
      .set("gender", text(to_text(d.sex)))  // the FHIR gender words are the Sex texts
      .set("birthDate", Value(format_fhir_date(d.birth_date)));
  // The test cannot be left to the cleaning pass: constants such as "phone" here and "UA" in the
  // address are not empty, so an absent phone or address would still leave an element behind.
  if (d.phone) {
    o.set("telecom", array_of(Obj().set("system", "phone").set("value", text(*d.phone)).done()));
  }
  if (d.address) {
    o.set("address", array_of(Obj()
                                  .set("line", array_of(text(d.address->street)))
                                  .set("city", text(d.address->city))
                                  .set("state", text(d.address->oblast))
                                  .set("country", "UA")
                                  .done()));
  }
  if (d.emergency_contact) {
    const EmergencyContact& c = *d.emergency_contact;
    o.set(
        "contact",
        array_of(Obj()
                     .set("relationship", array_of(text_concept(c.relationship)))
                     .set("name", text_concept(c.name))
                     .set("telecom",
                          array_of(Obj().set("system", "phone").set("value", text(c.phone)).done()))
                     .done()));
  }
  Value patient = o.done();
  // Drops the null meta, an empty identifier list and blank name parts that were set above without
  // a test.
  remove_empty_elements(patient);
  return patient;
}

Value build_fhir_resource(const ExportRecord& record, std::string_view id_text, const Value& meta,
                          const Value& subject) {
  // std::visit needs an overload for each alternative of ClinicalRecord, so a new record kind must
  // get its own in ResourceBuilder.
  Obj o = std::visit(ResourceBuilder{record, subject}, record.record);
  // Set here once for all kinds, which is why no overload writes "id" or "meta".
  o.set("id", text(id_text)).set("meta", meta);
  Value resource = o.done();
  remove_null_members(resource);
  remove_empty_elements(resource);
  return resource;
}

Value build_fhir_bundle(const FhirExportInput& input) {
  const Value meta = build_export_meta(input.test_data);
  const Value subject = build_subject_reference(input.patient_id);
  Array entries;
  const std::string patient_id = format_entity_id(input.patient_id);
  entries.push_back(build_bundle_entry(patient_id, build_fhir_patient(input, meta)));
  if (const auto& blood_type = input.demographics.blood_type) {
    // The blood type is a demographic field without a record id, so its Observation gets one
    // derived from the patient's id.
    const std::string id = format_entity_id(blood_type_observation_id(input.patient_id));
    Value code = Obj()
                     .set("system", text(kLoincSystem))
                     .set("code", "882-1")
                     .set("display", "ABO and Rh group")
                     .done();
    Value observation =
        Obj()
            .set("resourceType", "Observation")
            .set("id", text(id))
            .set("meta", meta)
            .set("status", "final")
            .set("code", Obj().set("coding", array_of(std::move(code))).done())
            .set("subject", subject)
            .set("valueCodeableConcept", text_concept(format_blood_type(*blood_type)))
            .done();
    // This Observation is built in place and does not pass through build_fhir_resource, so it has
    // to be cleaned here.
    remove_empty_elements(observation);
    entries.push_back(build_bundle_entry(id, std::move(observation)));
  }
  for (const ExportRecord& record : input.records) {
    // The same text becomes the entry's fullUrl and the resource's "id", which keeps the two in
    // agreement.
    const std::string id = format_entity_id(record.record_id);
    entries.push_back(build_bundle_entry(id, build_fhir_resource(record, id, meta, subject)));
  }
  Value bundle = Obj()
                     .set("resourceType", "Bundle")
                     .set("type", "collection")
                     .set("timestamp", Value(format_fhir_timestamp(input.generated_at)))
                     .set("meta", meta)
                     .set("entry", Value(std::move(entries)))
                     .done();
  // Needed for the Bundle's own members, such as a null "meta"; the resources inside were already
  // cleaned, and a second pass leaves them unchanged.
  remove_empty_elements(bundle);
  return bundle;
}

}  // namespace hv::domain
