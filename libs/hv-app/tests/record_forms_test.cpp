/*
 * Checks the JSON of clinical records, of the changes made to them, and of the payload that joins
 * a time, a change and a record. Two builders give one record of each kind, with the optional
 * fields filled or empty, and the round-trip and exact-text tests draw on them by index. Tables
 * then fix what the readers accept, from the kind tag through the body fields to the payload
 * around them. Other tests cover values that JSON cannot express and use a release hook to see
 * that the working text is zeroed when freed.
 */
#include <hv/app/forms/record_forms.hpp>
#include <hv/base/secure_memory.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hv::app {
namespace {

namespace d = hv::domain;

const d::Coding kIcd{d::CodeSystem::Icd10, "I10", "Гіпертензія", "Hypertension"};
const d::Coding kLoinc{d::CodeSystem::Loinc, "8867-4", "ЧСС", "Heart rate"};
// The half second makes round trips depend on the fraction and must be written as .5, not
// .500000000.
constexpr hv::Timestamp kAt{1718386200, 500'000'000};

// One record per kind with every optional field set. The newline, quotes and tab force escaping in
// the writer and unescaping in the reader, and 2020-02-29 is a real leap day that the date reader
// must accept.
std::vector<d::ClinicalRecord> full_records() {
  return {
      d::Condition{kIcd, d::ClinicalStatus::Remission, hv::CivilDate{2020, 2, 29},
                   d::Severity::Severe, "line1\n\"quoted\""},
      d::Allergy{"Penicillin", d::AllergyCategory::Medication, "rash", d::Severity::Moderate,
                 d::Criticality::High},
      d::Medication{"Metformin", "500 mg", d::Route::Oral, "twice daily",
                    d::MedicationStatus::Stopped, true, hv::CivilDate{2023, 1, 1},
                    hv::CivilDate{2024, 1, 1}, "diabetes"},
      d::Observation{kLoinc, d::ObservationCategory::VitalSign, 72.5, "/min", kAt},
      d::ClinicalNote{d::NoteType::Discharge, "Title", "Text\twith tab"},
      d::Encounter{d::EncounterClass::Inpatient, d::Department::Neurology, kAt,
                   hv::Timestamp{1718390000, 0}, "stroke"},
      d::TriageAssessment{d::TriageCategory::Expectant, "fall", "ladder", kAt},
  };
}

// The same seven kinds in the same order, with optional fields empty. Tests pick entries by
// position: 0 is the condition, 3 the observation, 4 the note, so reordering breaks them. Empty
// strings must come back as empty strings rather than as absent values, and the observation's time
// is the epoch itself.
std::vector<d::ClinicalRecord> bare_records() {
  return {
      d::Condition{kIcd, d::ClinicalStatus::Active, {}, {}, {}},
      d::Allergy{"", d::AllergyCategory::Food, {}, d::Severity::Mild, d::Criticality::Low},
      d::Medication{"a",
                    "b",
                    d::Route::Other,
                    "c",
                    d::MedicationStatus::Active,
                    false,
                    hv::CivilDate{2023, 1, 1},
                    {},
                    {}},
      d::Observation{kLoinc, d::ObservationCategory::Laboratory, 37.0, "Cel", {0, 0}},
      d::ClinicalNote{d::NoteType::Progress, "", ""},
      d::Encounter{d::EncounterClass::Emergency, d::Department::Emergency, kAt, {}, ""},
      d::TriageAssessment{d::TriageCategory::Immediate, "x", {}, kAt},
  };
}

json::Result<d::ClinicalRecord> read_record(std::string_view text) {
  return json::read_document(text, decode_clinical_record);
}

json::Result<d::Change> read_change(std::string_view text) {
  return json::read_document(text, decode_record_change);
}

std::string write_record(const d::ClinicalRecord& record) {
  std::string out;
  json::Writer w(out);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller still gets whatever text was written.
  EXPECT_TRUE(encode_clinical_record(w, record));
  return out;
}

TEST(RecordForms, EveryKindRoundTripsThroughThePayload) {
  const d::Change changes[] = {d::Created{}, d::Amended{"typo"},
                               d::EnteredInError{"wrong patient"}};
  // The braced list keeps both temporary vectors alive for the whole loop.
  for (const auto& set : {full_records(), bare_records()}) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      // Cycles the three changes over the seven kinds: records 0, 3 and 6 get Created, 1 and 4
      // Amended, 2 and 5 EnteredInError. Each change thus travels with several kinds.
      const d::Change& change = changes[i % 3];
      auto bytes = encode_record_payload(kAt, change, set[i]);
      ASSERT_TRUE(bytes) << i;
      auto back = decode_record_payload(*bytes);
      ASSERT_TRUE(back) << *bytes << ": " << back.error().display_text();
      EXPECT_EQ(back->record, set[i]) << *bytes;
      EXPECT_EQ(back->change, change);
      EXPECT_EQ(back->recorded_at, kAt);
    }
  }
}

