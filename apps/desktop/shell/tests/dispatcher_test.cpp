// The dispatcher over the real application state in a temporary folder: the command table, the
// argument refusals, exactly one answer per call from any thread, faults answered `internal`,
// and no copy of a passphrase left in the request buffers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedded_context.hpp"
#include "fake_app.hpp"
#include "hv/shell/app_state.hpp"
#include "hv/shell/dispatcher.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {
namespace fs = std::filesystem;

using test::FakeApp;
using test::TempDir;

// Exercises the dispatcher from the command table down to the answer envelopes, with fake sessions
// and replaced command bodies where a test needs control. Each call carries a Reply with its own
// id, and Answers gathers the envelopes under a mutex because long commands answer from worker
// threads. Tests of quick commands read the list right after dispatching; the others wait for a
// count and then match by id or by forced order. Mutex gates and atomic flags hold a worker at a
// known point, so that cancelling and shutting down meet a known queue.
class FakeSession final : public OpenSession {
 public:
  explicit FakeSession(std::atomic<int>* locks, bool fail = false) : m_locks(locks), m_fail(fail) {}
  std::uint64_t serial() const override { return 7; }
  app::SessionInfo info() const override {
    app::SessionInfo s;
    s.user.username = "dr.koval";
    s.user.role = domain::Role::Doctor;
    return s;
  }
  app::AppResult<void> lock_session() override {
    // Counted before the failure is chosen, so a lock that fails is counted as well.
    ++*m_locks;
    if (m_fail) return hv::fail(app::AppErrorKind::Storage);
    return {};
  }

 private:
  // The counter belongs to the test, because it has to be readable after the session itself has
  // been replaced or closed.
  std::atomic<int>* m_locks;
  bool m_fail;
};

// Collects the answers of the calls; waits for the ones that come from other threads.
class Answers {
 public:
  Reply reply(std::int64_t id) {
    return Reply(id, [this](std::string envelope) {
      const std::lock_guard lock(m_mutex);
      m_envelopes.push_back(std::move(envelope));
      m_changed.notify_all();
    });
  }
  // Returns what is there after at most 20 seconds, even if that is fewer than n; callers assert
  // the size first.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_envelopes.size() >= n; });
    return m_envelopes;
  }
  // Does not wait. It suits commands that have answered by the time dispatch_command returns, and
  // a test using it fails if such a command starts answering later.
  std::vector<std::string> now() {
    const std::lock_guard lock(m_mutex);
    return m_envelopes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_envelopes;
};

struct Fixture {
  // First member, so the folder outlives the state and the service that keep files in it.
  TempDir dir;
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>(dir.path() / "local", dir.path() / "roaming" / "witness");
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

CommandCall call(std::string name, std::string args = "{}") {
  return {std::move(name), std::move(args), "main"};
}

// The value is pasted in as raw JSON, so a string needs its own quotes: ok_envelope(1, "null") is
// a JSON null, while "\"none\"" is a string.
std::string ok_envelope(int id, std::string_view value) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + std::string(value) + "}";
}
std::string error_envelope(int id, std::string_view text) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + std::string(text) + "}";
}
// Adds the quotes but escapes nothing, so the text must hold no quote or backslash. Plain messages
// travel as a JSON string, coded errors as an object such as kInternal.
std::string message_envelope(int id, std::string_view text) {
  return error_envelope(id, "\"" + std::string(text) + "\"");
}
const std::string kInternal =
    R"({"code":"internal","field":null,"reason":null,"retryAfterSecs":null})";

