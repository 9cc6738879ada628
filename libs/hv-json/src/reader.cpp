/*
 * Parses JSON text in one forward pass over `m_input`, with `m_pos` as the next unread byte and
 * `m_depth` as the number of open containers. Callers either take a whole tree with `read_value`,
 * drop a value with `skip_value`, or walk a container: `enter`, then `next_key` or `next_element`
 * before each value until it reports the close. Failures return an error and do not rewind, so
 * position and depth stay where parsing stopped. The last part holds helpers for records and
 * enumerations that are built on these calls.
 */
#include <hv/base/secure_memory.hpp>
#include <hv/base/utf8.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/writer.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include "key_order.hpp"

namespace hv::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is not a surrogate; `parse_string_into` has refused or combined those
// before. U+00E9, for example, takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The power of ten of the leading significant digit of a well-formed JSON
// number that is not zero (1e399 and 1000...0e-1 both give 399, 0.001 gives
// -3), saturated far beyond the binary64 range.
std::int64_t decimal_exponent(std::string_view number) {
  // Digit counts and the exponent are capped at 2^40. That is far outside what binary64 can hold,
  // yet small enough that `exponent * 10 + 9` and the final sum cannot overflow 64 bits, however
  // many digits the input has.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t i = number.empty() || number[0] != '-' ? 0 : 1;
  std::int64_t lead = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (found) {
      ++int_digits;
    } else if (number[i] != '0') {
      found = true;
      int_digits = 1;
    }
  }
  // `int_digits` counts from the first non-zero digit, so 1234 counts 4 and its leading digit
  // stands at 10^3.
  if (found) lead = std::min(int_digits, kFar) - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (found) continue;
      if (number[i] != '0') {
        found = true;
        // In 0.001 two zeros come before the 1, which gives -3. Once a significant digit was
        // found, further fraction digits cannot change the result.
        lead = -std::min(zeros, kFar) - 1;
      } else {
        ++zeros;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) minus = number[i++] == '-';
    for (; i < number.size() && is_digit(number[i]); ++i)
      exponent = std::min(exponent * 10 + (number[i] - '0'), kFar);
    if (minus) exponent = -exponent;
  }
  // 1000e-1 gives 3 - 1 = 2. A number with no digit other than zero has no leading digit and gets
  // the lowest result, so it never looks like an overflow.
  return found ? lead + exponent : -kFar;
}

JsonError syntax(std::string message) {
  JsonError e;
  e.kind = JsonErrorKind::Syntax;
  e.message = std::move(message);
  return e;
}

}  // namespace

// Skips white space and returns the next byte without consuming it. Afterwards `m_pos` stands on
// that byte, which the other methods rely on when they index `m_input[m_pos]` or advance by one
// after a successful peek.
std::optional<char> Reader::peek() {
  while (m_pos < m_input.size() && is_ws(m_input[m_pos])) ++m_pos;
  if (m_pos >= m_input.size()) return std::nullopt;
  return m_input[m_pos];
}