TEST(RecordForms, WrittenFormsAreExact) {
  EXPECT_EQ(write_record(d::ClinicalNote{d::NoteType::Progress, "T", "X"}),
            R"({"kind":"note","noteType":"progress","title":"T","text":"X"})");
  // Empty optional fields are written as null, not left out, and the kind tag comes first.
  EXPECT_EQ(write_record(bare_records()[0]),
            R"({"kind":"condition","code":{"system":"icd10","code":"I10","display":"Гіпертензія",)"
            R"("displayEn":"Hypertension"},"clinicalStatus":"active","onset":null,"severity":null,)"
            R"("note":null})");
  // Three number rules meet here: 37.0 keeps its .0 although it is whole, a time with zero
  // nanoseconds has no fraction at all, and second 0 is written as 1970-01-01T00:00:00Z.
  EXPECT_EQ(*encode_record_payload({1718386200, 0}, d::Created{}, bare_records()[3]),
            R"({"recordedAt":"2024-06-14T17:30:00Z","change":{"type":"created"},"record":{)"
            R"("kind":"observation","code":{"system":"loinc","code":"8867-4","display":"ЧСС",)"
            R"("displayEn":"Heart rate"},"category":"laboratory","value":37.0,"unit":"Cel",)"
            R"("effectiveAt":"1970-01-01T00:00:00Z"}})");
  // Only a fragment is compared: the fraction shortened to .5, and the reason standing next to the
  // type inside change.
  auto payload = encode_record_payload(kAt, d::Amended{"r"}, bare_records()[4]);
  EXPECT_NE(
      payload->find(
          R"("recordedAt":"2024-06-14T17:30:00.5Z","change":{"type":"amended","reason":"r"})"),
      std::string::npos);
}

TEST(RecordForms, NonFiniteObservationValueIsRefusedNotWrittenNull) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // JSON has no token for NaN or infinity. Writing null instead would yield a payload that the
    // reader refuses, since an observation's value may not be null, so the write itself has to
    // fail.
    d::Observation o{kLoinc, d::ObservationCategory::VitalSign, bad, "/min", kAt};
    EXPECT_FALSE(encode_record_payload(kAt, d::Created{}, o));
  }
  // Instants outside the four-digit years have no RFC 3339 text either.
  EXPECT_FALSE(encode_record_payload({253402300800, 0}, d::Created{}, bare_records()[4]));
}

// The payload text is built in blocks wiped whenever they are let go, also
// when the write fails after the record's texts were written.
std::vector<bool>* g_payload_releases = nullptr;