TEST(ShellDispatcher, TheTableHoldsTheFortyFiveCommandsWithTheirModes) {
  // Equal sizes together with a successful lookup of each listed name keep the table and the list
  // from drifting apart, in either direction.
  ASSERT_EQ(kCommandTable.size(), test::kCommands.size());
  std::size_t long_ones = 0;
  for (const std::string_view name : test::kCommands) {
    const CommandEntry* e = find_command(name);
    ASSERT_NE(e, nullptr) << name;
    long_ones += e->mode == CommandMode::Long ? 1 : 0;
  }
  EXPECT_EQ(long_ones, 16u);
  // Lookup is exact: another letter case or a trailing space is an unknown command.
  EXPECT_EQ(find_command("Lock"), nullptr);
  EXPECT_EQ(find_command("lock "), nullptr);
  for (const std::string_view name : {"unlock", "create_vault", "use_recovery_code", "add_staff",
                                      "change_passphrase", "restore_backup"})
    EXPECT_TRUE(find_command(name)->carries_secret) << name;
}

TEST(ShellDispatcher, EveryCommandIsAnsweredExactlyOnce) {
  Fixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  int id = 0;
  for (const std::string_view name : test::kCommands)
    dispatcher.dispatch_command(call(std::string(name)), answers.reply(++id));
  // One unknown name goes last, so its id is one more than the number of listed commands.
  dispatcher.dispatch_command(call("Lock"), answers.reply(++id));
  const auto got = answers.wait_for(static_cast<std::size_t>(id));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(id));
  // Long commands answer in their own time: each answer is found by its id.
  std::map<int, std::string> by_id;
  for (const std::string& envelope : got) {
    // Cuts the id out of the text: in {"id":12,"ok":... the first colon is at 5 and the first
    // comma at 8, so two characters from 6 give 12.
    const std::size_t start = envelope.find(':') + 1;
    by_id[std::stoi(envelope.substr(start, envelope.find(',') - start))] = envelope;
  }
  // As many distinct ids as envelopes means no call answered twice while another stayed silent.
  ASSERT_EQ(by_id.size(), static_cast<std::size_t>(id)) << "one answer per call";
  // Bodies that exist answer; the others still answer as before.
  const CommandBodies bodies = builtin_command_bodies();
  for (std::size_t i = 0; i < test::kCommands.size(); ++i) {
    const std::string name(test::kCommands[i]);
    // A name with a body may answer in its own way, so only the names without one are held to the
    // fixed text.
    if (bodies.count(name) != 0) continue;
    // Ids were handed out from 1 in list order, so index 0 is call 1.
    const int call_id = static_cast<int>(i + 1);
    EXPECT_EQ(by_id[call_id], message_envelope(call_id, "Command " + name + " not found"));
  }
  EXPECT_EQ(by_id[id], message_envelope(id, "Command Lock not found"));
}

TEST(ShellDispatcher, TheBodiesThatNeedNoSession) {
  Fixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  const auto before = f.state->last_activity().monotonic;
  // Lets the monotonic clock move on, so that the strict comparison after touch cannot fail on two
  // equal readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  dispatcher.dispatch_command(call("touch"), answers.reply(1));
  EXPECT_GT(f.state->last_activity().monotonic, before);
  dispatcher.dispatch_command(call("get_settings"), answers.reply(2));
  dispatcher.dispatch_command(call("session"), answers.reply(3));
  dispatcher.dispatch_command(call("vault_status"), answers.reply(4));
  dispatcher.dispatch_command(call("lock"), answers.reply(5));
  dispatcher.dispatch_command(call("app_info"), answers.reply(6));
  // Read without waiting: these six commands answer before dispatch_command returns, which also
  // fixes the order of the list.
  const auto got = answers.now();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], ok_envelope(1, "null"));
  EXPECT_EQ(
      got[1],
      ok_envelope(
          2, R"({"language":"uk","theme":"system","autoLockMinutes":5,"contentProtection":true})"));
  EXPECT_EQ(got[2], ok_envelope(3, "null"));
  EXPECT_EQ(got[3], ok_envelope(4, R"({"exists":false,"demo":false,"demoAccounts":[]})"));
  // One entry for six calls: of these, only vault_status reaches the vault service and with it the
  // setting.
  EXPECT_EQ(f.app->protection_seen(), std::vector<bool>{true})
      << "the service re-applies the setting";
  EXPECT_EQ(got[4], ok_envelope(5, "null"));
  EXPECT_EQ(f.app->reloads.load(), 1) << "lock reloads the page even when nothing was open";
  EXPECT_NE(got[5].find(R"("version":"0.2.0-alpha.2","sqlcipherVersion":")"), std::string::npos)
      << got[5];
}

