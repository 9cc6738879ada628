/*
 * Reads the system clock as a seconds-and-nanoseconds timestamp or as milliseconds, and turns
 * timestamps into calendar dates. The base clock dates in UTC; the system clock uses the
 * computer's time zone and falls back to UTC.
 */
#include <hv/app/core/seams.hpp>

#include <chrono>
#include <ctime>

namespace hv::app {

hv::Timestamp SystemClock::now() const {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::int64_t s = secs.count();
  // duration_cast rounds toward zero, so 1.25 s before the epoch splits into -1 s and -250,000,000
  // ns, which becomes -2 s and 750,000,000 ns.
  if (nanos < 0) {  // before the epoch: keep the nanoseconds positive
    nanos += 1'000'000'000;
    --s;
  }
  return hv::Timestamp{s, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A negative count would wrap to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

hv::CivilDate Clock::local_date(hv::Timestamp at) const {
  using namespace std::chrono;
  // floor puts second -1 on 1969-12-31; truncation would give 1970-01-01.
  const year_month_day ymd{floor<days>(sys_seconds{seconds{at.secs}})};
  return hv::CivilDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

hv::CivilDate SystemClock::local_date(hv::Timestamp at) const {
  const auto t = static_cast<std::time_t>(at.secs);
  std::tm parts{};
#ifdef _WIN32
  const bool ok = localtime_s(&parts, &t) == 0;
#else
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  tzset();
  const bool ok = localtime_r(&t, &parts) != nullptr;
#endif
  // The qualified call bypasses virtual dispatch, which would recurse here.
  if (!ok) return Clock::local_date(at);
  return hv::CivilDate{static_cast<std::int32_t>(parts.tm_year) + 1900,
                       static_cast<std::uint8_t>(parts.tm_mon + 1),
                       static_cast<std::uint8_t>(parts.tm_mday)};
}

}  // namespace hv::app
