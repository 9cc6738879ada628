#include <hv/domain/search.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hv::domain {
namespace {

TEST(SearchText, Normalisation) {
  struct Case {
    std::string input;
    std::string normalised;
  };
  const Case cases[] = {
      {"  Олена\tКовальчук\n", "олена ковальчук"},
      {"", ""},
      {" \t\r\n\u3000\u00A0 ", ""},
      {"ІВАН  Ґудзь", "іван ґудзь"},
      {"ЇЖАК Єва", "їжак єва"},
      {"Straße", "straße"},
      {"\u0130stanbul", "i\u0307stanbul"},  // full mapping: İ gives two characters
      {"ΣΟΦΙΑ", "σοφια"},                   // context-free: no final sigma
      {"a\u2028b\u0085c", "a b c"},
      {"O'Brien  Мар'яна", "o'brien мар'яна"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_search_text(c.input), c.normalised) << c.input;
}

TEST(SearchText, TransliterationExamples) {
  struct Case {
    std::string input;
    std::string latin;
  };
  const Case cases[] = {
      {"згода", "zghoda"},
      {"юшка", "yushka"},
      {"їжак", "yizhak"},
      {"район", "raion"},
      {"синє", "synie"},
      {"Львів", "lviv"},
      {"Київ", "kyiv"},
      {"гніздо", "hnizdo"},
      {"м'ясо", "m'yaso"},            // U+0027 starts a word
      {"м\u2019ясо", "m\u2019yaso"},  // U+2019 too
      {"м\u02BCясо", "m\u02BCiaso"},  // U+02BC is a letter
      {"Щастя Євгенія", "shchastia yevheniia"},
      {"Згурський", "zghurskyi"},
      {"Ґалаґан", "galagan"},
      {"Йосип Яковенко", "yosyp yakovenko"},
      {"Харків-Юрів", "kharkiv-yuriv"},  // the hyphen starts a word
      {"2їжак", "2yizhak"},
      {"ъыэё abc", "ъыэё abc"},
      {"зг", "zgh"},
      {"ьє", "ie"},  // ь writes nothing but is the preceding character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transliterate_ukrainian(c.input), c.latin) << c.input;
  }
}

TEST(SearchKey, Matching) {
  const SearchKey key = build_search_key("Яблуко Марія Іванівна");
  EXPECT_EQ(key.normalised, "яблуко марія іванівна");
  EXPECT_EQ(key.latin, "yabluko mariia ivanivna");
  struct Case {
    const char* query;
    bool match;
  };
  const Case cases[] = {
      {"ябл", true},          {"ЯБЛ", true},       {"yabl", true},     {"YABL", true},
      {"луко", true},         {"luko", true},      {"ябл luko", true}, {"  марія   ябл ", true},
      {"ivanivna yab", true}, {"ябл xyz", false},  {"", false},        {"   ", false},
      {"\t\n", false},        {"yablukom", false}, {"a b", true},      {"a b c", false},
      {"jabl", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_search_key(key, c.query), c.match) << c.query;
    // A query normalised once beforehand matches the same keys.
    EXPECT_EQ(match_normalised_query(key, normalize_search_text(c.query)), c.match) << c.query;
  }
  // Cyrillic tokens that share their lead bytes with most of the name.
  EXPECT_TRUE(match_normalised_query(key, "на"));
  EXPECT_FALSE(match_normalised_query(key, "нн"));
  EXPECT_TRUE(match_normalised_query(key, "іванівна"));
  EXPECT_FALSE(match_normalised_query(key, "іванівнаа"));
}

TEST(SearchText, LowerCaseAndTrim) {
  EXPECT_EQ(lower_case_search_text("TEST-MRN-17"), "test-mrn-17");
  EXPECT_EQ(lower_case_search_text("КВ-Ї77 İ"), "кв-ї77 i\u0307");  // full, context-free
  EXPECT_EQ(lower_case_search_text("ΟΔΟΣ"), "οδοσ");                // no final sigma
  EXPECT_EQ(trim_white_space(" \t\u00a0 mrn-1 \u2003"), "mrn-1");
  EXPECT_EQ(trim_white_space("\u3000"), "");
}

TEST(Collation, Values) {
  EXPECT_EQ(compute_collation_key("а"), CollationKey{1});
  EXPECT_EQ(compute_collation_key("я"), CollationKey{33});
  EXPECT_EQ(compute_collation_key("ґ є і ї ь ю"),
            (CollationKey{5, 0, 8, 0, 12, 0, 13, 0, 31, 0, 32}));
  EXPECT_EQ(compute_collation_key("a1ё"), (CollationKey{'a' + 1000u, '1' + 1000u, 0x451 + 1000u}));
  EXPECT_EQ(build_sort_key("  ЯКІВ  Ґ "), compute_collation_key("яків ґ"));
  EXPECT_TRUE(compute_collation_key("").empty());
}

TEST(Collation, UkrainianAlphabeticalOrder) {
  // Expected order; shuffled input must sort back into it.
  const std::vector<std::string> ordered = {
      "Гнатюк",         "Ґава",     "Дмитренко", "Евген",    "Єременко", "Иванчук", "Іваненко",
      "Іваненко Петро", "Їжакевич", "Ільченко",  "Яковенко", "Ёлкин",    "Abrams",
  };
  // Note: "Ільченко" (і + л) sorts after "Їжакевич"? No: і (12) < ї (13).
  std::vector<std::string> expected = ordered;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return build_sort_key(a) < build_sort_key(b);
  });
  const std::vector<std::string> want = {
      "Гнатюк",         "Ґава",     "Дмитренко", "Евген",    "Єременко", "Иванчук", "Іваненко",
      "Іваненко Петро", "Ільченко", "Їжакевич",  "Яковенко", "Abrams",   "Ёлкин",
  };
  EXPECT_EQ(expected, want);
  // A name sorts before the same name followed by a space and another word,
  // which in turn sorts before a longer first word.
  EXPECT_LT(build_sort_key("Іван"), build_sort_key("Іван Петро"));
  EXPECT_LT(build_sort_key("Іван Петро"), build_sort_key("Іванов"));
  // Every name starting with a letter of the alphabet precedes Latin names,
  // and ё sorts after Latin letters.
  EXPECT_LT(build_sort_key("яяя"), build_sort_key("Aaron"));
  EXPECT_LT(build_sort_key("Zed"), build_sort_key("ёж"));
  EXPECT_LT(build_sort_key("ь"), build_sort_key("ю"));
}

}  // namespace
}  // namespace hv::domain
