/*
 * Converts instants and calendar dates to RFC 3339 text and back. Both parsers move a position
 * through small helpers that consume one piece of text at a time, share one routine for the date
 * part, and insist that the whole input was used. Both formatters check ranges first, because the
 * digit writer keeps just the low digits of a number that is too wide. An instant is held as UTC
 * seconds since 1970 plus nanoseconds, so an offset in the text is subtracted on reading and
 * output ends in `Z`. Failures come back as message strings.
 */
#include <hv/json/time.hpp>

#include <chrono>
#include <cstdint>

namespace hv::json {

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kSecsPerDay = 86400;

// Writes the low `width` digits of v, filling the buffer from the right so that leading zeros
// appear: 7 with width 2 gives `07`. Higher digits are dropped without notice, so callers check
// ranges first, and width must not exceed the 10 bytes of buf.
void append_digits(std::string& out, std::uint32_t v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Parses exactly `width` digits at text[pos]; advances pos.
bool digits(std::string_view text, std::size_t& pos, int width, std::uint32_t& out) {
  // Needs pos <= text.size(), or the unsigned subtraction would wrap and the loop would read past
  // the end. On failure neither pos nor out is changed.
  if (text.size() - pos < static_cast<std::size_t>(width)) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += static_cast<std::size_t>(width);
  out = v;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD" at text[pos]; the date must exist.
hv::Result<year_month_day, std::string> parse_date_part(std::string_view text, std::size_t& pos) {
  std::uint32_t y = 0, m = 0, d = 0;
  if (!digits(text, pos, 4, y)) return hv::fail(std::string("invalid year: expected four digits"));
  if (!expect(text, pos, '-'))
    return hv::fail(std::string("invalid date: expected `-` after the year"));
  if (!digits(text, pos, 2, m)) return hv::fail(std::string("invalid month: expected two digits"));
  if (!expect(text, pos, '-'))
    return hv::fail(std::string("invalid date: expected `-` after the month"));
  if (!digits(text, pos, 2, d)) return hv::fail(std::string("invalid day: expected two digits"));
  // Checked before ymd.ok() so that a bad month gets its own message; ok() then catches day 0 and
  // dates such as 2023-02-29. Year 0000 is accepted.
  if (m < 1 || m > 12) return hv::fail(std::string("the month is out of range"));
  const year_month_day ymd{year{static_cast<int>(y)}, month{m}, day{d}};
  if (!ymd.ok()) return hv::fail(std::string("the day is out of range for the month"));
  return ymd;
}

}  // namespace

// The instants that have an RFC 3339 text in UTC:
// 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
constexpr std::int64_t kMinWritableSecs = -62167219200;
constexpr std::int64_t kMaxWritableSecs = 253402300799;

hv::Result<std::string, std::string> format_timestamp(const hv::Timestamp& t) {
  if (t.secs < kMinWritableSecs || t.secs > kMaxWritableSecs)
    return hv::fail(std::string("the year is out of range"));
  // A larger value would need ten digits, and the nine-digit fraction below would lose the first.
  if (t.nanos > 999'999'999) return hv::fail(std::string("the nanoseconds are out of range"));
  std::int64_t day_count = t.secs / kSecsPerDay;
  std::int64_t rem = t.secs % kSecsPerDay;
  // Division rounds toward zero, so an instant before 1970 that is not at midnight leaves a
  // negative remainder, which is moved into the previous day. For -1 the pair 0 and -1 becomes day
  // -1 and 86399, written as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += kSecsPerDay;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  std::string out;
  out.reserve(30);
  append_digits(out, static_cast<std::uint32_t>(static_cast<int>(ymd.year())), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  const auto secs_of_day = static_cast<std::uint32_t>(rem);
  append_digits(out, secs_of_day / 3600, 2);
  out += ':';
  append_digits(out, secs_of_day / 60 % 60, 2);
  out += ':';
  append_digits(out, secs_of_day % 60, 2);
  if (t.nanos != 0) {
    // Drops trailing zeros and narrows the width to match, so leading zeros survive: 1,500,000
    // becomes 15 with width 4, written `.0015`. The loop ends because nanos is not zero here.
    std::uint32_t frac = t.nanos;
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    append_digits(out, frac, width);
  }
  out += 'Z';
  return out;
}

hv::Result<hv::Timestamp, std::string> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  HV_TRY(const year_month_day ymd, parse_date_part(text, pos));
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't'))
    return hv::fail(std::string("invalid timestamp: expected `T` after the date"));
  ++pos;
  std::uint32_t h = 0, mi = 0, s = 0;
  if (!digits(text, pos, 2, h)) return hv::fail(std::string("invalid hour: expected two digits"));
  if (!expect(text, pos, ':'))
    return hv::fail(std::string("invalid time: expected `:` after the hour"));
  if (!digits(text, pos, 2, mi))
    return hv::fail(std::string("invalid minute: expected two digits"));
  if (!expect(text, pos, ':'))
    return hv::fail(std::string("invalid time: expected `:` after the minute"));
  if (!digits(text, pos, 2, s)) return hv::fail(std::string("invalid second: expected two digits"));
  // Second 60 is refused, so a leap second cannot be read.
  if (h > 23 || mi > 59 || s > 59) return hv::fail(std::string("the time of day is out of range"));
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits fit in 32 bits; a tenth is an error rather than being rounded away.
      if (count == 9)
        return hv::fail(std::string("the fraction of a second has more than nine digits"));
      nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return hv::fail(std::string("invalid fraction: expected a digit after `.`"));
    // Scales the digits read to nanoseconds: `.5` gives 5 after one digit, and eight
    // multiplications make it 500,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos >= text.size())
    return hv::fail(
        std::string("failed to find offset component, which is required for parsing a timestamp"));
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    std::uint32_t oh = 0, om = 0;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om))
      return hv::fail(std::string("invalid offset: expected +HH:MM or -HH:MM"));
    if (oh > 23 || om > 59) return hv::fail(std::string("the offset is out of range"));
    // `+02:00` gives 7200, so 19:30 local time becomes 17:30 UTC when the offset is subtracted
    // below.
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (negative) offset = -offset;
  } else {
    return hv::fail(
        std::string("failed to find offset component, which is required for parsing a timestamp"));
  }
  if (pos != text.size()) return hv::fail(std::string("unexpected trailing characters"));
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = day_count * kSecsPerDay + static_cast<std::int64_t>(h) * 3600 +
                             static_cast<std::int64_t>(mi) * 60 + s;
  // An offset can carry a local time at the ends of the four-digit years
  // outside them in UTC; such an instant could not be written back.
  if (local - offset < kMinWritableSecs || local - offset > kMaxWritableSecs)
    return hv::fail(std::string("the year is out of range in UTC"));
  return hv::Timestamp{local - offset, nanos};
}

hv::Result<std::string, std::string> format_civil_date(const hv::CivilDate& d) {
  if (d.year < 0 || d.year > 9999) return hv::fail(std::string("the year is out of range"));
  // ok() rejects month 0 or 13 and days the month lacks, which also keeps both numbers within the
  // two digits written below.
  const year_month_day ymd{year{d.year}, month{d.month}, day{d.day}};
  if (!ymd.ok()) return hv::fail(std::string("the date does not exist"));
  std::string out;
  out.reserve(10);
  append_digits(out, static_cast<std::uint32_t>(d.year), 4);
  out += '-';
  append_digits(out, d.month, 2);
  out += '-';
  append_digits(out, d.day, 2);
  return out;
}

hv::Result<hv::CivilDate, std::string> parse_civil_date(std::string_view text) {
  std::size_t pos = 0;
  HV_TRY(const year_month_day ymd, parse_date_part(text, pos));
  if (pos != text.size()) return hv::fail(std::string("unexpected trailing characters"));
  // The casts lose nothing: parse_date_part has already limited the month to 12 and the day to 31.
  return hv::CivilDate{static_cast<int>(ymd.year()),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

}  // namespace hv::json
