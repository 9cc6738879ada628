/*
 * Turns JSON into typed fields in two ways: straight from a `Reader`, or from a `Value` that was
 * read earlier and held. The reader functions peek at the first byte to choose between a type
 * error and a real parse, then check range or format on what was parsed. Their errors carry a
 * position in the input. The functions on held values make the same kinds of checks, but have no
 * reader to take a position from and return their errors without one.
 */
#include <hv/json/fields.hpp>
#include <hv/json/time.hpp>

#include <limits>

namespace hv::json {

namespace {

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Reads a number for an unsigned field of the given bound.
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  // `peek` also skips white space, so it has to come before `position()`; otherwise a range error
  // would point at the blanks before the number.
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (!starts_number(*c)) return hv::fail(r.unexpected(expected));
  const std::size_t at = r.position();
  HV_TRY(const Number n, r.parse_number());
  const Value v(n);
  // The kind is tested before `n.u` is used, because `u` stays 0 for the other two kinds. For a
  // u32, 4294967296 and -1 are invalid values, while 1.0, -0 and a number too long for 64 bits
  // arrive as Float and are invalid types.
  if (n.kind == Number::Kind::Float)
    return hv::fail(r.error_at(at, invalid_type(describe_value(v), expected)));
  if (n.kind == Number::Kind::Negative || n.u > max)
    return hv::fail(r.error_at(at, invalid_value(describe_value(v), expected)));
  return n.u;
}

template <class T, class Parse>
Result<T> read_parsed_string(Reader& r, std::string_view expected, Parse&& parse) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '"') return hv::fail(r.unexpected(expected));
  HV_TRY(const std::string text, r.parse_string());
  auto parsed = parse(text);
  // The string has been consumed by now, so a text that `parse` refuses is reported at the
  // position just after its closing quote.
  if (!parsed) return hv::fail(r.error(custom_error(std::move(parsed).error())));
  return *parsed;
}

}  // namespace

Result<std::string> read_json_string(Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '"') return hv::fail(r.unexpected("a string"));
  return r.parse_string();
}

// True means that a null was consumed. False means that another value starts here and is still
// unread, so the caller can go on to parse it. The first byte decides: a word such as "nope" fails
// in `parse_literal` instead of giving false.
Result<bool> read_null_if_present(Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != 'n') return false;
  HV_TRY_VOID(r.parse_literal("null"));
  return true;
}

Result<std::optional<std::string>> read_json_optional_string(Reader& r) {
  return read_json_optional(r, read_json_string);
}

Result<bool> read_json_bool(Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c == 't') {
    HV_TRY_VOID(r.parse_literal("true"));
    return true;
  }
  if (*c == 'f') {
    HV_TRY_VOID(r.parse_literal("false"));
    return false;
  }
  return hv::fail(r.unexpected("a boolean"));
}

Result<std::uint32_t> read_json_u32(Reader& r) {
  HV_TRY(const std::uint64_t v, read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The bound given to `read_unsigned` makes this cast lossless.
  return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> read_json_u64(Reader& r) {
  return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Has the same range as `read_json_u64`; the difference is the type named in the error text.
Result<std::uint64_t> read_json_count(Reader& r) {
  return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Result<double> read_json_double(Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (!starts_number(*c)) return hv::fail(r.unexpected("double"));
  HV_TRY(const Number n, r.parse_number());
  // Whole numbers are accepted too: 5 is parsed as Unsigned and converted to 5.0 here.
  return n.as_double();
}

Result<hv::Timestamp> read_json_timestamp(Reader& r) {
  return read_parsed_string<hv::Timestamp>(r, "a timestamp string", parse_timestamp);
}

Result<std::optional<hv::Timestamp>> read_json_optional_timestamp(Reader& r) {
  return read_json_optional(r, read_json_timestamp);
}

Result<hv::CivilDate> read_json_civil_date(Reader& r) {
  return read_parsed_string<hv::CivilDate>(r, "a date string", parse_civil_date);
}

Result<void> enter_list(Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  // Checked before `enter`, which would report a wrong opening byte as a syntax error and not as a
  // type mismatch.
  if (*c != '[') return hv::fail(r.unexpected("a sequence"));
  return r.enter('[');
}

Result<std::vector<Value>> read_json_value_array(Reader& r) {
  // Map mode puts the members of objects inside the array into ascending key order, with the last
  // value kept for a repeated key.
  return read_json_list(r, [](Reader& rr) { return rr.read_value(ObjectMode::Map); });
}

Result<std::vector<std::string>> read_json_string_list(Reader& r) {
  return read_json_list(r, read_json_string);
}

// ---- From held values ---------------------------------------------------------

Result<std::string> string_from_value(const Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return hv::fail(invalid_type(describe_value(v), "a string"));
}

Result<bool> bool_from_value(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return hv::fail(invalid_type(describe_value(v), "a boolean"));
}

Result<std::uint64_t> u64_from_value(const Value& v) {
  const Number* n = v.as_number();
  // A missing number and a Float share the type error, so 5.0 is refused although it is whole. A
  // negative number has the right type but the wrong range and becomes a value error below.
  if (n == nullptr || n->kind == Number::Kind::Float)
    return hv::fail(invalid_type(describe_value(v), "u64"));
  if (n->kind == Number::Kind::Negative) return hv::fail(invalid_value(describe_value(v), "u64"));
  return n->u;
}

Result<double> double_from_value(const Value& v) {
  if (const Number* n = v.as_number()) return n->as_double();
  return hv::fail(invalid_type(describe_value(v), "double"));
}

Result<hv::Timestamp> timestamp_from_value(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return hv::fail(invalid_type(describe_value(v), "a timestamp string"));
  auto t = parse_timestamp(*s);
  // A string in the wrong format is a custom error with the parser's own message; a value that is
  // not a string was already refused as a type error above.
  if (!t) return hv::fail(custom_error(std::move(t).error()));
  return *t;
}

Result<hv::CivilDate> civil_date_from_value(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return hv::fail(invalid_type(describe_value(v), "a date string"));
  auto d = parse_civil_date(*s);
  if (!d) return hv::fail(custom_error(std::move(d).error()));
  return *d;
}

Result<std::uint64_t> read_json_count_from_text(Reader& r) { return read_json_count(r); }

Result<std::vector<std::string>> read_string_list_from_text(Reader& r) {
  return read_json_string_list(r);
}

}  // namespace hv::json
