/*
 * Fixes the JSON text of the audit details and what their decoders accept. The first tests compare
 * encoder output by size and by exact text, the next sends values through encoder and decoder, and
 * the rest feed handwritten texts to the decoders. The detail decoders answer bad input with an
 * empty optional, while read_acknowledged_record gives an error with a message. Most tests are
 * tables of cases, where a row's label or text is printed on failure.
 */
#include <hv/app/forms/audit_details.hpp>

#include <gtest/gtest.h>

namespace hv::app {
namespace {

namespace d = hv::domain;

// Dereferenced without a check because the literal is a well-formed UUID. Its text form has 36
// characters, which the size table counts on.
const hv::Uuid kUuid = *d::parse_uuid("0190f5a2-7c3b-7def-8a12-3456789abcde");
// 64 characters, the length of 32 bytes in hex; the sizes below depend on it.
const std::string kHex(64, 'a');

// The user name has to be one the decoder accepts unchanged, or the enrollment round trip would
// fail: "do" is refused further down, and capitals or outer spaces would be altered.
d::StaffProfile profile() {
  return d::StaffProfile{d::StaffId{kUuid}, "doc", "Dr", d::Role::Doctor, d::Department::Surgery};
}

// Only the demo flag varies, so the two genesis sizes, 435 and 436, differ by the one letter that
// "false" has more than "true".
GenesisDetail genesis(bool demo) {
  return GenesisDetail{kUuid, kUuid, kHex, demo, KeyIds{kHex, kHex, kHex}};
}

// A size catches added spaces, keys or escapes. For staff.removed the count is 10 characters for
// {"staff":" then 36 for the id and 2 for the closing quote and brace, 48 in all.
TEST(AuditDetails, EncodedSizesAreFixed) {
  struct Case {
    std::string_view what;
    json::Result<std::string> text;
    std::size_t size;
  };
  // The size holds only for ids of 36 and hashes of 64 characters. An empty backup configuration
  // still writes its key with an empty list, {"destinations":[]}, which makes 19.
  const Case cases[] = {
      {"staff.removed", encode_removed_detail({d::StaffId{kUuid}}), 48},
      {"staff.key_received", encode_key_received_detail({kHex}), 79},
      {"staff.key_granted", encode_key_granted_detail({d::StaffId{kUuid}, kHex}), 126},
      {"patient.registered", encode_registration_detail({kHex, kHex}), 161},
      {"record.*", encode_change_detail({kUuid, kHex}), 127},
      {"keys_rotated true", encode_keys_rotated_detail({kHex, kHex, true}), 181},
      {"keys_rotated false", encode_keys_rotated_detail({kHex, kHex, false}), 182},
      {"recovery_configured", encode_recovery_configured_detail({kUuid, kHex, kHex}), 214},
      {"vault.created demo", encode_genesis_detail(genesis(true)), 435},
      {"vault.created", encode_genesis_detail(genesis(false)), 436},
      {"backup.configured empty", encode_backup_configured_detail({}), 19},
  };
  // ASSERT_TRUE guards the dereference below it; it also leaves the test, so later rows are not
  // tried after a failed encoding.
  for (const Case& c : cases) {
    ASSERT_TRUE(c.text) << c.what;
    EXPECT_EQ(c.text->size(), c.size) << c.what << ": " << *c.text;
  }
  EXPECT_EQ(*encode_removed_detail({d::StaffId{kUuid}}),
            R"({"staff":"0190f5a2-7c3b-7def-8a12-3456789abcde"})");
  EXPECT_EQ(*encode_backup_configured_detail({{"C:\\a \"b\"", "/тека"}}),
            R"({"destinations":["C:\\a \"b\"","/тека"]})");
  // Without keys the member is left out altogether, not written as null.
  GenesisDetail no_keys = genesis(false);
  no_keys.keys.reset();
  EXPECT_EQ(encode_genesis_detail(no_keys)->find("keys"), std::string::npos);
  EXPECT_EQ(*encode_update_started_detail({"1.0.0", "1.1.0", "beta"}),
            R"({"from":"1.0.0","to":"1.1.0","channel":"beta"})");
}

