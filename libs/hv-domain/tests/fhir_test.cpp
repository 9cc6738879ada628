/*
 * Builds sample patients and single clinical records, turns them into FHIR JSON values and checks
 * the members of the result. A lone record goes through resource_of into build_fhir_resource; a
 * whole patient goes from a SamplePatient through input() into build_fhir_bundle or
 * build_fhir_patient. The helpers at, str and keys then walk the returned tree, giving a null
 * value or a marker text where a member is missing. Comparisons with Keys pin the complete member
 * list and its order, so a new, lost or moved member fails a test. Several tests change one record
 * or patient step by step and build again, so the order of their statements matters.
 */
#include <hv/domain/catalog.hpp>
#include <hv/domain/fhir.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/writer.hpp>

#include "fhir_samples.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace hv::domain {
namespace {

using json::Value;

// A missing key or a value that is no object gives a shared null value, so calls can be nested
// without a check at each level. The result refers into v, so v must outlive it.
const Value& at(const Value& v, std::string_view key) {
  static const Value kMissing;
  const json::Object* o = v.as_object();
  if (o == nullptr) return kMissing;
  const Value* found = json::object_find(*o, key);
  return found ? *found : kMissing;
}
// A literal 0 as index picks this overload: int to size_t is a standard conversion and wins over
// the user-defined one from a null pointer to string_view. An index past the end gives null, like
// a missing key.
const Value& at(const Value& v, std::size_t i) {
  static const Value kMissing;
  const json::Array* a = v.as_array();
  return a && i < a->size() ? (*a)[i] : kMissing;
}
// The marker text equals no expected string, so a missing member or a number fails the comparison
// with a readable message instead of dereferencing null.
std::string str(const Value& v) { return v.as_string() ? *v.as_string() : "<not a string>"; }
// Names come in the object's stored order and are compared as vectors, so the expected lists have
// to be in that order too: sorted by name. A value that is no object gives an empty list.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.as_object()) {
    for (const auto& m : *o) out.push_back(m.key);
  }
  return out;
}
using Keys = std::vector<std::string>;

// Fixes everything but the record: record id 9, patient id 1, no test-data meta. The default time
// is 2024-03-05T23:59:00Z; a test passes its own where the recording time shows up in the
// resource, as in a note's date.
Value resource_of(ClinicalRecord record, hv::Timestamp recorded = {1709683140, 0}) {
  const ExportRecord r{samples::uuid_of(9), std::move(record), recorded};
  return build_fhir_resource(r, format_entity_id(r.record_id), build_export_meta(false),
                             build_subject_reference(samples::uuid_of(1)));
}