JsonError Reader::error_at(std::size_t pos, JsonError e) const {
  // An error that already has a position keeps it, so the place found closest to the fault
  // survives when outer calls pass the error through here again.
  if (e.line != 0) return e;
  if (pos > m_input.size()) pos = m_input.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (m_input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::uint32_t>(pos - line_start + 1);
  return e;
}

JsonError Reader::error(JsonError e) const { return error_at(m_pos, std::move(e)); }

JsonError Reader::error(JsonErrorKind kind, std::string message) const {
  JsonError e;
  e.kind = kind;
  e.message = std::move(message);
  return error(std::move(e));
}

JsonError Reader::eof_error(std::string_view what) const {
  return error(JsonErrorKind::EndOfInput, "EOF while parsing " + std::string(what));
}

// To be called after the top-level value: white space may follow it, anything else is an error.
Result<void> Reader::finish() {
  if (peek()) return hv::fail(error(JsonErrorKind::TrailingCharacters, "trailing characters"));
  return {};
}

Result<std::string> Reader::parse_string() {
  // A text is never longer than its JSON form, so room for that is taken at
  // once: the text (perhaps a passphrase) never moves to a larger block and
  // leaves a copy behind in the one it outgrew. A failed read wipes what it
  // had taken.
  std::string out;
  if (const auto c = peek(); c && *c == '"') {
    // Looks ahead for the closing quote. A backslash steps over two bytes so that an escaped quote
    // does not end the search; that step can pass the end of the input, hence the `std::min`
    // below.
    std::size_t end = m_pos + 1;
    while (end < m_input.size() && m_input[end] != '"')
      end += m_input[end] == '\\' ? std::size_t{2} : std::size_t{1};
    out.reserve(std::min(end, m_input.size()) - (m_pos + 1));
  }
  auto read = parse_string_into(&out);
  if (!read) {
    hv::secure_zero(out.data(), out.capacity());
    return hv::fail(std::move(read).error());
  }
  return out;
}

// Reads a string (the next byte must be '"'); stores its text unless `out`
// is null.
Result<void> Reader::parse_string_into(std::string* out) {
  if (!peek() || m_input[m_pos] != '"') return hv::fail(error(syntax("expected `\"`")));
  ++m_pos;
  for (;;) {
    // Plain run.
    std::size_t start = m_pos;
    while (m_pos < m_input.size()) {
      // The byte is compared as unsigned because plain `char` may be signed, and bytes from 0x80
      // up would then be negative and pass for control characters.
      const auto c = static_cast<unsigned char>(m_input[m_pos]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++m_pos;
    }
    if (out) out->append(m_input.substr(start, m_pos - start));
    if (m_pos >= m_input.size()) return hv::fail(eof_error("a string"));
    const auto c = static_cast<unsigned char>(m_input[m_pos]);
    if (c == '"') {
      ++m_pos;
      return {};
    }
    if (c < 0x20)
      return hv::fail(
          error(syntax("control character (\\u0000-\\u001F) found while parsing a string")));
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence. Otherwise the whole sequence is copied unchanged
      // and the scan resumes after it.
      const std::size_t len = hv::utf8_sequence_length(m_input.substr(m_pos));
      if (len == 0) return hv::fail(error(syntax("invalid unicode code point")));
      if (out) out->append(m_input.substr(m_pos, len));
      m_pos += len;
      continue;
    }
    // Escape.
    ++m_pos;
    if (m_pos >= m_input.size()) return hv::fail(eof_error("a string"));
    const char e = m_input[m_pos++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        // Steps back so that the error points at the unknown escape letter and not at the byte
        // after it.
        --m_pos;
        return hv::fail(error(syntax("invalid escape")));
    }
    if (e != 'u') {
      if (out) *out += plain;
      continue;
    }
    const auto read_hex4 = [&]() -> Result<std::uint32_t> {
      // `m_pos` is at most the input size here, so the subtraction cannot wrap. With fewer than
      // four bytes left the position moves to the end, and the error is reported there.
      if (m_input.size() - m_pos < 4) {
        m_pos = m_input.size();
        return hv::fail(eof_error("a string"));
      }
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(m_input[m_pos]);
        if (h < 0) return hv::fail(error(syntax("invalid escape")));
        v = (v << 4) | static_cast<std::uint32_t>(h);
        ++m_pos;
      }
      return v;
    };
    HV_TRY(std::uint32_t cp, read_hex4());
    // A trailing surrogate is valid only as the second half of a pair, and the branch below
    // consumes that half itself. One met here therefore has no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF)
      return hv::fail(error(syntax("lone trailing surrogate in hex escape")));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (m_input.size() - m_pos < 2 || m_input[m_pos] != '\\' || m_input[m_pos + 1] != 'u')
        return hv::fail(error(syntax("lone leading surrogate in hex escape")));
      m_pos += 2;
      HV_TRY(const std::uint32_t low, read_hex4());
      if (low < 0xDC00 || low > 0xDFFF)
        return hv::fail(error(syntax("lone leading surrogate in hex escape")));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

Result<Number> Reader::parse_number() {
  if (!peek()) return hv::fail(eof_error("a value"));
  const std::size_t start = m_pos;
  // Past the end this yields a zero byte, which matches none of the characters tested for, so the
  // scan needs no separate bounds checks.
  const auto at = [&](std::size_t i) { return i < m_input.size() ? m_input[i] : '\0'; };
  bool negative = false;
  if (at(m_pos) == '-') {
    negative = true;
    ++m_pos;
  }
  if (!is_digit(at(m_pos))) {
    if (m_pos >= m_input.size()) return hv::fail(eof_error("a value"));
    return hv::fail(error(syntax("invalid number")));
  }
  const std::size_t int_start = m_pos;
  if (at(m_pos) == '0') {
    ++m_pos;
    // A leading zero must stand alone: 0 and 0.5 are accepted, 01 is not.
    if (is_digit(at(m_pos))) return hv::fail(error(syntax("invalid number")));
  } else {
    while (is_digit(at(m_pos))) ++m_pos;
  }
  const std::size_t int_end = m_pos;
  bool is_float = false;
  if (at(m_pos) == '.') {
    ++m_pos;
    if (!is_digit(at(m_pos))) {
      if (m_pos >= m_input.size()) return hv::fail(eof_error("a value"));
      return hv::fail(error(syntax("invalid number")));
    }
    while (is_digit(at(m_pos))) ++m_pos;
    is_float = true;
  }
  if (at(m_pos) == 'e' || at(m_pos) == 'E') {
    ++m_pos;
    if (at(m_pos) == '+' || at(m_pos) == '-') ++m_pos;
    if (!is_digit(at(m_pos))) {
      if (m_pos >= m_input.size()) return hv::fail(eof_error("a value"));
      return hv::fail(error(syntax("invalid number")));
    }
    while (is_digit(at(m_pos))) ++m_pos;
    is_float = true;
  }
  const char* first = m_input.data() + start;
  const char* last = m_input.data() + m_pos;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(m_input.data() + int_start, m_input.data() + int_end, magnitude);
    // Fails when the digits exceed 64 bits. 18446744073709551615 is still Unsigned, while
    // 18446744073709551616 falls through to the floating parse.
    if (r.ec == std::errc()) {
      if (!negative) return Number::from_unsigned(magnitude);
      // The negative range reaches one further than the positive one, to -9223372036854775808.
      // That value is returned as the minimum directly, because its magnitude does not fit in the
      // signed type and could not be negated there.
      if (magnitude != 0 &&
          magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // -(magnitude) without overflow.
        const std::int64_t v =
            magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(magnitude);
        return Number::from_negative(v);
      }
    }
    // Minus zero, or too many digits: a floating value.
  }
  double d = 0.0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for binary64, told apart by the value, not by
    // how it is spelled: underflow to zero is fine, overflow is not.
    if (decimal_exponent(std::string_view(first, static_cast<std::size_t>(last - first))) >= 0)
      return hv::fail(error_at(start, syntax("number out of range")));
    // `from_chars` stores nothing when the result is out of range, so the signed zero is set by
    // hand: -1e-400 becomes -0.0.
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return hv::fail(error_at(start, syntax("invalid number")));
  }
  return Number::from_float(d);
}

