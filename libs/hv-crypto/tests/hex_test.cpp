/*
 * Checks that the hex coder for secrets agrees with the plain one, reads both letter cases, and
 * refuses bad sizes and characters.
 */
#include <hv/base/hex.hpp>
#include <hv/crypto/hex.hpp>
#include <hv/crypto/secret.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hv::crypto {
namespace {

// The constant-time coder gives the same text as the plain one, for lengths
// on both sides of its internal chunk.
TEST(CryptoSecretHex, AgreesWithThePlainCoderAndReadsBack) {
  for (std::size_t n : {0u, 1u, 16u, 31u, 32u, 33u, 64u, 65u, 100u}) {
    std::vector<std::uint8_t> bytes(n);
    ASSERT_TRUE(fill_random_bytes(bytes));
    std::string text(2 * n, '?');
    ASSERT_TRUE(format_secret_hex(bytes, text));
    EXPECT_EQ(text, hv::to_hex(bytes)) << n;
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    // The formatter writes lower case, so the upper-case copy is what shows that the parser
    // accepts both.
    for (const std::string& t : {text, upper}) {
      std::vector<std::uint8_t> back(n, 0x77);
      ASSERT_TRUE(parse_secret_hex(t, back)) << t;
      EXPECT_EQ(back, bytes);
    }
  }
}

TEST(CryptoSecretHex, RefusesWrongSizesAndNonDigits) {
  const std::vector<std::uint8_t> two{0xab, 0xcd};
  // Two bytes need exactly four characters, so one buffer is a character short and the other one
  // too long.
  std::string small(3, '?');
  std::string large(5, '?');
  EXPECT_FALSE(format_secret_hex(two, small));
  EXPECT_FALSE(format_secret_hex(two, large));
  EXPECT_EQ(large, "?????") << "nothing written";
  // The first three have the wrong length for two bytes, and the rest have four characters with a
  // non-digit among them. Both kinds give the same error.
  for (const char* bad : {"", "abc", "abcde", "ab:d", "ab d", "0x0f", "abcg"}) {
    // The filler is not zero, so the zeros expected below prove that the output was wiped.
    std::vector<std::uint8_t> out(2, 0x55);
    auto r = parse_secret_hex(bad, out);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), CryptoErrorKind::InvalidLength);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0})) << "wiped after " << bad;
  }
}

}  // namespace
}  // namespace hv::crypto
