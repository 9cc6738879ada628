#pragma once
// The strict pull reader: reads one JSON value at a time from UTF-8 bytes,
// keeps the nesting level and reports errors with line and column.

#include <hv/json/error.hpp>
#include <hv/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hv::json {

// How objects are held when read into generic values.
enum class ObjectMode : std::uint8_t {
  // Every member in document order, repeated keys included.
  KeepAll = 0,
  // Members in ascending key order; a repeated key keeps its last value.
  Map = 1,
};

class Reader {
 public:
  // Objects and arrays entered, the outermost included: 127 are read, the
  // 128th fails.
  static constexpr std::uint32_t kMaxDepth = 127;

  explicit Reader(std::string_view input) noexcept : m_input(input) {}

  // Skips space, tab, line feed and carriage return; the next byte, or none
  // at the end of the input.
  std::optional<char> peek();
  std::size_t position() const { return m_pos; }
  std::uint32_t depth() const { return m_depth; }

  // The error with the current position stamped on it (kept when it has one).
  JsonError error(JsonError e) const;
  JsonError error(JsonErrorKind kind, std::string message) const;
  JsonError error_at(std::size_t pos, JsonError e) const;
  // After the document: only white space may follow.
  Result<void> finish();

  // Low-level value parsers. Each skips white space first.
  // A JSON string (the next byte must be a quotation mark).
  Result<std::string> parse_string();
  // A JSON number (the next byte must be '-' or a digit).
  Result<Number> parse_number();
  // One of the literals null, true, false.
  Result<void> parse_literal(std::string_view word);
  // Builds the invalid-type error for the value that stands next: strings,
  // numbers and literals are read (so their text can be named), arrays and
  // objects are not entered. A malformed value gives its syntax error instead.
  JsonError unexpected(std::string_view expected);
  // Reads past one well-formed value of any type and depth, keeping nothing.
  Result<void> skip_value();
  // Reads one value into a generic tree (counts nesting levels).
  Result<Value> read_value(ObjectMode mode);

  // Containers. `enter` consumes '{' or '[' (which must be next) and counts
  // a nesting level.
  Result<void> enter(char open);
  // Arrays: true when one more element follows (its separator consumed);
  // false once the closing bracket is consumed. `first` is the caller's state,
  // initially true.
  Result<bool> next_element(bool& first);
  // After the last element a fixed-length form expects: the closing bracket.
  // More elements fail as trailing characters (or a trailing comma).
  Result<void> end_array();
  // Objects: the next key (its colon consumed), or none once the closing
  // brace is consumed.
  Result<std::optional<std::string>> next_key(bool& first);
  // The closing brace of an object whose members are all read (for the
  // single-member forms of enumerations).
  Result<void> end_object();

 private:
  void leave() { --m_depth; }
  Result<void> parse_string_into(std::string* out);
  Result<Value> read_value_at(ObjectMode mode);
  JsonError eof_error(std::string_view what) const;

  std::string_view m_input;
  std::size_t m_pos = 0;
  std::uint32_t m_depth = 0;
};

// Reads one whole document: white space, one value read by `read`, white
// space, end of input.
template <class F>
auto read_document(std::string_view bytes, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(bytes);
  auto value = read(reader);
  if (!value) return value;
  auto end = reader.finish();
  if (!end) return hv::fail(std::move(end).error());
  return value;
}

// ---- Records: object or array form ---------------------------------------

enum class UnknownKeys : std::uint8_t { Reject = 0, Skip = 1 };

struct FieldShape {
  std::string_view key;
  bool required = true;
};

struct StructShape {
  std::string_view name;               // type name in errors
  std::span<const FieldShape> fields;  // at most 64, in field-table order
  UnknownKeys unknown = UnknownKeys::Reject;
};

namespace detail {
Result<char> open_struct(Reader& r, const StructShape& shape);
std::optional<std::size_t> find_field(const StructShape& shape, std::string_view key);
JsonError unknown_field_of(const StructShape& shape, std::string_view key);
Result<void> check_required(const Reader& r, const StructShape& shape, std::uint64_t seen);
}  // namespace detail

