/*
 * Checks the text forms of instants and civil dates in both directions. Table cases pin the exact
 * text or the refusal, and accepted values are then passed through the opposite function, so the
 * writer and the reader have to agree on one range and one syntax. The writer emits UTC only,
 * while the reader also takes offsets and converts them. Separate tests probe the two ends of the
 * four-digit years and walk across the whole range between them.
 */
#include <hv/json/time.hpp>

#include <gtest/gtest.h>

namespace hv::json {
namespace {

TEST(JsonInstants, WrittenInUtcWithTheShortestFraction) {
  struct Case {
    Timestamp t;
    std::string_view text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1, 500'000'000}, "1970-01-01T00:00:01.5Z"},
      {{1718386200, 0}, "2024-06-14T17:30:00Z"},
      {{1718386200, 120'000'000}, "2024-06-14T17:30:00.12Z"},
      {{1718386200, 1}, "2024-06-14T17:30:00.000000001Z"},
      {{1718386200, 999'999'999}, "2024-06-14T17:30:00.999999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto text = format_timestamp(c.t);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    auto back = parse_timestamp(*text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Just past each limit: 253402300799 is the last second of year 9999, so one more would need a
  // five-digit year, and one second below -62167219200 falls before year 0000. Nanoseconds must
  // stay below one full second; they are refused, not carried into the seconds.
  EXPECT_FALSE(format_timestamp({253402300800, 0}));
  EXPECT_FALSE(format_timestamp({-62167219201, 0}));
  EXPECT_FALSE(format_timestamp({0, 1'000'000'000}));
}

TEST(JsonInstants, ReadWithAnyOffset) {
  struct Case {
    std::string_view text;
    bool ok;
    Timestamp t;
  };
  // The offset is subtracted to reach UTC: 19:30 at +02:00 and 15:00 at -02:30 both give 17:30. A
  // tenth fraction digit is refused rather than rounded, and second 60 is refused too, so leap
  // seconds cannot be read.
  const Case cases[] = {
      {"2024-06-14T19:30:00+02:00", true, {1718386200, 0}},
      {"2024-06-14T15:00:00-02:30", true, {1718386200, 0}},
      {"2024-06-14t17:30:00z", true, {1718386200, 0}},
      {"2024-06-14T17:30:00.5+00:00", true, {1718386200, 500'000'000}},
      {"2024-06-14T17:30:00.123456789Z", true, {1718386200, 123456789}},
      {"2024-06-14T17:30:00.1234567891Z", false, {}},
      {"2024-06-14T17:30:00", false, {}},
      {"2024-06-14T17:30:00.Z", false, {}},
      {"2024-06-14T17:30Z", false, {}},
      {"2024-06-14 17:30:00Z", false, {}},
      {"2024-06-14T24:00:00Z", false, {}},
      {"2024-06-14T17:60:00Z", false, {}},
      {"2024-06-14T17:30:60Z", false, {}},
      {"2024-06-31T17:30:00Z", false, {}},
      {"2024-06-14T17:30:00Z ", false, {}},
      {"2024-06-14T17:30:00+0200", false, {}},
      {"2024-06-14T17:30:00+24:00", false, {}},
      {"24-06-14T17:30:00Z", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto t = parse_timestamp(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok && t) {
      EXPECT_EQ(*t, c.t) << c.text;
    }
  }
}

// An offset at the ends of the four-digit years can name an instant whose
// UTC year is 0000 - 1 or 10000: no writer could give it back, so no reader
// takes it.
TEST(JsonInstants, InstantsWithoutAUtcTextAreRefused) {
  // The first text is 23:59 UTC on the day before year 0000 begins; the fourth misses that start
  // by a single nanosecond.
  const std::string_view refused[] = {
      "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01",
      "0000-01-01T00:00:00+23:59", "0000-01-01T00:59:59.999999999+01:00",
      "9999-12-31T23:00:00-01:00",
  };
  for (std::string_view text : refused) {
    auto t = parse_timestamp(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), "the year is out of range in UTC") << text;
  }
  // The nearest accepted neighbours: 00:01:00 at +00:01 lands exactly on the first writable
  // second, and 23:58:59 at -00:01 on the last.
  const std::string_view kept[] = {
      "0000-01-01T00:01:00+00:01", "9999-12-31T23:58:59-00:01", "0000-01-01T00:00:00-00:01",
      "9999-12-31T23:59:59+23:59", "0000-01-01T00:00:00Z",      "9999-12-31T23:59:59.999999999Z",
  };
  for (std::string_view text : kept) {
    auto t = parse_timestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_TRUE(format_timestamp(*t)) << text << " is written again";
  }
}

TEST(JsonInstants, EveryWrittenInstantReadsBack) {
  // A spread of instants across the writable range, with varied fractions.
  std::int64_t secs = -62167219200;
  std::uint32_t nanos = 7;
  while (secs < 253402300799) {
    const Timestamp t{secs, nanos % 1'000'000'000};
    auto text = format_timestamp(t);
    ASSERT_TRUE(text);
    auto back = parse_timestamp(*text);
    ASSERT_TRUE(back) << *text;
    ASSERT_EQ(*back, t) << *text;
    // Each step is about 31 years plus 0 to 65535 seconds taken from the low bits, so the time of
    // day varies too; roughly 320 instants are tried.
    secs += 987'654'321 + (secs & 0xFFFF);
    // Unsigned wraparound is well defined here, and the modulo above brings the result into range:
    // 7, 234, 7271 and so on.
    nanos = nanos * 31 + 17;
  }
}

TEST(JsonDates, WrittenAndReadAsYearMonthDay) {
  struct Case {
    std::string_view text;
    bool ok;
    CivilDate d;
  };
  // 2024 is a leap year, but 1900 is not, being divisible by 100 and not by 400. Fields have fixed
  // widths, and nothing may precede or follow the date.
  const Case cases[] = {
      {"2024-02-29", true, {2024, 2, 29}},
      {"1900-01-01", true, {1900, 1, 1}},
      {"0000-12-31", true, {0, 12, 31}},
      {"2023-02-29", false, {}},
      {"1900-02-29", false, {}},
      {"2024-13-01", false, {}},
      {"2024-00-10", false, {}},
      {"2024-01-00", false, {}},
      {"2024-1-01", false, {}},
      {"2024-01-01T00:00:00Z", false, {}},
      {"20240101", false, {}},
      {" 2024-01-01", false, {}},
  };
  for (const Case& c : cases) {
    auto d = parse_civil_date(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok && d) {
      EXPECT_EQ(*d, c.d) << c.text;
      EXPECT_EQ(*format_civil_date(*d), c.text);
    }
  }
  // A CivilDate can hold a day that does not exist, so the writer has to check the calendar as
  // well as the year.
  EXPECT_FALSE(format_civil_date({10000, 1, 1}));
  EXPECT_FALSE(format_civil_date({2023, 2, 29}));
}

}  // namespace
}  // namespace hv::json
