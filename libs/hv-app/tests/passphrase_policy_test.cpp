/*
 * Pins the verdicts of check_passphrase_policy and the order in which its rules are tried. A table
 * pairs a passphrase and user name with the one message expected, so a row that breaks two rules
 * shows which is reported. Separate tests fix how a Greek sigma is lower-cased before the user
 * name is searched for, and what the deny list holds at two positions.
 */
#include "session/passphrase_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hv::app {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Rows that break two rules fix the order: trial-boss is on the deny list but has 10 characters,
// so length is reported first; twelve a's with user name aaa show that the user name is checked
// before the repeated-character rule.
TEST(PassphrasePolicy, FirstFailingRuleWins) {
  const struct {
    const char* name;
    std::string passphrase;
    std::string username;
    const char* expected;  // nullptr: passes
  } cases[] = {
      {"12 characters pass", "correct hors", "dr.smith", nullptr},
      {"11 characters", "correct hor", "dr.smith", "fewer than 12 characters"},
      {"11 two-byte characters", repeat("ж", 10) + "ї", "dr.smith", "fewer than 12 characters"},
      {"256 characters pass", repeat("ab", 128), "dr.smith", nullptr},
      {"257 characters", repeat("ab", 128) + "c", "dr.smith", "too long"},
      {"deny list in capitals", "PASSWORD1234", "dr.smith", "too common"},
      {"deny list in full-width letters", "ＰＡＳＳＷＯＲＤ１２３４", "dr.smith", "too common"},
      {"Cyrillic deny-list entry", "ПАРОЛЬ123456", "dr.smith", "too common"},
      {"demo doctor's passphrase", "trial-medic1", "dr.smith", "too common"},
      {"demo administrator's passphrase is short", "trial-boss", "admin.x",
       "fewer than 12 characters"},
      {"demo nurse's passphrase is short", "trial-nurse", "nurse.x", "fewer than 12 characters"},
      {"one letter repeated, mixed case", "aAaAaAaAaAaA", "dr.smith", "one character repeated"},
      {"user name first", "aaaaaaaaaaaa", "aaa", "contains the username"},
      {"user name inside a deny-list entry", "administrator", "admin", "contains the username"},
      {"user name case-insensitive", "my DR.SMITH pass", "dr.smith", "contains the username"},
      {"counted after NFKC: six ligatures are twelve letters", "ﬁﬁﬁﬁﬁﬁ", "dr.smith", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = check_passphrase_policy(tc.passphrase, tc.username);
    if (tc.expected == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // ASSERT leaves the whole test on failure, because a passing result has no error to read
      // below; later rows then do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().field, "passphrase");
      EXPECT_EQ(r.error().message, tc.expected);
    }
  }
}

TEST(PassphrasePolicy, FinalSigmaIsLowerCasedInContext) {
  // "ΟΔΟΣ" lower-cases to "οδος" with a final sigma: a user name written
  // with the final sigma is found in it.
  const auto r = check_passphrase_policy("ΟΔΟΣ and more words", "οδος");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "contains the username");
  EXPECT_TRUE(check_passphrase_policy("ΟΔΟΣ and more words", "οδοσ"))
      << "the medial sigma does not match the final one";
}

TEST(PassphrasePolicy, DenyListHasTwentyLowerCaseEntries) {
  // The indexes below pin the order too, so an entry inserted ahead of them fails here.
  EXPECT_EQ(kPassphraseDenyList.size(), 20u);
  EXPECT_EQ(kPassphraseDenyList[16], "trial-boss");
  EXPECT_EQ(kPassphraseDenyList[19], "йцукенгшщз12");
}

}  // namespace
}  // namespace hv::app
