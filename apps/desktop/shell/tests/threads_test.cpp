// The idle auto-lock and the backup scheduler on a fake clock: the 15 s rhythm, the larger of the
// two idle times, the reload only after a session was closed, and the scheduler's skips in their
// order up to a real automatic backup and the runner's retry wait after a failed one.

#include "hv/shell/threads.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace std::chrono_literals;
using test::BackupOpenSession;
using test::CommandFixture;
namespace fs = std::filesystem;

// Starts at the real clocks' now (the backup runner sets its retry time on the real monotonic
// clock) and moves both clocks by each sleep; `on_pass` runs after every sleep, before the pass.
class FakeLoopClock final : public LoopClock {
 public:
  explicit FakeLoopClock(int passes) : m_passes(passes) {
    m_now = {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  }
  ActivityStamp now() override { return m_now; }
  bool sleep_for(std::chrono::seconds pass) override {
    if (m_passes-- <= 0) return false;
    slept += pass;
    m_now.monotonic += pass;
    m_now.wall += pass;
    if (on_pass) on_pass(*this);
    return true;
  }
  void shift_wall(std::chrono::seconds by) { m_now.wall += by; }

  std::chrono::seconds slept{0};
  std::function<void(FakeLoopClock&)> on_pass;

 private:
  int m_passes;
  ActivityStamp m_now;
};

class CountingSession final : public OpenSession {
 public:
  explicit CountingSession(std::atomic<int>* locks) : m_locks(locks) {}
  std::uint64_t serial() const override { return 3; }
  app::SessionInfo info() const override { return {}; }
  app::AppResult<void> lock_session() override {
    ++*m_locks;
    return {};
  }

 private:
  std::atomic<int>* m_locks;
};

ActivityStamp at(const ActivityStamp& base, std::chrono::nanoseconds monotonic,
                 std::chrono::nanoseconds wall) {
  return {base.monotonic + monotonic,
          base.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(wall)};
}

// A signed-in session over `vault` whose one backup destination is the folder "dest" in it,
// put into the fixture's slot.
BackupOpenSession* put_session_with_destination(CommandFixture& f,
                                                app::testing::BackupVault& vault) {
  auto clock = std::make_shared<app::testing::FakeClock>(app::testing::kStartMs);
  auto open = std::make_unique<BackupOpenSession>(vault, clock, 1, true);
  BackupOpenSession* session = open.get();
  const fs::path dest = vault.root() / "dest";
  fs::create_directories(dest);
  session->session.destinations = {dest.string()};
  f.state->replace_session(std::move(open));
  return session;
}

// Every thread of the shell starts through spawn_thread: a started one runs its body; one that
// the system refuses ends the process with the start-up message and the system's error, exit
// code 101, and the body never runs.
TEST(ShellSpawnThread, AStartedThreadRunsItsBody) {
  std::promise<std::thread::id> ran;
  std::thread t = spawn_thread([&ran] { ran.set_value(std::this_thread::get_id()); });
  const std::thread::id id = t.get_id();
  t.join();
  EXPECT_EQ(ran.get_future().get(), id);
}

TEST(ShellSpawnThreadDeathTest, AThreadThatCannotBeStartedEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::errc error;
    const char* text;
  };
  for (const Case& c :
       {Case{std::errc::resource_unavailable_try_again, "Resource temporarily unavailable"},
        Case{std::errc::not_enough_memory, "Cannot allocate memory"}}) {
    static std::errc s_error;
    s_error = c.error;
    const ThreadStarter refuse = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(s_error));
    };
    EXPECT_EXIT(
        {
          (void)spawn_thread_with(refuse, [] { std::fputs("the body ran\n", stderr); });
          std::fputs("spawn_thread_with returned\n", stderr);
          std::exit(0);
        },
        ::testing::ExitedWithCode(kExitSpawnFailed),
        std::string("^failed to spawn thread: ") + c.text + "\n$");
  }
}