// Called as a block is freed, and keeps just one flag per block: whether all its bytes were zero.
// Outside the test the pointer is null and the call has no effect.
void watch_payload_release(const void* block, std::size_t size) {
  if (g_payload_releases == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(block);
  g_payload_releases->push_back(std::all_of(p, p + size, [](unsigned char b) { return b == 0; }));
}

TEST(RecordForms, PayloadTextIsBuiltInBlocksWipedOnGrowthAndFailure) {
  std::vector<bool> releases;
  g_payload_releases = &releases;
  hv::set_secure_release_hook(&watch_payload_release);
  // The 400-byte unit makes the text outgrow its block more than once, hence at least three
  // releases: the outgrown blocks and the final one.
  d::Observation o{kLoinc, d::ObservationCategory::VitalSign, 36.6, std::string(400, 'u'), kAt};
  ASSERT_TRUE(encode_record_payload(kAt, d::Created{}, o));
  EXPECT_GE(releases.size(), 3u);
  EXPECT_TRUE(std::all_of(releases.begin(), releases.end(), [](bool zero) { return zero; }));
  // Starts the count afresh, so that the failing write has to show its own wiped block.
  releases.clear();
  o.effective_at = hv::Timestamp{253402300800, 0};  // no RFC 3339 text: fails after the unit
  EXPECT_FALSE(encode_record_payload(kAt, d::Created{}, o));
  EXPECT_GE(releases.size(), 1u);
  EXPECT_TRUE(std::all_of(releases.begin(), releases.end(), [](bool zero) { return zero; }));
  // Unhook before releases goes out of scope; the global would otherwise point to a destroyed
  // vector.
  hv::set_secure_release_hook(nullptr);
  g_payload_releases = nullptr;
}

TEST(RecordForms, TaggedRecordReadingRules) {
  using K = json::JsonErrorKind;
  struct Case {
    std::string_view text;
    bool ok;
    K kind;
  };
  // The tag may stand anywhere in an object, even last, but must be the first element of an array.
  // It has to be a plain string with exact spelling: "Note" and "note " are unknown values, and
  // {"note":null} is an invalid type although other enumerations take that form. An empty array
  // counts as a missing kind. Array bodies must have the exact length, one short or one over both
  // being InvalidLength. On accepted rows the kind column is not looked at.
  const Case cases[] = {
      {R"({"noteType":"progress","title":"T","text":"X","kind":"note"})", true, {}},
      {R"(["note","progress","T","X"])", true, {}},
      {R"({"kind":"note","kind":"note","noteType":"progress","title":"T","text":"X"})", false,
       K::DuplicateField},
      {R"({"noteType":"progress","title":"T","text":"X"})", false, K::MissingField},
      {R"([])", false, K::MissingField},
      {R"({"kind":"Note","noteType":"progress","title":"T","text":"X"})", false, K::UnknownValue},
      {R"({"kind":"note ","noteType":"progress","title":"T","text":"X"})", false, K::UnknownValue},
      {R"({"kind":4})", false, K::InvalidType},
      {R"({"kind":null})", false, K::InvalidType},
      {R"({"kind":{"note":null}})", false, K::InvalidType},
      {R"("note")", false, K::InvalidType},
      {R"(["note","progress","T"])", false, K::InvalidLength},
      {R"(["note","progress","T","X","Y"])", false, K::InvalidLength},
      // Unknown keys in a body are skipped, also repeated; a known key twice fails.
      {R"({"kind":"note","x":1,"x":[{}],"noteType":"progress","title":"T","text":"X"})", true, {}},
      {R"({"kind":"note","title":"T","title":"T","noteType":"progress","text":"X"})", false,
       K::DuplicateField},
      {R"({"kind":"note","Title":"T","noteType":"progress","text":"X"})", false, K::MissingField},
  };
  for (const Case& c : cases) {
    auto r = read_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
      // Errors found only after the tag is known, such as a missing body field, must still carry a
      // position in the text.
      EXPECT_NE(r.error().line, 0u) << c.text;
    }
  }
  EXPECT_EQ(read_record(R"({"noteType":"progress","title":"T","text":"X"})").error().message,
            "missing field `kind`");
  EXPECT_EQ(*read_record(R"(["note","progress","T","X"])"),
            d::ClinicalRecord(d::ClinicalNote{d::NoteType::Progress, "T", "X"}));
}