// The byte after the word is not examined. In "nullx" the x stays unread and is left to the next
// call, such as `finish` or the separator check of the enclosing container.
Result<void> Reader::parse_literal(std::string_view word) {
  if (!peek()) return hv::fail(eof_error("a value"));
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (m_pos >= m_input.size()) return hv::fail(eof_error("a value"));
    if (m_input[m_pos] != word[i]) return hv::fail(error(syntax("expected ident")));
    ++m_pos;
  }
  return {};
}

// Builds the type error for a value that is not what the caller wanted. Strings, literals and
// numbers are parsed, and so consumed, to describe them; if one is malformed, its own syntax error
// is returned in place of the type error. Containers are named without being entered.
JsonError Reader::unexpected(std::string_view expected) {
  const auto c = peek();
  if (!c) return eof_error("a value");
  // Taken before the value is parsed, so that the error points at its start.
  const std::size_t at = m_pos;
  std::string found;
  switch (*c) {
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = describe_value(Value(std::move(*s)));
      break;
    }
    case 't':
    case 'f': {
      const bool v = *c == 't';
      auto lit = parse_literal(v ? "true" : "false");
      if (!lit) return lit.error();
      found = describe_value(Value(v));
      break;
    }
    case 'n': {
      auto lit = parse_literal("null");
      if (!lit) return lit.error();
      found = "null";
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe_value(Value(*n));
        break;
      }
      return error(syntax("expected value"));
  }
  return error_at(at, invalid_type(found, expected));
}

