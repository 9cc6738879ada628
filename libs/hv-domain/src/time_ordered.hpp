#pragma once
// The state of the time-ordered identifier generator (UUID version 7 with a
// 42-bit dedicated counter), kept apart from the clock and the random source
// so that its rules can be exercised directly.

#include <hv/base/types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace hv::domain::detail {

class TimeOrderedIdState {
 public:
  static constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;
  static constexpr std::uint64_t kCounterMask = (std::uint64_t{1} << 42) - 1;

  // The next identifier for a clock reading of `now_ms` with 10 fresh random
  // bytes (6 seed the counter at a new millisecond, 4 fill bytes 12 to 15).
  // The identifier's time never goes backwards: when the clock steps back or
  // the counter runs out within one millisecond, the previous millisecond is
  // kept or advanced by one. None once the 48-bit time would overflow.
  std::optional<hv::Uuid> next(std::uint64_t now_ms, std::span<const std::uint8_t, 10> random);

 private:
  bool m_started = false;
  std::uint64_t m_ms = 0;
  std::uint64_t m_counter = 0;
};

}  // namespace hv::domain::detail
