#pragma once
// Two of the three seams the vault service is given (the third, the
// summarizer, is in summarizer.hpp): the clock and the store of the rollback
// witness file. With the summarizer they are the only interfaces of the back
// end with several implementations; tests pass their own.

#include <hv/base/result.hpp>
#include <hv/base/types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace hv::app {

// The time source of every operation.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch and nanoseconds.
  virtual hv::Timestamp now() const = 0;
  // Milliseconds since the Unix epoch; a time before the epoch gives 0.
  virtual std::uint64_t now_ms() const = 0;
  // The calendar date of `at` in the machine's time zone. A clock that knows
  // no time zone answers the UTC date.
  virtual hv::CivilDate local_date(hv::Timestamp at) const;
};

// The system clock; no state.
class SystemClock final : public Clock {
 public:
  hv::Timestamp now() const override;
  std::uint64_t now_ms() const override;
  // By the operating system's time zone (TZ, else the system's setting).
  hv::CivilDate local_date(hv::Timestamp at) const override;
};

// Names one vault's witness file: the genesis hash and the vault id.
struct WitnessKey {
  std::array<std::uint8_t, 32> genesis{};
  hv::Uuid vault_id;
  friend bool operator==(const WitnessKey&, const WitnessKey&) = default;
};

// Load and save of the rollback witness file kept outside the vault folder.
class WitnessStore {
 public:
  virtual ~WitnessStore() = default;
  // The file's bytes, none when it does not exist, or an I/O error.
  virtual hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const = 0;
  // Replaces the file with `bytes`.
  virtual hv::Result<void, std::error_code> save(const WitnessKey& key,
                                                 std::span<const std::uint8_t> bytes) const = 0;
};

}  // namespace hv::app