TEST(ShellDispatcher, SessionAndLockOverTheSlot) {
  Fixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  std::atomic<int> locks{0};
  // With an empty slot there is nothing to close, and false says so.
  EXPECT_FALSE(f.state->close_session());
  // Set before the first sign-in, so the check after it can see that replace_session clears it.
  f.state->set_chosen_backup_folder(fs::path("/mnt/backup"));
  f.state->replace_session(std::make_unique<FakeSession>(&locks));
  EXPECT_EQ(f.state->chosen_backup_folder(), std::nullopt) << "a sign-in forgets the chosen backup";
  // The second session fails when locked. Replacing the first one locks it, which accounts for the
  // first count; the lock command below then meets the failure.
  f.state->replace_session(std::make_unique<FakeSession>(&locks, true));
  EXPECT_EQ(locks.load(), 1) << "the replaced session is locked with its checkpoint";
  dispatcher.dispatch_command(call("session"), answers.reply(1));
  dispatcher.dispatch_command(call("lock"), answers.reply(2));
  dispatcher.dispatch_command(call("session"), answers.reply(3));
  const auto got = answers.now();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("username":"dr.koval")"), std::string::npos) << got[0];
  // The storage failure is not passed on: lock answers null, and the session call after it finds
  // an empty slot.
  EXPECT_EQ(got[1], ok_envelope(2, "null"));
  EXPECT_EQ(locks.load(), 2) << "a failed checkpoint still closes the session";
  EXPECT_EQ(got[2], ok_envelope(3, "null"));
}

TEST(ShellDispatcher, VaultServiceIsBuiltOnFirstUseAndRetriedAfterAFailure) {
  TempDir dir;
  std::atomic<int> builds{0};
  VaultServiceFactory flaky =
      [&builds](const fs::path& vault,
                const fs::path& witness) -> app::AppResult<std::shared_ptr<app::VaultService>> {
    // Only the first build fails. The later ones go to the real factory, so a second attempt gives
    // a working service.
    if (++builds == 1) return hv::fail(app::AppErrorKind::AlreadyOpen);
    return default_vault_service_factory()(vault, witness);
  };
  auto state = std::make_shared<AppState>(dir.path(), dir.path() / "witness", flaky);
  auto app = std::make_shared<FakeApp>();
  Dispatcher dispatcher(state, app);
  Answers answers;
  dispatcher.dispatch_command(call("vault_status"), answers.reply(1));
  // A settings file edited before the first build takes effect then.
  ASSERT_TRUE(
      write_settings(Settings{Language::En, Theme::Dark, 9, false}, dir.path() / "settings.json"));
  // Writing the file changes nothing yet: the state keeps the defaults until a build succeeds and
  // reads the file.
  EXPECT_EQ(state->read_current_settings(), Settings{});
  dispatcher.dispatch_command(call("vault_status"), answers.reply(2));
  dispatcher.dispatch_command(call("vault_status"), answers.reply(3));
  // Claimed after the service has been built, to show that a ready service is refused as well
  // while an install runs.
  EXPECT_TRUE(state->updates().claim_install());
  dispatcher.dispatch_command(call("vault_status"), answers.reply(4));
  const auto got = answers.now();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0],
            error_envelope(
                1, R"({"code":"already_open","field":null,"reason":null,"retryAfterSecs":null})"));
  EXPECT_EQ(got[1], ok_envelope(2, R"({"exists":false,"demo":false,"demoAccounts":[]})"));
  EXPECT_EQ(got[2], ok_envelope(3, R"({"exists":false,"demo":false,"demoAccounts":[]})"));
  // The first call failed, the second built the service and the third reused it; the fourth was
  // refused without building.
  EXPECT_EQ(builds.load(), 2) << "built once it succeeded";
  EXPECT_EQ(state->read_current_settings(), (Settings{Language::En, Theme::Dark, 9, false}));
  EXPECT_EQ(
      got[3],
      error_envelope(4, R"({"code":"in_use","field":null,"reason":null,"retryAfterSecs":null})"));
  // One false for each of calls 2 and 3, taken from the edited settings. Call 1 had no service and
  // call 4 was refused, so neither sent anything.
  EXPECT_EQ(app->protection_seen(), (std::vector<bool>{false, false}))
      << "nothing is sent during an install";
}