TEST(ShellIdleThreads, IdleTimeIsTheLargerOfTheTwoClocksAndABackwardWallClockCountsAsNone) {
  const ActivityStamp base{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  struct Case {
    std::chrono::nanoseconds monotonic, wall;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {0s, 0s, 0},      {299'999'999'999ns, 0s, 299},
      {300s, 10s, 300}, {10s, 3h, 10800},  // the wall clock moved forward by hours
      {301s, -2h, 301},                    // set back: only the monotonic time counts
      {-1s, -1s, 0},    {59s + 999'999'999ns, 59s + 999'999'998ns, 59},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idle_seconds(base, at(base, c.monotonic, c.wall)), c.seconds)
        << c.monotonic.count() << " " << c.wall.count();
}

TEST(ShellIdleThreads, AutoLockClosesTheSessionAtTheFirstPassFromTheIdleLimitAndReloadsOnce) {
  CommandFixture f;
  std::atomic<int> locks{0};
  f.state->replace_session(std::make_unique<CountingSession>(&locks));
  // The fake clock starts just after the last activity.
  f.state->touch_activity();
  FakeLoopClock clock(40);
  std::optional<std::chrono::seconds> locked_at;
  clock.on_pass = [&](FakeLoopClock& c) {
    if (!locked_at && locks.load() > 0) locked_at = c.slept - 15s;
  };
  auto_lock_loop(f.app, f.state, clock);
  ASSERT_EQ(locks.load(), 1);
  EXPECT_EQ(f.app->reloads.load(), 1) << "later passes find the slot empty and reload nothing";
  // Default 5 minutes: passes at 15, 30, ... 300 s; 300 s reaches the limit.
  EXPECT_EQ(locked_at, 300s);
}

TEST(ShellIdleThreads, AutoLockReadsTheMinutesAtEveryPassAndActivityStartsTheTimeAgain) {
  CommandFixture f;
  std::atomic<int> locks{0};
  ASSERT_TRUE(f.state->store_settings(Settings{Language::Uk, Theme::System, 1, true}));
  f.state->replace_session(std::make_unique<CountingSession>(&locks));
  f.state->touch_activity();
  FakeLoopClock clock(0);
  const ActivityStamp t0 = clock.now();
  EXPECT_FALSE(auto_lock_pass(*f.state, *f.app, at(t0, 45s, 45s)));
  EXPECT_TRUE(auto_lock_pass(*f.state, *f.app, at(t0, 61s, 61s)));
  EXPECT_EQ(f.app->reloads.load(), 1);
  EXPECT_FALSE(auto_lock_pass(*f.state, *f.app, at(t0, 600s, 600s))) << "nothing open any more";
  EXPECT_EQ(f.app->reloads.load(), 1) << "a locked vault never reloads the page";

  f.state->replace_session(std::make_unique<CountingSession>(&locks));
  ASSERT_TRUE(f.state->store_settings(Settings{Language::Uk, Theme::System, 30, true}));
  EXPECT_FALSE(auto_lock_pass(*f.state, *f.app, at(t0, 1799s, 10s)));
  // The wall clock moved forward by hours: the next pass sees a long idle time.
  EXPECT_TRUE(auto_lock_pass(*f.state, *f.app, at(t0, 1799s, 5h)));
  EXPECT_EQ(locks.load(), 2);
  f.app->window = false;
  f.state->replace_session(std::make_unique<CountingSession>(&locks));
  EXPECT_TRUE(auto_lock_pass(*f.state, *f.app, at(t0, 5h, 5h))) << "no window: locked all the same";
  EXPECT_EQ(f.app->reloads.load(), 2);
}

TEST(ShellBackupScheduler, TheSkipsComeInTheirOrder) {
  CommandFixture f;
  app::testing::BackupVault vault;
  auto clock = std::make_shared<app::testing::FakeClock>(app::testing::kStartMs);
  f.state->touch_activity();
  FakeLoopClock loop(0);
  const ActivityStamp t0 = loop.now();
  app::BackupRunnerState& runner = f.state->backup_runner();

  // Everything that blocks a run at once; each removed in turn shows the next.
  {
    const std::lock_guard lock(runner.retry_mutex);
    runner.retry_at = t0.monotonic + 10min;
  }
  ASSERT_TRUE(f.state->updates().claim_install());
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 1s, 1s)), SchedulerPass::RetryWait);
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 9min, 9min)), SchedulerPass::RetryWait)
      << "idle long enough, but the retry time has not come";
  {
    const std::lock_guard lock(runner.retry_mutex);
    runner.retry_at = t0.monotonic;
  }
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 39s, 39s)), SchedulerPass::UserActive);
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 40s, 40s)), SchedulerPass::UpdateInstalling);
  f.state->updates().clear_installing();
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 40s, 40s)), SchedulerPass::NoSession);

  auto open = std::make_unique<BackupOpenSession>(vault, clock, 1, true);
  BackupOpenSession* session = open.get();
  f.state->replace_session(std::move(open));
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 40s, 40s)), SchedulerPass::NotDue)
      << "no destination";
  session->session.destinations = {(vault.root() / "dest").string()};
  session->session.backup_list = {{"halvorium-backup-old", app::testing::kStartMs - 3'600'000}};
  {
    const std::lock_guard lock(runner.confirmed_mutex);
    runner.confirmed_last_backup_id = "halvorium-backup-old";
  }
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t0, 40s, 40s)), SchedulerPass::NotDue)
      << "the last backup is an hour old and was found before";
}

