/*
 * Pins the exact JSON text of a witness document and the rules for reading one back. Reading has
 * two stages: decode_witness_document checks the outer shape and keeps the records as plain JSON
 * values, then witness_record_from_json turns one value into a StoredRecord or an error with a
 * message. The reading tables feed these stages with small variations of valid text.
 */
#include <hv/app/forms/witness_forms.hpp>

#include <gtest/gtest.h>

namespace hv::app {
namespace {

namespace d = hv::domain;

// Everything but seq is fixed, so expected texts can be written out in full. The hashes have the
// hex length of 32 bytes and the signature that of 64; it signs nothing, as these tests check form
// only.
StoredRecord sample(std::uint64_t seq) {
  StoredRecord r;
  r.vault_id = *d::parse_vault_id("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b");
  r.genesis = std::string(64, 'a');
  r.seq = seq;
  r.entry_hash = std::string(64, 'b');
  r.at_ms = 1718386200123;
  r.staff_id = *d::parse_staff_id("0190f5a2-7c3b-7def-8a12-3456789abcde");
  r.signature = std::string(128, 'c');
  return r;
}

// Unreadable text is reported as a failure and yields a default value, so a table loop goes on to
// its next row.
json::Value held(std::string_view text) {
  json::Reader r(text);
  auto v = r.read_value(json::ObjectMode::Map);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(WitnessForms, DocumentRoundTripsWithRecordKeysInByteOrder) {
  WitnessDocument doc{
      "halvorium-witness", 1, {encode_witness_record(sample(1)), encode_witness_record(sample(2))}};
  const std::string text = encode_witness_document(doc);
  // Both records contain these keys; find returns the first match, so the compared positions lie
  // in the first record.
  const auto at = text.find("\"atMs\"");
  const auto vault = text.find("\"vaultId\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(at, text.find("\"entryHash\""));
  EXPECT_LT(text.find("\"signature\""), text.find("\"staffId\""));
  EXPECT_LT(text.find("\"staffId\""), vault);
  // rfind with position 0 tests for a prefix. The outer object keeps the order format, version,
  // records, which isn't byte order; only the record keys are sorted.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"halvorium-witness\",\n  \"version\": 1,\n  \"records\": "
                       "[\n    {\n      \"atMs\": 1718386200123,\n",
                       0),
            0u);
  EXPECT_EQ(text.back(), '}');
  auto back = decode_witness_document(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->records.size(), 2u);
  EXPECT_EQ(*witness_record_from_json(back->records[1]), sample(2));
}

TEST(WitnessForms, DocumentTextIsExact) {
  const std::string record =
      "    {\n"
      "      \"atMs\": 1718386200123,\n"
      "      \"entryHash\": \"" +
      std::string(64, 'b') +
      "\",\n"
      "      \"genesis\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "      \"seq\": 7,\n"
      "      \"signature\": \"" +
      std::string(128, 'c') +
      "\",\n"
      "      \"staffId\": \"0190f5a2-7c3b-7def-8a12-3456789abcde\",\n"
      "      \"vaultId\": \"6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b\"\n"
      "    }";
  WitnessDocument doc{"halvorium-witness", 1, {encode_witness_record(sample(7))}};
  EXPECT_EQ(encode_witness_document(doc),
            "{\n  \"format\": \"halvorium-witness\",\n  \"version\": 1,\n  \"records\": [\n" +
                record + "\n  ]\n}");
  // An empty list is written as [] on one line, without the line breaks that a filled one gets.
  doc.records.clear();
  EXPECT_EQ(encode_witness_document(doc),
            "{\n  \"format\": \"halvorium-witness\",\n  \"version\": 1,\n  \"records\": []\n}");
}

TEST(WitnessForms, DocumentReadingRules) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Only the shape is judged here: a format of x and records of mixed types pass, and the array
  // form is read by position. A missing, unknown or repeated key fails, as do a version of 1.0 and
  // text after the document.
  const Case cases[] = {
      {R"({"format":"halvorium-witness","version":1,"records":[]})", true},
      {R"({"format":"x","version":1,"records":[1,"a",null,{"k":[]}]})", true},
      {R"(["halvorium-witness",1,[]])", true},
      {R"({"format":"halvorium-witness","version":1})", false},
      {R"({"format":"halvorium-witness","version":1,"records":null})", false},
      {R"({"format":"halvorium-witness","version":1,"records":[],"extra":1})", false},
      {R"({"format":"halvorium-witness","version":1,"version":1,"records":[]})", false},
      {R"({"format":"halvorium-witness","version":1.0,"records":[]})", false},
      {R"(["halvorium-witness",1])", false},
      {R"({"format":"halvorium-witness","version":1,"records":[]} {})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_witness_document(c.text).has_value(), c.ok) << c.text;
}

TEST(WitnessForms, RecordReadingRules) {
  const std::string ok = json::to_compact(encode_witness_record(sample(5)));
  // Replaces the first match in a copy of the valid text. The searched text must occur exactly as
  // in the compact form, without spaces, or replace throws out_of_range.
  const auto edit = [&](std::string_view from, std::string_view to) {
    std::string t = ok;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // An empty message on a failing row means that its wording isn't compared.
  struct Case {
    std::string text;
    bool ok;
    std::string_view message;
  };
  // The array form goes by position: vault id, genesis, seq, entry hash, time, staff id,
  // signature. The closing bracket is left off so that a row can end after seven elements or add
  // an eighth. One-letter hashes pass, so their length isn't checked at this stage.
  const std::string arr =
      R"(["6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b","g",5,"e",7,"0190f5a2-7c3b-7def-8a12-3456789abcde","s")";
  const Case cases[] = {
      {ok, true, ""},
      {edit(R"("seq":5)", R"("seq":5.0)"), false,
       "invalid type: floating point `5.0`, expected u64"},
      {edit(R"("seq":5)", R"("seq":-5)"), false, "invalid value: integer `-5`, expected u64"},
      {edit(R"("seq":5)", R"("seq":5,"extra":1)"), false, ""},
      {edit(R"("seq":5,)", ""), false, "missing field `seq`"},
      {edit("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b", "6F1C2D3E-4B5A-4978-8A6B-5C4D3E2F1A0B"), true,
       ""},
      {edit(R"("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b")", "7"), false,
       "invalid type: integer `7`, expected a formatted UUID string"},
      {edit(R"("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b")", R"("nope")"), false, ""},
      // A repeated key keeps its last value in the held object.
      {edit(R"("seq":5)", R"("seq":"x","seq":5)"), true, ""},
      {arr + "]", true, ""},
      {arr + ",1]", false, "invalid length 8, expected fewer elements in array"},
      {R"(["6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b"])", false,
       "invalid length 1, expected struct StoredRecord with 7 elements"},
      {R"("record")", false, "invalid type: string \"record\", expected struct StoredRecord"},
  };
  for (const Case& c : cases) {
    auto r = witness_record_from_json(held(c.text));
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
  auto bad_uuid = witness_record_from_json(
      held(edit(R"("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b")", R"("nope")")));
  // Only the start of this message is pinned; the detail after the colon may vary.
  EXPECT_EQ(bad_uuid.error().message.rfind("UUID parsing failed: ", 0), 0u);
  // One bad record does not keep the others of the same file from reading.
  auto doc = decode_witness_document(R"({"format":"f","version":1,"records":[)" +
                                     edit(R"("seq":5)", R"("seq":5.0)") + "," + ok + "]}");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(witness_record_from_json(doc->records[0]));
  EXPECT_EQ(*witness_record_from_json(doc->records[1]), sample(5));
}

}  // namespace
}  // namespace hv::app