Result<void> Reader::skip_value() {
  // Iterative, so that a skipped value of any depth cannot exhaust the stack.
  // Each entry of `open` is the closing byte awaited; `first` the state of
  // the innermost container.
  std::vector<char> open;
  // `first` is true only directly after an opening byte, where no comma may be demanded. For [1,2]
  // the loop pushes the bracket, reads 1, clears `first`, then requires the comma before 2, and
  // returns when the closing bracket empties `open`.
  bool first = true;
  bool expect_value = true;
  for (;;) {
    if (expect_value) {
      const auto c = peek();
      if (!c) return hv::fail(eof_error("a value"));
      switch (*c) {
        case '"':
          HV_TRY_VOID(parse_string_into(nullptr));
          break;
        case 't':
          HV_TRY_VOID(parse_literal("true"));
          break;
        case 'f':
          HV_TRY_VOID(parse_literal("false"));
          break;
        case 'n':
          HV_TRY_VOID(parse_literal("null"));
          break;
        case '[':
        case '{':
          // Containers are tracked in `open` and not through `enter`, so the nesting limit does
          // not apply to skipped values. The byte in `c` is a copy and stays valid after the
          // advance.
          ++m_pos;
          open.push_back(*c == '[' ? ']' : '}');
          first = true;
          break;
        default:
          if (*c == '-' || is_digit(*c)) {
            HV_TRY(const Number n, parse_number());
            (void)n;
            break;
          }
          return hv::fail(error(syntax("expected value")));
      }
      expect_value = false;
      if (*c == '[' || *c == '{') {
        // Directly after the opening byte: an element, a key or the close.
      } else if (open.empty()) {
        return {};
      } else {
        first = false;
        continue;
      }
    }
    // Inside a container: the next element or member, or its close.
    const char close = open.back();
    const auto c = peek();
    if (!c) return hv::fail(eof_error(close == ']' ? "a list" : "an object"));
    if (*c == close) {
      ++m_pos;
      open.pop_back();
      if (open.empty()) return {};
      // The container just closed was itself an element or member value of the one around it, so a
      // comma or a close must come next.
      first = false;
      continue;
    }
    if (!first) {
      if (*c != ',')
        return hv::fail(
            error(syntax(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`")));
      ++m_pos;
      const auto after = peek();
      // The close is refused here because the next round would otherwise try to read it as a value
      // or a key. At the end of the input nothing is done; the reads that follow report that.
      if (after && *after == close) return hv::fail(error(syntax("trailing comma")));
    }
    first = false;
    // An object needs its key and colon consumed first; from there on a member value is treated
    // like a list element.
    if (close == '}') {
      const auto k = peek();
      if (!k) return hv::fail(eof_error("an object"));
      if (*k != '"') return hv::fail(error(syntax("key must be a string")));
      HV_TRY_VOID(parse_string_into(nullptr));
      const auto colon = peek();
      if (!colon) return hv::fail(eof_error("an object"));
      if (*colon != ':') return hv::fail(error(syntax("expected `:`")));
      ++m_pos;
    }
    expect_value = true;
  }
}

namespace {

// Members read in document order into ascending key order, a repeated key
// keeping its last value: one stable sort and one pass instead of a sorted
// insertion per member, which grew with the square of the member count.
void to_map_order(Object& members) {
  // Stability matters: equal keys stay in document order, so the last of a run is the one that
  // came last in the text.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    detail::count_key_order_steps(1);
    return a.key < b.key;
  });
  auto out = members.begin();
  // Each round handles one run of equal keys and moves its last member to `out`. Keys b, a, b sort
  // to a, b, b; the result is a and the second b, and the leftover slot is erased at the end.
  for (auto it = members.begin(); it != members.end();) {
    auto last = it;
    while (std::next(last) != members.end() && std::next(last)->key == it->key) ++last;
    detail::count_key_order_steps(static_cast<std::uint64_t>(std::distance(it, last)) + 1);
    // Without repeated keys `out` and `last` are the same element, and moving a member onto itself
    // could lose its contents.
    if (out != last) *out = std::move(*last);
    ++out;
    it = std::next(last);
  }
  members.erase(out, members.end());
}

}  // namespace

Result<Value> Reader::read_value(ObjectMode mode) { return read_value_at(mode); }

// Recurses once per container level. `enter` refuses to go deeper than `kMaxDepth`, which bounds
// the stack used here.
Result<Value> Reader::read_value_at(ObjectMode mode) {
  const auto c = peek();
  if (!c) return hv::fail(eof_error("a value"));
  switch (*c) {
    case '"': {
      HV_TRY(std::string s, parse_string());
      return Value(std::move(s));
    }
    case 't':
      HV_TRY_VOID(parse_literal("true"));
      return Value(true);
    case 'f':
      HV_TRY_VOID(parse_literal("false"));
      return Value(false);
    case 'n':
      HV_TRY_VOID(parse_literal("null"));
      return Value();
    case '[': {
      HV_TRY_VOID(enter('['));
      Array items;
      bool first = true;
      for (;;) {
        HV_TRY(const bool more, next_element(first));
        if (!more) break;
        HV_TRY(Value item, read_value_at(mode));
        items.push_back(std::move(item));
      }
      return Value(std::move(items));
    }
    case '{': {
      HV_TRY_VOID(enter('{'));
      Object members;
      bool first = true;
      for (;;) {
        HV_TRY(auto key, next_key(first));
        if (!key) break;
        HV_TRY(Value item, read_value_at(mode));
        members.push_back(Member{std::move(*key), std::move(item)});
      }
      // In the other mode the members stay in document order and repeated keys are all kept.
      if (mode == ObjectMode::Map) to_map_order(members);
      return Value(std::move(members));
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        HV_TRY(const Number n, parse_number());
        return Value(n);
      }
      return hv::fail(error(syntax("expected value")));
  }
}

Result<void> Reader::enter(char open) {
  const auto c = peek();
  if (!c) return hv::fail(eof_error("a value"));
  if (*c != open) return hv::fail(error(syntax(open == '[' ? "expected `[`" : "expected `{`")));
  // Tested before anything is consumed, so a refused container leaves position and depth
  // unchanged. Each successful `enter` is balanced by the `leave` in whichever call consumes the
  // closing byte.
  if (m_depth >= kMaxDepth)
    return hv::fail(error(JsonErrorKind::NestingTooDeep, "recursion limit exceeded"));
  ++m_pos;
  ++m_depth;
  return {};
}

// The caller sets `first` to true before the first call, passes the same variable each time and
// reads exactly one element after each true. False means that the closing bracket was consumed and
// the level left, so `end_array` must not follow.
Result<bool> Reader::next_element(bool& first) {
  const auto c = peek();
  if (!c) return hv::fail(eof_error("a list"));
  if (*c == ']') {
    ++m_pos;
    leave();
    return false;
  }
  if (!first) {
    if (*c != ',') return hv::fail(error(syntax("expected `,` or `]`")));
    ++m_pos;
    const auto after = peek();
    if (!after) return hv::fail(eof_error("a value"));
    if (*after == ']') return hv::fail(error(syntax("trailing comma")));
  }
  first = false;
  return true;
}

// For callers that know how many elements they want and have read them: the list must close here.
// A further element is an error, and a comma directly before the bracket is reported as a trailing
// comma.
Result<void> Reader::end_array() {
  const auto c = peek();
  if (!c) return hv::fail(eof_error("a list"));
  if (*c == ']') {
    ++m_pos;
    leave();
    return {};
  }
  if (*c == ',') {
    ++m_pos;
    const auto after = peek();
    if (after && *after == ']') return hv::fail(error(syntax("trailing comma")));
  }
  return hv::fail(error(JsonErrorKind::TrailingCharacters, "trailing characters"));
}

// Works like `next_element`, but also consumes the key and its colon, so the caller can read the
// member's value straight away. An empty optional means that the closing brace was consumed and
// the level left. Repeated keys are not detected here.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto c = peek();
  if (!c) return hv::fail(eof_error("an object"));
  if (*c == '}') {
    ++m_pos;
    leave();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (*c != ',') return hv::fail(error(syntax("expected `,` or `}`")));
    ++m_pos;
    // `c` is read again because the quote check below serves both the first key and those after a
    // comma.
    c = peek();
    if (!c) return hv::fail(eof_error("a value"));
    if (*c == '}') return hv::fail(error(syntax("trailing comma")));
  }
  first = false;
  if (*c != '"') return hv::fail(error(syntax("key must be a string")));
  HV_TRY(std::string key, parse_string());
  const auto colon = peek();
  if (!colon) return hv::fail(eof_error("an object"));
  if (*colon != ':') return hv::fail(error(syntax("expected `:`")));
  ++m_pos;
  return std::optional<std::string>(std::move(key));
}

Result<void> Reader::end_object() {
  const auto c = peek();
  if (!c) return hv::fail(eof_error("an object"));
  if (*c != '}') return hv::fail(error(syntax("expected `}`")));
  ++m_pos;
  leave();
  return {};
}

// ---- Records -----------------------------------------------------------------

namespace detail {

// A record may be written as an object or as an array of its fields. The opening byte is returned
// so that the caller knows which form to walk; the level is already entered.
Result<char> open_struct(Reader& r, const StructShape& shape) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '{' && *c != '[') return hv::fail(r.unexpected(struct_expectation(shape.name)));
  HV_TRY_VOID(r.enter(*c));
  return *c;
}

// The returned index is also the field's bit number in the `seen` mask that `check_required_value`
// tests.
std::optional<std::size_t> find_field(const StructShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].key == key) return i;
  return std::nullopt;
}

JsonError unknown_field_of(const StructShape& shape, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  for (const FieldShape& f : shape.fields) keys.push_back(f.key);
  return unknown_field(key, keys);
}

Result<void> check_required_value(const StructShape& shape, std::uint64_t seen) {
  // Bit i of `seen` stands for field i, so with bits 0 and 2 set a required field 1 is the one
  // reported. The first missing field in shape order wins. The shift is defined only for indexes
  // below 64.
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].required && (seen & (std::uint64_t{1} << i)) == 0)
      return hv::fail(missing_field(shape.fields[i].key));
  return {};
}

// Adds the reader's current position to the error, for records read from text; held values use
// `check_required_value` directly.
Result<void> check_required(const Reader& r, const StructShape& shape, std::uint64_t seen) {
  auto ok = check_required_value(shape, seen);
  if (!ok) return hv::fail(r.error(std::move(ok).error()));
  return {};
}

JsonError extra_elements(const StructShape& shape, std::size_t total, ExtraElements extra) {
  if (extra == ExtraElements::FewerElementsInArray)
    return invalid_length(total, "fewer elements in array");
  const std::size_t n = shape.fields.size();
  return invalid_length(
      total, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
}

}  // namespace detail

// ---- Enumerations --------------------------------------------------------------

Result<std::size_t> identify_text(std::string_view text, std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  return hv::fail(unknown_variant(text, texts));
}

Result<std::size_t> read_enum(Reader& r, std::span<const std::string_view> texts) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c == '"') {
    // Kept from before the string is parsed, so an unknown name is reported at its opening quote.
    const std::size_t at = r.position();
    HV_TRY(std::string text, r.parse_string());
    auto index = identify_text(text, texts);
    if (!index) return hv::fail(r.error_at(at, std::move(index).error()));
    return *index;
  }
  // Neither a text nor an object: no enumeration value stands here.
  if (*c != '{') return hv::fail(r.error(JsonErrorKind::Syntax, "expected value"));
  HV_TRY_VOID(r.enter('{'));
  const auto k = r.peek();
  if (!k) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
  // This check also means that `next_key` cannot meet a closing brace below, so the fallback to an
  // empty text is never taken.
  if (*k != '"') return hv::fail(r.unexpected("variant identifier"));
  const std::size_t at = r.position();
  bool first = true;
  HV_TRY(auto text, r.next_key(first));
  // The name is checked before the value, so in {"x":5} an unknown x is reported first and the 5
  // only when x is known.
  auto index = identify_text(text.value_or(std::string()), texts);
  if (!index) return hv::fail(r.error_at(at, std::move(index).error()));
  const auto v = r.peek();
  if (!v || *v != 'n') return hv::fail(r.unexpected("unit"));
  HV_TRY_VOID(r.parse_literal("null"));
  // The single member must be followed by the closing brace.
  const auto close = r.peek();
  if (!close) return hv::fail(r.error(JsonErrorKind::EndOfInput, "EOF while parsing an object"));
  if (*close != '}') return hv::fail(r.error(JsonErrorKind::Syntax, "expected value"));
  HV_TRY_VOID(r.end_object());
  return *index;
}

Result<std::size_t> enum_from_value(const Value& v, std::span<const std::string_view> texts) {
  if (const std::string* s = v.as_string()) return identify_text(*s, texts);
  const Object* o = v.as_object();
  if (o == nullptr) return hv::fail(invalid_type(describe_value(v), "string or map"));
  // The name is the single key of the map, so an empty map or one with several members names no
  // variant.
  if (o->size() != 1) return hv::fail(invalid_value("map", "map with a single key"));
  const Member& m = o->front();
  HV_TRY(const std::size_t index, identify_text(m.key, texts));
  const Object* inner = m.value.as_object();
  // The value beside the name may be null or an empty map; anything else is refused.
  if (!m.value.is_null() && !(inner != nullptr && inner->empty()))
    return hv::fail(invalid_type(describe_value(m.value), "unit variant"));
  return index;
}

}  // namespace hv::json
