/*
 * Checks the JSON forms of patient data in both directions: the exact text the encoders append,
 * and which texts the decoders accept or refuse. Most tests write a value and read it back, or run
 * a table of texts with the expected verdict and sometimes the message. Two tests look at failure:
 * a refused write leaves the caller's string alone, and a release hook, which reports through a
 * global pointer, shows that the working blocks are zero when freed. The last tests put the
 * department and triage codecs through their text and object forms.
 */
#include <hv/app/forms/patient_forms.hpp>
#include <hv/base/secure_memory.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace hv::app {
namespace {

namespace d = hv::domain;

json::Result<ClinicalFlags> flags(std::string_view text) { return decode_clinical_flags(text); }

// The default value is compared as whole text, so key order and the explicit nulls for triage and
// lastActivity are part of the contract, not just the values.
TEST(ClinicalFlagsForm, WritesSevenKeysAndReadsBack) {
  ClinicalFlags none;
  std::string out;
  ASSERT_TRUE(encode_clinical_flags(none, out));
  EXPECT_EQ(out, R"({"allergyCount":0,"highRiskAllergy":false,"criticalMedicationCount":0,)"
                 R"("activeConditionCount":0,"triage":null,"admitted":false,"lastActivity":null})");
  EXPECT_EQ(*flags(out), none);

  // Upper edges: 4294967295 is the largest 32-bit unsigned count, and 123'000'000 nanoseconds must
  // be written as .123, without the trailing zeros.
  const ClinicalFlags full{3,
                           true,
                           4294967295u,
                           2,
                           d::TriageCategory::Delayed,
                           true,
                           hv::Timestamp{1718386200, 123'000'000}};
  // The encoder appends, so without this the second document would follow the first and the
  // read-back would fail.
  out.clear();
  ASSERT_TRUE(encode_clinical_flags(full, out));
  EXPECT_NE(out.find(R"("triage":"delayed")"), std::string::npos);
  EXPECT_NE(out.find(R"("lastActivity":"2024-06-14T17:30:00.123Z")"), std::string::npos);
  EXPECT_EQ(*flags(out), full);
}

TEST(ClinicalFlagsForm, ReadingRules) {
  const std::string req =
      R"("allergyCount":1,"highRiskAllergy":true,"criticalMedicationCount":0,"activeConditionCount":2,"admitted":false)";
  struct Case {
    std::string text;
    bool ok;
  };
  // triage and lastActivity may be absent, but the other five keys may not. Unknown keys are
  // skipped, while a known key given twice fails. Counts must fit 32 unsigned bits, so -1 and
  // 4294967296 are both refused. A time needs an offset: +02:00 is accepted, none is not. The
  // array form has no optional tail, so six elements fail even though the seventh could have been
  // null.
  const Case cases[] = {
      {"{" + req + "}", true},
      {"{" + req + R"(,"extra":{"nested":[1,{"a":null}]})" + "}", true},
      {"{" + req + R"(,"triage":{"minor":null})" + "}", true},
      {"{" + req + R"(,"triage":{"minor":{}})" + "}", false},
      {"{" + req + R"(,"triage":"Immediate")" + "}", false},
      {"{" + req + R"(,"lastActivity":"2024-06-14T19:30:00+02:00")" + "}", true},
      {"{" + req + R"(,"lastActivity":"2024-06-14T19:30:00")" + "}", false},
      {"{" + req + R"(,"admitted":true)" + "}", false},
      {R"({"allergyCount":-1,"highRiskAllergy":true,"criticalMedicationCount":0,"activeConditionCount":2,"admitted":false})",
       false},
      {R"({"allergyCount":4294967296,"highRiskAllergy":true,"criticalMedicationCount":0,"activeConditionCount":2,"admitted":false})",
       false},
      {R"({"highRiskAllergy":true,"criticalMedicationCount":0,"activeConditionCount":2,"admitted":false})",
       false},
      {R"([1,true,0,2,null,false,null])", true},
      {R"([1,true,0,2,"expectant",false,"2024-01-01T00:00:00Z"])", true},
      {R"([1,true,0,2,null,false])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(flags(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(flags(R"([1,true,0,2,null,false])").error().message,
            "invalid length 6, expected struct ClinicalFlags with 7 elements");
  // Six keys are absent, four of them required; the error names the first in field order.
  EXPECT_EQ(flags(R"({"allergyCount":1})").error().message, "missing field `highRiskAllergy`");
}

// Fills all eleven fields, the optional ones included, so the round trip covers each nested block.
d::Demographics sample() {
  d::Demographics p;
  p.family_name = "Шевченко";
  p.given_name = "Тарас";
  p.patronymic = "Григорович";
  p.birth_date = {1814, 3, 9};
  p.sex = d::Sex::Male;
  p.identifiers = {{d::IdentifierSystem::Rnokpp, "1234567890"},
                   {d::IdentifierSystem::Internal, "A-1"}};
  p.phone = "+380 44 000 0000";
  p.address = d::Address{"Київська", "Київ", "Хрещатик, 1"};
  p.blood_type = d::BloodType{d::BloodGroup::AB, d::Rh::Negative};
  p.emergency_contact = d::EmergencyContact{"Name", "brother", "+380"};
  p.department = d::Department::InternalMedicine;
  return p;
}

TEST(DemographicsForm, RoundTripsAndIsCanonical) {
  const d::Demographics full = sample();
  std::string out;
  ASSERT_TRUE(encode_demographics(full, out));
  EXPECT_EQ(*decode_demographics_document(out), full);

  d::Demographics bare;
  bare.family_name = "F";
  bare.given_name = "G";
  bare.birth_date = {2000, 1, 2};
  bare.sex = d::Sex::Unknown;
  bare.department = d::Department::Pediatrics;
  out.clear();
  ASSERT_TRUE(encode_demographics(bare, out));
  EXPECT_EQ(out, R"({"familyName":"F","givenName":"G","patronymic":null,"birthDate":"2000-01-02",)"
                 R"("sex":"unknown","identifiers":[],"phone":null,"address":null,"bloodType":null,)"
                 R"("emergencyContact":null,"department":"pediatrics"})");
  EXPECT_EQ(*decode_demographics_document(out), bare);
  // The same block without the optional keys, in another order, with array forms.
  const std::string other =
      R"({"department":{"pediatrics":null},"identifiers":[],"sex":"unknown","birthDate":"2000-01-02",)"
      R"("givenName":"G","familyName":"F","unknown":{"x":[1,2]}})";
  // Reading a text with other key order, an object-form department and an unknown key, then
  // writing it again, must give exactly the bytes of out. That is what canonical means here.
  auto back = decode_demographics_document(other);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);
  std::string again;
  ASSERT_TRUE(encode_demographics(*back, again));
  EXPECT_EQ(again, out);

  // The outer block and each nested one can be arrays, with values taken by position. Absent
  // optionals must then be written as null to keep the count at eleven.
  auto arrays = decode_demographics_document(
      R"(["F","G",null,"2000-01-02","unknown",[["unzr","1"]],null,["o","c","s"],["ab","negative"],null,"pediatrics"])");
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(arrays->blood_type, (d::BloodType{d::BloodGroup::AB, d::Rh::Negative}));
  EXPECT_EQ(arrays->identifiers.at(0).value, "1");
}

TEST(PatientForms, WriterFailureLeavesTheCallersBufferAsItWas) {
  // Instants and dates with no RFC 3339 text (five-digit years) are refused
  // before anything is appended.
  std::string out = "kept";
  ClinicalFlags flags_out;
  // 253402300800 is 10000-01-01T00:00:00Z, the first second whose year needs five digits.
  flags_out.last_activity = hv::Timestamp{253402300800, 0};
  EXPECT_FALSE(encode_clinical_flags(flags_out, out));
  EXPECT_EQ(out, "kept");
  d::Demographics bad;
  bad.family_name = "F";
  bad.birth_date = {10000, 1, 1};
  EXPECT_FALSE(encode_demographics(bad, out));
  EXPECT_EQ(out, "kept");
  // One second earlier is the last that can be written. The single nanosecond must keep all nine
  // fraction digits, giving .000000001.
  flags_out.last_activity = hv::Timestamp{253402300799, 1};
  ASSERT_TRUE(encode_clinical_flags(flags_out, out));
  EXPECT_NE(out.find(R"("lastActivity":"9999-12-31T23:59:59.000000001Z"})"), std::string::npos)
      << out;
  // rfind with position 0 matches only at the start, so this proves that the document was appended
  // after the existing text.
  EXPECT_EQ(out.rfind("kept{", 0), 0u);
}

// The text of patient data is built in blocks that are wiped whenever they
// are let go: when the text outgrows one, when it is done, and when the write
// fails half-way.
std::vector<std::pair<std::size_t, bool>>* g_secure_releases = nullptr;

// Runs as a block is let go, while its bytes can still be read, and records the size and whether
// each byte is zero. It captures nothing, so the running test supplies its vector through the
// global; with a null pointer it does nothing.
void watch_secure_release(const void* block, std::size_t size) {
  if (g_secure_releases == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(block);
  g_secure_releases->emplace_back(size,
                                  std::all_of(p, p + size, [](unsigned char b) { return b == 0; }));
}

TEST(PatientForms, TextIsBuiltInBlocksWipedOnGrowthAndFailure) {
  std::vector<std::pair<std::size_t, bool>> releases;
  g_secure_releases = &releases;
  hv::set_secure_release_hook(&watch_secure_release);
  d::Demographics demo;
  demo.family_name = std::string(300, 'F');  // outgrows the first 128 bytes twice
  demo.given_name = "\xD0\x86\xD1\x80\xD0\xB8\xD0\xBD\xD0\xB0";
  std::string out;
  ASSERT_TRUE(encode_demographics(demo, out));
  EXPECT_NE(out.find(demo.family_name), std::string::npos);
  // A lower bound only, because the hook counts every secure release while it is installed, not
  // just those of the encoder's text.
  EXPECT_GE(releases.size(), 3u);  // two outgrown blocks and the last one
  for (const auto& [size, zero] : releases) EXPECT_TRUE(zero) << size;

  // Drops the releases of the successful write, so that the count below belongs to the failing
  // one.
  releases.clear();
  demo.birth_date = {10000, 1, 1};  // no date text: the write fails after the names
  std::string kept;
  EXPECT_FALSE(encode_demographics(demo, kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_GE(releases.size(), 1u);
  for (const auto& [size, zero] : releases) EXPECT_TRUE(zero) << size;

  releases.clear();
  ClinicalFlags flags;
  flags.last_activity = hv::Timestamp{253402300800, 0};
  EXPECT_FALSE(encode_clinical_flags(flags, kept));
  EXPECT_GE(releases.size(), 1u);
  for (const auto& [size, zero] : releases) EXPECT_TRUE(zero) << size;

  // The hook and the pointer must both go before releases is destroyed, or a later release would
  // write into a dead vector.
  hv::set_secure_release_hook(nullptr);
  g_secure_releases = nullptr;
}

TEST(DemographicsForm, ReadingRules) {
  const std::string base =
      R"("familyName":"F","givenName":"G","birthDate":"2000-01-02","sex":"female","department":"trauma")";
  struct Case {
    std::string text;
    bool ok;
    std::string_view message;
  };
  // identifiers is required, and null does not stand for an empty list. Missing and repeated keys
  // are named also inside nested blocks, as with system and rh, while an unknown key such as zip
  // is skipped. Enumeration texts are case-sensitive; the object form takes null but not 1. Dates
  // must exist: 2023 is no leap year, so 2023-02-29 fails. Arrays differ by direction: ten
  // elements give an invalid length, twelve give trailing characters.
  const Case cases[] = {
      {"{" + base + "}", false, "missing field `identifiers`"},
      {"{" + base + R"(,"identifiers":[])" + "}", true, ""},
      {"{" + base + R"(,"identifiers":null)" + "}", false, ""},
      {"{" + base + R"(,"identifiers":[["unzr","1"],])" + "}", false, "trailing comma"},
      {"{" + base + R"(,"identifiers":[{"system":"UNZR","value":"1"}])" + "}", false, ""},
      {"{" + base + R"(,"identifiers":[{"value":"1"}])" + "}", false, "missing field `system`"},
      {"{" + base + R"(,"identifiers":[],"sex":"male")" + "}", false, "duplicate field `sex`"},
      {R"({"familyName":"F","birthDate":"2000-01-02","sex":"female","identifiers":[]})", false,
       "missing field `givenName`"},
      {"{" + base + R"(,"identifiers":[],"bloodType":{"group":"a"})" + "}", false,
       "missing field `rh`"},
      {"{" + base +
           R"(,"identifiers":[],"address":{"oblast":"o","city":"c","street":"s","zip":1})" + "}",
       true, ""},
      {"{" + base + R"(,"identifiers":[],"phone":5)" + "}", false, ""},
      {R"({"familyName":"F","givenName":"G","birthDate":"2000-01-02","sex":"Female","department":"trauma","identifiers":[]})",
       false, ""},
      {R"({"familyName":"F","givenName":"G","birthDate":"2000-01-02","sex":{"female":null},"department":"trauma","identifiers":[]})",
       true, ""},
      {R"({"familyName":"F","givenName":"G","birthDate":"2000-01-02","sex":{"female":1},"department":"trauma","identifiers":[]})",
       false, ""},
      {R"({"familyName":"F","givenName":"G","birthDate":"2023-02-29","sex":"female","department":"trauma","identifiers":[]})",
       false, ""},
      {R"({"familyName":null,"givenName":"G","birthDate":"2000-01-02","sex":"female","department":"trauma","identifiers":[]})",
       false, ""},
      {R"(["F","G",null,"2000-01-02","female",[],null,null,null,null])", false,
       "invalid length 10, expected struct Demographics with 11 elements"},
      {R"(["F","G",null,"2000-01-02","female",[],null,null,null,null,"trauma","x"])", false,
       "trailing characters"},
      {R"("F")", false, "invalid type: string \"F\", expected struct Demographics"},
  };
  for (const Case& c : cases) {
    auto r = decode_demographics_document(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // An empty message means that only the verdict is pinned, not the wording.
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

TEST(DepartmentCodec, EveryDepartmentRoundTripsInEveryForm) {
  // The cast relies on the enumerators running from 0 without gaps, so a new department is covered
  // without touching this test.
  for (std::size_t i = 0; i < d::enum_count<d::Department>(); ++i) {
    const auto dep = static_cast<d::Department>(i);
    std::string out;
    json::Writer w(out);
    encode_department(w, dep);
    EXPECT_EQ(*json::read_document(out, decode_department), dep);
    // out already carries its quotes, so "surgery" becomes {"surgery":null}.
    const std::string object = "{" + out + ":null}";
    EXPECT_EQ(*json::read_document(object, decode_department), dep);
    // The same object is parsed into a buffered value first, because the buffered decoder is a
    // separate path that must agree with the one reading from the text.
    json::Reader r(object);
    EXPECT_EQ(*decode_buffered_department(*r.read_value(json::ObjectMode::KeepAll)), dep);
  }
  EXPECT_FALSE(json::read_document(R"("Surgery")", decode_department));
  EXPECT_FALSE(json::read_document(R"(null)", decode_department));
  EXPECT_FALSE(json::read_document(R"({"surgery":null,"trauma":null})", decode_department));
}

TEST(TriageCategoryCodec, FromBytesOnlyTheTextOrASingleNullMember) {
  struct Case {
    std::string_view text;
    int value;
  };
  // A value of -1 means refused. The object form needs exactly one member whose value is null: an
  // empty object as value, no member, or a second member all fail. The last row is a valid start
  // whose closing brace is missing.
  const Case cases[] = {{R"("immediate")", 0},
                        {R"({"minor":null})", 2},
                        {R"({ "expectant" : null })", 3},
                        {R"({"minor":{}})", -1},
                        {R"({})", -1},
                        {R"({"minor":null,"x":1})", -1},
                        {R"("IMMEDIATE")", -1},
                        {R"(1)", -1},
                        {R"({"minor":null)", -1}};
  for (const Case& c : cases) {
    auto v = json::read_document(c.text, decode_triage_category);
    if (c.value < 0) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(static_cast<int>(*v), c.value);
    }
  }
}

}  // namespace
}  // namespace hv::app