TEST(FhirText, Timestamps) {
  struct Case {
    hv::Timestamp ts;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped: 500000000 ns gives ".5", 1 ns gives all nine
  // digits, 0 gives no fraction at all. Nanoseconds count forward even before 1970, so {-1,
  // 999999999} is one nanosecond before the epoch. The years 1600 and 2000 have a 29 February,
  // while 1900 and 2100 do not, which covers both century rules.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1709683140, 0}, "2024-03-05T23:59:00Z"},
      {{1709683140, 500000000}, "2024-03-05T23:59:00.5Z"},
      {{1709683140, 123456700}, "2024-03-05T23:59:00.1234567Z"},
      {{1709683140, 1}, "2024-03-05T23:59:00.000000001Z"},
      {{-1, 999999999}, "1969-12-31T23:59:59.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{4107542400 - 1, 0}, "2100-02-28T23:59:59Z"},
      {{-2203891200, 0}, "1900-03-01T00:00:00Z"},
      {{-11670998400 + 86399, 999}, "1600-02-29T23:59:59.000000999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fhir_timestamp(c.ts), c.text);
  EXPECT_EQ(format_fhir_date({2024, 3, 5}), "2024-03-05");
  // A year below 1000 is padded to four digits, so 987 becomes "0987".
  EXPECT_EQ(format_fhir_date({987, 12, 1}), "0987-12-01");
}

TEST(FhirBundle, FrameOrderAndMeta) {
  // Both runs use the same patient data; the flag alone decides whether "meta" appears.
  for (bool test_data : {false, true}) {
    samples::SamplePatient p{"p",
                             samples::full_demographics(),
                             samples::sparse_records(),
                             samples::uuid_of(5),
                             {1709683200, 0},
                             test_data};
    const Value bundle = build_fhir_bundle(p.input());
    const bool has_meta = !at(bundle, "meta").is_null();
    EXPECT_EQ(has_meta, test_data);
    EXPECT_EQ(keys(bundle), test_data ? Keys({"entry", "meta", "resourceType", "timestamp", "type"})
                                      : Keys({"entry", "resourceType", "timestamp", "type"}));
    EXPECT_EQ(str(at(bundle, "timestamp")), "2024-03-06T00:00:00Z");
    const json::Array& entries = *at(bundle, "entry").as_array();
    // The two extra entries are the Patient and the blood-type Observation, in that order,
    // followed by the records in input order. The check stops the test on a wrong size because the
    // lines below index into entries.
    ASSERT_EQ(entries.size(), 2 + p.records.size());
    EXPECT_EQ(str(at(at(entries[0], "resource"), "resourceType")), "Patient");
    EXPECT_EQ(str(at(at(entries[1], "resource"), "resourceType")), "Observation");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(keys(entries[i]), Keys({"fullUrl", "resource"}));
      const Value& resource = at(entries[i], "resource");
      EXPECT_EQ(str(at(entries[i], "fullUrl")), "urn:uuid:" + str(at(resource, "id")));
      // Without test data both lookups give null and compare equal, so this one line covers both
      // runs: a resource has the bundle's meta or, like the bundle, none.
      EXPECT_EQ(at(resource, "meta"), at(bundle, "meta")) << i;
      if (i >= 2) {
        // Entry 2 is record 0, hence the shift by two.
        EXPECT_EQ(str(at(resource, "id")), format_entity_id(p.records[i - 2].record_id));
      }
    }
    if (test_data) {
      const Value& tag = at(at(at(bundle, "meta"), "tag"), 0);
      EXPECT_EQ(keys(tag), Keys({"code", "display", "system"}));
      EXPECT_EQ(str(at(tag, "code")), "HTEST");
      EXPECT_EQ(str(at(tag, "display")), "test health data");
      EXPECT_EQ(str(at(tag, "system")), "http://terminology.hl7.org/CodeSystem/v3-ActReason");
    }
    // Written out: two-space indentation, "entry" first and "type" last.
    const std::string text = json::to_pretty(bundle);
    // A backward search that starts at position 0 can match there and nowhere else, so this is a
    // "starts with" test.
    EXPECT_EQ(text.rfind("{\n  \"entry\": [\n    {\n      \"fullUrl\": ", 0), 0u);
    // The two-space indentation ties this "type" to the bundle itself; one inside a resource would
    // be indented deeper.
    EXPECT_NE(text.find("\n  \"type\": \"collection\"\n}"), std::string::npos);
  }
}

TEST(FhirBundle, BloodTypeObservation) {
  samples::SamplePatient p{"p", samples::full_demographics(), {}, samples::uuid_of(5), {}, false};
  // Building the same input twice shows that the observation id is derived and not drawn at
  // random: an export repeated later names the same resource.
  const Value a = build_fhir_bundle(p.input());
  const Value b = build_fhir_bundle(p.input());
  // With no records, index 1 is the blood-type observation and also the last entry.
  const Value& obs = at(at(at(a, "entry"), 1), "resource");
  EXPECT_EQ(keys(obs),
            Keys({"code", "id", "resourceType", "status", "subject", "valueCodeableConcept"}));
  EXPECT_EQ(str(at(obs, "id")), str(at(at(at(at(b, "entry"), 1), "resource"), "id")));
  // Spells out how the id is made: a name-based UUID over a fixed namespace and the patient id in
  // text form plus "/blood-type". Changing any part of it changes the ids in all later exports.
  EXPECT_EQ(str(at(obs, "id")),
            format_entity_id(make_name_based_id(*parse_uuid("68616c766f7269756d66686972763031"),
                                                format_entity_id(p.patient_id) + "/blood-type")));
  // The sign is U+2212, the true minus, and not an ASCII hyphen; a search for "Rh-" would not find
  // this text.
  EXPECT_EQ(str(at(at(obs, "valueCodeableConcept"), "text")), "AB(IV) Rh\u2212");
  const Value& coding = at(at(at(obs, "code"), "coding"), 0);
  EXPECT_EQ(keys(coding), Keys({"code", "display", "system"}));
  EXPECT_EQ(str(at(coding, "code")), "882-1");
  EXPECT_EQ(str(at(coding, "system")), "http://loinc.org");
  EXPECT_EQ(str(at(at(obs, "subject"), "reference")), "urn:uuid:" + format_entity_id(p.patient_id));
  // Pinned values: UUID version 5 of "<patient id>/blood-type" in the namespace
  // of the ASCII bytes "halvoriumfhirv01" (computed independently).
  struct Pinned {
    const char* patient;
    const char* observation;
  };
  for (const Pinned& c :
       {Pinned{"0190f5a3-1c2b-7d4e-8f60-123456789abc", "82d1f6b3-742f-5792-83fe-c0315f278397"},
        Pinned{"00000000-0000-0000-0000-000000000000", "f315b00d-b6b8-5206-9dd2-51b3d13420d3"}}) {
    EXPECT_EQ(format_entity_id(blood_type_observation_id(*parse_uuid(c.patient))), c.observation);
  }
  // Another patient, another id; no blood type, no observation entry.
  EXPECT_NE(blood_type_observation_id(samples::uuid_of(6)),
            blood_type_observation_id(p.patient_id));
  p.demographics.blood_type.reset();
  const Value c = build_fhir_bundle(p.input());
  // The Patient entry is what remains: two frame entries less the observation, plus no records.
  EXPECT_EQ(at(c, "entry").as_array()->size(), 1u);
}

TEST(FhirBundle, Patient) {
  Demographics d = samples::full_demographics();
  samples::SamplePatient p{"p", d, {}, samples::uuid_of(5), {}, false};
  // The null meta must leave no trace, so "meta" is absent from the key list below.
  Value patient = build_fhir_patient(p.input(), build_export_meta(false));
  EXPECT_EQ(keys(patient), Keys({"address", "birthDate", "contact", "gender", "id", "identifier",
                                 "name", "resourceType", "telecom"}));
  const Value& name = at(at(patient, "name"), 0);
  EXPECT_EQ(keys(name), Keys({"family", "given", "text", "use"}));
  // The patronymic travels as the second given name. In "text" it comes last, after the family
  // name and the first given name.
  EXPECT_EQ(str(at(at(name, "given"), 1)), "Іванівна");
  EXPECT_EQ(str(at(name, "text")), "Коваленко Олена Іванівна");
  EXPECT_EQ(str(at(patient, "birthDate")), "1984-02-29");
  EXPECT_EQ(keys(at(at(patient, "address"), 0)), Keys({"city", "country", "line", "state"}));
  EXPECT_EQ(str(at(at(at(patient, "address"), 0), "state")), "Київська");
  EXPECT_EQ(keys(at(at(patient, "contact"), 0)), Keys({"name", "relationship", "telecom"}));
  const json::Array& ids = *at(patient, "identifier").as_array();
  // Identifiers are checked by position, so their order is part of the contract: the first three
  // are told apart by system, the last two by value.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(str(at(ids[0], "system")), "urn:halvorium:test:ua-unzr");
  EXPECT_EQ(str(at(ids[1], "system")), "urn:halvorium:test:ua-rnokpp");
  EXPECT_EQ(str(at(ids[2], "system")), "urn:halvorium:test:ua-passport");
  EXPECT_EQ(str(at(ids[3], "value")), "MRN-0001");
  EXPECT_EQ(str(at(ids[4], "value")), "MRN-0002");
  // Nothing optional: no telecom, address, contact, and no empty identifier list.
  p.demographics.patronymic.reset();
  p.demographics.phone.reset();
  p.demographics.address.reset();
  p.demographics.emergency_contact.reset();
  p.demographics.identifiers.clear();
  patient = build_fhir_patient(p.input(), build_export_meta(false));
  EXPECT_EQ(keys(patient), Keys({"birthDate", "gender", "id", "name", "resourceType"}));
  // Without a patronymic the given list shrinks to one name and "text" ends after it, with no
  // trailing space.
  EXPECT_EQ(at(at(at(patient, "name"), 0), "given").as_array()->size(), 1u);
  EXPECT_EQ(str(at(at(at(patient, "name"), 0), "text")), "Коваленко Олена");
  struct SexCase {
    Sex sex;
    const char* gender;
  };
  for (const SexCase& c : {SexCase{Sex::Female, "female"}, SexCase{Sex::Male, "male"},
                           SexCase{Sex::Other, "other"}, SexCase{Sex::Unknown, "unknown"}}) {
    p.demographics.sex = c.sex;
    // A plain null value serves as meta here, the same thing build_export_meta(false) returns.
    EXPECT_EQ(str(at(build_fhir_patient(p.input(), Value()), "gender")), c.gender);
  }
}

TEST(FhirResource, Condition) {
  Condition c;
  // The lookup result is dereferenced at once, so I10 has to stay in the catalogue.
  c.code = *lookup_icd10_coding("I10");
  Value r = resource_of(c);
  // A condition with nothing but a code still gets both status members; onset, severity and note
  // appear once they are set below.
  EXPECT_EQ(keys(r), Keys({"clinicalStatus", "code", "id", "resourceType", "subject",
                           "verificationStatus"}));
  // The coding carries the English name and "text" the Ukrainian one, so the two must not be
  // swapped.
  EXPECT_EQ(str(at(at(at(at(r, "code"), "coding"), 0), "display")),
            "Essential (primary) hypertension");
  EXPECT_EQ(str(at(at(r, "code"), "text")), "Есенціальна (первинна) гіпертензія");
  EXPECT_EQ(str(at(at(at(at(r, "code"), "coding"), 0), "system")),
            "http://hl7.org/fhir/sid/icd-10");
  EXPECT_EQ(str(at(at(at(at(r, "verificationStatus"), "coding"), 0), "code")), "confirmed");
  // An onset is a calendar date, so "onsetDateTime" is written without a time or a zone.
  c.onset = hv::CivilDate{2024, 3, 5};
  c.severity = Severity::Severe;
  c.note = "n";
  c.clinical_status = ClinicalStatus::Remission;
  r = resource_of(c);
  EXPECT_EQ(str(at(r, "onsetDateTime")), "2024-03-05");
  EXPECT_EQ(str(at(at(r, "severity"), "text")), "severe");
  EXPECT_EQ(str(at(at(at(r, "note"), 0), "text")), "n");
  EXPECT_EQ(str(at(at(at(at(r, "clinicalStatus"), "coding"), 0), "code")), "remission");
}

TEST(FhirResource, AllergyAndMedication) {
  Value a = resource_of(
      Allergy{"Арахіс", AllergyCategory::Food, std::nullopt, Severity::Mild, Criticality::High});
  // An allergy points to its person through "patient", where the other resources in these tests
  // use "subject".
  EXPECT_EQ(keys(a), Keys({"category", "clinicalStatus", "code", "criticality", "id", "patient",
                           "reaction", "resourceType"}));
  EXPECT_EQ(str(at(at(a, "category"), 0)), "food");
  EXPECT_EQ(str(at(a, "criticality")), "high");
  const Value& reaction = at(at(a, "reaction"), 0);
  EXPECT_EQ(keys(reaction), Keys({"manifestation", "severity"}));
  // The record has no reaction text, yet its severity needs a reaction element to sit in, and FHIR
  // demands a manifestation there. The filler means "not specified".
  EXPECT_EQ(str(at(at(at(reaction, "manifestation"), 0), "text")), "не вказано");
  EXPECT_EQ(str(at(reaction, "severity")), "mild");

  Medication m;
  m.name = "Фуросемід";
  m.dose = "5 mg";
  m.frequency = "twice daily";
  m.route = Route::Intravenous;
  m.status = MedicationStatus::Stopped;
  // Set to true so that the search for "critical" further down proves the flag is not exported,
  // even when it is on.
  m.critical = true;
  m.start = {2024, 1, 2};
  Value r = resource_of(m);
  EXPECT_EQ(keys(r), Keys({"dosage", "effectivePeriod", "id", "medicationCodeableConcept",
                           "resourceType", "status", "subject"}));
  // With no end date the period holds its start alone, not a null end.
  EXPECT_EQ(keys(at(r, "effectivePeriod")), Keys({"start"}));
  EXPECT_EQ(str(at(at(r, "effectivePeriod"), "start")), "2024-01-02");
  // Dose and frequency are joined with a comma and a space into one dosage text, while the route
  // stays a separate member.
  EXPECT_EQ(str(at(at(at(r, "dosage"), 0), "text")), "5 mg, twice daily");
  EXPECT_EQ(str(at(at(at(at(r, "dosage"), 0), "route"), "text")), "intravenous");
  EXPECT_EQ(str(at(r, "status")), "stopped");
  EXPECT_EQ(json::to_compact(r).find("critical"), std::string::npos);
  // The formatter gives a capitalised label; the export above writes the same route in lower case.
  EXPECT_EQ(format_medication_route(Route::Intravenous), "Intravenous");
  m.end = hv::CivilDate{2024, 2, 1};
  m.indication = "Набряки";
  r = resource_of(m);
  EXPECT_EQ(keys(at(r, "effectivePeriod")), Keys({"end", "start"}));
  EXPECT_EQ(str(at(at(at(r, "reasonCode"), 0), "text")), "Набряки");
}

TEST(FhirResource, ObservationInterpretation) {
  struct Case {
    const char* code;
    double value;
    const char* interpretation;  // nullptr: no range, no interpretation
  };
  // The range of 8480-6 is 90 to 139 with both ends inside it: 139 and 90 are "N", one step
  // further gives "H" for 140 and "L" for 89. The other two codes have no range.
  const Case cases[] = {
      {"8480-6", 139, "N"}, {"8480-6", 140, "H"},     {"8480-6", 89, "L"},
      {"8480-6", 90, "N"},  {"29463-7", 80, nullptr}, {"8302-2", 180, nullptr},
  };
  for (const Case& c : cases) {
    const Value r = resource_of(*build_catalog_observation(c.code, c.value, {0, 0}));
    if (c.interpretation) {
      // Interpretation and reference range come and go together: a letter without the limits it
      // was judged by would mean little to a reader.
      EXPECT_EQ(keys(r),
                Keys({"category", "code", "effectiveDateTime", "id", "interpretation",
                      "referenceRange", "resourceType", "status", "subject", "valueQuantity"}));
      const Value& coding = at(at(at(at(r, "interpretation"), 0), "coding"), 0);
      EXPECT_EQ(str(at(coding, "code")), c.interpretation) << c.code << " " << c.value;
      EXPECT_EQ(str(at(coding, "system")),
                "http://terminology.hl7.org/CodeSystem/v3-ObservationInterpretation");
    } else {
      EXPECT_EQ(keys(r), Keys({"category", "code", "effectiveDateTime", "id", "resourceType",
                               "status", "subject", "valueQuantity"}))
          << c.code;
    }
  }
  const Value r = resource_of(*build_catalog_observation("8480-6", 120, {0, 0}));
  const std::string text = json::to_compact(r);
  // Whole numbers keep a decimal part, 120 being written as 120.0, and unit and code carry the
  // same text.
  EXPECT_NE(text.find("\"valueQuantity\":{\"code\":\"mm[Hg]\",\"system\":"
                      "\"http://unitsofmeasure.org\",\"unit\":\"mm[Hg]\",\"value\":120.0}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"referenceRange\":[{\"high\":{\"code\":\"mm[Hg]\",\"system\":"
                      "\"http://unitsofmeasure.org\",\"unit\":\"mm[Hg]\",\"value\":139.0},"
                      "\"low\":{\"code\":\"mm[Hg]\",\"system\":\"http://unitsofmeasure.org\","
                      "\"unit\":\"mm[Hg]\",\"value\":90.0}}]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"code\":\"vital-signs\""), std::string::npos);
  // The category follows from the catalogue entry: 8480-6 above is a vital sign, 718-7 a
  // laboratory value. The caller does not pass it.
  const Value lab = resource_of(*build_catalog_observation("718-7", 130, {0, 0}));
  EXPECT_EQ(str(at(at(at(at(at(lab, "category"), 0), "coding"), 0), "code")), "laboratory");
  // A value that is not a number leaves the quantity without "value".
  Observation nan = *build_catalog_observation("8480-6", 0, {0, 0});
  // JSON has no literal for infinity, so there is nothing valid to write.
  nan.value = std::numeric_limits<double>::infinity();
  EXPECT_EQ(keys(at(resource_of(nan), "valueQuantity")), Keys({"code", "system", "unit"}));
}

TEST(FhirResource, NoteEncounterTriage) {
  Value note = resource_of(ClinicalNote{NoteType::Discharge, "Виписка", "ж"}, {1709683140, 5});
  EXPECT_EQ(keys(note), Keys({"content", "date", "description", "id", "resourceType", "status",
                              "subject", "type"}));
  const Value& attachment = at(at(at(note, "content"), 0), "attachment");
  EXPECT_EQ(keys(attachment), Keys({"contentType", "data", "language", "title"}));
  // The note text is Base64 of its UTF-8 bytes: the letter is D0 B6, whose bits split into 52, 11
  // and 24, that is "0", "L", "Y", and one "=" fills the group of four.
  EXPECT_EQ(str(at(attachment, "data")), "0LY=");
  EXPECT_EQ(str(at(attachment, "contentType")), "text/plain; charset=utf-8");
  // The date is the recording time passed to resource_of, kept to the nanosecond.
  EXPECT_EQ(str(at(note, "date")), "2024-03-05T23:59:00.000000005Z");
  EXPECT_EQ(str(at(at(note, "type"), "text")), "Discharge summary");
  struct B64 {
    const char* text;
    const char* data;
  };
  // One byte leaves two "=", two bytes one, three none, and six make two full groups. The last
  // case is not valid UTF-8 and still passes through unchanged; its "/" shows the standard
  // alphabet, not the URL variant.
  for (const B64& c : {B64{"f", "Zg=="}, B64{"fo", "Zm8="}, B64{"foo", "Zm9v"},
                       B64{"foobar", "Zm9vYmFy"}, B64{"\xff\xfe", "//4="}}) {
    const Value n = resource_of(ClinicalNote{NoteType::Progress, "t", c.text});
    EXPECT_EQ(str(at(at(at(at(n, "content"), 0), "attachment"), "data")), c.data);
  }
  // An empty text would give an empty "data": left out.
  const Value empty = resource_of(ClinicalNote{NoteType::Progress, "t", ""});
  EXPECT_EQ(keys(at(at(at(empty, "content"), 0), "attachment")),
            Keys({"contentType", "language", "title"}));

  Encounter e;
  e.encounter_class = EncounterClass::Emergency;
  e.department = Department::Trauma;
  e.start = {0, 0};
  e.reason = "Травма";
  // The status is derived from the end time: none means "in-progress", and once one is set the
  // same encounter becomes "finished".
  Value enc = resource_of(e);
  EXPECT_EQ(keys(enc), Keys({"class", "id", "period", "reasonCode", "resourceType", "serviceType",
                             "status", "subject"}));
  EXPECT_EQ(str(at(enc, "status")), "in-progress");
  EXPECT_EQ(keys(at(enc, "period")), Keys({"start"}));
  EXPECT_EQ(str(at(at(enc, "class"), "code")), "EMER");
  EXPECT_EQ(str(at(at(enc, "class"), "system")),
            "http://terminology.hl7.org/CodeSystem/v3-ActCode");
  EXPECT_EQ(str(at(at(enc, "serviceType"), "text")), "Trauma & orthopaedics");
  e.end = hv::Timestamp{60, 0};
  enc = resource_of(e);
  EXPECT_EQ(str(at(enc, "status")), "finished");
  // 60 seconds after the epoch is one minute past midnight.
  EXPECT_EQ(str(at(at(enc, "period"), "end")), "1970-01-01T00:01:00Z");

  Value t = resource_of(TriageAssessment{TriageCategory::Immediate, "Кровотеча", "Вибух", {0, 0}});
  EXPECT_EQ(keys(t), Keys({"code", "effectiveDateTime", "id", "note", "resourceType", "status",
                           "subject", "valueCodeableConcept"}));
  // The code has a text and no coding.
  EXPECT_EQ(keys(at(t, "code")), Keys({"text"}));
  EXPECT_EQ(str(at(at(t, "code"), "text")), "START triage category");
  EXPECT_EQ(str(at(at(t, "valueCodeableConcept"), "text")), "Immediate (red)");
  EXPECT_EQ(str(at(at(at(t, "note"), 0), "text")), "Кровотеча");
  // The first text of the assessment is exported as its note; the second must not appear anywhere
  // in the output.
  EXPECT_EQ(json::to_compact(t).find("Вибух"), std::string::npos);
}

// A damaged stored version may hold blank texts that validation refuses: no
// element is written blank, and a required one takes the export's own text
// instead of vanishing with the resource's meaning.
TEST(FhirResource, BlankTextsOfDamagedBlobs) {
  // Two kinds of blank are tried, empty and whitespace only, and both must be treated alike.
  for (const std::string& blank : {std::string(), std::string(" \t")}) {
    Medication m;
    m.name = blank;
    m.dose = "75 mg";
    m.frequency = "daily";
    m.start = {2020, 1, 1};
    const Value med = resource_of(m);
    EXPECT_EQ(str(at(at(med, "medicationCodeableConcept"), "text")), "не вказано");

    // A reaction that is present but blank ends the same way as one that is absent.
    const Value allergy = resource_of(
        Allergy{"Пил", AllergyCategory::Environment, blank, Severity::Mild, Criticality::Low});
    EXPECT_EQ(str(at(at(at(at(at(allergy, "reaction"), 0), "manifestation"), 0), "text")),
              "не вказано");

    Condition c;
    c.code = *lookup_icd10_coding("A09");
    // The added space makes the note non-empty in both passes, " " and " \t ", so a plain check
    // for an empty string would not be enough.
    c.note = blank + " ";
    EXPECT_TRUE(at(resource_of(c), "note").is_null()) << "a blank note is left out";
  }
  samples::SamplePatient p{"p", {}, {}, samples::uuid_of(5), {1709683200, 0}, false};
  p.demographics.family_name = " ";
  p.demographics.given_name = "";
  p.demographics.patronymic = "\t";
  // The result is copied into a Value because the bundle is a temporary: a reference into it would
  // dangle after this statement.
  const Value name =
      at(at(at(at(at(build_fhir_bundle(p.input()), "entry"), 0), "resource"), "name"), 0);
  // "use" does not come from the patient's data, so the name element survives with that member
  // alone.
  EXPECT_EQ(keys(name), Keys({"use"})) << "no blank family, given or text";
  p.demographics.family_name = "Бондаренко";
  p.demographics.given_name = " ";
  const Value partial =
      at(at(at(at(at(build_fhir_bundle(p.input()), "entry"), 0), "resource"), "name"), 0);
  // The text is joined from the parts that are not blank, so the blank given name and patronymic
  // leave no stray spaces behind.
  EXPECT_EQ(str(at(partial, "text")), "Бондаренко");
  EXPECT_EQ(str(at(partial, "family")), "Бондаренко");
}

TEST(FhirPieces, SharedBuilders) {
  const Value cc = build_codeable_concept("urn:x", "c1");
  // Without a display or a text argument neither member appears, not even as null.
  EXPECT_EQ(keys(cc), Keys({"coding"}));
  EXPECT_EQ(at(cc, "coding").as_array()->size(), 1u);
  EXPECT_EQ(keys(at(at(cc, "coding"), 0)), Keys({"code", "system"}));
  EXPECT_EQ(str(at(build_subject_reference(hv::Uuid{}), "reference")),
            "urn:uuid:00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(build_export_meta(false).is_null());

  // Nulls are placed at three depths: a member of an object inside an array, an element of that
  // array and a member of the outer object.
  json::Object inner;
  json::object_set(inner, "gone", Value());
  json::object_set(inner, "kept", Value(true));
  json::Array list;
  list.emplace_back(Value());
  list.emplace_back(Value(inner));
  json::Object outer;
  json::object_set(outer, "list", Value(list));
  json::object_set(outer, "null", Value());
  Value v(outer);
  // Works in place and goes down through arrays. It removes members, not elements: "gone" and
  // "null" disappear, while the null in the list stays and keeps its position.
  remove_null_members(v);
  EXPECT_EQ(json::to_compact(v), "{\"list\":[null,{\"kept\":true}]}");
  json::object_set(*v.as_object(), "empty", Value(json::Object{}));
  json::object_set(*v.as_object(), "blank", Value(""));
  // Goes further than the call before: the null list element, the empty object and the empty
  // string are removed as well.
  remove_empty_elements(v);
  EXPECT_EQ(json::to_compact(v), "{\"list\":[{\"kept\":true}]}");
}

}  // namespace
}  // namespace hv::domain