// Compares strings and not parsed JSON, so the order of keys, the lack of spaces and the form of
// numbers are fixed too. Short values such as "k" keep the expected texts readable and show that
// the encoders do not insist on 64 hex digits.
TEST(AuditDetails, EveryDetailTextIsExact) {
  const std::string u = "0190f5a2-7c3b-7def-8a12-3456789abcde";
  struct Case {
    json::Result<std::string> text;
    std::string expected;
  };
  // The details are filled by position, so the order of the struct's fields matters: in the
  // restored row 5 becomes heldUntilMs and 6 auditSeq. Distinct values in a row make a swap of two
  // fields show up in the text.
  const Case cases[] = {
      {encode_genesis_detail(GenesisDetail{kUuid, kUuid, "k", true, KeyIds{"v", "d", "c"}}),
       R"({"vaultId":")" + u + R"(","deviceId":")" + u +
           R"(","deviceKey":"k","demo":true,"keys":{"vault":"v","demographics":"d","clinical":"c"}})"},
      {encode_genesis_detail(GenesisDetail{kUuid, kUuid, "k", false, std::nullopt}),
       R"({"vaultId":")" + u + R"(","deviceId":")" + u + R"(","deviceKey":"k","demo":false})"},
      {encode_registration_detail({"d", "v"}), R"({"demographics":"d","versions":"v"})"},
      {encode_keys_rotated_detail({"v", "d", true}),
       R"({"vault":"v","demographics":"d","clinicalPending":true})"},
      {encode_clinical_rotated_detail({"c", 12}), R"({"clinical":"c","unreadable":12})"},
      {encode_recovery_configured_detail({kUuid, "s", "a"}),
       R"({"principal":")" + u + R"(","signingKey":"s","agreementKey":"a"})"},
      {encode_key_granted_detail({d::StaffId{kUuid}, "c"}),
       R"({"staff":")" + u + R"(","clinical":"c"})"},
      {encode_key_received_detail({"c"}), R"({"clinical":"c"})"},
      {encode_restored_detail({"b-1", 5, 6, "m", {{1, "h1"}}}),
       R"({"from":"b-1","heldUntilMs":5,"auditSeq":6,"manifest":"m","records":[{"seq":1,"entryHash":"h1"}]})"},
      {encode_backup_created_detail({"b-1", 9, 2, "m"}),
       R"({"id":"b-1","auditSeq":9,"stored":2,"manifest":"m"})"},
      {encode_change_detail({kUuid, "c"}), R"({"version":")" + u + R"(","content":"c"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.text) << c.expected;
    EXPECT_EQ(*c.text, c.expected);
  }
  // Checks only the text around the profile, not the profile's own fields. With start position 0,
  // rfind can match only at the very beginning, so the first check means "starts with". The brace
  // that opens the second pattern is the one closing the profile.
  const auto enrolled = encode_enrollment_detail({profile(), "s", "a"});
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->rfind(R"({"staff":{)", 0), 0u) << *enrolled;
  EXPECT_NE(enrolled->find(R"(},"signingKey":"s","agreementKey":"a"})"), std::string::npos)
      << *enrolled;
}

// Needs a type with operator==. The decoder gets a view into text, which therefore has to live
// until the comparison is done. A failed ASSERT leaves only this helper, so the calling test goes
// on with its next type.
template <class T, class Enc, class Dec>
void round_trip(const T& value, Enc&& encode, Dec&& decode) {
  auto text = encode(value);
  ASSERT_TRUE(text);
  auto back = decode(std::optional<std::string_view>(*text));
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(*back, value) << *text;
}

// Values like "x" and "b" in hash fields show that these decoders take a string of any length. The
// restored detail carries two records, so their order is compared as well.
TEST(AuditDetails, EveryReadBackRecordRoundTrips) {
  round_trip(genesis(true), encode_genesis_detail, decode_genesis_detail);
  round_trip(EnrollmentDetail{profile(), kHex, kHex}, encode_enrollment_detail,
             decode_enrollment_detail);
  round_trip(RegistrationDetail{kHex, "b"}, encode_registration_detail, decode_registration_detail);
  round_trip(RemovedDetail{d::StaffId{kUuid}}, encode_removed_detail, decode_removed_detail);
  round_trip(KeysRotatedDetail{kHex, "x", true}, encode_keys_rotated_detail,
             decode_keys_rotated_detail);
  round_trip(ClinicalRotatedDetail{kHex, 3}, encode_clinical_rotated_detail,
             decode_clinical_rotated_detail);
  round_trip(RecoveryConfiguredDetail{kUuid, "s", "a"}, encode_recovery_configured_detail,
             decode_recovery_configured_detail);
  round_trip(KeyGrantedDetail{d::StaffId{kUuid}, kHex}, encode_key_granted_detail,
             decode_key_granted_detail);
  round_trip(KeyReceivedDetail{kHex}, encode_key_received_detail, decode_key_received_detail);
  round_trip(RestoredDetail{"b-1", 5, 6, kHex, {{1, "h1"}, {2, "h2"}}}, encode_restored_detail,
             decode_restored_detail);
  round_trip(BackupConfiguredDetail{{"/a", "/b"}}, encode_backup_configured_detail,
             decode_backup_configured_detail);
  round_trip(BackupCreatedDetail{"b-1", 9, 2, kHex}, encode_backup_created_detail,
             decode_backup_created_detail);
  round_trip(ChangeDetail{kUuid, kHex}, encode_change_detail, decode_change_detail);

  // Acknowledgements do not fit round_trip: the encoder takes StoredRecords but the decoder gives
  // another type, and the hash may change on the way. Of each record only seq and entryHash are
  // written, with "E9" becoming "e9".
  StoredRecord w1, w2;
  w1.seq = 4;
  w1.entry_hash = "e4";
  w2.seq = 9;
  w2.entry_hash = "E9";  // a witness file may hold upper case; the detail is lower case
  const StoredRecord witness[] = {w1, w2};
  auto ack = encode_acknowledgement_detail(witness);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"records":[{"seq":4,"entryHash":"e4"},{"seq":9,"entryHash":"e9"}]})");
  EXPECT_EQ(decode_acknowledgement_detail(*ack)->records.size(), 2u);
}

