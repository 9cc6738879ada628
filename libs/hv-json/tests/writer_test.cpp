#include <hv/json/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hv::json {
namespace {

TEST(JsonWriter, StringsAreEscapedMinimally) {
  struct Case {
    std::string text;
    std::string_view json;
  };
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
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "");
  std::string out;
  Writer w(out);
  EXPECT_FALSE(w.double_value(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(w.double_value(std::nan("")));
  EXPECT_EQ(out, "");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  Object inner;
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
  w.i64_value(-9223372036854775807 - 1);
  w.bool_value(true);
  w.bool_value(false);
  w.null_value();
  ASSERT_TRUE(w.double_value(2.5));
  w.raw_value("{\"a\":1}");
  w.end_array();
  EXPECT_EQ(out, R"([18446744073709551615,-9223372036854775808,true,false,null,2.5,{"a":1}])");
}

}  // namespace
}  // namespace hv::json
