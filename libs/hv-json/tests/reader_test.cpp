/*
 * Checks the JSON reader from the bottom up: whole documents, strings, numbers, held objects,
 * skipping, then structs and enums read from bytes or from held values. Most tests are tables of
 * input and expected outcome run through a small helper: parse for plain values, read_toy for a
 * struct. Both go through read_document, which also refuses anything but white space after the
 * value. Error kinds, texts and positions are compared exactly in many cases, so rewording a
 * message or moving the point where the reader stops breaks tests here.
 */
#include <hv/json/json.hpp>
#include "key_order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace hv::json {
namespace {

// KeepAll is the default so that repeated keys stay visible to the tests; Map has to be asked for.
Result<Value> parse(std::string_view text, ObjectMode mode = ObjectMode::KeepAll) {
  return read_document(text, [&](Reader& r) { return r.read_value(mode); });
}

TEST(JsonDocument, OnlyWhiteSpaceMayFollowTheValue) {
  struct Case {
    std::string_view text;
    bool ok;
    // Compared for failing cases alone; rows that succeed leave it value-initialised.
    JsonErrorKind kind;
  };
  // Two distinctions are easy to lose. Input that stops inside a valid beginning, such as tru, is
  // EndOfInput, while a wrong character, as in nul!, is Syntax. Form feed isn't JSON white space,
  // so after a complete value it counts as a trailing character.
  const Case cases[] = {
      {"{} \t\r\n", true, {}},
      {" \n [1] ", true, {}},
      {"{}{}", false, JsonErrorKind::TrailingCharacters},
      {"{} x", false, JsonErrorKind::TrailingCharacters},
      {"1 2", false, JsonErrorKind::TrailingCharacters},
      {"", false, JsonErrorKind::EndOfInput},
      {"   ", false, JsonErrorKind::EndOfInput},
      {"{} \f", false, JsonErrorKind::TrailingCharacters},
      {"[1,]", false, JsonErrorKind::Syntax},
      {"{\"a\":1,}", false, JsonErrorKind::Syntax},
      {"[1 2]", false, JsonErrorKind::Syntax},
      {"{\"a\" 1}", false, JsonErrorKind::Syntax},
      {"{1:1}", false, JsonErrorKind::Syntax},
      {"[", false, JsonErrorKind::EndOfInput},
      {"{\"a\":", false, JsonErrorKind::EndOfInput},
      {"tru", false, JsonErrorKind::EndOfInput},
      {"nul!", false, JsonErrorKind::Syntax},
      {"True", false, JsonErrorKind::Syntax},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The second test keeps error() from being called on a result that unexpectedly holds a value;
    // the mismatch was already reported above.
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().message;
    }
  }
}

TEST(JsonDocument, TrailingCommaAndEndOfInputHaveTheirTexts) {
  // The message carries no position; display_text() is what adds line and column.
  EXPECT_EQ(parse("[1,]").error().message, "trailing comma");
  EXPECT_EQ(parse("").error().message, "EOF while parsing a value");
  EXPECT_EQ(parse("{}{}").error().message, "trailing characters");
  // Where the input ends names what was being read.
  const std::pair<std::string_view, std::string_view> ends[] = {
      {"{", "EOF while parsing an object"},      {"{\"a\":1,", "EOF while parsing a value"},
      {"{\"a\"", "EOF while parsing an object"}, {"[", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},      {"\"ab", "EOF while parsing a string"},
      {"-", "EOF while parsing a value"},        {"nul", "EOF while parsing a value"},
  };
  // An object or list cut off where a value must come next reports a value, not the container:
  // after [1, the text is about a value, but after a bare [ it is about a list.
  for (const auto& [text, message] : ends) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind, JsonErrorKind::EndOfInput) << text;
    EXPECT_EQ(v.error().message, message) << text;
  }
}

// Builds empty brackets inside one another: depth 2 with square brackets gives [[]]. The cast is
// needed because the string constructor takes an unsigned count.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonDocument, NestingStopsAtLevel128) {
  // The boundary lies between these two calls: 127 open brackets still read, and the 128th is
  // refused.
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  auto deep = parse(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonErrorKind::NestingTooDeep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // The same limit holds for objects. The innermost 1 is a scalar and adds no level, so 127 opened
  // objects stay within bounds.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  // Far deeper input fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(parse(nested(100000, '[', ']')));
}

