// The update commands through the dispatcher over the real application state: the session guard,
// the settings argument, the audit entries through the session, and checks and installs that
// answer from the update state.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_app.hpp"
#include "hv/shell/app_state.hpp"
#include "hv/shell/update_bodies.hpp"
#include "update_test_support.hpp"

namespace hv::shell {
namespace {

using test::FakeApp;

// A session that writes its audit entries into a list.
class AuditedSession : public OpenSession {
 public:
  // The list is borrowed, not owned, so entries stay readable in the fixture after the session has
  // been closed or replaced.
  AuditedSession(std::vector<std::string>* audit, bool admin) : m_audit(audit), m_admin(admin) {}
  std::uint64_t serial() const override { return 11; }
  app::SessionInfo info() const override {
    app::SessionInfo s;
    // Role and permission both come from the one flag. With `admin` false the session is open but
    // lacks `manage_vault`, which the commands answer with "forbidden" instead of "locked".
    s.user.role = m_admin ? domain::Role::Admin : domain::Role::Nurse;
    s.permissions.manage_vault = m_admin;
    return s;
  }
  app::AppResult<void> lock_session() override { return {}; }

 protected:
  std::vector<std::string>* m_audit;
  bool m_admin;
};

// Adds the `UpdateAuditLog` interface to the plain session. A bare `AuditedSession` has no such
// interface, and the last test uses that difference to get "internal" from a settings change.
class FullSession final : public AuditedSession, public UpdateAuditLog {
 public:
  using AuditedSession::AuditedSession;
  app::AppResult<void> log_settings_changed(std::string_view detail) override {
    m_audit->push_back("settings.changed " + std::string(detail));
    return {};
  }
  app::AppResult<void> log_update_started(std::string_view from, std::string_view to,
                                          std::string_view channel) override {
    m_audit->push_back("app.update_started " + std::string(from) + " " + std::string(to) + " " +
                       std::string(channel));
    return {};
  }
};

// Collects reply envelopes under a mutex, so a reply may arrive on another thread than the one
// that waits for it.
class Answers {
 public:
  Reply reply(std::int64_t id) {
    return Reply(id, [this](std::string envelope) {
      const std::lock_guard lock(m_mutex);
      m_envelopes.push_back(std::move(envelope));
      m_changed.notify_all();
    });
  }
  // `n` counts answers from 1, in order of arrival. After 60 seconds without the nth answer the
  // text "no answer" is returned, so the test fails on a comparison instead of hanging.
  std::string wait_last(std::size_t n) {
    std::unique_lock lock(m_mutex);
    // The predicate looks at the list before sleeping, so an answer that came before this call is
    // not missed.
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_envelopes.size() >= n; });
    return m_envelopes.size() >= n ? m_envelopes[n - 1] : std::string("no answer");
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_envelopes;
};

struct Fixture {
  test::TempDir dir{"hv-update-bodies"};
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::unique_ptr<Dispatcher> dispatcher;
  Answers answers;
  // Raised before use, so the first command has id 1. The ids in the expected envelopes are
  // therefore the position of the call within its test.
  std::int64_t next_id = 0;
  std::vector<std::string> audit;

  Fixture() {
    UpdateSite site = UpdateSite::built_in();
    site.base_url = "https://127.0.0.1:1/";  // nothing listens there: every check is offline
    state = std::make_shared<AppState>(dir / "local", dir / "roaming" / "witness",
                                       default_vault_service_factory(), site);
    CommandBodies bodies = builtin_command_bodies();
    add_update_command_bodies(bodies);
    dispatcher = std::make_unique<Dispatcher>(state, app, std::move(bodies));
  }

  // Makes a dispatch synchronous. Since each call waits before the next is sent, the nth envelope
  // belongs to id n; this holds only while every command is answered exactly once.
  std::string call(std::string name, std::string args = "{}") {
    const std::int64_t id = ++next_id;
    dispatcher->dispatch_command({std::move(name), std::move(args), "main"}, answers.reply(id));
    return answers.wait_last(static_cast<std::size_t>(id));
  }
};

// The envelopes are compared as whole strings, so key order and spacing are part of what `ok` and
// `err` check.
std::string ok(int id, std::string_view value) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + std::string(value) + "}";
}
std::string err(int id, std::string_view code) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":{\"code\":\"" +
         std::string(code) + "\",\"field\":null,\"reason\":null,\"retryAfterSecs\":null}}";
}