TEST(ShellBackupScheduler, ADueBackupRunsOnlyOnceTheUserPausedAndAFailedOneWaitsForItsRetryTime) {
  CommandFixture f;
  app::testing::BackupVault vault;
  BackupOpenSession* session = put_session_with_destination(f, vault);

  f.state->touch_activity();
  FakeLoopClock loop(6);
  std::vector<SchedulerPass> passes;
  loop.on_pass = [&](FakeLoopClock& c) {
    passes.push_back(backup_scheduler_pass(*f.state, c.now()));
  };
  while (loop.sleep_for(kIdleWatchPass)) {
  }
  // 15 and 30 s: the user is still active; 45 s: the run; 60 s on: the backup exists.
  ASSERT_EQ(passes.size(), 6u);
  EXPECT_EQ(passes[0], SchedulerPass::UserActive);
  EXPECT_EQ(passes[1], SchedulerPass::UserActive);
  EXPECT_EQ(passes[2], SchedulerPass::Ran);
  for (std::size_t i = 3; i < passes.size(); ++i) EXPECT_EQ(passes[i], SchedulerPass::NotDue) << i;
  const auto last = f.state->backup_runner().last_attempt_copy();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->stored, 1u);
  ASSERT_EQ(session->session.appended.size(), 1u);
  EXPECT_EQ(session->session.appended[0].action, "backup.created");

  // A destination that cannot take the copy: the run fails, the runner sets its retry wait and
  // the scheduler makes no attempt before it, however idle the user is.
  session->session.destinations = {(vault.root() / "missing").string()};
  session->session.backup_list.clear();
  FakeLoopClock later(0);
  const ActivityStamp t = later.now();
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t, 10min, 10min)), SchedulerPass::Ran);
  ASSERT_TRUE(f.state->backup_runner().retry_time().has_value());
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t, 20min, 20min)), SchedulerPass::RetryWait);
  EXPECT_EQ(backup_scheduler_pass(*f.state, at(t, 40min, 40min)), SchedulerPass::Ran)
      << "the wait of 30 minutes has passed";
}

TEST(ShellBackupScheduler, TheLoopPassesEveryFifteenSecondsAndRunsTheDueBackupOnceIdleFor40) {
  CommandFixture f;
  app::testing::BackupVault vault;
  BackupOpenSession* session = put_session_with_destination(f, vault);
  f.state->touch_activity();

  FakeLoopClock loop(8);
  std::vector<std::chrono::seconds> sleeps;
  std::optional<std::chrono::seconds> ran_by;
  loop.on_pass = [&](FakeLoopClock& c) {
    sleeps.push_back(c.slept);
    if (!ran_by && f.state->backup_runner().last_attempt_copy().has_value()) ran_by = c.slept;
  };
  backup_scheduler_loop(f.state, loop);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{15s, 30s, 45s, 60s, 75s, 90s, 105s, 120s}));
  // The pass at 45 s (the first with 40 s of idle time) made the backup; the next pass saw it.
  EXPECT_EQ(ran_by, 60s);
  ASSERT_EQ(session->session.appended.size(), 1u) << "one automatic backup, then none was due";
  EXPECT_EQ(session->session.appended[0].action, "backup.created");
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(vault.root() / "dest"))
    backups += e.is_directory() ? 1u : 0u;
  EXPECT_EQ(backups, 1u);
}

}  // namespace
}  // namespace hv::shell