TEST(JsonDocument, ErrorsCarryLineAndColumn) {
  // Lines and columns count from 1. On the third line two spaces, the quoted key, the colon and a
  // space fill columns 1 to 7, so the bad x stands in column 8.
  auto v = parse("{\n  \"a\": 1,\n  \"b\": x\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 3u);
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_EQ(v.error().display_text(), v.error().message + " at line 3 column 8");
}

TEST(JsonStrings, EscapesAreDecoded) {
  struct Case {
    std::string_view json;
    // An owning string rather than a view of a literal, because one case holds a zero byte that
    // would end a C string early.
    std::string text;
  };
  // The surrogate pair d83d de00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which takes four bytes in UTF-8. Text that is already UTF-8 passes through unchanged,
  // up to the highest code point, U+10FFFF.
  const Case cases[] = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u0416")", "A\xC3\xA9\xD0\x96"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2\"", "\xD0\x9A\xD0\xB8\xD1\x97\xD0\xB2"},
      {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().message;
    // Stops the test before the next line dereferences the pointer.
    ASSERT_NE(v->as_string(), nullptr);
    EXPECT_EQ(*v->as_string(), c.text) << c.json;
  }
}

TEST(JsonStrings, MalformedStringsFail) {
  const std::string_view cases[] = {
      "\"abc",                 // unterminated
      "\"a\nb\"",              // raw control character
      "\"a\x01\"",             // raw control character
      R"("\x")",               // unknown escape
      R"("\u12")",             // short hex escape
      R"("\u12G4")",           // bad hex digit
      R"("\ud83d")",           // lone leading surrogate
      R"("\ud83dx")",          // leading surrogate followed by text
      R"("\ud83d\u0041")",     // leading surrogate followed by a non-surrogate
      R"("\ude00")",           // lone trailing surrogate
      "\"\xC3\"",              // truncated sequence
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",              // never valid
      "\"\x80\"",              // stray continuation
  };
  for (std::string_view c : cases) {
    auto v = parse(c);
    EXPECT_FALSE(v) << c;
  }
  // Bytes that aren't UTF-8 get a text of their own, distinct from syntax errors.
  EXPECT_EQ(parse("\"\xFF\"").error().message, "invalid unicode code point");
}

TEST(JsonNumbers, KindsFollowTheText) {
  using K = Number::Kind;
  struct Case {
    std::string_view text;
    K kind;
    double value;
  };
  // The kind depends on spelling as well as size. Whole numbers up to 2^64 - 1 are Unsigned and
  // those down to -2^63 are Negative; one step beyond either end falls back to Float. A fraction
  // or exponent makes a Float even when the value is whole, as in 1.0. So does -0, since an
  // integer couldn't keep its sign.
  const Case cases[] = {
      {"0", K::Unsigned, 0},
      {"4294967296", K::Unsigned, 4294967296.0},
      {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", K::Float, 18446744073709551616.0},
      {"-1", K::Negative, -1},
      {"-9223372036854775808", K::Negative, -9223372036854775808.0},
      {"-9223372036854775809", K::Float, -9223372036854775809.0},
      {"-0", K::Float, -0.0},
      {"1.0", K::Float, 1.0},
      {"1e3", K::Float, 1000.0},
      {"-3.5e1", K::Float, -35.0},
      {"2.5E-3", K::Float, 0.0025},
      {"1e-400", K::Float, 0.0},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    const Number* n = v->as_number();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->as_double(), c.value) << c.text;
  }
  // The comparison as double can't tell this number from 2^64, because both round to the same
  // double. The integer member has to be checked exactly.
  EXPECT_EQ(parse("18446744073709551615")->as_number()->u, 18446744073709551615u);
}

TEST(JsonNumbers, MalformedNumbersFail) {
  // Nearly all of these break the JSON grammar, for instance by a leading zero or a missing digit.
  // 1e400 is well formed and fails because of its size.
  const std::string_view cases[] = {"01",    "-",   "+1",       "1.",        ".5",
                                    "1e",    "1e+", "-a",       "1.e5",      "0x10",
                                    "1e400", "NaN", "Infinity", "-Infinity", "00"};
  for (std::string_view c : cases) EXPECT_FALSE(parse(c)) << c;
}

