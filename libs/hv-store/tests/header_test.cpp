/*
 * Checks how a vault header turns into JSON text and back, which headers are refused and with what
 * error, and how the primary and backup files are written and read. The in-memory tests start from
 * one sound header, change a single thing and pass it through the encoder, the decoder or the
 * validator. The file tests put such text into a temporary vault folder and go through the
 * two-copy writer and reader, telling the copies apart by their generation number. Error texts are
 * compared literally, so rewording a message in the library means changing these tables too.
 */
#include <hv/store/header.hpp>

#include <hv/base/base64.hpp>
#include <hv/base/fault.hpp>
#include <hv/test_support/kill_points.hpp>
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace hv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The default lengths, 32 and 48 bytes, pass validation. A caller that passes another length gets
// a grant that is wrong in that respect alone, as grant(1, 33) does.
KeyGrant grant(std::uint8_t keys, std::size_t enc = 32, std::size_t sealed = 48) {
  return KeyGrant{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", keys,
                  std::vector<std::uint8_t>(enc, 0xE1), std::vector<std::uint8_t>(sealed, 0x5E)};
}

// Builds a header that passes validation, so a test's single change is the sole cause of a
// refusal. The generation is a parameter because the file tests write two otherwise equal headers
// and use it to see which copy was read.
VaultHeader sample_header(std::uint64_t generation = 3) {
  VaultHeader h;
  h.vaultId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
  // Other tests search the encoded text for these 64 characters in order to replace them, so a
  // different value here must be changed there as well.
  h.genesis = std::string(64, 'a');
  h.generation = generation;
  h.demo = false;
  KeySlot s;
  s.slotId = std::string(64, '1');
  s.staffId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  s.kdf = SlotKdf{65536, 3, 4};
  // Sixteen bytes of 0x01 encode to AQEBAQEBAQEBAQEBAQEBAQ==, the exact text that the damaged
  // base64 cases below look for.
  s.salt = std::vector<std::uint8_t>(16, 0x01);
  s.sealed = std::vector<std::uint8_t>(100, 0x02);
  h.slots.push_back(s);
  h.grants.push_back(grant(5));
  return h;
}

// Meant for headers that encode. Tests of refused headers call encode_vault_header or
// write_vault_header themselves and inspect the error.
std::string text_of(const VaultHeader& h) {
  auto bytes = encode_vault_header(h);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}

// Replaces the first occurrence. A missing search text fails the test, because otherwise a change
// in the written layout would turn the edit into a no-op and the case would quietly run on
// undamaged text.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The encoder does not validate: this header has an enc of two bytes, which validate_vault_header
// would refuse, and it is still written. Genesis and grants are left unset and so have no line in
// the expected text.
TEST(HeaderForm, WrittenFormIsPrettyAndInFieldOrder) {
  VaultHeader h;
  h.vaultId = "v";
  h.generation = 7;
  h.demo = true;
  // The single byte 0xFF splits into the six-bit values 63 and 48, written as "/w" plus two
  // padding signs. The slash shows that the standard alphabet is used and not the URL-safe one. An
  // empty byte string becomes an empty text, not null.
  h.slots.push_back(KeySlot{"s", "t", SlotKdf{1, 2, 3}, {0xFF}, {}});
  // Two bytes need one padding sign (AQI=) and three bytes need none (AwQF), so together with the
  // salt all three padding lengths appear in the expected text.
  h.recovery = KeyGrant{"r", 5, {1, 2}, {3, 4, 5}};
  const std::string expected =
      "{\n"
      "  \"format\": \"halvorium-vault\",\n"
      "  \"version\": 1,\n"
      "  \"vaultId\": \"v\",\n"
      "  \"generation\": 7,\n"
      "  \"demo\": true,\n"
      "  \"slots\": [\n"
      "    {\n"
      "      \"slotId\": \"s\",\n"
      "      \"staffId\": \"t\",\n"
      "      \"kdf\": {\n"
      "        \"memoryKib\": 1,\n"
      "        \"iterations\": 2,\n"
      "        \"parallelism\": 3\n"
      "      },\n"
      "      \"salt\": \"/w==\",\n"
      "      \"sealed\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"recovery\": {\n"
      "    \"recipient\": \"r\",\n"
      "    \"keys\": 5,\n"
      "    \"enc\": \"AQI=\",\n"
      "    \"sealed\": \"AwQF\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(text_of(h), expected);
}

