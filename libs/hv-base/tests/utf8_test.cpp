/*
 * Checks the hv UTF-8 functions against byte strings written out by hand: whole-string validation,
 * stepwise decoding and the length of a leading sequence. The decoding test carries one position
 * and one code point through successive calls, so each expectation there depends on the calls
 * before it.
 */
#include <hv/base/utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  const char* name;
  // A std::string rather than a C string, so that the row with an embedded nul keeps all three of
  // its bytes.
  std::string bytes;
  bool valid;
};

TEST(Utf8, WellFormedTextOnly) {
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "abc", true},
      {"cyrillic", "\xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"largest", "\xf4\x8f\xbf\xbf", true},
      {"nul is a character", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"overlong four", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(hv::is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8, DecodingAdvancesByOneByteOverMalformedInput) {
  const std::string text = "\xd0\x9a\xc0\xafz";
  std::size_t pos = 0;
  char32_t cp = 0;
  ASSERT_TRUE(hv::next_code_point(text, pos, cp));
  EXPECT_EQ(cp, U'\u041a');
  EXPECT_EQ(pos, 2u);
  // C0 can't begin a well-formed sequence, so only that byte is skipped. AF is then tried by
  // itself and fails as a lone continuation, which takes the position from 2 to 3 to 4.
  EXPECT_FALSE(hv::next_code_point(text, pos, cp));
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(cp, U'\u041a');  // left as it was
  EXPECT_FALSE(hv::next_code_point(text, pos, cp));
  EXPECT_EQ(pos, 4u);
  ASSERT_TRUE(hv::next_code_point(text, pos, cp));
  EXPECT_EQ(cp, U'z');
  EXPECT_EQ(pos, 5u);
}

TEST(Utf8, SequenceLength) {
  EXPECT_EQ(hv::utf8_sequence_length(""), 0u);
  EXPECT_EQ(hv::utf8_sequence_length("a"), 1u);
  EXPECT_EQ(hv::utf8_sequence_length("\xf0\x9f\x98\x80tail"), 4u);
  // Zero also answers a malformed start, here an encoded surrogate, so zero alone doesn't tell
  // empty input from bad input.
  EXPECT_EQ(hv::utf8_sequence_length("\xed\xa0\x80"), 0u);
}

}  // namespace