// Out of range is judged by the value: every spelling of a number too large
// fails, every spelling of one too small reads as zero of its sign, and the
// extremes that binary64 still holds read as themselves.
TEST(JsonNumbers, RangeIsDecidedByTheValueNotTheSpelling) {
  // Longer than the decimal range of a double, which ends near 1e308, so a digit string or an
  // exponent alone can overshoot while the two together decide the value.
  const std::string zeros(400, '0');
  // Digits and exponent have to be weighed together. The fourth entry is 0.00001e400, or 1e395,
  // and 18e307 is 1.8e308, just above the largest double of about 1.797e308.
  const std::string too_large[] = {
      "1e400",
      "1" + zeros + "e-1",  // 1e399
      "-1" + zeros + "e-1",
      "0.0000" + std::string("1e400"),
      "1" + zeros,
      "1" + zeros + ".5",
      "18e307",
      "2e308",
      "1e99999999999999999999999",
      "0." + zeros + "1e800",  // 1e399
  };
  for (const std::string& text : too_large) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text.substr(0, 40);
    EXPECT_EQ(v.error().message, "number out of range") << text.substr(0, 40);
    // Inside an array too, as a record payload would hold it.
    EXPECT_FALSE(parse("[" + text + "]")) << text.substr(0, 40);
  }
  struct Small {
    std::string text;
    bool negative;
  };
  // 2e-324 isn't zero by exponent alone: it lies below half of the smallest subnormal, about
  // 4.94e-324, and so rounds to zero. The very long exponent mustn't overflow while it is being
  // read.
  const Small too_small[] = {
      {"1e-400", false},           {"0." + zeros + "1", false},     // 1e-401
      {"-0." + zeros + "1", true}, {"1" + zeros + "e-801", false},  // 1e-401
      {"2e-324", false},           {"1e-99999999999999999999999", false}, {"-1e-400", true},
  };
  for (const Small& c : too_small) {
    auto v = parse("[" + c.text + "]");
    ASSERT_TRUE(v) << c.text.substr(0, 40) << ": " << v.error().message;
    const double d = v->as_array()->at(0).as_number()->as_double();
    EXPECT_EQ(d, 0.0) << c.text.substr(0, 40);
    // Negative zero compares equal to zero, so the sign needs its own check.
    EXPECT_EQ(std::signbit(d), c.negative) << c.text.substr(0, 40);
  }
  // At the edges: the largest double and the smallest subnormal, spelled two ways each.
  const std::pair<std::string, double> edges[] = {
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"17976931348623157" + std::string(292, '0'), 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"0." + std::string(323, '0') + "5", 5e-324},
      {"1" + zeros + "e-400", 1.0},
  };
  // Long spellings must give exactly the same double as short ones: 17 digits followed by 292
  // zeros make a 309-digit number, which is 1.7976931348623157e308.
  for (const auto& [text, want] : edges) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text.substr(0, 40) << ": " << v.error().message;
    EXPECT_EQ(v->as_number()->as_double(), want) << text.substr(0, 40);
  }
}

TEST(JsonHeldValues, ObjectModesDifferInOrderAndRepeats) {
  auto all = parse(R"({"b":1,"a":2,"b":3})", ObjectMode::KeepAll);
  ASSERT_TRUE(all);
  const Object& o = *all->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  // With repeats kept, lookup by key returns the last one: b is found as 3, not 1.
  EXPECT_EQ(object_find(o, "b")->as_number()->u, 3u);

  auto map = parse(R"({"b":1,"a":2,"b":3})", ObjectMode::Map);
  ASSERT_TRUE(map);
  // Map form sorts the keys and lets the last value win, so b appears once, after a, with 3.
  EXPECT_EQ(to_compact(*map), R"({"a":2,"b":3})");
}