// Test bodies standing in for the later ones, reading arguments as those will.
CommandBodies test_bodies(std::atomic<int>* ran) {
  // Starts from the built-in bodies and replaces some. The counter goes up only once a body has
  // read all its arguments, so a test can tell a refusal from a run.
  CommandBodies b = builtin_command_bodies();
  b["open_chart"] = [ran](CommandContext& ctx) -> CommandOutcome {
    auto id = ctx.args.required("patientId", read_uuid_arg);
    if (!id) return CommandOutcome::message(id.error());
    // Two layers: the outer result fails when the value is malformed, the inner optional is empty
    // when the key is absent or null. Both have to be looked at before the value is used.
    auto glass = ctx.args.optional("breakGlass", read_break_glass_arg);
    if (!glass) return CommandOutcome::message(glass.error());
    ++*ran;
    return CommandOutcome::ok(glass->has_value() ? "\"glass\"" : "\"none\"");
  };
  b["audit_page"] = [ran](CommandContext& ctx) -> CommandOutcome {
    // Read before the required limit, so with both wrong the answer would name `before`: the order
    // of reads decides which key a refusal names.
    auto before = ctx.args.optional("before", read_u64_arg);
    if (!before) return CommandOutcome::message(before.error());
    auto limit = ctx.args.required("limit", read_u32_arg);
    if (!limit) return CommandOutcome::message(limit.error());
    ++*ran;
    return CommandOutcome::ok(before->has_value() ? std::to_string(**before) : "null");
  };
  b["add_record"] = [ran](CommandContext& ctx) -> CommandOutcome {
    auto id = ctx.args.required("patientId", read_uuid_arg);
    if (!id) return CommandOutcome::message(id.error());
    auto record = ctx.args.required("record", parse_clinical_record_arg);
    if (!record) return CommandOutcome::message(record.error());
    ++*ran;
    return answer_null();
  };
  // Throws straight out of the body, so the dispatcher itself has to turn the exception into an
  // answer.
  b["verify_audit"] = [](CommandContext&) -> CommandOutcome { throw std::runtime_error("boom"); };
  b["backup_now"] = [](CommandContext& ctx) -> CommandOutcome {
    // Here the exception starts inside the blocking job. It comes back as an empty result, and the
    // body chooses the code.
    auto done = ctx.runtime.run_blocking([]() -> int { throw std::runtime_error("fault"); });
    if (!done) return answer_code("internal");
    return answer_null();
  };
  b["check_for_update"] = [](CommandContext& ctx) -> CommandOutcome {
    auto done = ctx.runtime.run_blocking([] { return 41 + 1; });
    // A job that gave no result would show as 0, which the expected 42 tells apart.
    return CommandOutcome::ok(std::to_string(done.value_or(0)));
  };
  return b;
}

