#pragma once
// Compact and pretty JSON writers appending to a byte buffer.

#include <hv/json/error.hpp>
#include <hv/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::json {

// Appends `text` as a JSON string: quotation mark and reverse solidus
// escaped; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other
// control characters as \u00XX (lower-case hex); everything else as is.
void append_escaped_string(std::string& out, std::string_view text);

// Shortest decimal text that reads back to the same binary64 value, always
// with a fraction or an exponent: an integral value keeps one fraction digit
// ("37.0"), unless, from 10^16 on, the exponent form is shorter
// (2^63 is "9.223372036854776e18"). Empty for a value that is not finite.
std::string format_double(double value);

class Writer {
 public:
  enum class Style : std::uint8_t {
    // No white space at all.
    Compact = 0,
    // One member or element per line, two spaces per level, ": " after keys.
    Pretty = 1,
  };

  explicit Writer(std::string& out, Style style = Style::Compact) : m_out(out), m_style(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The separator of the next member, its key and the colon.
  void key(std::string_view name);

  void null_value();
  void bool_value(bool v);
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  // Fails for a value that is not finite (no JSON text reads back to it).
  Result<void> double_value(double v);
  void string_value(std::string_view v);
  // A held value; a non-finite float in it is written null.
  void value(const Value& v);
  // Text that is already one JSON value, written as it stands.
  void raw_value(std::string_view json);

  std::string& out() { return m_out; }

 private:
  struct Frame {
    bool array;
    bool empty;
  };
  void before_value();
  void newline_indent();

  std::string& m_out;
  Style m_style;
  std::vector<Frame> m_frames;
};

// The value written compact, or pretty.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace hv::json