// 100,000 members in a scrambled order, every seventh key given twice: the map
// form holds each key once in ascending byte order with its last value, the
// kept form every member in document order. Putting the members in order
// takes on the order of n log n steps (key comparisons and members moved
// aside), not the n * n / 4 of one sorted insertion per member.
TEST(JsonHeldValues, LargeObjectKeepsRepeatRulesOfBothModes) {
  constexpr std::uint64_t kMembers = 100000;
  std::string text = "{";
  // Serves as the model for the map form: it sorts by key, and assigning to a key already present
  // leaves the last index.
  std::map<std::string, std::uint64_t> last;
  std::vector<std::string> order;
  std::uint64_t state = 12345;
  for (std::uint64_t i = 0; i < kMembers; ++i) {
    // A fixed starting state and wrapping unsigned arithmetic give the same document on every run,
    // so a failure can be repeated.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keys come from 100000 - 14285 = 85715 possible numbers, fewer than the members drawn, so
    // repeats are certain. The shift takes the upper bits of the state.
    const std::uint64_t n = (state >> 33) % (kMembers - kMembers / 7);
    const std::string key = "k" + std::to_string(n);
    if (i != 0) text += ',';
    text += '"' + key + "\":" + std::to_string(i);
    last[key] = i;
    order.push_back(key);
  }
  text += '}';

  // The counter keeps running from one call to the next, so the cost of one parse is the
  // difference between two readings.
  const std::uint64_t before_map = detail::key_order_steps();
  auto map = parse(text, ObjectMode::Map);
  ASSERT_TRUE(map);
  const std::uint64_t map_steps = detail::key_order_steps() - before_map;
  // 2 n log2 n, log2 of 100,000 taken as 17.
  EXPECT_LE(map_steps, 2 * kMembers * 17);
  EXPECT_GE(map_steps, kMembers);  // the count is taken at all
  const Object& m = *map->as_object();
  // Equal sizes are asserted first, so the loop below can index m while it walks the model.
  ASSERT_EQ(m.size(), last.size());
  ASSERT_LT(m.size(), kMembers);  // the draw did repeat keys
  std::size_t at = 0;
  for (const auto& [key, value] : last) {
    ASSERT_EQ(m[at].key, key) << at;
    ASSERT_EQ(m[at].value.as_number()->u, value) << key;
    ++at;
  }

  const std::uint64_t before_all = detail::key_order_steps();
  auto all = parse(text, ObjectMode::KeepAll);
  ASSERT_TRUE(all);
  EXPECT_EQ(detail::key_order_steps(), before_all);  // document order: nothing to sort
  const Object& a = *all->as_object();
  ASSERT_EQ(a.size(), kMembers);
  for (std::size_t i = 0; i < kMembers; ++i) {
    // Member i was written with value i, so key and value together prove that nothing was moved,
    // merged or dropped.
    ASSERT_EQ(a[i].key, order[i]) << i;
    ASSERT_EQ(a[i].value.as_number()->u, i);
  }
}

// Setting members one by one gives the same object in any order of setting.
TEST(JsonHeldValues, ObjectSetKeepsAscendingOrderAndReplaces) {
  // The key b is set twice, at indexes 1 and 4. Going forward the later call stores 4 and going
  // backward it stores 1; the order of the keys comes out the same.
  Object forward;
  Object backward;
  const char* keys[] = {"a", "b", "bb", "c", "b"};
  for (std::uint64_t i = 0; i < 5; ++i) object_set(forward, keys[i], Value::from_u64(i));
  // Testing before the decrement visits 4 down to 0 without comparing an unsigned counter against
  // a negative value.
  for (std::uint64_t i = 5; i-- > 0;) object_set(backward, keys[i], Value::from_u64(i));
  EXPECT_EQ(to_compact(Value(forward)), R"({"a":0,"b":4,"bb":2,"c":3})");
  EXPECT_EQ(to_compact(Value(backward)), R"({"a":0,"b":1,"bb":2,"c":3})");
}

TEST(JsonSkip, SkipsAnyWellFormedValueWithoutDepthLimit) {
  // Far beyond the 128 levels at which read_value gives up; skip_value must get through it.
  const std::string deep = nested(5000, '[', ']');
  const std::string cases_ok[] = {
      "1", "\"x\"", "null", "[]", "{}", R"({"a":[1,{"b":null}]})", deep, "[true,false,-1.5e3]"};
  for (const std::string& c : cases_ok) {
    // The comma after the blank marks where the value ends: finding it with peek shows that
    // skipping took the whole value and nothing more. The text is kept in a named string that
    // outlives the reader.
    const std::string input = c + " ,";
    Reader r(input);
    EXPECT_TRUE(r.skip_value()) << c.substr(0, 20);
    EXPECT_EQ(r.peek(), ',');
  }
  // Skipping still checks the grammar, including escapes inside strings and the rule that keys are
  // strings, so malformed input can't hide in a value nobody reads.
  const std::string_view cases_bad[] = {"[1,]",     "{\"a\"}", "{\"a\":1,}", "[1 2]", "[",
                                        "{\"a\":}", "\"\\q\"", "{1:2}",      "]"};
  for (std::string_view c : cases_bad) {
    Reader r(c);
    EXPECT_FALSE(r.skip_value()) << c;
  }
}

