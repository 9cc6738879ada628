/*
 * Checks the JSON text forms of the backup manifest and the restore journal, and the hex readers
 * beside them. A fully filled manifest goes through the encoder, and its text is then edited to
 * see which changes the decoder takes and which it refuses. The decoder looks at structure and
 * types: a wrong format word or a digest that is not hex passes at this level. Manifest, digest
 * and journal can also be read from arrays that list the fields in their fixed order.
 */
#include "forms/backup_forms.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

namespace d = hv::domain;

StoredManifest sample() {
  StoredManifest m;
  m.format = "halvorium-backup";
  m.version = 1;
  m.id = "backup-20240614-173000";
  m.vault_id = *d::parse_vault_id("6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b");
  m.genesis = std::string(64, 'a');
  m.schema_version = 3;
  // The largest 64-bit value, which a reader that goes through double could not keep exact.
  m.header_generation = 18446744073709551615u;
  m.audit_seq = 42;
  m.audit_hash = std::string(64, 'b');
  m.created_by = *d::parse_staff_id("0190f5a2-7c3b-7def-8a12-3456789abcde");
  m.created_at_ms = 1718386200123;
  m.database = {1048576, std::string(64, 'c')};
  m.header = {812, std::string(64, 'd')};
  m.signature = std::string(128, 'e');
  return m;
}

// The manifest text with `from` replaced by `to` (which must occur once).
std::string edit(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManifestForm, PrettyTextRoundTrips) {
  const StoredManifest m = sample();
  const std::string text = encode_stored_manifest(m);
  // The first 40 characters end inside the word version, which fixes the opening brace, the
  // two-space indent and the order of the first two keys.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"format\": \"halvorium-backup\",\n  \"ver");
  EXPECT_NE(text.find("  \"createdBy\": \"0190f5a2-7c3b-7def-8a12-3456789abcde\",\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \"database\": {\n    \"size\": 1048576,\n    \"blake3\": \""),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(*decode_stored_manifest(text), m);
}

TEST(ManifestForm, PrettyTextIsExact) {
  // Spelled out in full because a round trip alone would not notice a change of key order or
  // indent made in both the encoder and the decoder.
  const std::string expected =
      "{\n"
      "  \"format\": \"halvorium-backup\",\n"
      "  \"version\": 1,\n"
      "  \"id\": \"backup-20240614-173000\",\n"
      "  \"vaultId\": \"6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b\",\n"
      "  \"genesis\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"schemaVersion\": 3,\n"
      "  \"headerGeneration\": 18446744073709551615,\n"
      "  \"auditSeq\": 42,\n"
      "  \"auditHash\": \"" +
      std::string(64, 'b') +
      "\",\n"
      "  \"createdBy\": \"0190f5a2-7c3b-7def-8a12-3456789abcde\",\n"
      "  \"createdAtMs\": 1718386200123,\n"
      "  \"database\": {\n"
      "    \"size\": 1048576,\n"
      "    \"blake3\": \"" +
      std::string(64, 'c') +
      "\"\n"
      "  },\n"
      "  \"header\": {\n"
      "    \"size\": 812,\n"
      "    \"blake3\": \"" +
      std::string(64, 'd') +
      "\"\n"
      "  },\n"
      "  \"signature\": \"" +
      std::string(128, 'e') +
      "\"\n"
      "}";
  EXPECT_EQ(encode_stored_manifest(sample()), expected);
  // The journal is written without spaces, and an empty one keeps its key with null.
  EXPECT_EQ(encode_restore_journal({}), R"({"replaced":null})");
  EXPECT_EQ(encode_restore_journal({"vault.replaced-1"}), R"({"replaced":"vault.replaced-1"})");
}

TEST(ManifestForm, ReadingRules) {
  const std::string text = encode_stored_manifest(sample());
  struct Case {
    std::string text;
    bool ok;
  };
  // Unknown, repeated and missing keys are refused, and unknown and missing ones inside a digest
  // too. The id is a free string, so a UUID passes but a number does not. A staff id may be in
  // upper case and without hyphens, while a vault id one digit short is refused. White space after
  // the document is accepted, other text is not.
  const Case cases[] = {
      {edit(text, "\"format\": \"halvorium-backup\"", "\"format\": \"halvorium-vault\""), true},
      {edit(text, "\"id\": \"backup-20240614-173000\"", "\"id\": 5"), false},
      {edit(text, "\"id\": \"backup-20240614-173000\"",
            "\"id\": \"6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b\""),
       true},
      {edit(text, "0190f5a2-7c3b-7def-8a12-3456789abcde", "0190F5A27C3B7DEF8A123456789ABCDE"),
       true},
      {edit(text, "6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b", "6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0"),
       false},
      {edit(text, "\"version\": 1,", "\"version\": 1,\n  \"extra\": null,"), false},
      {edit(text, "\"version\": 1,", "\"version\": 1,\n  \"version\": 1,"), false},
      {edit(text, "\"version\": 1,", ""), false},
      {edit(text, "\"size\": 812,", ""), false},
      {edit(text, "\"size\": 812,", "\"size\": 812,\n \"x\": 1,"), false},
      {edit(text, "\"auditSeq\": 42", "\"auditSeq\": -42"), false},
      {text + "\n\t ", true},
      {text + "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_stored_manifest(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(decode_stored_manifest(edit(text, "\"version\": 1,", "")).error().message,
            "missing field `version`");
}

