#pragma once
// A clock the test sets: it stands still until the test moves it, and it may
// stand in a time zone a fixed offset east of UTC. Every test, the
// reliability runs and the benchmarks of hv-app take this one.

#include <hv/app/vault/service.hpp>

#include <concepts>
#include <cstdint>
#include <mutex>

namespace hv::app::test_support {

class FakeClock final : public Clock {
 public:
  static constexpr std::int64_t kDefaultMs = 1'750'000'000'000;

  FakeClock() : FakeClock(kDefaultMs) {}
  explicit FakeClock(std::integral auto ms) { set_ms(ms); }
  explicit FakeClock(hv::Timestamp at) : m_at(at) {}

  hv::Timestamp now() const override {
    const std::lock_guard lock(m_mutex);
    return m_at;
  }
  // Before the epoch: 0.
  std::uint64_t now_ms() const override {
    const std::lock_guard lock(m_mutex);
    const std::int64_t ms = m_at.secs * 1000 + static_cast<std::int64_t>(m_at.nanos / 1'000'000);
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  hv::CivilDate local_date(hv::Timestamp at) const override {
    std::int64_t offset = 0;
    {
      const std::lock_guard lock(m_mutex);
      offset = m_utc_offset_secs;
    }
    return Clock::local_date(hv::Timestamp{at.secs + offset, at.nanos});
  }

  void set(hv::Timestamp at) {
    const std::lock_guard lock(m_mutex);
    m_at = at;
  }
  void set_ms(std::integral auto ms) { set(at_ms(static_cast<std::int64_t>(ms))); }
  // Moves the clock by `ms` (negative: back), keeping the sub-millisecond part.
  void advance_ms(std::integral auto ms) {
    const std::lock_guard lock(m_mutex);
    const hv::Timestamp by = at_ms(static_cast<std::int64_t>(ms));
    m_at.secs += by.secs;
    m_at.nanos += by.nanos;
    if (m_at.nanos >= 1'000'000'000U) {
      m_at.nanos -= 1'000'000'000U;
      ++m_at.secs;
    }
  }
  // The machine's time zone as a fixed offset east of UTC (none: UTC).
  void set_utc_offset_secs(std::int64_t secs) {
    const std::lock_guard lock(m_mutex);
    m_utc_offset_secs = secs;
  }

 private:
  static hv::Timestamp at_ms(std::int64_t ms) {
    const std::int64_t secs = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
    return {secs, static_cast<std::uint32_t>(ms - secs * 1000) * 1'000'000U};
  }

  mutable std::mutex m_mutex;
  hv::Timestamp m_at{};
  std::int64_t m_utc_offset_secs = 0;
};

}  // namespace hv::app::test_support