// A record of three fields used to exercise the record reader.
struct Toy {
  std::uint64_t a = 0;
  std::optional<std::string> b;
  bool c = false;
};

// The position in this table is the index handed to the callback in read_toy and the position in
// the array form. Reordering the entries means changing the switch there too. The flag marks a
// field as required, so b alone may be missing.
constexpr FieldShape kToyFields[] = {{"a", true}, {"b", false}, {"c", true}};

// The policy for unknown keys is a parameter, so the same table can be tested with both Reject and
// Skip.
Result<Toy> read_toy(std::string_view text, UnknownKeys unknown) {
  const StructShape shape{"Toy", kToyFields, unknown};
  return read_document(text, [&](Reader& r) -> Result<Toy> {
    Toy t;
    // The callback runs with the index of the field whose value comes next, and must consume that
    // value from the reader it is given. Fields can arrive in document order, so each case fills
    // its own member and relies on no other.
    HV_TRY_VOID(read_struct(r, shape, [&](std::size_t i, Reader& rr) -> Result<void> {
      switch (i) {
        case 0: {
          HV_TRY(t.a, read_json_u64(rr));
          return {};
        }
        case 1: {
          // Takes null as well as a string; null leaves b without a value, just as a missing key
          // does.
          HV_TRY(t.b, read_json_optional_string(rr));
          return {};
        }
        // Stands for index 2, the last entry of kToyFields.
        default: {
          HV_TRY(t.c, read_json_bool(rr));
          return {};
        }
      }
    }));
    return t;
  });
}

TEST(JsonRecords, ObjectAndArrayFormsFollowTheRules) {
  struct Case {
    std::string_view text;
    UnknownKeys unknown;
    bool ok;
    JsonErrorKind kind;
    std::string_view message;
  };
  using K = JsonErrorKind;
  const auto R = UnknownKeys::Reject;
  const auto S = UnknownKeys::Skip;
  // Under Skip an unknown key may even repeat, as z does, but its value must still be well formed.
  // Failures surface in reading order: a repeated key is refused before its value, a bad value
  // before a later missing field, and of several missing fields the first in table order is named.
  // The array form can't leave out b; it needs null in its place.
  const Case cases[] = {
      {R"({"a":1,"b":"x","c":true})", R, true, {}, ""},
      {R"({"c":true,"a":1})", R, true, {}, ""},
      {R"({"a":1,"b":null,"c":true})", R, true, {}, ""},
      {R"({"a":1,"c":true,"z":1})", R, false, K::UnknownField,
       "unknown field `z`, expected one of `a`, `b`, `c`"},
      {R"({"a":1,"z":{"deep":[1,2,{}]},"c":true,"z":2})", S, true, {}, ""},
      {R"({"a":1,"z":[1,],"c":true})", S, false, K::Syntax, "trailing comma"},
      {R"({"a":1,"a":1,"c":true})", S, false, K::DuplicateField, "duplicate field `a`"},
      // The repeat fails before its (malformed) value is read.
      {R"({"a":1,"a":x})", S, false, K::DuplicateField, "duplicate field `a`"},
      {R"({"b":"x"})", R, false, K::MissingField, "missing field `a`"},
      {R"({"a":1})", R, false, K::MissingField, "missing field `c`"},
      // A bad value fails at once, although a required key is missing later.
      {R"({"a":"1"})", R, false, K::InvalidType, "invalid type: string \"1\", expected u64"},
      {R"({"a":null,"c":true})", R, false, K::InvalidType, "invalid type: null, expected u64"},
      {R"([1,"x",true])", R, true, {}, ""},
      {R"([1,null,true])", R, true, {}, ""},
      {R"([1,null])", R, false, K::InvalidLength,
       "invalid length 2, expected struct Toy with 3 elements"},
      {R"([])", R, false, K::InvalidLength,
       "invalid length 0, expected struct Toy with 3 elements"},
      {R"([1,null,true,4])", R, false, K::TrailingCharacters, "trailing characters"},
      {R"([1,null,true,])", R, false, K::Syntax, "trailing comma"},
      {R"("x")", R, false, K::InvalidType, "invalid type: string \"x\", expected struct Toy"},
      {R"(null)", R, false, K::InvalidType, "invalid type: null, expected struct Toy"},
      {R"(5)", R, false, K::InvalidType, "invalid type: integer `5`, expected struct Toy"},
  };
  for (const Case& c : cases) {
    auto t = read_toy(c.text, c.unknown);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok && !t) {
      EXPECT_EQ(t.error().kind, c.kind) << c.text << ": " << t.error().message;
      EXPECT_EQ(t.error().message, c.message) << c.text;
      // A line of 0 would mean that an error left the byte reader without a position.
      EXPECT_NE(t.error().line, 0u) << c.text;
    }
  }
  // The fields come in reverse, and each value still lands in the member its index stands for.
  auto t = read_toy(R"({"c":false,"b":"q","a":7})", R);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->a, 7u);
  EXPECT_EQ(t->b, "q");
  EXPECT_FALSE(t->c);
  EXPECT_EQ(read_toy(R"({"a":7,"c":true})", R)->b, std::nullopt);
}