// Texts are written with the escapes for quotation mark, reverse solidus and
// control characters only; everything else goes out as its UTF-8 bytes.
TEST(HeaderForm, TextsEscapeOnlyQuotesBackslashesAndControls) {
  // Pairs a raw text with its form between the JSON quotation marks. The case with the controls is
  // built with an explicit length of 3, since its first byte is NUL and a plain C string would end
  // there.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a/b", "a/b"},
      {"\n\t\r\b\f", "\\n\\t\\r\\b\\f"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\xe2\x80\xa8"},
  };
  // The same text goes into a top-level member, a slot member and a grant member, so escaping is
  // checked in the header itself and in both kinds of nested object.
  for (const auto& c : cases) {
    VaultHeader h = sample_header();
    h.vaultId = c.text;
    h.slots[0].staffId = c.text;
    h.grants[0].recipient = c.text;
    const std::string text = text_of(h);
    const std::string quoted = "\"" + c.written + "\"";
    // The indentation and member name in front and the comma and line break behind tie the match
    // to one whole member. Finding the quoted text alone could match one of the other two places.
    EXPECT_NE(text.find("  \"vaultId\": " + quoted + ",\n"), std::string::npos) << c.written;
    EXPECT_NE(text.find("      \"staffId\": " + quoted + ",\n"), std::string::npos) << c.written;
    EXPECT_NE(text.find("      \"recipient\": " + quoted + ",\n"), std::string::npos) << c.written;
    // Reading the text back shows that the escapes lose nothing, including the NUL character in
    // the middle of a longer text.
    auto back = decode_vault_header(text);
    HV_ASSERT_OK(back);
    EXPECT_EQ(*back, h) << c.written;
  }
}

// A text that is not UTF-8 cannot be written as JSON: the writer refuses it
// rather than leave a header that no reader accepts.
TEST(HeaderForm, TextsThatAreNotUtf8AreNotWritten) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this text is refused whatever
  // surrounds it.
  const std::string bad = "\xff\xfe";
  const struct {
    const char* what;
    // A lambda without captures converts to a plain function pointer, which keeps the table
    // simple. The bad text therefore has to be passed in as an argument.
    void (*change)(VaultHeader&, const std::string&);
  } cases[] = {
      {"vaultId", [](VaultHeader& h, const std::string& t) { h.vaultId = t; }},
      {"format", [](VaultHeader& h, const std::string& t) { h.format = t; }},
      {"genesis", [](VaultHeader& h, const std::string& t) { h.genesis = t; }},
      {"slotId", [](VaultHeader& h, const std::string& t) { h.slots[0].slotId = t; }},
      {"staffId", [](VaultHeader& h, const std::string& t) { h.slots[0].staffId = t; }},
      {"grant recipient", [](VaultHeader& h, const std::string& t) { h.grants[0].recipient = t; }},
      {"recovery recipient",
       [](VaultHeader& h, const std::string& t) {
         // The sample header has no recovery grant, so a sound one is put in place before its
         // recipient is spoiled.
         h.recovery = grant(1);
         h.recovery->recipient = t;
       }},
  };
  for (const auto& c : cases) {
    VaultHeader h = sample_header();
    c.change(h, bad);
    auto bytes = encode_vault_header(h);
    // This check stops the test when encoding succeeds, because the lines after it read an error
    // that would then not exist.
    ASSERT_FALSE(bytes) << c.what;
    EXPECT_EQ(bytes.error().kind(), StoreErrorKind::Corrupt) << c.what;
    EXPECT_EQ(bytes.error().text(), "cannot serialize header") << c.what;
  }
}