TEST(ShellDispatcher, ArgumentRefusalsNameTheKeyAndKeepTheBodyFromRunning) {
  Fixture f;
  std::atomic<int> ran{0};
  Dispatcher dispatcher(f.state, f.app, test_bodies(&ran));
  Answers answers;
  const std::string pid = R"("patientId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")";
  struct Case {
    std::string command;
    std::string args;
    std::string answer;  // the whole envelope after the id
  };
  // An empty answer marks the malformed UUID case. The last case has both keys wrong, a null
  // record and no patientId, and must name patientId because that one is read first.
  const Case cases[] = {
      {"open_chart", "{}",
       "\"invalid args `patientId` for command `open_chart`: command open_chart missing required "
       "key patientId\""},
      {"open_chart", R"({"patientId":"x"})", ""},
      {"open_chart", "{" + pid + "}", "\"none\""},
      {"open_chart", "{" + pid + R"(,"breakGlass":null})", "\"none\""},
      {"open_chart", "{" + pid + R"(,"breakGlass":{"reason":"other","justification":"why not"}})",
       "\"glass\""},
      {"open_chart",
       "{" + pid + R"(,"breakGlass":{"reason":"emergency_care","justification":"x"}})",
       "\"invalid args `breakGlass` for command `open_chart`: unknown variant `emergency_care`, "
       "expected one of "
       "`emergencyCare`, `consultationRequested`, `continuityOfCare`, `other`\""},
      {"audit_page", R"({"limit":10})", "null"},
      {"audit_page", R"({"limit":10,"before":null})", "null"},
      {"audit_page", R"({"limit":10,"before":5})", "5"},
      {"audit_page", R"({"limit":10,"before":-1})",
       "\"invalid args `before` for command `audit_page`: invalid value: integer `-1`, expected "
       "u64\""},
      {"audit_page", R"({"limit":10,"before":1.5})",
       "\"invalid args `before` for command `audit_page`: invalid type: floating point `1.5`, "
       "expected u64\""},
      {"add_record", "{" + pid + R"(,"record":null})",
       "\"invalid args `record` for command `add_record`: invalid type: null, expected internally "
       "tagged enum ClinicalRecord\""},
      {"add_record", R"({"record":null})",
       "\"invalid args `patientId` for command `add_record`: command add_record missing required "
       "key patientId\""},
  };
  int id = 0;
  int expected_runs = 0;
  for (const Case& c : cases) {
    dispatcher.dispatch_command(call(c.command, c.args), answers.reply(++id));
    const auto got = answers.now();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(id));
    // The expected text itself says which kind of envelope to build: refusals contain "invalid
    // args", other non-empty answers are values.
    const bool refused = c.answer.find("invalid args") != std::string::npos;
    if (c.answer.empty()) {
      // Only the start of the message is compared; what follows is the UUID parser's own detail.
      EXPECT_NE(
          got.back().find("invalid args `patientId` for command `open_chart`: UUID parsing failed"),
          std::string::npos)
          << got.back();
    } else if (refused) {
      EXPECT_EQ(got.back(), error_envelope(id, c.answer));
    } else {
      EXPECT_EQ(got.back(), ok_envelope(id, c.answer));
      ++expected_runs;
    }
    // Checked after every case, so a body that ran on past a refused argument is caught at that
    // case and not in a final total.
    EXPECT_EQ(ran.load(), expected_runs) << c.command << " " << c.args;
  }
}

TEST(ShellDispatcher, FaultsAnswerInternalAndTheNextCallStillWorks) {
  Fixture f;
  std::atomic<int> ran{0};
  Dispatcher dispatcher(f.state, f.app, test_bodies(&ran));
  Answers answers;
  dispatcher.dispatch_command(call("verify_audit"), answers.reply(1));
  dispatcher.dispatch_command(call("backup_now"), answers.reply(2));
  dispatcher.dispatch_command(call("check_for_update"), answers.reply(3));
  // Waits for the count, since these answers need not arrive in the order of the calls.
  auto got = answers.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  // Sorting the text puts the envelopes in id order, which holds while ids have one digit: "10"
  // would sort before "2".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], error_envelope(1, kInternal));
  EXPECT_EQ(got[1], error_envelope(2, kInternal));
  EXPECT_EQ(got[2], ok_envelope(3, "42"));
}