TEST(JsonRecords, HeldValueFormsFollowTheSameRules) {
  const StructShape shape{"Toy", kToyFields, UnknownKeys::Reject};
  // The callback accepts any value, so these checks see the struct rules alone: a 2 for c passes
  // here although read_toy wants a boolean.
  const auto run = [&](std::string_view text, ExtraElements extra) {
    auto v = parse(text);
    // ASSERT_TRUE can't be used here, because it returns nothing and this lambda has to return a
    // result.
    EXPECT_TRUE(v) << text;
    return read_struct_from_value(*v, shape, extra,
                                  [](std::size_t, const Value&) -> Result<void> { return {}; });
  };
  EXPECT_TRUE(run(R"({"a":1,"c":2})", ExtraElements::FewerElementsInArray));
  EXPECT_EQ(run(R"({"a":1,"a":2,"c":3})", ExtraElements::FewerElementsInArray).error().kind,
            JsonErrorKind::DuplicateField);
  EXPECT_EQ(run(R"({"a":1})", ExtraElements::FewerElementsInArray).error().message,
            "missing field `c`");
  EXPECT_EQ(run(R"({"a":1,"c":2,"d":3})", ExtraElements::FewerElementsInArray).error().kind,
            JsonErrorKind::UnknownField);
  EXPECT_TRUE(run("[1,2,3]", ExtraElements::FewerElementsInArray));
  EXPECT_EQ(run("[1,2]", ExtraElements::FewerElementsInArray).error().message,
            "invalid length 2, expected struct Toy with 3 elements");
  // Elements are read in order: a bad element fails before the missing ones.
  const auto strict = [&](std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return read_struct_from_value(*v, shape, ExtraElements::ElementsInSequence,
                                  [](std::size_t, const Value& e) -> Result<void> {
                                    // A failed conversion returns its error from the callback at
                                    // once; n itself isn't needed.
                                    HV_TRY(const std::uint64_t n, u64_from_value(e));
                                    (void)n;
                                    return {};
                                  });
  };
  // This array is both too short and wrong in its first element, and the element wins. With a good
  // first element, as in the next check, the length is what gets reported.
  EXPECT_EQ(strict(R"(["x"])").error().message, "invalid type: string \"x\", expected u64");
  EXPECT_EQ(strict("[1]").error().message, "invalid length 1, expected struct Toy with 3 elements");
  // The same four elements are refused under both settings of ExtraElements; the setting changes
  // the wording.
  EXPECT_EQ(run("[1,2,3,4]", ExtraElements::FewerElementsInArray).error().message,
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(run("[1,2,3,4]", ExtraElements::ElementsInSequence).error().message,
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(run("true", ExtraElements::ElementsInSequence).error().message,
            "invalid type: boolean `true`, expected struct Toy");
}

// read_enum and enum_from_value return a position in this list, so its order fixes the indexes
// expected below.
constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};

TEST(JsonEnums, BytesTakeTheTextOrASingleNullMember) {
  struct Case {
    std::string_view text;
    int index;  // -1: fails
  };
  // An enum is either its text or an object with that text as sole key and null as value. Matching
  // is exact, so another case or a trailing blank fails, and white space is allowed just between
  // tokens.
  const Case cases[] = {
      {R"("green")", 1},
      {R"({"blue":null})", 2},
      {R"( { "red" : null } )", 0},
      {R"("Green")", -1},
      {R"("green ")", -1},
      {R"({"green":{}})", -1},
      {R"({"green":0})", -1},
      {R"({"green":null,"red":null})", -1},
      {R"({})", -1},
      {R"({"pink":null})", -1},
      {R"(null)", -1},
      {R"(1)", -1},
      {R"(["red"])", -1},
      {R"(true)", -1},
  };
  for (const Case& c : cases) {
    auto v = read_document(c.text, [](Reader& r) { return read_enum(r, kColours); });
    if (c.index < 0) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text << ": " << v.error().message;
      EXPECT_EQ(*v, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  auto unknown = read_document(R"("pink")", [](Reader& r) { return read_enum(r, kColours); });
  EXPECT_EQ(unknown.error().kind, JsonErrorKind::UnknownValue);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `pink`, expected one of `red`, `green`, `blue`");
}

TEST(JsonEnums, BytesRefuseOtherValuesWithTheReadersOwnErrors) {
  struct Case {
    std::string_view text;
    JsonErrorKind kind;
    std::string_view message;
  };
  using K = JsonErrorKind;
  // Positions are part of what is compared. An unknown variant points at the start of its key,
  // column 2, and a second member at the comma, column 12. Input that ends early points one past
  // its last character: {"red":null has 11 characters, so the error stands at column 12.
  const Case cases[] = {
      {"1", K::Syntax, "expected value at line 1 column 1"},
      {" null", K::Syntax, "expected value at line 1 column 2"},
      {"true", K::Syntax, "expected value at line 1 column 1"},
      {R"(["red"])", K::Syntax, "expected value at line 1 column 1"},
      {"{}", K::Syntax, "expected value at line 1 column 2"},
      {R"({1:null})", K::InvalidType,
       "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"red":null,"blue":null})", K::Syntax, "expected value at line 1 column 12"},
      {R"({"red":null ])", K::Syntax, "expected value at line 1 column 13"},
      {R"({"red":null)", K::EndOfInput, "EOF while parsing an object at line 1 column 12"},
      {R"({"red":1})", K::InvalidType,
       "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"red" null})", K::Syntax, "expected `:` at line 1 column 8"},
      {R"({"Red":null})", K::UnknownValue,
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 2"},
      {"", K::EndOfInput, "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto v = read_document(c.text, [](Reader& r) { return read_enum(r, kColours); });
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().message;
    // display_text() joins message and position, so one comparison covers both.
    EXPECT_EQ(v.error().display_text(), c.message) << c.text;
  }
}

TEST(JsonEnums, HeldValuesAlsoTakeAnEmptyObjectMember) {
  struct Case {
    std::string_view text;
    int index;
    JsonErrorKind kind;
  };
  using K = JsonErrorKind;
  // Held values differ from bytes in two ways: an empty object is accepted in place of null, and a
  // wrong shape is reported as InvalidType or InvalidValue instead of a syntax error. An object
  // must still have exactly one member.
  const Case cases[] = {
      {R"("blue")", 2, {}},
      {R"({"red":null})", 0, {}},
      {R"({"red":{}})", 0, {}},
      {R"({"red":1})", -1, K::InvalidType},
      {R"({"red":{"x":null}})", -1, K::InvalidType},
      {R"({})", -1, K::InvalidValue},
      {R"({"red":null,"blue":null})", -1, K::InvalidValue},
      {R"("BLUE")", -1, K::UnknownValue},
      {R"({"BLUE":null})", -1, K::UnknownValue},
      {R"(null)", -1, K::InvalidType},
      {R"(3)", -1, K::InvalidType},
      {R"(["red"])", -1, K::InvalidType},
  };
  for (const Case& c : cases) {
    auto held = parse(c.text);
    // The text itself is valid JSON in each row, so a failure after this point comes from
    // enum_from_value.
    ASSERT_TRUE(held);
    auto v = enum_from_value(*held, kColours);
    if (c.index < 0) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().message;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, static_cast<std::size_t>(c.index));
    }
  }
}

}  // namespace
}  // namespace hv::json