TEST(ManifestForm, ArrayFormsOfManifestAndDigest) {
  const std::string h64(64, 'a');
  // Thirteen values in field order, with the signature left out. The database digest is an array
  // and the header digest an object, so both spellings are read inside one manifest.
  const std::string fields =
      R"("halvorium-backup",1,"id","6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b",")" + h64 +
      R"(",3,7,42,")" + h64 +
      R"(","0190f5a2-7c3b-7def-8a12-3456789abcde",1,[5,"t"],{"size":6,"blake3":"u"})";
  auto full = decode_stored_manifest("[" + fields + R"(,"sig"])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->database, (StoredDigest{5, "t"}));
  // Without the signature the array has 13 elements, and with one value too many it has 15; the
  // manifest needs exactly 14.
  EXPECT_EQ(decode_stored_manifest("[" + fields + "]").error().message,
            "invalid length 13, expected struct StoredManifest with 14 elements");
  EXPECT_FALSE(decode_stored_manifest("[" + fields + R"(,"sig",1])"));
  auto digest_only_size = json::read_document(R"({"size":5})", decode_stored_digest);
  EXPECT_EQ(digest_only_size.error().message, "missing field `blake3`");
}

TEST(JournalForm, ReadingRules) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<std::string> replaced;
  };
  // An absent key and an explicit null both mean that no folder is named. The array form needs
  // exactly one element, so [null] is read and [] is not, and a bare null is no journal.
  const Case cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"replaced":null})", true, std::nullopt},
      {R"({"replaced":"vault.replaced"})", true, "vault.replaced"},
      {R"(["vault.replaced"])", true, "vault.replaced"},
      {R"([null])", true, std::nullopt},
      {R"([])", false, {}},
      {R"(["a","b"])", false, {}},
      {R"({"replaced":"a","other":1})", false, {}},
      {R"({"replaced":"a","replaced":"a"})", false, {}},
      {R"({"replaced":nil})", false, {}},
      {R"(null)", false, {}},
  };
  for (const Case& c : cases) {
    auto j = decode_restore_journal(c.text);
    EXPECT_EQ(j.has_value(), c.ok) << c.text;
    if (c.ok && j) {
      EXPECT_EQ(j->replaced, c.replaced) << c.text;
    }
  }
  EXPECT_EQ(decode_restore_journal("[]").error().message,
            "invalid length 0, expected struct Journal with 1 element");
  EXPECT_EQ(encode_restore_journal({"x"}), R"({"replaced":"x"})");
  EXPECT_EQ(*decode_restore_journal(encode_restore_journal({})), Journal{});
}

TEST(HexReaders, ExactLengthEitherCase) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = parse_hex_32(lower);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x00);
  EXPECT_EQ((*a)[15], 0xff);
  EXPECT_EQ(parse_hex_32(upper), a);
  // 63 digits leave half a byte over, 62 make 31 bytes and 66 make 33: the length has to be exact,
  // not just even.
  EXPECT_FALSE(parse_hex_32(lower.substr(0, 63)));
  EXPECT_FALSE(parse_hex_32(lower.substr(0, 62)));
  EXPECT_FALSE(parse_hex_32(lower + "00"));
  EXPECT_FALSE(parse_hex_32("g" + lower.substr(1)));
  EXPECT_FALSE(parse_hex_32(lower.substr(0, 63) + " "));
  // 128 digits for 64 bytes, with both cases in one text.
  EXPECT_TRUE(parse_hex_64(lower + upper));
  EXPECT_FALSE(parse_hex_64(lower));
  EXPECT_FALSE(parse_hex_64(""));
}

}  // namespace
}  // namespace hv::app
