// The argument readers: whole refusal texts compared in tables, and what the accepted forms read
// as.

#include <gtest/gtest.h>

#include <hv/app/forms/patient_forms.hpp>
#include <hv/json/fields.hpp>
#include <hv/json/reader.hpp>

#include <string>

#include "hv/shell/arguments.hpp"
#include "hv/shell/payloads.hpp"

namespace hv::shell {
namespace {
namespace d = hv::domain;

// Parses an input for the readers under test. Text that is not JSON is recorded as a failure with
// its input, and a default value is returned so that the remaining rows still run.
json::Value held(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_value(json::ObjectMode::Map);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Turns a result into text that a table can compare. An input that was accepted by mistake shows
// up as "<read>" against the expected message, and error() is called only on a result that failed.
template <class R>
std::string refusal(const R& result) {
  return result ? std::string("<read>") : result.error();
}

// One table row: the JSON text and the whole message it must give. The message owns its text
// because some rows join it from kDepartments at run time.
struct Refusal {
  std::string_view input;
  std::string message;
};

// The end of the unknown-variant message for departments, shared by the enumeration, new member
// and patient query checks. The order counts too: read_record_enum gives a position in this order.
constexpr std::string_view kDepartments =
    "one of `emergency`, `internalMedicine`, `surgery`, `trauma`, `neurology`, `pediatrics`";

// An enumeration value may be a string or a map with one key whose value is null, so "admin" and
// {"admin":null} mean the same. The rows show the order of the checks on a map: first the number
// of keys, then the variant name, then the content. That is why {"boss":null} is refused for its
// name and {"admin":1} for its content.
TEST(ShellArguments, EnumerationRulesRefuseWithTheirTexts) {
  const Refusal role[] = {
      {R"("Admin")", "unknown variant `Admin`, expected one of `doctor`, `nurse`, `admin`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"admin":null,"nurse":null})", "invalid value: map, expected map with a single key"},
      {R"({"boss":null})", "unknown variant `boss`, expected one of `doctor`, `nurse`, `admin`"},
      {R"({"admin":{}})", "invalid type: map, expected unit"},
      {R"({"admin":1})", "invalid type: integer `1`, expected unit"},
      {"null", "invalid type: null, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"-2", "invalid type: integer `-2`, expected string or map"},
      {"0.5", "invalid type: floating point `0.5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const Refusal& c : role)
    EXPECT_EQ(refusal(parse_role_arg(held(c.input))), c.message) << c.input;

  // Variant names match by exact case, so "Surgery" is unknown although "surgery" is a department.
  EXPECT_EQ(refusal(parse_department_arg(held(R"("Surgery")"))),
            "unknown variant `Surgery`, expected " + std::string(kDepartments));
  EXPECT_EQ(refusal(parse_department_arg(held(R"({"surgery":{}})"))),
            "invalid type: map, expected unit");
  EXPECT_EQ(refusal(parse_language_arg(held(R"({"en":1})"))),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(refusal(parse_language_arg(held(R"({"uk":null,"en":null})"))),
            "invalid value: map, expected map with a single key");
  // With two variants the message joins them with "or"; with three or more, as for the roles
  // above, it lists them after "one of".
  EXPECT_EQ(refusal(parse_language_arg(held(R"("de")"))),
            "unknown variant `de`, expected `uk` or `en`");
  EXPECT_EQ(refusal(parse_break_glass_reason(held(R"("emergency_care")"))),
            "unknown variant `emergency_care`, expected one of `emergencyCare`, "
            "`consultationRequested`, `continuityOfCare`, `other`");
  // The kind tag has no map form: {"condition":null} is refused here, while the enumeration
  // readers above take a map with a single null.
  EXPECT_EQ(refusal(parse_record_kind_tag(held(R"({"condition":null})"))),
            "invalid type: map, expected variant identifier");
  EXPECT_EQ(refusal(parse_record_kind_tag(held("3"))),
            "invalid type: integer `3`, expected variant identifier");
  // A string names its text with quotes, backslashes and control characters escaped.
  EXPECT_EQ(refusal(parse_record_kind_tag(held(R"(["a\"b\\c\n"])").as_array()->front())),
            "unknown variant `a\"b\\c\n`, expected one of `condition`, `allergy`, `medication`, "
            "`observation`, `note`, `encounter`, `triage`");
  EXPECT_EQ(describe_found(held(R"("a\"b\\c\n\u0001")")), R"(string "a\"b\\c\n\u{1}")");
  EXPECT_EQ(refusal(read_record_enum(held("null"), d::enum_texts<d::Severity>())),
            "invalid type: null, expected string or map");

  // The accepted forms.
  EXPECT_EQ(*parse_role_arg(held(R"({"admin":null})")), d::Role::Admin);
  // The first star opens the result, which itself holds an optional. Null is therefore an accepted
  // value meaning no department, not a refusal.
  EXPECT_EQ(*parse_department_arg(held("null")), std::nullopt);
  EXPECT_EQ(*parse_department_arg(held(R"({"surgery":null})")), d::Department::Surgery);
  EXPECT_EQ(*parse_language_arg(held(R"({"en":null})")), Language::En);
  EXPECT_EQ(*parse_theme(held(R"("dark")")), Theme::Dark);
  // This reader returns the position of the text in the list: surgery is the third department, so
  // 2. It also takes an empty map as the variant's content, which parse_department_arg refuses
  // above with "expected unit".
  EXPECT_EQ(*read_record_enum(held(R"({"surgery":{}})"), d::enum_texts<d::Department>()), 2u);
}

// A record is either an object tagged by `kind` or an array whose first element is that tag. The
// tag chooses which fields are read, so both {} and [] fail on the missing kind before anything
// else is looked at.
TEST(ShellArguments, ClinicalRecordRefusals) {
  // Array lengths in the messages leave out the tag: ["note","triage"] has length 1, and a note
  // array of five elements has length 4. A coding array has no tag, so its three or five elements
  // are counted in full. Arrays that are too short name the struct, while those that are too long
  // name only the number of elements wanted.
  const Refusal cases[] = {
      {"null", "invalid type: null, expected internally tagged enum ClinicalRecord"},
      {R"("note")",
       "invalid type: string \"note\", expected internally tagged enum ClinicalRecord"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"Kind":"note","noteType":"triage","title":"t","text":"x"})", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"Note"})",
       "unknown variant `Note`, expected one of `condition`, `allergy`, `medication`, "
       "`observation`, "
       "`note`, `encounter`, `triage`"},
      {R"({"kind":"allergy","substance":"x","category":"food","criticality":"low"})",
       "missing field `severity`"},
      {R"({"kind":"allergy","substance":"x","category":"food","severity":"mild","criticality":"medium"})",
       "unknown variant `medium`, expected `low` or `high`"},
      {R"({"kind":"medication","name":"n","frequency":"f","status":"active","critical":true,"start":"2024-01-01"})",
       "missing field `dose`"},
      // A type failure comes before a missing field.
      {R"({"kind":"medication","critical":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"medication","route":0})", "invalid type: integer `0`, expected string or map"},
      {R"({"kind":"medication","route":0.5})",
       "invalid type: floating point `0.5`, expected string or map"},
      {R"({"kind":"medication","route":true})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"kind":"observation","value":"37"})", "invalid type: string \"37\", expected f64"},
      {R"({"kind":"note","noteType":"triage","title":null,"text":"x"})",
       "invalid type: null, expected a string"},
      {R"({"kind":"condition","onset":5})", "invalid type: integer `5`, expected a date string"},
      {R"({"kind":"triage","assessedAt":false})",
       "invalid type: boolean `false`, expected a timestamp string"},
      {R"(["note","triage"])", "invalid length 1, expected struct ClinicalNote with 3 elements"},
      {R"(["note","triage","t","x","extra"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["condition"])", "invalid length 0, expected struct Condition with 5 elements"},
      {R"(["allergy","a"])", "invalid length 1, expected struct Allergy with 5 elements"},
      {R"(["medication"])", "invalid length 0, expected struct Medication with 9 elements"},
      {R"(["observation"])", "invalid length 0, expected struct Observation with 5 elements"},
      {R"(["encounter"])", "invalid length 0, expected struct Encounter with 5 elements"},
      {R"(["triage"])", "invalid length 0, expected struct TriageAssessment with 4 elements"},
      // Codings.
      {R"({"kind":"condition","code":{"code":1,"system":"snomed"}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"condition","code":{"system":"icd10","code":"I10","display":"x"}})",
       "missing field `displayEn`"},
      {R"({"kind":"condition","code":{"code":"I10","displayEn":"x"}})", "missing field `system`"},
      {R"({"kind":"condition","code":{"system":"ICD10","code":"I10","display":"x","displayEn":"y"}})",
       "unknown variant `ICD10`, expected `icd10` or `loinc`"},
      {R"({"kind":"condition","code":["icd10","I10","x"]})",
       "invalid length 3, expected struct Coding with 4 elements"},
      {R"({"kind":"condition","code":["icd10","I10","x","y","z"]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"condition","code":"I10"})",
       "invalid type: string \"I10\", expected struct Coding"},
      {R"({"kind":"condition","code":{"system":"icd10","code":"I10","display":"x","displayEn":"y"},"clinicalStatus":{"active":[]}})",
       "invalid type: sequence, expected unit"},
  };
  for (const Refusal& c : cases)
    EXPECT_EQ(refusal(parse_clinical_record_arg(held(c.input))), c.message) << c.input;
  // The calendar parser's message for an instant without an offset.
  const auto no_offset = parse_clinical_record_arg(held(
      R"({"kind":"encounter","class":"inpatient","department":"trauma","start":"2024-01-01T10:00:00","reason":"r"})"));
  // The test must stop here if the record was read, because error() below needs a result that
  // failed.
  ASSERT_FALSE(no_offset);
  EXPECT_FALSE(no_offset.error().empty());
}

// The same allergy is written three ways: tag first with an empty map as the category's content,
// tag last with a null reaction and an unknown `comment` key, and as an array. Equality shows that
// the place of the tag does not matter and that a null reaction equals an absent one.
TEST(ShellArguments, ClinicalRecordAcceptedFormsReadAlike) {
  const auto first = parse_clinical_record_arg(held(
      R"({"kind":"allergy","substance":"x","category":{"food":{}},"severity":"mild","criticality":"low"})"));
  const auto last = parse_clinical_record_arg(held(
      R"({"substance":"x","category":"food","reaction":null,"severity":"mild","criticality":{"low":null},"comment":[1],"kind":"allergy"})"));
  const auto array = parse_clinical_record_arg(held(R"(["allergy","x","food",null,"mild","low"])"));
  ASSERT_TRUE(first && last && array);
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(*first, *array);
  // std::get throws if the record holds another alternative, so this line also checks that the tag
  // chose Allergy.
  const auto& allergy = std::get<d::Allergy>(*first);
  EXPECT_EQ(allergy.reaction, std::nullopt);

  const auto obs = parse_clinical_record_arg(held(
      R"({"kind":"observation","code":{"system":"loinc","code":"8310-5","display":"a","displayEn":"b","extra":{}},)"
      R"("category":"vitalSign","value":37,"unit":"Cel","effectiveAt":"2024-01-01T12:00:00+02:00"})"));
  ASSERT_TRUE(obs);
  const auto& o = std::get<d::Observation>(*obs);
  // The integer 37 is accepted where a floating point number is expected, while the string "37" is
  // refused in the table above.
  EXPECT_EQ(o.value, 37.0);
  // The offset is taken off the local time: 12:00 at +02:00 is ten hours after midnight Z, so
  // 1704067200 + 36000 = 1704103200.
  EXPECT_EQ(o.effective_at, (hv::Timestamp{1704103200, 0}));  // 10:00 Z
  // An extra key, or a key in another case, is skipped; the note stays absent.
  const auto cond = parse_clinical_record_arg(held(
      R"({"kind":"condition","code":["icd10","I10","a","b"],"clinicalStatus":"active","Note":"x","comment":1})"));
  ASSERT_TRUE(cond);
  EXPECT_EQ(std::get<d::Condition>(*cond).note, std::nullopt);
  EXPECT_EQ(std::get<d::Condition>(*cond).severity, std::nullopt);
  // Empty title and text are accepted: the reader wants these fields to be present, not to have
  // content.
  const auto note = parse_clinical_record_arg(held(R"(["note","triage","",""])"));
  ASSERT_TRUE(note);

  // What a reply writes reads back to the same record.
  for (const d::ClinicalRecord& record : {*first, *obs, *cond, *note}) {
    std::string out;
    json::Writer w(out);
    // The test ends here if the write fails, since the text in `out` would then not be worth
    // parsing.
    ASSERT_TRUE(write_clinical_record(w, record));
    const auto back = parse_clinical_record_arg(held(out));
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(*back, record) << out;
  }
}

// The argument records differ in how they treat unknown keys. A new member refuses them, as the
// `password` row shows, while a patient query and a break-glass request skip them. A change to
// shared reading code has to keep this difference.
TEST(ShellArguments, ArgumentRecords) {
  // A new member's array must have four elements, and one that is too long is refused with other
  // words than a clinical record's array.
  const Refusal member[] = {
      {R"({"username":"a","displayName":"A","role":"Admin"})",
       "unknown variant `Admin`, expected one of `doctor`, `nurse`, `admin`"},
      {R"({"username":"a","displayName":"A"})", "missing field `role`"},
      {R"({"role":"nurse"})", "missing field `username`"},
      {R"({"username":"a","displayName":"A","role":null})",
       "invalid type: null, expected string or map"},
      {R"({"username":"a","displayName":"A","role":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"username":"a","displayName":"A","role":"nurse","password":"x"})",
       "unknown field `password`, expected one of `username`, `displayName`, `role`, `department`"},
      // Keys are examined in byte order: department before displayName before role.
      {R"({"username":1,"role":"x","department":"y","displayName":2})",
       "unknown variant `y`, expected " + std::string(kDepartments)},
      {R"(["a","A","nurse"])", "invalid length 3, expected struct NewMember with 4 elements"},
      {R"(["a","A","nurse",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct NewMember"},
  };
  for (const Refusal& c : member)
    EXPECT_EQ(refusal(read_new_member_arg(held(c.input))), c.message) << c.input;
  // Leaving out the department and writing null give the same member. Only the object form may
  // leave it out: the array form needs a null in the fourth place, as the three-element row above
  // is refused.
  const auto nurse =
      read_new_member_arg(held(R"({"username":"a","displayName":"A","role":"nurse"})"));
  const auto nurse_null = read_new_member_arg(
      held(R"({"username":"a","displayName":"A","role":"nurse","department":null})"));
  const auto nurse_array = read_new_member_arg(held(R"(["a","A","nurse",null])"));
  ASSERT_TRUE(nurse && nurse_null && nurse_array);
  EXPECT_EQ(*nurse, *nurse_null);
  EXPECT_EQ(*nurse, *nurse_array);
  // Fields are identified by their position in the list that the unknown-field message prints:
  // username 0, displayName 1, role 2.
  EXPECT_EQ(*identify_new_member_field("role"), 2u);

  // The limit rows separate two refusals. An integer outside the range is an invalid value: -1 is
  // below it and 4294967296 is 2^32, one more than u32 can hold. A fraction is an invalid type.
  // `onlyMyDepartment` may be absent, but it is a plain boolean, so null is refused.
  const Refusal query[] = {
      {R"({"onlyMyDepartment":null})", "invalid type: null, expected a boolean"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"department":"Surgery"})",
       "unknown variant `Surgery`, expected " + std::string(kDepartments)},
      {R"([null,null,false,null])",
       "invalid length 4, expected struct PatientQuery with 5 elements"},
  };
  for (const Refusal& c : query)
    EXPECT_EQ(refusal(read_patient_query_arg(held(c.input))), c.message) << c.input;
  // No field of a query is required: with only an unknown key in the object, the result equals a
  // default query.
  EXPECT_EQ(*read_patient_query_arg(held(R"({"other":[1]})")), PatientQuery{});
  // A limit of 0 is kept as 0 and not turned into an absent limit.
  EXPECT_EQ(*read_patient_query_arg(held(R"({"limit":0,"text":"ab","onlyMyDepartment":true})")),
            (PatientQuery{"ab", std::nullopt, true, std::nullopt, 0u}));
  EXPECT_EQ(*read_patient_query_arg(held(R"(["t","trauma",false,"50",7])")),
            (PatientQuery{"t", d::Department::Trauma, false, "50", 7u}));

  // The reason is valid here, so reading goes on far enough to find that the justification is
  // missing.
  EXPECT_EQ(refusal(read_break_glass_arg(held(R"({"reason":"other"})"))),
            "missing field `justification`");
  EXPECT_EQ(
      refusal(read_break_glass_arg(held(R"({"reason":"emergency_care","justification":""})"))),
      "unknown variant `emergency_care`, expected one of `emergencyCare`, "
      "`consultationRequested`, `continuityOfCare`, `other`");
  // The reader takes an empty justification as it is; it asks only that the field is there.
  EXPECT_EQ(*read_break_glass_arg(held(R"({"reason":"other","justification":"","x":1})")),
            (BreakGlassRequest{BreakGlassReason::Other, ""}));

  // Same split as for u32: a negative integer is an invalid value, a fraction an invalid type.
  EXPECT_EQ(refusal(read_u64_arg(held("-1"))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(refusal(read_u64_arg(held("1.5"))), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(refusal(read_text_arg(held("7"))), "invalid type: integer `7`, expected a string");
  // Only acceptance is compared for UUIDs, not the refusal text.
  EXPECT_FALSE(read_uuid_arg(held(R"("nope")")));
  EXPECT_TRUE(read_uuid_arg(held(R"("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")")));
}

// The typed readers of the audit detail texts that sit below the shell.
TEST(ShellArguments, TextReadersOfTheAuditDetails) {
  // These lambdas run a typed reader directly on the text, without building a value through held()
  // first. Their errors carry a `message` member, so refusal() is not used here.
  const auto count = [](std::string_view text) {
    return json::read_document(text, json::read_json_count_from_text);
  };
  // This is 2^64 - 1, the largest 64-bit count. It must come through exactly; a double on the way
  // would round it to 2^64.
  EXPECT_EQ(*count("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(count("-1").error().message, "invalid value: integer `-1`, expected usize");
  // The message repeats the number as it was written, and 1.0 is refused although its value is
  // whole.
  EXPECT_EQ(count("1.0").error().message, "invalid type: floating point `1.0`, expected usize");
  const auto list = [](std::string_view text) {
    return json::read_document(text, json::read_string_list_from_text);
  };
  // The input holds the two-character JSON escape, and the expected string holds the line feed it
  // stands for.
  EXPECT_EQ(*list(R"(["/mnt/a","b\n"])"), (std::vector<std::string>{"/mnt/a", "b\n"}));
  // A trailing comma is refused, and on the next line a bare string is not taken as a list of one.
  EXPECT_FALSE(list(R"(["a",])"));
  EXPECT_FALSE(list(R"("a")"));
  const auto dep = [](std::string_view text) {
    return json::read_document(text, app::read_optional_department);
  };
  EXPECT_EQ(*dep("null"), std::nullopt);
  EXPECT_EQ(*dep(R"("trauma")"), d::Department::Trauma);
  // A null that is cut short is an error and must not be read as "no department".
  EXPECT_FALSE(dep("nul"));
  EXPECT_FALSE(dep(R"("Trauma")"));
}

}  // namespace
}  // namespace hv::shell
