// The staff commands through the real dispatcher: `locked` without a session, and the session-job
// frame of add_staff and change_passphrase, whose job answers `locked` when another session took
// the slot between the presence check and the job.

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

class WatchedSession final : public OpenSession {
 public:
  WatchedSession(std::uint64_t serial, std::atomic<int>* asked)
      : m_serial(serial), m_asked(asked) {}
  std::uint64_t serial() const override {
    ++*m_asked;
    return m_serial;
  }
  app::SessionInfo info() const override { return {}; }
  app::AppResult<void> lock_session() override { return {}; }

 private:
  std::uint64_t m_serial;
  std::atomic<int>* m_asked;
};

const std::string kMember =
    R"("member":{"username":"nurse.ira","displayName":"Ірина","role":"nurse","department":"surgery"})";

TEST(ShellStaffCommands, WithoutASessionEveryStaffCommandAnswersLocked) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  const std::pair<const char*, std::string> calls[] = {
      {"list_staff", "{}"},
      {"grant_clinical_access", R"({"staffId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"},
      {"create_recovery_code", "{}"},
      {"add_staff", "{" + kMember + R"(,"passphrase":"copper lantern meadow 5"})"},
      {"change_passphrase",
       R"({"current":"copper lantern meadow 5","new":"silver harbour river 8"})"},
  };
  int id = 0;
  for (const auto& [name, args] : calls) {
    const auto before = f.state->last_activity().monotonic;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dispatcher.dispatch_command(call(name, args), answers.reply(++id));
    EXPECT_EQ(answers.of(id), err(id, "locked")) << name;
    EXPECT_GT(f.state->last_activity().monotonic, before) << name;
  }
}

TEST(ShellStaffCommands, AJobThatFindsAnotherSessionInTheSlotAnswersLockedAndTouchesNothing) {
  CommandFixture f;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> blocking_busy{false};
  CommandBodies bodies = builtin_command_bodies();
  // Keeps the only blocking thread busy until the gate opens.
  bodies["backup_now"] = [&](CommandContext& ctx) -> CommandOutcome {
    (void)ctx.runtime.run_blocking([&] {
      blocking_busy = true;
      const std::lock_guard wait(gate);
      return 0;
    });
    return answer_null();
  };
  Dispatcher dispatcher(f.state, f.app, bodies, /*workers=*/3, /*blocking=*/1);
  Answers answers;
  std::atomic<int> asked_first{0}, asked_second{0};
  f.state->replace_session(std::make_unique<WatchedSession>(21, &asked_first));
  dispatcher.dispatch_command(call("backup_now"), answers.reply(1));
  while (!blocking_busy) std::this_thread::yield();
  dispatcher.dispatch_command(
      call("add_staff", "{" + kMember + R"(,"passphrase":"copper lantern meadow 5"})"),
      answers.reply(2));
  dispatcher.dispatch_command(
      call("change_passphrase", R"({"current":"a b c d e f g h","new":"h g f e d c b a"})"),
      answers.reply(3));
  while (asked_first.load() < 2) std::this_thread::yield();  // both noted the open session
  // Someone else signs in before the jobs run.
  f.state->replace_session(std::make_unique<WatchedSession>(22, &asked_second));
  hold.unlock();
  EXPECT_EQ(answers.of(2), err(2, "locked"));
  EXPECT_EQ(answers.of(3), err(3, "locked"));
  EXPECT_EQ(answers.of(1), ok(1, "null"));
  EXPECT_TRUE(f.state->lock_session_slot().session) << "the new session stays";
}

}  // namespace
}  // namespace hv::shell