TEST(RecordForms, BodyFieldRules) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view message;  // checked when not empty
  };
  // Array lengths in messages leave out the tag: ["condition", code, "active", null, null] has
  // length 4. Too short and too long differ in wording. A misspelt key such as Code is skipped as
  // unknown, so the error is that code is missing. Body enumerations also take {"mild":{}}, which
  // decode_triage_category refuses when it reads from text. Nothing is converted between types:
  // critical rejects "true" and 1, and value rejects "1", though the integer 120 is read as a
  // double.
  const Case cases[] = {
      // Condition: only the required keys; optional keys null read the same.
      {R"({"kind":"condition","code":{"system":"icd10","code":"I10","display":"a","displayEn":"b"},"clinicalStatus":"active"})",
       true, ""},
      {R"({"kind":"condition","Code":{},"clinicalStatus":"active"})", false,
       "missing field `code`"},
      {R"({"kind":"condition","code":"I10","clinicalStatus":"active"})", false,
       "invalid type: string \"I10\", expected struct Coding"},
      {R"(["condition",["icd10","I10","a","b"],"active",null,null,null])", true, ""},
      {R"(["condition",["icd10","I10","a","b"],"active",null,null])", false,
       "invalid length 4, expected struct Condition with 5 elements"},
      {R"(["condition",["icd10","I10","a","b"],"active",null,null,null,null])", false,
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"kind":"condition","code":{"system":"icd10","code":"I10","display":"a","displayEn":"b","x":1,"x":2},"clinicalStatus":"active"})",
       true, ""},
      {R"({"kind":"condition","code":{"system":"icd10","code":"I10","code":"I11","display":"a","displayEn":"b"},"clinicalStatus":"active"})",
       false, "duplicate field `code`"},
      // Enumerations: text, {text: null}, {text: {}}; not case, {}, two keys or 0.
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","severity":{"mild":null}})",
       true, ""},
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","severity":{"mild":{}}})",
       true, ""},
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","severity":{"mild":1}})",
       false, ""},
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","severity":{}})",
       false, ""},
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","severity":{"mild":null,"severe":null}})",
       false, ""},
      {R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"Active"})", false,
       ""},
      // Allergy: severity required (null fails), reaction optional.
      {R"({"kind":"allergy","substance":"s","category":"food","criticality":"low"})", false,
       "missing field `severity`"},
      {R"({"kind":"allergy","substance":"s","category":"food","severity":null,"criticality":"low"})",
       false, ""},
      {R"({"kind":"allergy","substance":"s","category":"food","severity":"mild","criticality":"low"})",
       true, ""},
      // Medication: critical must be a boolean; the first missing key is named.
      {R"({"kind":"medication","dose":"d","route":"oral","frequency":"f","status":"active","critical":"true"})",
       false, ""},
      {R"({"kind":"medication","dose":"d","route":"oral","frequency":"f","status":"active","critical":true})",
       false, "missing field `name`"},
      {R"({"kind":"medication","name":"n","dose":"d","route":"oral","frequency":"f","status":"active","critical":1,"start":"2024-01-01"})",
       false, ""},
      // Observation: any number; null or a string fails.
      {R"({"kind":"observation","code":["loinc","1","a","b"],"category":"vitalSign","value":120,"unit":"u","effectiveAt":"2024-01-01T00:00:00Z"})",
       true, ""},
      {R"({"kind":"observation","code":["loinc","1","a","b"],"category":"vitalSign","value":null,"unit":"u","effectiveAt":"2024-01-01T00:00:00Z"})",
       false, "invalid type: null, expected double"},
      {R"({"kind":"observation","code":["loinc","1","a","b"],"category":"vitalSign","value":"1","unit":"u","effectiveAt":"2024-01-01T00:00:00Z"})",
       false, ""},
      // Encounter: end optional, department required.
      {R"({"kind":"encounter","class":"outpatient","department":"surgery","start":"2024-01-01T00:00:00+02:00","reason":"r"})",
       true, ""},
      {R"({"kind":"encounter","class":"outpatient","start":"2024-01-01T00:00:00Z","reason":"r"})",
       false, "missing field `department`"},
      // Triage: mechanism optional, assessedAt required.
      {R"({"kind":"triage","category":"minor","chiefComplaint":"c","assessedAt":"2024-01-01T00:00:00Z"})",
       true, ""},
      {R"({"kind":"triage","category":"minor","chiefComplaint":"c"})", false,
       "missing field `assessedAt`"},
  };
  for (const Case& c : cases) {
    auto r = read_record(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Rows with an empty message fix only the verdict.
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
  auto obs = read_record(
      R"({"kind":"observation","code":["loinc","1","a","b"],"category":"vitalSign","value":-3.5e1,"unit":"u","effectiveAt":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(obs);
  // Sign and exponent are both applied: -3.5e1 is -35. That is exact in a double, so plain
  // equality is enough.
  EXPECT_EQ(std::get<d::Observation>(*obs).value, -35.0);
}

TEST(RecordForms, ChangeReadingRules) {
  struct Case {
    std::string_view text;
    int type;  // -1 fails
  };
  // type is the index of the alternative in Change: 0 Created, 1 Amended, 2 EnteredInError. In an
  // object, extra keys are skipped, so created may even carry a reason. In an array the length is
  // strict, so ["created","x"] fails. Amended needs its reason in both forms, and null does not
  // count as one. A reason given twice is refused even when both texts are equal.
  const Case cases[] = {
      {R"({"type":"created"})", 0},
      {R"({"type":"created","reason":"ignored"})", 0},
      {R"(["created"])", 0},
      {R"(["created","x"])", -1},
      {R"({"type":"amended","reason":"r"})", 1},
      {R"({"reason":"r","extra":1,"type":"amended"})", 1},
      {R"(["amended","r"])", 1},
      {R"(["amended"])", -1},
      {R"(["amended","r","s"])", -1},
      {R"({"type":"amended"})", -1},
      {R"({"type":"amended","reason":null})", -1},
      {R"({"type":"amended","reason":"a","reason":"a"})", -1},
      {R"({"type":"enteredInError","reason":" r "})", 2},
      {R"({"type":"Created"})", -1},
      {R"({"type":"created","type":"created"})", -1},
      {R"({})", -1},
      {R"("created")", -1},
  };
  for (const Case& c : cases) {
    auto r = read_change(c.text);
    if (c.type < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(static_cast<int>(r->index()), c.type) << c.text;
    }
  }
  // The reason is kept as written, with its surrounding spaces.
  EXPECT_EQ(std::get<d::EnteredInError>(*read_change(R"({"type":"enteredInError","reason":" r "})"))
                .reason,
            " r ");
  // The tag is not counted, so an array holding only the tag has length 0, not 1.
  EXPECT_EQ(read_change(R"(["amended"])").error().message,
            "invalid length 0, expected struct variant Change::Amended with 1 element");
}

TEST(RecordForms, PayloadReadingRules) {
  const std::string note = R"({"kind":"note","noteType":"progress","title":"T","text":"X"})";
  const std::string at = R"("2024-06-14T17:30:00Z")";
  struct Case {
    std::string text;
    bool ok;
  };
  // The outer object is stricter than what it holds: an unknown key x fails here, while records
  // and changes skip theirs. Key order is free, and an array needs exactly three elements, so two
  // and four both fail. White space after the document is allowed, other text is not. recordedAt
  // must have an offset and may appear only once.
  const Case cases[] = {
      {"{\"recordedAt\":" + at + ",\"change\":{\"type\":\"created\"},\"record\":" + note + "}",
       true},
      {"{\"record\":" + note + ",\"change\":[\"created\"],\"recordedAt\":" + at + "}  \n", true},
      {"[" + at + ",{\"type\":\"created\"}," + note + "]", true},
      {"[" + at + ",{\"type\":\"created\"}]", false},
      {"[" + at + ",{\"type\":\"created\"}," + note + ",1]", false},
      {"{\"recordedAt\":" + at + ",\"change\":{\"type\":\"created\"},\"record\":" + note +
           ",\"x\":1}",
       false},
      {"{\"recordedAt\":" + at + ",\"recordedAt\":" + at +
           ",\"change\":{\"type\":\"created\"},\"record\":" + note + "}",
       false},
      {"{\"change\":{\"type\":\"created\"},\"record\":" + note + "}", false},
      {"{\"recordedAt\":\"2024-06-14T17:30:00\",\"change\":{\"type\":\"created\"},\"record\":" +
           note + "}",
       false},
      {"{\"recordedAt\":" + at + ",\"change\":{\"type\":\"created\"},\"record\":" + note + "} x",
       false},
      {"\"payload\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_record_payload(c.text).has_value(), c.ok) << c.text;
  // Both recordedAt and record are absent; the one reported is the first in field order.
  EXPECT_EQ(decode_record_payload("{\"change\":{\"type\":\"created\"}}").error().message,
            "missing field `recordedAt`");
}

TEST(RecordForms, AllergyFieldsAreIdentifiedExactly) {
  // Known keys map to their position in the body, 0 to 4, and anything else gives 5, one past the
  // last. The match is on the whole key: a prefix such as sub, another case or a trailing space
  // all give 5. So does kind, as the tag is not a body field.
  const std::pair<std::string_view, std::uint8_t> cases[] = {
      {"substance", 0}, {"category", 1}, {"reaction", 2}, {"severity", 3},  {"criticality", 4},
      {"Substance", 5}, {"sub", 5},      {"", 5},         {"severity ", 5}, {"kind", 5}};
  for (const auto& [key, field] : cases) EXPECT_EQ(identify_allergy_field(key), field) << key;
}

}  // namespace
}  // namespace hv::app
