#pragma once
// The two background threads that watch how long the user has been idle: the auto-lock, which
// closes the session after `autoLockMinutes` and brings the page back to its sign-in screen, and
// the backup scheduler, which starts the daily automatic backup while a session is open and the
// user has paused. Both wake every 15 s; the idle time is the larger of the monotonic and the
// wall-clock time since the last activity (a wall clock set back counts as no time).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "hv/shell/app_state.hpp"
#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// Every thread of the shell is started here. A thread that cannot be started ends the process:
// "failed to spawn thread: " and the system's error on standard error, exit code 101.
inline constexpr std::string_view kSpawnFailedMessage = "failed to spawn thread";
inline constexpr int kExitSpawnFailed = 101;
[[nodiscard]] std::thread spawn_thread(std::function<void()> body);

// The same with the thread's construction handed in (tests pass one that fails).
using ThreadStarter = std::thread (*)(std::function<void()> body);
[[nodiscard]] std::thread spawn_thread_with(ThreadStarter start, std::function<void()> body);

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
[[nodiscard]] std::uint64_t idle_seconds(const ActivityStamp& last,
                                         const ActivityStamp& now) noexcept;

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