TEST(ShellDispatcher, ALongCommandCancelledBeforeItRunsStillAnswersOnce) {
  Fixture f;
  std::mutex gate;
  // The test holds the gate from the start, so the first rotate_keys blocks inside its body until
  // the gate opens.
  std::unique_lock hold(gate);
  std::atomic<bool> started{false};
  CommandBodies bodies = builtin_command_bodies();
  bodies["rotate_keys"] = [&](CommandContext&) -> CommandOutcome {
    // Set before waiting on the gate, so once the test sees it the worker is known to be occupied.
    started = true;
    const std::lock_guard wait(gate);
    return answer_null();
  };
  bodies["backup_now"] = [](CommandContext&) -> CommandOutcome { return answer_null(); };
  Answers answers;
  {
    // With a single worker taken by rotate_keys, backup_now can only wait in the queue, which is
    // the state the cancel needs.
    Dispatcher dispatcher(f.state, f.app, bodies, /*workers=*/1, /*blocking=*/1);
    dispatcher.dispatch_command(call("rotate_keys"), answers.reply(1));
    while (!started) std::this_thread::yield();
    dispatcher.dispatch_command(call("backup_now"), answers.reply(2));  // queued behind the first
    // Returns 1 and not 2: the command already running is left alone, and only the queued one is
    // dropped.
    EXPECT_EQ(dispatcher.cancel_pending(), 1u);                         // the page was reloaded
    const auto cancelled = answers.wait_for(1);
    ASSERT_EQ(cancelled.size(), 1u);
    // Id 2 answers first although it was sent second, because id 1 is still held at the gate.
    EXPECT_EQ(cancelled[0], error_envelope(2, kInternal));
    hold.unlock();
    const auto both = answers.wait_for(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], ok_envelope(1, "null"));
    // A long command queued as the dispatcher goes away answers too.
    hold.lock();
    dispatcher.dispatch_command(call("rotate_keys"), answers.reply(3));
    dispatcher.dispatch_command(call("backup_now"), answers.reply(4));
    // Opened before the block ends, so a body waiting at the gate can finish while the dispatcher
    // is being destroyed.
    hold.unlock();
  }
  const auto all = answers.wait_for(4);
  // Only the number is checked: whether calls 3 and 4 ran or were dropped depends on timing, but
  // each must answer.
  EXPECT_EQ(all.size(), 4u);
}

TEST(ShellDispatcher, ALongCommandWhoseBlockingJobIsDroppedUnstartedAnswersInternal) {
  Fixture f;
  std::mutex gate;
  // Held by the test so that the first blocking job cannot finish until the cancel has been
  // observed.
  std::unique_lock hold(gate);
  std::atomic<bool> held{false};
  std::atomic<bool> posting{false};
  std::atomic<int> job_runs{0};
  CommandBodies bodies = builtin_command_bodies();
  bodies["rotate_keys"] = [&](CommandContext& ctx) -> CommandOutcome {
    (void)ctx.runtime.run_blocking([&] {
      // Tells the test that the only blocking thread is now taken, not merely that the task has
      // started.
      held = true;
      const std::lock_guard wait(gate);
      return 0;
    });
    return answer_null();
  };
  bodies["backup_now"] = [&](CommandContext& ctx) -> CommandOutcome {
    // Set just before the job is posted, so the test may see it while the job is not queued yet.
    // That is why cancel_pending is called in a loop until it drops something.
    posting = true;
    auto done = ctx.runtime.run_blocking([&] { return ++job_runs; });
    // A dropped job gives an empty result instead of leaving the task waiting, and the body turns
    // that into the code.
    return done ? answer_null() : answer_code("internal");
  };
  Answers answers;
  // Two workers let backup_now start while rotate_keys waits for its job; one blocking thread
  // makes the second job queue behind the first.
  Dispatcher dispatcher(f.state, f.app, bodies, /*workers=*/2, /*blocking=*/1);
  dispatcher.dispatch_command(call("rotate_keys"), answers.reply(1));
  while (!held) std::this_thread::yield();
  dispatcher.dispatch_command(call("backup_now"), answers.reply(2));
  while (!posting) std::this_thread::yield();
  // The task runs; what can be dropped now is its job, once it is queued behind the first one.
  std::size_t dropped = 0;
  while (dropped == 0) dropped = dispatcher.cancel_pending();
  EXPECT_EQ(dropped, 1u);
  const auto cancelled = answers.wait_for(1);
  // The answer has to come while the gate is still closed, so it cannot be owed to the first job
  // finishing.
  ASSERT_EQ(cancelled.size(), 1u) << "the task waiting for the dropped job answers";
  EXPECT_EQ(cancelled[0], error_envelope(2, kInternal));
  hold.unlock();
  const auto both = answers.wait_for(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], ok_envelope(1, "null"));
  // The dropped job must not run later either, once the blocking thread is free again.
  EXPECT_EQ(job_runs.load(), 0);
}

