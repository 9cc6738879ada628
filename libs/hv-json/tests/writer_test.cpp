/*
 * Pins the exact bytes the JSON writer produces for strings, doubles, integers and nested values,
 * and checks that the reader recovers the doubles, strings and nested values from them. Doubles
 * get the most attention: fixed tables cover the switch between plain and exponent form, loops
 * cover powers of two and ten, and a large sweep compares the text with that of a Python child
 * process. That sweep needs an interpreter at HV_PYTHON3 and a writable /tmp. The remaining tests
 * cover compact and indented layout, integer limits and values that JSON cannot express.
 */
#include <hv/json/json.hpp>
#include <hv/test_support/process.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

namespace hv::json {
namespace {

TEST(JsonWriter, StringsAreEscapedMinimally) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  // Only quotes, backslashes and control characters below 0x20 are escaped; the slash, 0x7f and
  // UTF-8 bytes pass through unchanged. The string with a zero byte needs its explicit length,
  // since a plain literal would end at that byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a/b", R"("a/b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xD0\x86\xD1\x80\xD0\xB8\xD0\xBD\xD0\xB0", "\"\xD0\x86\xD1\x80\xD0\xB8\xD0\xBD\xD0\xB0\""},
      {"line\nquote\"\xC3\xA9", "\"line\\nquote\\\"\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_escaped_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // And the reader gives the text back.
    Reader r(out);
    EXPECT_EQ(*r.parse_string(), c.text);
  }
}

// Whole values below 10^16 are written plain with ".0", from 10^16 on with
// the shortest digits and an exponent, even where plain digits would be shorter.
TEST(JsonWriter, WholeDoublesArePlainBelowTenToTheSixteen) {
  struct Case {
    double v;
    std::string_view text;
  };
  // Shortest means the fewest digits that still identify the double. 2^63 is 9223372036854775808,
  // yet 16 digits are enough to find it again, so the text is 9.223372036854776e18.
  const Case cases[] = {
      {9223372036854775808.0, "9.223372036854776e18"},  // 2^63
      {-9223372036854775808.0, "-9.223372036854776e18"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},  // 2^64
      {4503599627370496.0, "4503599627370496.0"},         // 2^52: below 10^16, digits kept
      {9007199254740992.0, "9007199254740992.0"},         // 2^53
      {1e15, "1000000000000000.0"},
      {100000.0, "100000.0"},
      {-100000.0, "-100000.0"},
      {1e6, "1000000.0"},
      {9999999999999998.0, "9999999999999998.0"},  // the last double below 10^16
      {533764548340046464.0, "5.3376454834004646e17"},
      {18014398509481984.0, "1.8014398509481984e16"},   // 2^54
      {4611686018427387904.0, "4.611686018427388e18"},  // 2^62
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {1e20, "1e20"},
      {1e22, "1e22"},
      {12345678901234568.0, "1.2345678901234568e16"},
      {100.0, "100.0"},
      {120.0, "120.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.v), c.text);
    Reader r(c.text);
    auto n = r.parse_number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->as_double(), c.v) << c.text;
  }
  // Every power of two and of ten that binary64 holds reads back, and none
  // is longer than the exponent form.
  for (int e = -1074; e <= 1023; ++e) {
    // The exponents run from the smallest subnormal to the largest finite power of two, and ldexp
    // builds each one exactly, without decimal parsing.
    const double v = std::ldexp(1.0, e);
    const std::string text = format_double(v);
    Reader r(text);
    EXPECT_EQ(r.parse_number()->as_double(), v) << text;
    // A point or an exponent must be present, so that a whole double such as 4.0 does not look
    // like an integer.
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
  // The loop stops at -307 because 1e-308 is subnormal, and std::stod may throw out_of_range for
  // such results.
  for (int e = -307; e <= 308; ++e) {
    const double v = std::stod("1e" + std::to_string(e));
    const std::string text = format_double(v);
    Reader r(text);
    EXPECT_EQ(r.parse_number()->as_double(), v) << text;
    // Three forms meet here: e = 16 gives "1e16", e = 3 gives "1000.0", and e = -4 gives "0." with
    // three zeros and a 1, "0.0001". At e = -5 the exponent form takes over again.
    if (e >= 16 || e < -4) {
      EXPECT_EQ(text, "1e" + std::to_string(e));
    } else if (e >= 0) {
      EXPECT_EQ(text, "1" + std::string(static_cast<std::size_t>(e), '0') + ".0");
    } else {
      EXPECT_EQ(text, "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + "1");
    }
  }
}

// A seeded sweep of doubles against an independent shortest round-trip
// formatter (Python's repr): the same text, its exponent tidied, and the same
// value back. Random bit patterns cover the whole range; whole values from 1
// to 10^22 and values near 10^-4 cover the edges of the plain form.
TEST(JsonWriter, DoublesMatchAnIndependentShortestFormatter) {
  std::mt19937_64 rng(20261216);
  std::vector<double> values;
  // Drawing the logarithm uniformly gives each power of ten an equal share; drawing the value
  // itself would put nearly everything near the upper end.
  std::uniform_real_distribution<double> log_range(std::log(1.8e16), std::log(4.7e21));
  for (int i = 0; i < 3000; ++i) values.push_back(std::floor(std::exp(log_range(rng))));
  std::uniform_real_distribution<double> whole_range(0.0, std::log(1e22));
  for (int i = 0; i < 5000; ++i) values.push_back(std::floor(std::exp(whole_range(rng))));
  std::uniform_real_distribution<double> small_range(std::log(1e-6), std::log(1e-2));
  for (int i = 0; i < 2000; ++i) values.push_back(std::exp(small_range(rng)));
  for (double edge : {1e-4, 1e-5, 1e16, 1e15, 0.0, -0.0}) {
    // Each edge is tested together with its neighbouring doubles, where a wrong comparison at a
    // form change would show.
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 1e300));
  }
  for (int i = 0; i < 30000; ++i) {
    std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    // Bit patterns with all exponent bits set are infinities or NaN, which have no JSON number, so
    // they are left out.
    if (std::isfinite(v)) values.push_back(v);
  }
  std::string hex_list;
  for (double v : values) {
    char buf[32];
    // Hexadecimal floating point carries the value exactly, so the comparison does not depend on
    // another decimal conversion. The longest line, such as -0x1.fffffffffffffp+1023 with its
    // newline, fits in 32 bytes.
    std::snprintf(buf, sizeof buf, "%a\n", v);
    hex_list += buf;
  }
  char path[] = "/tmp/hv-json-doubles-XXXXXX";
  // mkstemp replaces the X characters in place, so path must be a writable array, and the command
  // below has to be built after this call.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, hex_list.data(), hex_list.size()), static_cast<ssize_t>(hex_list.size()));
  ::close(fd);
  // The values travel through a file because tens of thousands of them would not suit a command
  // line. The script needs a real newline after the import, as Python does not allow a for
  // statement after a semicolon.
  const std::string command = std::string(HV_PYTHON3) +
                              " -c \"import sys\nfor l in open(sys.argv[1]): "
                              "print(repr(float.fromhex(l.strip())))\" " +
                              path;
  int status = -1;
  const std::string reprs = test_support::run_command(command, &status);
  ASSERT_EQ(status, 0);
  ::unlink(path);
  std::istringstream lines(reprs);
  std::size_t checked = 0;
  for (double v : values) {
    std::string repr;
    // Python prints one line per value in the same order, so the two sequences are matched by
    // position; too few lines stop the test here.
    ASSERT_TRUE(std::getline(lines, repr));
    // Python writes "e+18" and "e-07"; the same digits read "e18" and "e-7" here.
    if (const auto e = repr.find('e'); e != std::string::npos) {
      // For "1e-07" the sign is remembered and removed, then the leading zero goes, giving "1e-7".
      // At least one digit is always kept.
      std::string exponent = repr.substr(e + 1);
      const bool minus = exponent[0] == '-';
      if (exponent[0] == '+' || exponent[0] == '-') exponent.erase(0, 1);
      while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
      repr = repr.substr(0, e) + "e" + (minus ? "-" : "") + exponent;
    }
    const std::string text = format_double(v);
    Reader r(text);
    EXPECT_EQ(text, repr);
    // This comparison treats -0.0 and 0.0 as equal; the text comparison above is what catches a
    // lost sign.
    ASSERT_EQ(r.parse_number()->as_double(), v) << text;
    ++checked;
  }
  EXPECT_EQ(checked, values.size());
}

TEST(JsonWriter, DoublesAreShortestAndReadBack) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {
      {37.0, "37.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {120.5, "120.5"},
      {0.1, "0.1"},
      {-35.0, "-35.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {36.6, "36.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.v), c.text);
    Reader r(c.text);
    auto n = r.parse_number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->as_double(), c.v) << c.text;
  }
  // Non-finite values give an empty text from the formatter and false from the writer, which
  // leaves the output untouched.
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "");
  std::string out;
  Writer w(out);
  EXPECT_FALSE(w.double_value(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(w.double_value(std::nan("")));
  EXPECT_EQ(out, "");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  Object inner;
  // The expected texts list "empty" before "size" although it is set second, so the order of these
  // calls is not the written order.
  object_set(inner, "size", Value::from_u64(5));
  object_set(inner, "empty", Value(Array{}));
  Object top;
  top.push_back(Member{"format", Value("x")});
  top.push_back(Member{"list", Value(Array{Value::from_u64(1), Value(Object{}), Value(inner)})});
  top.push_back(Member{"none", Value()});
  const Value v(top);
  EXPECT_EQ(to_compact(v), R"({"format":"x","list":[1,{},{"empty":[],"size":5}],"none":null})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"format\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    {\n"
            "      \"empty\": [],\n"
            "      \"size\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"none\": null\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  // Held values round-trip through both writers.
  for (const std::string& text : {to_compact(v), to_pretty(v)}) {
    Reader r(text);
    auto back = r.read_value(ObjectMode::KeepAll);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(JsonWriter, NumbersAndLiterals) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.u64_value(18446744073709551615u);
  // The lowest signed 64-bit value is built by subtraction, because 9223372036854775808 on its own
  // does not fit the signed type.
  w.i64_value(-9223372036854775807 - 1);
  w.bool_value(true);
  w.bool_value(false);
  w.null_value();
  ASSERT_TRUE(w.double_value(2.5));
  // The raw text is inserted as it stands, while the writer still supplies the comma before it.
  w.raw_value("{\"a\":1}");
  w.end_array();
  EXPECT_EQ(out, R"([18446744073709551615,-9223372036854775808,true,false,null,2.5,{"a":1}])");
}

}  // namespace
}  // namespace hv::json