TEST(HeaderForm, RoundTripsAndDropsEmptyOptionalMembers) {
  const VaultHeader h = sample_header();
  auto back = decode_vault_header(text_of(h));
  HV_ASSERT_OK(back);
  EXPECT_EQ(*back, h);

  // An empty grants array and a null genesis read as absent and are left
  // out when written back.
  std::string text = replace_once(text_of(h), "\"genesis\": \"" + std::string(64, 'a') + "\"",
                                  "\"genesis\": null");
  // The sample has no recovery member, so grants is the last one. Cutting the text at the comma
  // before it also removes the closing brace, which the next line puts back after an empty array.
  const auto grants_at = text.find(",\n  \"grants\"");
  text = text.substr(0, grants_at) + ",\n  \"grants\": []\n}";
  auto read = decode_vault_header(text);
  HV_ASSERT_OK(read);
  EXPECT_FALSE(read->genesis.has_value());
  EXPECT_TRUE(read->grants.empty());
  // Writing the header again shows that null and an empty array are not kept as such: both members
  // disappear from the text.
  const std::string again = text_of(*read);
  EXPECT_EQ(again.find("genesis"), std::string::npos);
  EXPECT_EQ(again.find("grants"), std::string::npos);
}

// An object may also be given as an array of its members' values in written order. The header's
// positions are format, version, vaultId, genesis, generation, demo, slots, grants and recovery.
TEST(HeaderForm, ArrayFormsAreAccepted) {
  // The nested kdf object takes the array form as well, here memoryKib 1, iterations 2 and
  // parallelism 3.
  const std::string slot = "[\"s\", \"t\", [1, 2, 3], \"AA==\", \"\"]";
  // 43 letters and one padding sign make 44 characters, or 11 groups of four. That is 33 bytes
  // less one for the padding, which gives the 32 bytes a grant's enc must have.
  const std::string g = "[\"r\", 4, \"" + std::string(43, 'A') + "=\", \"\"]";
  // Grants and recovery may be left off the end of the array, but slots may not. A tenth element
  // is refused. Genesis cannot be left off because later positions would shift, so it is given as
  // null.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"[\"halvorium-vault\", 1, \"v\", null, 2, false, [" + slot + "]]", true},
      {"[\"halvorium-vault\", 1, \"v\", null, 2, false, [" + slot + "], [" + g + "]]", true},
      {"[\"halvorium-vault\", 1, \"v\", null, 2, false, [" + slot + "], [], " + g + "]", true},
      {"[\"halvorium-vault\", 1, \"v\", null, 2, false]", false},
      {"[\"halvorium-vault\", 1, \"v\", null, 2, false, [" + slot + "], [], null, 1]", false},
  };
  for (const auto& c : cases) {
    auto h = decode_vault_header(c.text);
    EXPECT_EQ(static_cast<bool>(h), c.ok) << c.text;
  }
  // Index 2 is the row that carries a recovery grant, so adding rows above it means changing this
  // index.
  auto h = decode_vault_header(cases[2].text);
  HV_ASSERT_OK(h);
  ASSERT_TRUE(h->recovery.has_value());
  EXPECT_EQ(h->recovery->keys, 4);
  EXPECT_EQ(h->slots[0].kdf, (SlotKdf{1, 2, 3}));
}

TEST(HeaderForm, Base64IsStrict) {
  // Strict means that each byte string has exactly one accepted text. "AB==" is refused because B
  // stands for 1, and the low four bits of the second character belong to no byte and must be
  // zero. "AAB=" fails in the same way on its last two bits.
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},      {"AA==", true},   {"AAA=", true},  {"AAAA", true},  {"AA", false},
      {"AA=", false},  {"AB==", false},  {"AAB=", false}, {"A===", false}, {"AA==AA==", false},
      {"-_==", false}, {"AA ==", false}, {"=AAA", false}, {"+/+/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text).has_value(), c.ok) << c.text;
  }
  // Sixteen bytes are five groups of three and one left over, so the text has 6 * 4 = 24
  // characters and ends in two padding signs. For 32 bytes it is 11 * 4 = 44.
  const std::vector<std::uint8_t> sixteen(16, 7);
  const std::string enc16 = base64_encode(sixteen);
  EXPECT_EQ(enc16.size(), 24u);
  EXPECT_EQ(enc16.substr(22), "==");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32, 9)).size(), 44u);
  // Lengths from 0 to 69 pass through each remainder of a division by three many times, the empty
  // string included.
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<std::uint8_t> bytes(n);
    // The value depends on both the position and the length and wraps at 256, so swapped, dropped
    // or repeated bytes would show up in the comparison.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes) << n;
  }
}