TEST(ShellDispatcher, NoCopyOfAPassphraseStaysInTheRequestBuffers) {
  Fixture f;
  const std::string secret = "correct horse battery staple 42";
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  // The probe receives the bytes of request buffers as they are released. It copies them, since
  // the view need not outlive the call, and locks because releases may happen on several threads.
  set_released_buffer_probe([&](std::string_view bytes) {
    const std::lock_guard lock(seen_mutex);
    seen.emplace_back(bytes);
  });
  std::atomic<int> decoded{0};
  std::vector<std::string> bridge_answers;
  CommandBodies bodies = builtin_command_bodies();
  bodies["unlock"] = [&](CommandContext& ctx) -> CommandOutcome {
    auto user = ctx.args.required("username", read_text_arg);
    auto pass = ctx.args.secret("passphrase");
    if (!user || !pass) return answer_code("internal");
    // Shows that the passphrase did reach the body intact; otherwise finding no trace of it later
    // would prove nothing.
    if (pass->as_string_view() == secret) ++decoded;
    return answer_code("wrong_credentials");
  };
  Answers answers;
  {
    Dispatcher dispatcher(f.state, f.app, bodies);
    // The bridge takes a shared pointer, but the dispatcher lives on the stack, so the deleter
    // does nothing. The bridge is declared after it and therefore goes first.
    const Bridge bridge(test::context().authority,
                        std::shared_ptr<CommandDispatcher>(&dispatcher, [](CommandDispatcher*) {}));
    const std::string args = R"({"username":"dr.koval","passphrase":")" + secret + "\"}";
    // The message id is a double here and comes back in the envelope as the integer 1.
    bridge.handle({1.0, std::string("unlock"), BridgeMessage::Args::object, args},
                  CallSite{"main", "main", true, "halvorium://localhost/index.html"},
                  [&](std::string e) {
                    const std::lock_guard lock(seen_mutex);
                    bridge_answers.push_back(std::move(e));
                  });
    // A secret command refused at its arguments wipes its text as well.
    dispatcher.dispatch_command(call("create_vault", R"({"adminPassphrase":")" + secret + "\"}"),
                                answers.reply(2));
    answers.wait_for(1);
    // Polls for the bridge's answer for about ten seconds at most: 2000 rounds of 5 ms. The lock
    // is released before each sleep so the callback can add its answer.
    for (int i = 0; i < 2000; ++i) {
      {
        const std::lock_guard lock(seen_mutex);
        if (!bridge_answers.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Removed only after the block has destroyed the dispatcher, so buffers released during its
  // shutdown are seen too, and before the locals the probe refers to go away.
  set_released_buffer_probe(nullptr);
  ASSERT_EQ(bridge_answers.size(), 1u);
  EXPECT_EQ(
      bridge_answers[0],
      error_envelope(
          1, R"({"code":"wrong_credentials","field":null,"reason":null,"retryAfterSecs":null})"));
  EXPECT_EQ(answers.now(), std::vector<std::string>{message_envelope(
                               2,
                               "invalid args `admin` for command `create_vault`: command "
                               "create_vault missing required key admin")});
  EXPECT_EQ(decoded.load(), 1);
  // Without a released buffer the loop below would pass with nothing checked.
  ASSERT_FALSE(seen.empty());
  for (const std::string& buffer : seen)
    EXPECT_EQ(buffer.find(secret), std::string::npos) << buffer;
}

}  // namespace
}  // namespace hv::shell
