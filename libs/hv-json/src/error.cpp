/*
 * Builds the error values and message texts for JSON reads that fail. The builders compose a
 * message and hand it to `make`, which sets the kind and the message and leaves the position
 * alone. The reader adds line and column afterwards, since the place of the failure is known
 * there, and `display_text` joins the two.
 */
#include <hv/json/error.hpp>

namespace hv::json {

std::string JsonError::display_text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

JsonError make(JsonErrorKind kind, std::string message) {
  JsonError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string quoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// The wording depends on the count: one name gives "expected `a`", two give "expected `a` or `b`",
// three give "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> expected) {
  if (expected.empty()) return "there are none";
  if (expected.size() == 1) return "expected " + quoted(expected[0]);
  if (expected.size() == 2) return "expected " + quoted(expected[0]) + " or " + quoted(expected[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(expected[i]);
  }
  return out;
}

}  // namespace

JsonError invalid_type(std::string_view found, std::string_view expected) {
  return make(JsonErrorKind::InvalidType,
              "invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
  return make(JsonErrorKind::InvalidValue,
              "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

JsonError invalid_length(std::size_t length, std::string_view expected) {
  return make(JsonErrorKind::InvalidLength,
              "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string tail = one_of(expected);
  // With nothing to list, the general text of `one_of` gives way to one that speaks of fields.
  if (expected.empty()) tail = "there are no fields";
  return make(JsonErrorKind::UnknownField, "unknown field " + quoted(key) + ", " + tail);
}

JsonError unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string tail = one_of(expected);
  if (expected.empty()) tail = "there are no variants";
  return make(JsonErrorKind::UnknownValue, "unknown variant " + quoted(text) + ", " + tail);
}

JsonError duplicate_field(std::string_view key) {
  return make(JsonErrorKind::DuplicateField, "duplicate field " + quoted(key));
}

JsonError missing_field(std::string_view key) {
  return make(JsonErrorKind::MissingField, "missing field " + quoted(key));
}

JsonError custom_error(std::string message) {
  return make(JsonErrorKind::Custom, std::move(message));
}

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

// Serves as the `expected` part of a length error, as in "invalid length 2, expected struct X with
// 3 elements".
std::string struct_length_expectation(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace hv::json