const std::string kFresh =
    R"({"version":"0.2.0-alpha.2","channel":"alpha","autoCheck":true,"lastCheckedAt":null,)"
    R"("lastError":null,"available":null,"installError":null})";

// Without a session all four commands answer "locked". With a session that lacks the permission,
// the two tried answer "forbidden".
TEST(UpdateCommandBodies, GuardedBySessionAndPermission) {
  Fixture f;
  EXPECT_EQ(f.call("update_status"), err(1, "locked"));
  EXPECT_EQ(f.call("check_for_update"), err(2, "locked"));
  EXPECT_EQ(f.call("install_update", R"({"version":"1.2.0"})"), err(3, "locked"));
  EXPECT_EQ(f.call("set_update_settings", R"({"settings":{"channel":"beta"}})"), err(4, "locked"));
  f.state->replace_session(std::make_unique<FullSession>(&f.audit, false));
  EXPECT_EQ(f.call("update_status"), err(5, "forbidden"));
  EXPECT_EQ(f.call("set_update_settings", R"({"settings":{"channel":"beta"}})"),
            err(6, "forbidden"));
  // Refused settings changes must not reach the audit list.
  EXPECT_TRUE(f.audit.empty());
}

TEST(UpdateCommandBodies, AnswerFromTheUpdateState) {
  Fixture f;
  f.state->replace_session(std::make_unique<FullSession>(&f.audit, true));
  EXPECT_EQ(f.call("update_status"), ok(1, kFresh));
  EXPECT_EQ(
      f.call("set_update_settings", R"({"settings":{"channel":"beta","autoCheck":false}})"),
      ok(2, R"({"version":"0.2.0-alpha.2","channel":"beta","autoCheck":false,)"
            R"("lastCheckedAt":null,"lastError":null,"available":null,"installError":null})"));
  // Two values changed by one command give one entry, with the channel first.
  EXPECT_EQ(f.audit,
            std::vector<std::string>{"settings.changed updateChannel=beta, updateChecks=off"});
  EXPECT_EQ(test::read_file(f.dir / "local" / "updates.json"),
            "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}");
  // Rejected arguments are still answered, so this call and the next use up ids 3 and 4.
  EXPECT_NE(f.call("set_update_settings", R"({"settings":{"channel":"nightly"}})")
                .find("invalid args `settings` for command `set_update_settings`"),
            std::string::npos);
  EXPECT_NE(f.call("install_update", "{}").find("missing required key version"), std::string::npos);

  // A failed check is the status with its error; an install answers the check's code.
  const std::string checked = f.call("check_for_update");
  EXPECT_NE(checked.find(R"("lastError":"offline")"), std::string::npos) << checked;
  // A check that failed still counts as a check: its time is recorded beside the error.
  EXPECT_EQ(checked.find(R"("lastCheckedAt":null)"), std::string::npos) << checked;
  // Id 6: status, settings, two rejected calls and the check came before.
  EXPECT_EQ(f.call("install_update", R"({"version":"1.2.0"})"), err(6, "offline"));
  // An install that ends with an error must give its claim back, or later installs would be
  // refused.
  EXPECT_FALSE(f.state->updates().installing());
  EXPECT_EQ(f.app->reloads.load(), 0);
}

TEST(UpdateCommandBodies, ASessionWithoutTheAuditEntriesChangesNothing) {
  Fixture f;
  f.state->replace_session(std::make_unique<AuditedSession>(&f.audit, true));
  // The settings come as an array here. The expected code is "internal" and not an invalid-args
  // message, so this form gets past the argument parsing and fails only at the audit step.
  EXPECT_EQ(f.call("set_update_settings", R"({"settings":["stable"]})"), err(1, "internal"));
  // The audit step comes before the change, so the old channel is still in force.
  EXPECT_EQ(f.state->updates().settings().channel, UpdateChannel::alpha);
  // Nothing to write: the status, without an entry.
  EXPECT_EQ(f.call("set_update_settings", R"({"settings":{}})"), ok(2, kFresh));
}

}  // namespace
}  // namespace hv::shell
