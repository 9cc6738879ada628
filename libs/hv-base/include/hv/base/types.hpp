#pragma once
// Plain value types shared by every Halvorium library.

#include <array>
#include <compare>
#include <cstdint>

namespace hv {

// An instant on the UTC time line: whole seconds since 1970-01-01T00:00:00Z
// (negative before it) plus nanoseconds 0..999'999'999.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// A calendar date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31
  friend constexpr auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// A 16-byte UUID; its text forms live in hv-domain (identifiers).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace hv