// Each row holds a check already worked out, so decoded means "as expected" and not "was decoded".
// Rows whose text must be refused carry a leading "!", and every row has to come out true.
TEST(AuditDetails, DecodersGiveNoneOnAnyFailure) {
  // The quotes are part of the string, so it can be joined into JSON as a complete value.
  const std::string id = "\"0190f5a2-7c3b-7def-8a12-3456789abcde\"";
  const std::string up = "\"0190F5A2-7C3B-7DEF-8A12-3456789ABCDE\"";
  // Left without its closing brace on purpose: a case either closes it at once or first adds a key
  // to the profile, as the one with "sig" does.
  const std::string prof =
      R"({"id":)" + id + R"(,"username":"doc","displayName":"D","role":"doctor")";
  struct Case {
    std::string_view what;
    bool decoded;
  };
  // Strictness differs by type. Removed, keys rotated, restored and the inner keys object refuse
  // an extra key, while genesis, enrollment and the staff profile skip it. White space after the
  // JSON is fine, other text is not. Numbers must be whole and not negative, so -1 and 2.5 fail,
  // and 1 does not pass for true. Genesis keys may be missing or null, and a record may be an
  // array of exactly two elements.
  const Case cases[] = {
      {"removed", decode_removed_detail("{\"staff\":" + id + "}").has_value()},
      {"removed upper-case id", decode_removed_detail("{\"staff\":" + up + "}") ==
                                    std::optional<RemovedDetail>(RemovedDetail{d::StaffId{kUuid}})},
      {"removed extra key", !decode_removed_detail("{\"staff\":" + id + ",\"x\":1}").has_value()},
      {"removed trailing text", !decode_removed_detail("{\"staff\":" + id + "} x").has_value()},
      {"removed trailing space", decode_removed_detail("{\"staff\":" + id + "} \n").has_value()},
      {"absent", !decode_removed_detail(std::nullopt).has_value()},
      {"empty", !decode_removed_detail("").has_value()},
      {"not json", !decode_removed_detail("staff.removed").has_value()},
      {"keys rotated extra key",
       !decode_keys_rotated_detail(
            R"({"vault":"a","demographics":"b","clinicalPending":true,"x":1})")
            .has_value()},
      {"keys rotated flag as 1",
       !decode_keys_rotated_detail(R"({"vault":"a","demographics":"b","clinicalPending":1})")
            .has_value()},
      {"restored extra key",
       !decode_restored_detail(
            R"({"from":"a","heldUntilMs":1,"auditSeq":2,"manifest":"m","records":[],"x":0})")
            .has_value()},
      {"restored array-form records",
       decode_restored_detail(
           R"({"from":"a","heldUntilMs":1,"auditSeq":2,"manifest":"m","records":[[1,"h"],[2,"i"]]})")
           .has_value()},
      {"restored records trailing comma",
       !decode_restored_detail(
            R"({"from":"a","heldUntilMs":1,"auditSeq":2,"manifest":"m","records":[[1,"h"],]})")
            .has_value()},
      {"clinical rotated -1",
       !decode_clinical_rotated_detail(R"({"clinical":"c","unreadable":-1})").has_value()},
      {"backup created stored 2.5",
       !decode_backup_created_detail(R"({"id":"b","auditSeq":1,"stored":2.5,"manifest":"m"})")
            .has_value()},
      {"genesis without keys", decode_genesis_detail(R"({"vaultId":)" + id + R"(,"deviceId":)" +
                                                     id + R"(,"deviceKey":"k","demo":false})")
                                   .has_value()},
      {"genesis keys null, extra key skipped",
       decode_genesis_detail(R"({"vaultId":)" + id + R"(,"deviceId":)" + id +
                             R"(,"deviceKey":"k","demo":false,"keys":null,"later":{"x":[1]}})")
           .has_value()},
      {"genesis keys with extra key",
       !decode_genesis_detail(
            R"({"vaultId":)" + id + R"(,"deviceId":)" + id +
            R"(,"deviceKey":"k","demo":false,"keys":{"vault":"a","demographics":"b","clinical":"c","x":1}})")
            .has_value()},
      {"enrollment, profile with extra key and no department",
       decode_enrollment_detail(R"({"staff":)" + prof +
                                R"(,"sig":"x"},"signingKey":"s","agreementKey":"a"})")
           .has_value()},
      {"enrollment, refused user name",
       !decode_enrollment_detail(
            R"({"staff":{"id":)" + id +
            R"(,"username":"do","displayName":"D","role":"doctor"},"signingKey":"s","agreementKey":"a"})")
            .has_value()},
      {"enrollment, extra key skipped",
       decode_enrollment_detail(R"({"staff":)" + prof +
                                R"(},"signingKey":"s","agreementKey":"a","x":[]})")
           .has_value()},
      {"acknowledgement, repeated key",
       !decode_acknowledgement_detail(R"({"records":[],"records":[]})").has_value()},
      {"acknowledged record, three elements",
       !decode_acknowledgement_detail(R"({"records":[[1,"h",3]]})").has_value()},
  };
  // EXPECT and not ASSERT, so one run reports every row that is wrong.
  for (const Case& c : cases) EXPECT_TRUE(c.decoded) << c.what;

  // Decoding also normalizes the user name: outer spaces go and capitals become small, so "
  // Doc.Who " is read as "doc.who". A missing department reads as none and does not fail the
  // decode, even for a nurse.
  auto enrolled = decode_enrollment_detail(
      R"({"staff":{"id":)" + id +
      R"(,"username":"  Doc.Who ","displayName":"D","role":"nurse"},"signingKey":"s","agreementKey":"a"})");
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->staff.username, "doc.who");
  EXPECT_EQ(enrolled->staff.department, std::nullopt);

  // A fresh row has no detail, and what detail_of gives for it must decode to none; once the text
  // is set, the same call succeeds.
  store::AuditRow row;
  EXPECT_FALSE(decode_removed_detail(detail_of(row)));
  row.detail = "{\"staff\":" + id + "}";
  EXPECT_TRUE(decode_removed_detail(detail_of(row)));
}

