#pragma once
// The UTC calendar date and time of day of an instant, in the proleptic
// Gregorian calendar, by the standard library's calendar (years -32767 to
// 32767: far beyond every instant the domain handles, since validation
// bounds its own time basis and stored times are read as years 0000..9999).

#include <hv/base/types.hpp>

#include <chrono>
#include <cstdint>

namespace hv::domain::detail {

inline constexpr std::int64_t kSecsPerDay = 86400;

struct UtcParts {
  hv::CivilDate date;
  std::uint32_t secs_of_day = 0;  // 0 .. 86399
};

constexpr UtcParts utc_parts(std::int64_t unix_secs) noexcept {
  std::int64_t day_count = unix_secs / kSecsPerDay;
  std::int64_t rem = unix_secs % kSecsPerDay;
  if (rem < 0) {
    rem += kSecsPerDay;
    --day_count;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_count}}};
  return UtcParts{hv::CivilDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                                static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                                static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))},
                  static_cast<std::uint32_t>(rem)};
}

}  // namespace hv::domain::detail
