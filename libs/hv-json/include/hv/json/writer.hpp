#pragma once
// Compact and pretty JSON writers appending to a byte buffer.

#include <hv/base/secret_text.hpp>
#include <hv/json/error.hpp>
#include <hv/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::json {

// Appends `text` as a JSON string: quotation mark and reverse solidus
// escaped; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other
// control characters as \u00XX (lower-case hex); everything else as is.
void append_escaped_string(std::string& out, std::string_view text);
void append_escaped_string(SecretText& out, std::string_view text);

// Decimal text that reads back to the same binary64 value, with the fewest
// significant digits that do (the nearest of them on a tie), always with a
// fraction or an exponent. From 10^-4 up to, not including, 10^16 (and zero)
// the plain form is written and an integral value keeps one fraction digit
// ("37.0", "100000.0", "0.0001"); outside that range the exponent form, one
// digit before the point and the exponent without sign or leading zeros when
// positive ("1e16", "9.223372036854776e18", "1e-5"). These are the texts of
// Python's repr with its exponent tidied ("e+18" is "e18", "e-05" is "e-5").
// Empty for a value that is not finite.
std::string format_double(double value);
// The same text into `buf`, without allocating; returns its length (0 for a
// value that is not finite).
std::size_t format_double(double value, char (&buf)[32]) noexcept;

namespace detail {

// Where a writer appends: an ordinary text, or a secret one that wipes every
// block it leaves behind.
class WriterOut {
 public:
  explicit WriterOut(std::string& out) noexcept : m_plain(&out) {}
  explicit WriterOut(SecretText& out) noexcept : m_secret(&out) {}
  void append(std::string_view text) {
    if (m_plain != nullptr)
      m_plain->append(text);
    else
      m_secret->append(text);
  }
  void append(const char* first, const char* last) {
    append(std::string_view(first, static_cast<std::size_t>(last - first)));
  }
  void append(std::size_t count, char c) {
    if (m_plain != nullptr)
      m_plain->append(count, c);
    else
      m_secret->append(count, c);
  }
  WriterOut& operator+=(char c) {
    if (m_plain != nullptr)
      m_plain->push_back(c);
    else
      m_secret->push_back(c);
    return *this;
  }
  WriterOut& operator+=(std::string_view text) {
    append(text);
    return *this;
  }

 private:
  std::string* m_plain = nullptr;
  SecretText* m_secret = nullptr;
};

}  // namespace detail

class Writer {
 public:
  enum class Style : std::uint8_t {
    // No white space at all.
    Compact = 0,
    // One member or element per line, two spaces per level, ": " after keys.
    Pretty = 1,
  };

  explicit Writer(std::string& out, Style style = Style::Compact) : m_out(out), m_style(style) {}
  // Into a secret text (patient data, record payloads): every block the text
  // outgrows is wiped.
  explicit Writer(SecretText& out, Style style = Style::Compact) : m_out(out), m_style(style) {}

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

 private:
  struct Frame {
    bool array;
    bool empty;
  };
  void before_value();
  void newline_indent();

  detail::WriterOut m_out;
  Style m_style;
  std::vector<Frame> m_frames;
};

// The value written compact, or pretty.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace hv::json
