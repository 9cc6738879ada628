#include <hv/json/writer.hpp>

#include <charconv>
#include <cmath>

namespace hv::json {

void append_escaped_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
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

namespace {

// "1e+21" -> "1e21", "1e-07" -> "1e-7".
std::string tidy_exponent(std::string s) {
  const auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace

std::string format_double(double value) {
  if (!std::isfinite(value)) return {};
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  if (s.find('e') != std::string::npos) return tidy_exponent(std::move(s));
  if (s.find('.') != std::string::npos) return s;
  // A whole value. Up to 10^16 its digits are the shortest ones and it keeps
  // one fraction digit ("37.0"); beyond, the plain digits are the exact
  // value, longer than the shortest digits that read back, and the exponent
  // form is taken when it is the shorter text.
  s += ".0";
  if (std::fabs(value) >= 1e16) {
    const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string exponent_form = tidy_exponent(std::string(buf, sci.ptr));
    if (exponent_form.size() < s.size()) return exponent_form;
  }
  return s;
}

void Writer::newline_indent() {
  m_out += '\n';
  m_out.append(2 * m_frames.size(), ' ');
}

void Writer::before_value() {
  if (m_frames.empty() || !m_frames.back().array) return;
  Frame& f = m_frames.back();
  if (!f.empty) m_out += ',';
  f.empty = false;
  if (m_style == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  m_out += '{';
  m_frames.push_back(Frame{false, true});
}

void Writer::end_object() {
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
  append_escaped_string(m_out, name);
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
  if (!std::isfinite(v))
    return hv::fail(custom_error("a number that is not finite has no JSON form"));
  before_value();
  m_out += format_double(v);
  return {};
}

void Writer::string_value(std::string_view v) {
  before_value();
  append_escaped_string(m_out, v);
}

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
