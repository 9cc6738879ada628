/*
 * Checks that bytes become lower-case hex, that either case is read back, and that text of the
 * wrong length or with other characters is refused.
 */
#include <hv/base/hex.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hv {
namespace {

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "000fa5ff10");
  std::array<std::uint8_t, 5> back{};
  ASSERT_TRUE(parse_hex("000FA5fF10", back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
  EXPECT_EQ(to_hex({}), "");
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(parse_hex("", none));
}

TEST(Hex, RefusesWrongLengthsAndNonDigits) {
  std::array<std::uint8_t, 2> out{};
  // Two bytes need exactly four digits. The four-character entries have the right length and must
  // fail on their characters: a space, a sign, an "0x" prefix or bytes outside ASCII.
  const char* const bad[] = {"",     "abc",  "abcde", "abcdef",          "0g00",
                             "00 0", "+0ff", "0x0f",  "\xC3\xA9\x30\x30"};
  for (const char* text : bad) EXPECT_FALSE(parse_hex(text, out)) << text;
  // These characters sit directly before and after the ranges 0-9, A-F and a-f, where an
  // off-by-one in a range check would show.
  EXPECT_EQ(hex_digit_value('/'), -1);
  EXPECT_EQ(hex_digit_value(':'), -1);
  EXPECT_EQ(hex_digit_value('@'), -1);
  EXPECT_EQ(hex_digit_value('G'), -1);
  EXPECT_EQ(hex_digit_value('`'), -1);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace hv