// Reads a record in object or array form. `read_field(index, reader)` reads
// the value of the field at `index` and stores it. Object form: a repeated
// known key fails before its value is read; unknown keys as the shape says; at the
// closing brace the first missing required field fails. Array form: one
// element per field in table order.
template <class F>
Result<void> read_struct(Reader& r, const StructShape& shape, F&& read_field) {
  HV_TRY(const char open, detail::open_struct(r, shape));
  if (open == '[') {
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      HV_TRY(const bool more, r.next_element(first));
      if (!more)
        return hv::fail(
            r.error(invalid_length(i, struct_length_expectation(shape.name, shape.fields.size()))));
      HV_TRY_VOID(read_field(i, r));
    }
    return r.end_array();
  }
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    HV_TRY(auto key, r.next_key(first));
    if (!key) break;
    const auto index = detail::find_field(shape, *key);
    if (!index) {
      if (shape.unknown == UnknownKeys::Reject)
        return hv::fail(r.error(detail::unknown_field_of(shape, *key)));
      HV_TRY_VOID(r.skip_value());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if ((seen & bit) != 0) return hv::fail(r.error(duplicate_field(*key)));
    seen |= bit;
    HV_TRY_VOID(read_field(*index, r));
  }
  return detail::check_required(r, shape, seen);
}

// How a fixed-length array form read from a held value reports more elements
// than fields.
enum class ExtraElements : std::uint8_t {
  // "invalid length N, expected fewer elements in array"
  FewerElementsInArray = 0,
  // "invalid length N, expected K elements in sequence"
  ElementsInSequence = 1,
};

namespace detail {
Result<void> check_required_value(const StructShape& shape, std::uint64_t seen);
JsonError extra_elements(const StructShape& shape, std::size_t total, ExtraElements extra);
}  // namespace detail

// As read_struct, over a held value: an object (members in their held order;
// repeated keys, if held, fail as duplicates) or an array.
// `read_field(index, value)` reads one field from its held value.
template <class F>
Result<void> read_struct_from_value(const Value& v, const StructShape& shape, ExtraElements extra,
                                    F&& read_field) {
  if (const Array* a = v.as_array()) {
    // Element by element: a bad element fails before a missing one is noticed.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= a->size())
        return hv::fail(
            invalid_length(a->size(), struct_length_expectation(shape.name, shape.fields.size())));
      HV_TRY_VOID(read_field(i, (*a)[i]));
    }
    if (a->size() > shape.fields.size())
      return hv::fail(detail::extra_elements(shape, a->size(), extra));
    return {};
  }
  const Object* o = v.as_object();
  if (o == nullptr)
    return hv::fail(invalid_type(describe_value(v), struct_expectation(shape.name)));
  std::uint64_t seen = 0;
  for (const Member& m : *o) {
    const auto index = detail::find_field(shape, m.key);
    if (!index) {
      if (shape.unknown == UnknownKeys::Reject)
        return hv::fail(detail::unknown_field_of(shape, m.key));
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if ((seen & bit) != 0) return hv::fail(duplicate_field(m.key));
    seen |= bit;
    HV_TRY_VOID(read_field(*index, m.value));
  }
  return detail::check_required_value(shape, seen);
}

// ---- Enumerations ----------------------------------------------------------

// Resolves a text to its position among `texts` (exact bytes), or the
// unknown-variant error listing them.
Result<std::size_t> identify_text(std::string_view text, std::span<const std::string_view> texts);

// Reads an enumeration straight from bytes: a string holding one of the
// texts, or an object whose only member has such a text as key and null as
// value. Any other value, and anything but the closing brace after the
// member, fails with "expected value".
Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> texts);

// Reads an enumeration from a held value: a string, or an object with exactly
// one member whose key is the text and whose value is null or {}.
Result<std::size_t> enum_from_value(const Value& v, std::span<const std::string_view> texts);

}  // namespace hv::json
