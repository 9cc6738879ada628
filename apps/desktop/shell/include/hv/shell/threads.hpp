#pragma once
// The two background threads that watch how long the user has been idle: the auto-lock, which
// closes the session after `autoLockMinutes` and brings the page back to its sign-in screen, and
// the backup scheduler, which starts the daily automatic backup while a session is open and the
// user has paused. Both wake every 15 s; the idle time is the larger of the monotonic and the
// wall-clock time since the last activity (a wall clock set back counts as no time).

#include <chrono>
#include <cstdint>
#include <memory>

#include "hv/shell/app_state.hpp"
#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

inline constexpr std::chrono::seconds kIdleWatchPass{15};
inline constexpr std::uint64_t kBackupIdleSeconds = 40;

// The clocks and the sleep of the two threads; tests pass their own.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  [[nodiscard]] virtual ActivityStamp now() = 0;
  // Sleeps `pass`; false ends the loop (only a test clock answers false).
  [[nodiscard]] virtual bool sleep_for(std::chrono::seconds pass) = 0;
};

class SystemLoopClock final : public LoopClock {
 public:
  ActivityStamp now() override;
  bool sleep_for(std::chrono::seconds pass) override;
};

// Whole seconds of the larger of the two idle durations.
[[nodiscard]] std::uint64_t idle_seconds(const ActivityStamp& last, const ActivityStamp& now) noexcept;

// One pass of the auto-lock after its sleep; true when it closed a session (and asked for the
// reload).
bool auto_lock_pass(AppState& state, AppHandle& app, const ActivityStamp& now);

// What one pass of the scheduler did; the skips in the order they are tested.
enum class SchedulerPass : std::uint8_t {
  RetryWait = 0,
  UserActive = 1,
  UpdateInstalling = 2,
  NoSession = 3,
  NotDue = 4,
  Ran = 5,
};
SchedulerPass backup_scheduler_pass(AppState& state, const ActivityStamp& now);

// The thread bodies: sleep a pass, then act; until the clock says stop (never, in the program).
void auto_lock_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                    LoopClock& clock);
void backup_scheduler_loop(std::shared_ptr<AppState> state, LoopClock& clock);

}  // namespace hv::shell
