/*
 * Tests the readers that take one typed field from JSON text, and their counterparts that start
 * from a value already held in memory. The text cases go through a small helper that runs a reader
 * over a document, then compare either the result or the error's kind and message. A recurring
 * distinction is between the wrong type, a number of the right type but out of range, text that
 * ends too early, and a string whose content cannot be converted.
 */
#include <hv/json/json.hpp>

#include <gtest/gtest.h>

namespace hv::json {
namespace {

// Passes f through a lambda that takes the Reader, so a plain reader function can be given by name
// and its result or error comes back to the test.
template <class F>
auto whole(std::string_view text, F&& f) {
  return read_document(text, [&](Reader& r) { return f(r); });
}

// Runs one table through both widths, so that each limit is tried on both sides: 4294967296 is too
// big for 32 bits but fits 64, and 18446744073709551616 fits neither. That last one counts as the
// wrong type, not as an out-of-range value, and so does `-0`, while `-1` is out of range.
TEST(JsonFieldReaders, UnsignedIntegersTakePlainDigitsOnly) {
  using K = JsonErrorKind;
  struct Case {
    std::string_view text;
    bool ok32;
    bool ok64;
    // Compared only when the matching ok flag is false and reading did fail, so rows that succeed
    // leave the kinds defaulted.
    K kind32;
    K kind64;
  };
  const Case cases[] = {
      {"0", true, true, {}, {}},
      {"4294967295", true, true, {}, {}},
      {"4294967296", false, true, K::InvalidValue, {}},
      {"18446744073709551615", false, true, K::InvalidValue, {}},
      {"18446744073709551616", false, false, K::InvalidType, K::InvalidType},
      {"-1", false, false, K::InvalidValue, K::InvalidValue},
      {"-0", false, false, K::InvalidType, K::InvalidType},
      {"1.0", false, false, K::InvalidType, K::InvalidType},
      {"1e3", false, false, K::InvalidType, K::InvalidType},
      {"\"5\"", false, false, K::InvalidType, K::InvalidType},
      {"true", false, false, K::InvalidType, K::InvalidType},
      {"null", false, false, K::InvalidType, K::InvalidType},
      {"[5]", false, false, K::InvalidType, K::InvalidType},
      {"", false, false, K::EndOfInput, K::EndOfInput},
  };
  for (const Case& c : cases) {
    auto a = whole(c.text, read_json_u32);
    auto b = whole(c.text, read_json_u64);
    EXPECT_EQ(a.has_value(), c.ok32) << c.text;
    EXPECT_EQ(b.has_value(), c.ok64) << c.text;
    if (!a) {
      EXPECT_EQ(a.error().kind, c.kind32) << c.text << ": " << a.error().message;
    }
    if (!b) {
      EXPECT_EQ(b.error().kind, c.kind64) << c.text << ": " << b.error().message;
    }
  }
  EXPECT_EQ(*whole("4294967295", read_json_u32), 4294967295u);
  // Spaces around the number are accepted.
  EXPECT_EQ(*whole(" 18446744073709551615 ", read_json_u64), 18446744073709551615u);
  EXPECT_EQ(whole("4294967296", read_json_u32).error().message,
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonFieldReaders, TextBooleanAndOptionalsRefuseOtherTypes) {
  EXPECT_EQ(*whole(R"("")", read_json_string), "");
  EXPECT_EQ(*whole(R"("a\nb")", read_json_string), "a\nb");
  EXPECT_EQ(whole("null", read_json_string).error().message,
            "invalid type: null, expected a string");
  EXPECT_EQ(whole("5", read_json_string).error().kind, JsonErrorKind::InvalidType);
  EXPECT_EQ(*whole("true", read_json_bool), true);
  EXPECT_EQ(*whole("false", read_json_bool), false);
  for (std::string_view bad : {"0", "1", "\"true\"", "null"})
    EXPECT_EQ(whole(bad, read_json_bool).error().kind, JsonErrorKind::InvalidType) << bad;
  // A literal cut short is an end of input, while a wrong letter in it is a syntax error.
  EXPECT_EQ(whole("fals", read_json_bool).error().kind, JsonErrorKind::EndOfInput);
  EXPECT_EQ(whole("falsy", read_json_bool).error().kind, JsonErrorKind::Syntax);

  // null yields an empty optional and not an error, though the plain string reader above refuses
  // null.
  EXPECT_EQ(*whole("null", read_json_optional_string), std::nullopt);
  EXPECT_EQ(*whole(R"("x")", read_json_optional_string), "x");
  EXPECT_EQ(whole("nil", read_json_optional_string).error().message, "expected ident");
  EXPECT_EQ(whole("nul", read_json_optional_string).error().message, "EOF while parsing a value");
  EXPECT_EQ(whole("1", read_json_optional_string).error().kind, JsonErrorKind::InvalidType);
  EXPECT_EQ(*whole("null", read_json_optional_timestamp), std::nullopt);
}

TEST(JsonFieldReaders, InstantsAndDatesComeFromStrings) {
  auto t = whole(R"("2024-06-14T19:30:00+02:00")", read_json_timestamp);
  ASSERT_TRUE(t);
  // Both texts name the same instant: 19:30 at two hours ahead of UTC is 17:30 UTC.
  EXPECT_EQ(*t, *whole(R"("2024-06-14T17:30:00Z")", read_json_timestamp));
  auto no_offset = whole(R"("2024-06-14T17:30:00")", read_json_timestamp);
  ASSERT_FALSE(no_offset);
  // The field is a string, as required, so the failure concerns its content; the message is the
  // one parse_timestamp returns when the text ends before an offset.
  EXPECT_EQ(no_offset.error().kind, JsonErrorKind::Custom);
  EXPECT_EQ(no_offset.error().message,
            "failed to find offset component, which is required for parsing a timestamp");
  EXPECT_EQ(whole("1718386200", read_json_timestamp).error().message,
            "invalid type: integer `1718386200`, expected a timestamp string");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. 2024 is a leap year and 2023 is not, so the same day fails in the next check.
  EXPECT_EQ((*whole(R"("2024-02-29")", read_json_civil_date)), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(whole(R"("2023-02-29")", read_json_civil_date).error().kind, JsonErrorKind::Custom);
  EXPECT_EQ(whole("null", read_json_civil_date).error().kind, JsonErrorKind::InvalidType);
}

TEST(JsonFieldReaders, ListsReadEachElementAndRefuseATrailingComma) {
  EXPECT_EQ(*whole(R"(["a","b"])", read_json_string_list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(whole("[]", read_json_string_list)->empty());
  // An element must follow each comma, so a closing bracket there is an error.
  EXPECT_EQ(whole(R"(["a",])", read_json_string_list).error().message, "trailing comma");
  EXPECT_EQ(whole("null", read_json_string_list).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(whole(R"(["a",1])", read_json_string_list).error().kind, JsonErrorKind::InvalidType);

  auto values = whole(R"([{"k":1,"k":2},[1],"x",null])", read_json_value_array);
  // ASSERT stops the test here on failure, since the lines below dereference values and index into
  // it.
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 4u);
  // The repeated key collapses to one member holding the later value.
  EXPECT_EQ(to_compact((*values)[0]), R"({"k":2})");
  EXPECT_TRUE((*values)[3].is_null());
  EXPECT_EQ(whole("null", read_json_value_array).error().kind, JsonErrorKind::InvalidType);
  EXPECT_EQ(whole("{}", read_json_value_array).error().kind, JsonErrorKind::InvalidType);
}

TEST(JsonFieldReaders, HeldValueReadersRefuseOtherTypes) {
  EXPECT_EQ(*string_from_value(Value("x")), "x");
  EXPECT_FALSE(string_from_value(Value()));
  EXPECT_EQ(*bool_from_value(Value(true)), true);
  EXPECT_FALSE(bool_from_value(Value("true")));
  // The kind of the held number decides: unsigned 5 is accepted, -1 is out of range, and 5.0 is
  // the wrong type although it is whole.
  EXPECT_EQ(*u64_from_value(Value::from_u64(5)), 5u);
  EXPECT_EQ(u64_from_value(Value(Number::from_negative(-1))).error().kind,
            JsonErrorKind::InvalidValue);
  EXPECT_EQ(u64_from_value(Value::from_double(5.0)).error().kind, JsonErrorKind::InvalidType);
  // Reading as double is wider and takes unsigned and negative integers too.
  EXPECT_EQ(*double_from_value(Value::from_u64(120)), 120.0);
  EXPECT_EQ(*double_from_value(Value(Number::from_negative(-3))), -3.0);
  EXPECT_EQ(double_from_value(Value()).error().message, "invalid type: null, expected double");
  // The fraction `.5` is scaled to nine digits, hence 500,000,000 nanoseconds.
  EXPECT_EQ(*timestamp_from_value(Value("1970-01-01T00:00:01.5Z")), (Timestamp{1, 500'000'000}));
  EXPECT_EQ(*civil_date_from_value(Value("1999-12-31")), (CivilDate{1999, 12, 31}));
  EXPECT_FALSE(civil_date_from_value(Value("1999-12-31x")));
}

}  // namespace
}  // namespace hv::json