// The detail of session.login_failed as the unlock writes it, and what a
// reader of the log makes of one that is not.
TEST(AuditDetails, FailedSignInDetailReadsTheAttemptAndItsSlot) {
  // An empty expected value means the text must be refused.
  struct Case {
    std::string text;
    std::optional<FailedSignInDetail> expected;
  };
  // atMs is required and slot is not: a missing slot and a null one both read as none. A slot of
  // another type, a negative time or an unknown key refuses the whole detail, so no half-read
  // attempt comes back. Plain text and an empty string are refused in the same way.
  const Case cases[] = {
      {R"({"atMs":1765000000123,"slot":")" + kHex + R"("})",
       FailedSignInDetail{1765000000123, kHex}},
      {R"({"atMs":5,"slot":null})", FailedSignInDetail{5, std::nullopt}},
      {R"({"atMs":5})", FailedSignInDetail{5, std::nullopt}},
      {R"({"slot":null})", std::nullopt},
      {R"({"atMs":-1,"slot":null})", std::nullopt},
      {R"({"atMs":5,"slot":null,"who":"x"})", std::nullopt},
      {R"({"atMs":5,"slot":7})", std::nullopt},
      {"emergency_care: text", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_failed_sign_in_detail(std::string_view(c.text)), c.expected) << c.text;
  }
  // A missing detail gives the same answer as an unreadable one.
  EXPECT_EQ(decode_failed_sign_in_detail(std::nullopt), std::nullopt);
}

// Tests the element reader on its own, apart from the details that hold such records.
TEST(AuditDetails, AcknowledgedRecordReaderForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The object form needs both keys, each once and no others; even a repeated seq with the same
  // value is refused. The array form goes by position and must have exactly two elements, so [1]
  // and [1,"h",2] both fail.
  const Case cases[] = {{R"({"seq":1,"entryHash":"h"})", true},
                        {R"([1,"h"])", true},
                        {R"({"entryHash":"h"})", false},
                        {R"({"seq":1,"entryHash":"h","x":1})", false},
                        {R"({"seq":1,"seq":1,"entryHash":"h"})", false},
                        {R"([1])", false},
                        {R"([1,"h",2])", false}};
  // read_document runs the reader over the whole text; only success or failure is compared here,
  // not the values read.
  for (const Case& c : cases)
    EXPECT_EQ(json::read_document(c.text, read_acknowledged_record).has_value(), c.ok) << c.text;
  // The message names the length found, 1, then the type and the 2 elements it needs. The
  // comparison is exact, so any change to that wording fails here.
  EXPECT_EQ(json::read_document("[1]", read_acknowledged_record).error().message,
            "invalid length 1, expected struct AcknowledgedRecord with 2 elements");
}

}  // namespace
}  // namespace hv::app