// Two rows carry two faults at once, and these fix the order of the checks: the format is reported
// before the slot count, and a bad grant before a bad genesis.
TEST(HeaderChecks, ValidationOrderAndTexts) {
  struct Case {
    const char* what;
    void (*change)(VaultHeader&);
    const char* text;
  };
  // The rows sit just outside the accepted ranges, and the header after the loop sits on their
  // edges. A grant's keys run from 1 to 7, enc is exactly 32 bytes, sealed is at most 256, and a
  // genesis has 64 characters with letters in lower case. The recovery grant follows the same
  // rules as the others.
  const Case cases[] = {
      {"format case", [](VaultHeader& h) { h.format = "Halvorium-vault"; },
       "not a Halvorium vault header"},
      {"format and no slots",
       [](VaultHeader& h) {
         h.format = "x";
         h.slots.clear();
       },
       "not a Halvorium vault header"},
      {"version 2", [](VaultHeader& h) { h.version = 2; }, "unsupported vault header version"},
      {"no slots", [](VaultHeader& h) { h.slots.clear(); }, "invalid number of key slots"},
      {"too many slots", [](VaultHeader& h) { h.slots.resize(10'001, h.slots[0]); },
       "invalid number of key slots"},
      {"too many grants", [](VaultHeader& h) { h.grants.resize(1'025, grant(1)); },
       "malformed key grant"},
      {"keys 0", [](VaultHeader& h) { h.grants[0].keys = 0; }, "malformed key grant"},
      {"keys 8", [](VaultHeader& h) { h.grants[0].keys = 8; }, "malformed key grant"},
      {"enc 31", [](VaultHeader& h) { h.grants[0].enc.resize(31); }, "malformed key grant"},
      {"sealed 257", [](VaultHeader& h) { h.grants[0].sealed.resize(257); }, "malformed key grant"},
      {"recovery enc 33", [](VaultHeader& h) { h.recovery = grant(1, 33); }, "malformed key grant"},
      {"genesis upper", [](VaultHeader& h) { h.genesis = std::string(64, 'A'); },
       "malformed genesis hash"},
      {"genesis 63", [](VaultHeader& h) { h.genesis = std::string(63, 'a'); },
       "malformed genesis hash"},
      {"genesis 65", [](VaultHeader& h) { h.genesis = std::string(65, 'a'); },
       "malformed genesis hash"},
      {"grant before genesis",
       [](VaultHeader& h) {
         h.genesis = "x";
         h.grants[0].keys = 9;
       },
       "malformed key grant"},
  };
  for (const auto& c : cases) {
    VaultHeader h = sample_header();
    c.change(h);
    auto r = validate_vault_header(h);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Corrupt) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
  // Holds the largest accepted values together. The first grant is enlarged before the list is
  // filled, so all 1,024 copies have 256 sealed bytes. The recovery grant comes on top of these
  // and does not count towards the limit on grants.
  VaultHeader edge = sample_header();
  edge.grants[0].sealed.resize(256);
  edge.grants.resize(1'024, edge.grants[0]);
  edge.recovery = grant(7);
  HV_ASSERT_OK(validate_vault_header(edge));
}

// Gives each test an empty vault folder of its own. Neither copy of the header exists until the
// test writes it.
class HeaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_paths = resolve_vault_paths(m_dir.path() / "vault");
    fs::create_directory(m_paths.dir);
  }
  TempDir m_dir;
  VaultPaths m_paths;
};

// Every way the primary copy can be damaged: the copy itself is refused with
// the given error and the reader falls back to a sound backup.
TEST_F(HeaderFiles, DamagedPrimaryFallsBackToTheBackup) {
  // The primary's text derives from generation 3 and the backup holds generation 2, so comparing
  // the loaded header shows which file it came from.
  const VaultHeader good = sample_header(3);
  const std::string text = text_of(good);
  const std::string bad_base64 =
      replace_once(text, "\"AQEBAQEBAQEBAQEBAQEBAQ==\"", "\"AQEBAQEBAQEBAQEBAQEBAQ\"");
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: the file is missing
    StoreErrorKind kind;
    const char* text;
  };
  // The 129 opening and 129 closing brackets balance, so this text is no syntax error.
  const std::string nested = std::string(129, '[') + std::string(129, ']');
  // Text that cannot be turned into a header gives "malformed vault header", while text that
  // decodes but breaks a rule gives that rule's own message. Keys of 256 or -1 do not fit the
  // 8-bit field and fail in the first way; keys of 0 fit and fail in the second. The oversized
  // case is sound text padded with spaces to one byte above the limit.
  const Case cases[] = {
      {"missing", std::nullopt, StoreErrorKind::Io, ""},
      {"empty", std::string(), StoreErrorKind::Corrupt, "malformed vault header"},
      {"garbage", std::string("\x01\x02garbage"), StoreErrorKind::Corrupt,
       "malformed vault header"},
      {"truncated", text.substr(0, text.size() / 2), StoreErrorKind::Corrupt,
       "malformed vault header"},
      {"unknown member", replace_once(text, "{\n", "{\n  \"comment\": \"hi\",\n"),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"unknown slot member", replace_once(text, "\"slotId\"", "\"extra\": 1, \"slotId\""),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"duplicate member",
       replace_once(text, "\"demo\": false", "\"demo\": false, \"demo\": false"),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"missing member", replace_once(text, "  \"demo\": false,\n", ""), StoreErrorKind::Corrupt,
       "malformed vault header"},
      {"byte-order mark", "\xEF\xBB\xBF" + text, StoreErrorKind::Corrupt, "malformed vault header"},
      {"second value", text + " {}", StoreErrorKind::Corrupt, "malformed vault header"},
      {"unpadded base64", bad_base64, StoreErrorKind::Corrupt, "malformed vault header"},
      {"url-safe base64",
       replace_once(text, "\"AQEBAQEBAQEBAQEBAQEBAQ==\"", "\"AQEBAQEBAQEBAQEBAQEB-_==\""),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"keys 256", replace_once(text, "\"keys\": 5", "\"keys\": 256"), StoreErrorKind::Corrupt,
       "malformed vault header"},
      {"keys -1", replace_once(text, "\"keys\": 5", "\"keys\": -1"), StoreErrorKind::Corrupt,
       "malformed vault header"},
      {"fractional generation", replace_once(text, "\"generation\": 3", "\"generation\": 3.0"),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"string version", replace_once(text, "\"version\": 1", "\"version\": \"1\""),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"null grants", replace_once(text, "\"grants\": [", "\"grants\": null, \"x\": ["),
       StoreErrorKind::Corrupt, "malformed vault header"},
      {"too deep", nested, StoreErrorKind::Corrupt, "malformed vault header"},
      {"keys 0", replace_once(text, "\"keys\": 5", "\"keys\": 0"), StoreErrorKind::Corrupt,
       "malformed key grant"},
      {"version 2", replace_once(text, "\"version\": 1", "\"version\": 2"), StoreErrorKind::Corrupt,
       "unsupported vault header version"},
      {"format", replace_once(text, "halvorium-vault", "halvorium-vaulT"), StoreErrorKind::Corrupt,
       "not a Halvorium vault header"},
      {"upper-case genesis", replace_once(text, std::string(64, 'a'), std::string(64, 'A')),
       StoreErrorKind::Corrupt, "malformed genesis hash"},
      {"too large", text + std::string(kMaxHeaderFileSize + 1 - text.size(), ' '),
       StoreErrorKind::Corrupt, "vault header too large"},
  };
  const VaultHeader older = sample_header(2);
  for (const auto& c : cases) {
    // Removes the file left by the previous case, so the "missing" case would hold at any place in
    // the table. On the first round there is nothing to remove, which is not an error.
    fs::remove(m_paths.header);
    // The previous round ended with garbage in the backup, so a sound one has to be written anew.
    testing::write_file(m_paths.header_backup, text_of(older));
    if (c.content) testing::write_file(m_paths.header, *c.content);
    // Reading the one file directly exposes its own error, which the two-copy reader below hides
    // when the backup is sound.
    auto one = read_vault_header_file(m_paths.header);
    ASSERT_FALSE(one) << c.what;
    EXPECT_EQ(one.error().kind(), c.kind) << c.what << ": " << describe(one.error());
    EXPECT_EQ(one.error().text(), c.text) << c.what;

    auto loaded = read_vault_header(m_paths);
    HV_ASSERT_OK(loaded);
    EXPECT_TRUE(loaded->from_backup) << c.what;
    EXPECT_EQ(loaded->header, older) << c.what;

    // With the backup damaged too, the primary's error is reported.
    testing::write_file(m_paths.header_backup, "garbage");
    // The backup's garbage would give "malformed vault header", so the cases with another error
    // show that it is the primary's error that comes back.
    auto both = read_vault_header(m_paths);
    ASSERT_FALSE(both) << c.what;
    EXPECT_EQ(both.error().kind(), c.kind) << c.what;
    EXPECT_EQ(both.error().text(), c.text) << c.what;
  }
}

TEST_F(HeaderFiles, SizeLimitIsInclusiveAndWhitespaceIsAllowed) {
  const std::string text = text_of(sample_header());
  // Four leading whitespace characters, the text and the line breaks after it add up to exactly
  // kMaxHeaderFileSize. One byte more is the "too large" case above. No backup exists here, so a
  // refusal of the primary would fail the test.
  testing::write_file(m_paths.header,
                      " \t\r\n" + text + std::string(kMaxHeaderFileSize - text.size() - 4, '\n'));
  auto loaded = read_vault_header(m_paths);
  HV_ASSERT_OK(loaded);
  EXPECT_FALSE(loaded->from_backup);
}

TEST_F(HeaderFiles, SoundPrimaryIsUsedAndBackupNeverRead) {
  testing::write_file(m_paths.header, text_of(sample_header(9)));
  // A reader that insisted on two sound copies would fail on this content.
  testing::write_file(m_paths.header_backup, "garbage");
  auto loaded = read_vault_header(m_paths);
  HV_ASSERT_OK(loaded);
  EXPECT_FALSE(loaded->from_backup);
  EXPECT_EQ(loaded->header.generation, 9u);
}

TEST_F(HeaderFiles, WritesIdenticalCopiesAndRefusesInvalidHeaders) {
  HV_ASSERT_OK(write_vault_header(m_paths, sample_header(4)));
  const std::string first = testing::read_file(m_paths.header);
  EXPECT_EQ(testing::read_file(m_paths.header_backup), first);
  // Writing an equal header again gives the same bytes, so nothing such as a time or a random
  // value enters the file.
  HV_ASSERT_OK(write_vault_header(m_paths, sample_header(4)));
  EXPECT_EQ(testing::read_file(m_paths.header), first);
  EXPECT_EQ(first, text_of(sample_header(4)));
  EXPECT_NE(first.back(), '\n');

  // Validation comes before the files are touched: the primary still holds generation 4 after the
  // refusal.
  VaultHeader bad = sample_header(5);
  bad.slots.clear();
  auto r = write_vault_header(m_paths, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid number of key slots");
  EXPECT_EQ(testing::read_file(m_paths.header), first);

  // A header larger than the readers accept is not written either.
  VaultHeader huge = sample_header(6);
  // The number of slots is at its maximum and passes validation, as the different error text
  // shows. It is the length of the encoded text that is refused.
  huge.slots.resize(kMaxKeySlots, huge.slots[0]);
  auto big = write_vault_header(m_paths, huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "vault header too large");
  EXPECT_EQ(testing::read_file(m_paths.header), first);
}

// The whole header is encoded before either file is replaced, so a failure there leaves both
// copies at generation 4.
TEST_F(HeaderFiles, UnwritableTextTouchesNoFile) {
  HV_ASSERT_OK(write_vault_header(m_paths, sample_header(4)));
  const std::string before = testing::read_file(m_paths.header);
  VaultHeader h = sample_header(5);
  // The bytes C0 80 are an overlong form of NUL, which UTF-8 forbids although the byte pattern
  // looks like a two-byte character.
  h.slots[0].staffId = "\xc0\x80";
  auto r = write_vault_header(m_paths, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot serialize header");
  EXPECT_EQ(testing::read_file(m_paths.header), before);
  EXPECT_EQ(testing::read_file(m_paths.header_backup), before);
}

TEST_F(HeaderFiles, FailedPrimaryReplacementLeavesBothCopies) {
  HV_ASSERT_OK(write_vault_header(m_paths, sample_header(4)));
  const std::string before = testing::read_file(m_paths.header_backup);
  // A folder at the temporary name makes the primary's replacement fail.
  fs::create_directory(m_paths.dir / "vault.header.tmp");
  // An empty folder could be cleared away with a plain remove. With an entry inside, that fails as
  // well and the temporary name stays blocked.
  fs::create_directory(m_paths.dir / "vault.header.tmp" / "x");
  auto r = write_vault_header(m_paths, sample_header(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Io);
  EXPECT_EQ(testing::read_file(m_paths.header), before);
  // The primary is replaced first and its failure ends the write, so the backup does not get ahead
  // of the primary.
  EXPECT_EQ(testing::read_file(m_paths.header_backup), before);
}

TEST_F(HeaderFiles, FindsSlotsByName) {
  // The second slot is a copy that differs in its id alone, so the search can tell the two apart
  // by nothing else. The whole name has to match: "secon" is a prefix of "second" and finds
  // nothing.
  VaultHeader h = sample_header();
  h.slots.push_back(h.slots[0]);
  h.slots[1].slotId = "second";
  EXPECT_EQ(find_name_position(h.slots, std::string(64, '1')), 0u);
  EXPECT_EQ(find_name_position(h.slots, "second"), 1u);
  EXPECT_FALSE(find_name_position(h.slots, "secon").has_value());
}

// A writer killed at every step of the two replacements leaves a header that
// reads: the old one or the new one.
TEST_F(HeaderFiles, CrashDuringHeaderWriteLeavesAReadableVault) {
  const VaultHeader old_header = sample_header(10);
  const VaultHeader new_header = sample_header(11);
  constexpr int kStepsPerFile = 5;  // the fault points of one atomic replacement
  // A writer killed at point 3 or later of a file has already renamed the new content into place;
  // at points 0 to 2 the old content is still there.
  constexpr int kRenamed = 3;
  // Kill points 0 to 4 fall in the primary's replacement and 5 to 9 in the backup's.
  for (int kill_at = 0; kill_at < 2 * kStepsPerFile; ++kill_at) {
    // Puts generation 10 back into both copies, since the previous round left a half-finished
    // write and removed the primary. This write also has to cope with whatever the killed writer
    // left in the folder.
    HV_ASSERT_OK(write_vault_header(m_paths, old_header));
    const int status =
        ::hv::test_support::killed_at("store.write.*", static_cast<std::uint64_t>(kill_at),
                                      [&] { (void)write_vault_header(m_paths, new_header); });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    // Death by a signal proves that the kill point was reached. If the writer passed fewer than
    // ten points, the last rounds would end normally and fail here, so kStepsPerFile must follow
    // the writer.
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at;
    auto loaded = read_vault_header(m_paths);
    HV_ASSERT_OK(loaded);
    EXPECT_FALSE(loaded->from_backup) << kill_at;
    const bool primary_renamed = kill_at >= kRenamed;
    // Killed at 2 the primary still reads as generation 10, killed at 3 as generation 11.
    EXPECT_EQ(loaded->header.generation, primary_renamed ? 11u : 10u) << kill_at;
    // Losing the primary now leaves the backup, at most one write older.
    fs::remove(m_paths.header);
    auto fallback = read_vault_header(m_paths);
    HV_ASSERT_OK(fallback);
    EXPECT_TRUE(fallback->from_backup);
    // The backup's rename shows from point 5 + 3 = 8 on. In rounds 3 to 7 the primary is at 11 and
    // the backup still at 10, which is the one write of difference.
    const bool backup_renamed = kill_at >= kStepsPerFile + kRenamed;
    EXPECT_EQ(fallback->header.generation, backup_renamed ? 11u : 10u) << kill_at;
  }
}

}  // namespace
}  // namespace hv::store
