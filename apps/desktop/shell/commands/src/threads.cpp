/*
 * Starts the shell's threads and runs two background loops, one that closes an idle session and
 * one that makes automatic backups. After each sleep of kIdleWatchPass a loop hands its pass a
 * fresh time stamp, and both passes compare it with the last activity kept in AppState. The clock
 * is passed in and a pass takes its time as an argument, so a pass can also run alone at a chosen
 * time.
 */
#include "hv/shell/threads.hpp"

#include <hv/app/backup/settings.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

namespace hv::shell {
namespace {

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

std::thread spawn_thread(std::function<void()> body) {
  return spawn_thread_with(start_std_thread, std::move(body));
}

// Gives a started thread or does not return: a std::system_error from the starter ends the
// process, while other exceptions pass through to the caller.
std::thread spawn_thread_with(ThreadStarter start, std::function<void()> body) {
  try {
    return start(std::move(body));
  } catch (const std::system_error& e) {
    const std::string reason = e.code().message();
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kSpawnFailedMessage.size()),
                 kSpawnFailedMessage.data(), reason.c_str());
    // std::_Exit flushes no streams, so whatever is still buffered is written out here.
    std::fflush(nullptr);
    // Other threads may be using what static destructors would take away.
    std::_Exit(kExitSpawnFailed);
  }
}

ActivityStamp SystemLoopClock::now() {
  return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

// The result tells a loop whether to go on; it is constant here, so with this clock the loops run
// until the process ends.
bool SystemLoopClock::sleep_for(std::chrono::seconds pass) {
  std::this_thread::sleep_for(pass);
  return true;
}

// The larger of the two clock differences counts, since the monotonic clock may stand still while
// the machine sleeps and the wall clock can be set back. A negative difference becomes zero: 10 s
// monotonic with -50 s wall gives 10, and 10 s with 3600 s gives 3600. Fractions are cut off, so
// 59.9 s gives 59.
std::uint64_t idle_seconds(const ActivityStamp& last, const ActivityStamp& now) noexcept {
  using std::chrono::nanoseconds;
  const nanoseconds zero{0};
  const nanoseconds monotonic =
      std::max(zero, std::chrono::duration_cast<nanoseconds>(now.monotonic - last.monotonic));
  const nanoseconds wall =
      std::max(zero, std::chrono::duration_cast<nanoseconds>(now.wall - last.wall));
  const nanoseconds idle = std::max(monotonic, wall);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

// With 5 minutes set, 299 idle seconds leave the session open and 300 close it. True means that
// this pass closed a session.
bool auto_lock_pass(AppState& state, AppHandle& app, const ActivityStamp& now) {
  const std::uint64_t minutes = state.read_current_settings().auto_lock_minutes;
  const ActivityStamp last = state.last_activity();
  if (idle_seconds(last, now) < minutes * 60u) return false;
  if (!state.close_session()) return false;
  if (app.has_main_window()) app.reload_main_window();
  return true;
}

SchedulerPass backup_scheduler_pass(AppState& state, const ActivityStamp& now) {
  app::BackupRunnerState& runner = state.backup_runner();
  if (const auto retry = runner.retry_time(); retry && now.monotonic < *retry)
    return SchedulerPass::RetryWait;
  if (idle_seconds(state.last_activity(), now) < kBackupIdleSeconds)
    return SchedulerPass::UserActive;
  if (state.updates().installing()) return SchedulerPass::UpdateInstalling;
  // The settings are copied out so that this guard on the slot ends before the due check and the
  // backup run.
  std::optional<app::BackupSettings> settings;
  {
    SessionSlotGuard slot = state.lock_session_slot();
    app::BackupSession* session = slot.session ? slot.session->backup_session() : nullptr;
    if (session == nullptr) return SchedulerPass::NoSession;
    settings = app::compute_backup_settings(*session);
  }
  BackupAppView view(state);
  if (!app::is_backup_due(view, *settings)) return SchedulerPass::NotDue;
  (void)app::run_backup(view, std::nullopt, /*manual=*/false);
  // Ran says that a backup was tried; its result is dropped above, so a failed one gives the same
  // value.
  return SchedulerPass::Ran;
}

// The loops hold their own references: they keep the state alive for as long as the detached
// thread runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void auto_lock_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                    LoopClock& clock) {
  while (clock.sleep_for(kIdleWatchPass)) (void)auto_lock_pass(*state, *app, clock.now());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param)
void backup_scheduler_loop(std::shared_ptr<AppState> state, LoopClock& clock) {
  while (clock.sleep_for(kIdleWatchPass)) (void)backup_scheduler_pass(*state, clock.now());
}

}  // namespace hv::shell
