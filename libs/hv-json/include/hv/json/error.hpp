#pragma once
// The error of every JSON read and write: a kind, a message in the reader's
// wording and, for errors met while reading bytes, the line and column.
// Nobody shows these texts to a user; callers map a failure to their own
// outcome.

#include <hv/base/result.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hv::json {

enum class JsonErrorKind : std::uint8_t {
  Syntax = 0,
  EndOfInput = 1,
  InvalidType = 2,
  InvalidValue = 3,
  InvalidLength = 4,
  UnknownField = 5,
  UnknownValue = 6,
  DuplicateField = 7,
  MissingField = 8,
  TrailingCharacters = 9,
  NestingTooDeep = 10,
  Custom = 11,
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Custom;
  std::string message;
  // 1-based; 0 when the error was not met while reading bytes.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // The message, followed by " at line L column C" when a position is known.
  std::string display_text() const;
};

template <class T>
using Result = hv::Result<T, JsonError>;

// Builders of the generic errors (no position; a Reader stamps one).
// `found` describes the value met, e.g. "integer `5`", "string \"x\"", "null".
JsonError invalid_type(std::string_view found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected);
JsonError unknown_variant(std::string_view text, std::span<const std::string_view> expected);
JsonError duplicate_field(std::string_view key);
JsonError missing_field(std::string_view key);
JsonError custom_error(std::string message);

// "struct Name" and "struct Name with N elements" ("element" for one).
std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t fields);

}  // namespace hv::json
