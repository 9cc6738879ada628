#pragma once
// Calendar arithmetic on UTC instants, by the standard library's calendar.

#include <hv/base/types.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace hv::mock::detail {

inline constexpr std::int64_t kSecsPerDay = 86400;

// Instants the generated data may hold: years 0000 to 9999, the range the
// stored RFC 3339 forms can write.
inline constexpr std::int64_t kMinSecs = -62167219200;  // 0000-01-01T00:00:00Z
inline constexpr std::int64_t kMaxSecs = 253402300799;  // 9999-12-31T23:59:59Z

constexpr std::int64_t floor_days(std::int64_t secs) noexcept {
  std::int64_t days = secs / kSecsPerDay;
  if (secs % kSecsPerDay < 0) --days;
  return days;
}

constexpr hv::CivilDate date_of_days(std::int64_t days) noexcept {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return hv::CivilDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// The UTC calendar date of an instant.
constexpr hv::CivilDate utc_date(hv::Timestamp t) noexcept {
  return date_of_days(floor_days(t.secs));
}

// The date `days` days before `date`.
constexpr hv::CivilDate days_before(hv::CivilDate date, std::int64_t days) noexcept {
  const std::chrono::year_month_day ymd{std::chrono::year{date.year},
                                        std::chrono::month{date.month}, std::chrono::day{date.day}};
  return date_of_days(std::chrono::sys_days{ymd}.time_since_epoch().count() - days);
}

constexpr bool is_valid_date(hv::CivilDate date) noexcept {
  return std::chrono::year_month_day{std::chrono::year{date.year}, std::chrono::month{date.month},
                                     std::chrono::day{date.day}}
      .ok();
}

// `t` moved by `delta` seconds, or none when that leaves the range above.
constexpr std::optional<hv::Timestamp> add_secs(hv::Timestamp t, std::int64_t delta) noexcept {
  if ((delta > 0 && t.secs > kMaxSecs - delta) || (delta < 0 && t.secs < kMinSecs - delta)) {
    return std::nullopt;
  }
  return hv::Timestamp{t.secs + delta, t.nanos};
}

}  // namespace hv::mock::detail
