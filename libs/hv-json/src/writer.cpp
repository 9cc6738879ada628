/*
 * Turns values into JSON text, appended to an output string in compact or indented form. The
 * writer keeps a stack of open containers; each frame records whether it is an array and whether
 * it is still empty, and this decides where commas and line breaks go. In an array the separator
 * is written just before a value, in an object just before a key, so callers must alternate keys
 * and values and close what they open. Strings pass through one escaping routine, and doubles
 * through a formatter that picks plain or exponent form.
 */
#include <hv/json/writer.hpp>

#include <charconv>
#include <cmath>

namespace hv::json {

namespace {

// Copies stretches of ordinary bytes in one append each; run marks the start of the stretch not
// yet written. Only quotes, backslashes and bytes below 0x20 are escaped, so UTF-8 sequences pass
// through unchanged and are not validated.
template <class Out>
void escape_into(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte from 0x80 up would compare below 0x20 and be escaped by mistake.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace

void append_escaped_string(std::string& out, std::string_view text) { escape_into(out, text); }

void append_escaped_string(SecretText& out, std::string_view text) { escape_into(out, text); }

std::string format_double(double value) {
  char buf[32];
  const std::size_t n = format_double(value, buf);
  return std::string(buf, n);
}

// Returns the length written, without a terminating null, or 0 for NaN and infinities. The digits
// and exponent are taken from the scientific form and laid out again: 120 gives `1.2e+02`, so
// digits 12 and exponent 2, written as `120.0`.
std::size_t format_double(double value, char (&out)[32]) noexcept {
  if (!std::isfinite(value)) return 0;
  // The shortest digits that read back, as "d.ddde+XX" (or "de+XX"): at most
  // 17 digits, a sign, a point and a five-character exponent.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  char digits[20];
  std::size_t count = 0;
  for (const char c : mantissa)
    if (c != '.' && count < sizeof digits) digits[count++] = c;
  int exponent = 0;
  std::string_view exponent_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign and would leave exponent at 0.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The longest text is 24 characters ("-2.2250738585072014e-308").
  std::size_t n = 0;
  const auto put = [&](char c) { out[n++] = c; };
  const auto put_digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) put(digits[i]);
  };
  if (negative) put('-');
  // 1e16 is written `1e16` and 0.00001 as `1e-5`; a single digit gets no point.
  if (exponent < -4 || exponent >= 16) {
    put(digits[0]);
    if (count > 1) {
      put('.');
      put_digits(1, count);
    }
    put('e');
    const auto written = std::to_chars(out + n, out + sizeof out, exponent);
    return static_cast<std::size_t>(written.ptr - out);
  }
  // Plain form: 10^-4 <= |value| < 10^16 (and zero).
  const int whole = exponent + 1;  // digits before the point
  if (whole <= 0) {
    put('0');
    put('.');
    // For 0.00015 the exponent is -4 and whole is -3, so three zeros come before the digits 15.
    for (int i = whole; i < 0; ++i) put('0');
    put_digits(0, count);
  } else if (static_cast<std::size_t>(whole) >= count) {
    // The closing `.0` keeps a whole number recognisable as floating point; zero comes out as
    // `0.0`.
    put_digits(0, count);
    for (std::size_t i = count; i < static_cast<std::size_t>(whole); ++i) put('0');
    put('.');
    put('0');
  } else {
    put_digits(0, static_cast<std::size_t>(whole));
    put('.');
    put_digits(static_cast<std::size_t>(whole), count);
  }
  return n;
}

// Indents two spaces for each open frame, which is why the end methods pop first: the closing
// bracket then lines up with the line that opened it.
void Writer::newline_indent() {
  m_out += '\n';
  m_out.append(2 * m_frames.size(), ' ');
}

// Does nothing at the top level or inside an object, where key() has already written the
// separator.
void Writer::before_value() {
  if (m_frames.empty() || !m_frames.back().array) return;
  Frame& f = m_frames.back();
  if (!f.empty) m_out += ',';
  f.empty = false;
  if (m_style == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  // Must run before the push, because the comma belongs to the enclosing array and not to the new
  // object.
  before_value();
  m_out += '{';
  m_frames.push_back(Frame{false, true});
}

void Writer::end_object() {
  // Needs an open frame. The flag is read before the pop, and an empty container stays `{}` even
  // in pretty style.
  const bool empty = m_frames.back().empty;
  m_frames.pop_back();
  if (m_style == Style::Pretty && !empty) newline_indent();
  m_out += '}';
}

void Writer::begin_array() {
  before_value();
  m_out += '[';
  m_frames.push_back(Frame{true, true});
}

void Writer::end_array() {
  const bool empty = m_frames.back().empty;
  m_frames.pop_back();
  if (m_style == Style::Pretty && !empty) newline_indent();
  m_out += ']';
}

void Writer::key(std::string_view name) {
  Frame& f = m_frames.back();
  if (!f.empty) m_out += ',';
  f.empty = false;
  if (m_style == Style::Pretty) newline_indent();
  escape_into(m_out, name);
  m_out += m_style == Style::Pretty ? ": " : ":";
}

void Writer::null_value() {
  before_value();
  m_out += "null";
}

void Writer::bool_value(bool v) {
  before_value();
  m_out += v ? "true" : "false";
}

void Writer::u64_value(std::uint64_t v) {
  before_value();
  // Both 64-bit integer types need at most 20 characters, so the conversion cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

void Writer::i64_value(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

Result<void> Writer::double_value(double v) {
  // Tested before before_value(), so a refused number leaves no stray comma in the output.
  if (!std::isfinite(v))
    return hv::fail(custom_error("a number that is not finite has no JSON form"));
  before_value();
  char buf[32];
  m_out.append(std::string_view(buf, format_double(v, buf)));
  return {};
}

void Writer::string_value(std::string_view v) {
  before_value();
  escape_into(m_out, v);
}

// The text goes in unchecked and is not re-indented, so the caller must pass exactly one complete
// JSON value.
void Writer::raw_value(std::string_view json) {
  before_value();
  m_out += json;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      null_value();
      return;
    case Value::Type::Bool:
      bool_value(*v.as_bool());
      return;
    case Value::Type::Num: {
      const Number& n = *v.as_number();
      if (n.kind == Number::Kind::Unsigned) {
        u64_value(n.u);
      } else if (n.kind == Number::Kind::Negative) {
        i64_value(n.i);
      } else if (std::isfinite(n.f)) {
        (void)double_value(n.f);
      } else {
        // Unlike double_value, which reports an error, a non-finite number inside a tree is
        // written as null.
        null_value();
      }
      return;
    }
    case Value::Type::Text:
      string_value(*v.as_string());
      return;
    case Value::Type::List:
      begin_array();
      for (const Value& item : *v.as_array()) value(item);
      end_array();
      return;
    case Value::Type::Map:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.value(v);
  return out;
}

}  // namespace hv::json
