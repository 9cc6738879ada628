// The session frame through the real dispatcher: `locked` without a session (and the activity
// recorded all the same), the fixed replies of code_catalog and sync_status for any member.

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

// A session without a vault behind it: it reports a role and the one permission derived from it,
// so a test can be signed in without creating staff or deriving keys.
class StandInSession final : public OpenSession {
 public:
  explicit StandInSession(domain::Role role) : m_role(role) {}
  std::uint64_t serial() const override { return 11; }
  app::SessionInfo info() const override {
    app::SessionInfo s;
    s.user.role = m_role;
    // Follows the role, so an administrator's session differs from a nurse's in more than its
    // label.
    s.permissions.manage_vault = m_role == domain::Role::Admin;
    return s;
  }
  // Succeeds at once, as there is nothing to release.
  app::AppResult<void> lock_session() override { return {}; }

 private:
  domain::Role m_role;
};

TEST(ShellSessionFrame, WithoutASessionEveryFrameCommandAnswersLockedAndCountsAsActivity) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  // These are fragments without outer braces, joined below into complete arguments. They are well
  // formed on purpose: a malformed argument could be answered with its own error and hide the
  // locked reply.
  const std::string pid = R"("patientId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")";
  const std::string rid = R"("recordId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c")";
  const std::string note =
      R"("record":{"kind":"note","noteType":"progress","title":"Огляд","text":"Стан стабільний"})";
  const std::pair<const char*, std::string> calls[] = {
      {"code_catalog", "{}"},
      {"sync_status", "{}"},
      {"list_patients", R"({"query":{}})"},
      {"add_record", "{" + pid + "," + note + "}"},
      {"amend_record", "{" + rid + "," + note + R"(,"reason":"уточнення"})"},
      {"mark_entered_in_error", "{" + rid + R"(,"reason":"не той пацієнт"})"},
      {"audit_page", R"({"limit":50})"},
      {"verify_audit", "{}"},
      {"acknowledge_rollback", "{}"},
      {"recovery_status", "{}"},
  };
  int id = 0;
  for (const auto& [name, args] : calls) {
    const auto before = f.state->last_activity().monotonic;
    // Without the pause two readings of the clock could be equal, and the strict comparison below
    // would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dispatcher.dispatch_command(call(name, args), answers.reply(++id));
    EXPECT_EQ(answers.of(id), err(id, "locked")) << name;
    EXPECT_GT(f.state->last_activity().monotonic, before) << name;
  }
}

TEST(ShellSettingsCommands, SaveSettingsChecksTheMinutesThenTheSessionThenStoresTheFile) {
  TempDir dir;
  std::atomic<int> builds{0};
  // Counts how often a vault service is built while still returning the fast one. It captures
  // builds by reference, so the counter is declared before the state that holds the factory and
  // outlives it.
  VaultServiceFactory counting = [&builds](const fs::path& vault, const fs::path& witness) {
    ++builds;
    return fast_vault_service_factory()(vault, witness);
  };
  auto state = std::make_shared<AppState>(dir.path(), dir.path() / "witness", counting);
  auto app = std::make_shared<FakeApp>();
  Dispatcher dispatcher(state, app);
  Answers answers;
  const auto settings = [](std::string_view theme, int minutes, bool protection) {
    return R"({"settings":{"language":"en","theme":")" + std::string(theme) +
           R"(","autoLockMinutes":)" + std::to_string(minutes) + R"(,"contentProtection":)" +
           (protection ? "true" : "false") + "}}";
  };
  // Taken before the first call and compared after the fifth, so one check covers the invalid, the
  // stored and the locked saves.
  const auto activity = state->last_activity().monotonic;
  // 0 and 61 lie just outside the accepted minutes, one on each side. Both calls are made without
  // a session and still answer invalid, not locked, so the range is checked first.
  dispatcher.dispatch_command(call("save_settings", settings("dark", 0, true)), answers.reply(1));
  EXPECT_EQ(
      answers.of(1),
      err_full(
          1,
          R"({"code":"invalid","field":"autoLockMinutes","reason":"out of range","retryAfterSecs":null})"));
  dispatcher.dispatch_command(call("save_settings", settings("dark", 61, true)), answers.reply(2));
  EXPECT_NE(answers.of(2).find("out of range"), std::string::npos);
  EXPECT_EQ(builds.load(), 0) << "the vault service is not contacted";

  // Signed out: the theme and the language change; the minutes and the protection do not.
  dispatcher.dispatch_command(call("save_settings", settings("dark", 5, true)), answers.reply(3));
  EXPECT_EQ(
      answers.of(3),
      ok(3, R"({"language":"en","theme":"dark","autoLockMinutes":5,"contentProtection":true})"));
  // The first save with valid minutes is the one that builds the service. The two refused calls
  // before it left the count at 0.
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(load_settings(dir.path() / "settings.json"),
            (Settings{Language::En, Theme::Dark, 5, true}));
  // Minutes going from 5 to 3 need a session, and so does protection going from true to false in
  // the next call. Each call changes just one of them, so either is shown to be refused by itself.
  dispatcher.dispatch_command(call("save_settings", settings("dark", 3, true)), answers.reply(4));
  EXPECT_EQ(answers.of(4), err(4, "locked")) << "even a shorter time";
  dispatcher.dispatch_command(call("save_settings", settings("dark", 5, false)), answers.reply(5));
  EXPECT_EQ(answers.of(5), err(5, "locked"));
  EXPECT_EQ(state->last_activity().monotonic, activity) << "no change needed an audit entry";

  // Signed in: shortening needs no audit entry; the window gets the new protection.
  state->replace_session(std::make_unique<StandInSession>(domain::Role::Nurse));
  // Drops whatever was sent earlier, so the vector checked below holds only the messages of the
  // sixth call.
  app->protection.clear();
  dispatcher.dispatch_command(call("save_settings", settings("light", 2, true)), answers.reply(6));
  EXPECT_EQ(
      answers.of(6),
      ok(6, R"({"language":"en","theme":"light","autoLockMinutes":2,"contentProtection":true})"));
  EXPECT_EQ(app->protection, (std::vector<bool>{true, true}))
      << "the service's, then the new value";
  EXPECT_EQ(state->read_current_settings().auto_lock_minutes, 2u);

  // A protection message that cannot be delivered: nothing stored.
  app->deliver = false;
  // Asks for a theme other than the stored light, so that a write would be visible in the file.
  dispatcher.dispatch_command(call("save_settings", settings("system", 2, true)), answers.reply(7));
  EXPECT_EQ(answers.of(7), err(7, "internal"));
  EXPECT_EQ(load_settings(dir.path() / "settings.json").theme, Theme::Light);
  app->deliver = true;

  // While an update installation is claimed, saving answers in_use even with a session. The claim
  // is cleared afterwards, or the storage case below would get the same answer.
  ASSERT_TRUE(state->updates().claim_install());
  dispatcher.dispatch_command(call("save_settings", settings("dark", 2, true)), answers.reply(8));
  EXPECT_EQ(answers.of(8), err(8, "in_use"));
  state->updates().clear_installing();

  // The file cannot be written: storage, and memory keeps the old value.
  fs::remove(dir.path() / "settings.json");
  // A directory with something in it cannot be replaced by a file, so the write has to fail. The
  // settings file is removed first because a directory cannot be created over it.
  fs::create_directories(dir.path() / "settings.json" / "blocker");
  dispatcher.dispatch_command(call("save_settings", settings("dark", 2, true)), answers.reply(9));
  EXPECT_EQ(answers.of(9), err(9, "storage"));
  // The request asked for dark, so light here means that the failed write did not reach the
  // settings in memory.
  EXPECT_EQ(state->read_current_settings().theme, Theme::Light);
}

TEST(ShellSessionFrame, CatalogueAndSyncStatusAnswerAnyMemberTheSame) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  std::vector<std::string> catalogues, statuses;
  int id = 0;
  for (const domain::Role role : {domain::Role::Admin, domain::Role::Nurse}) {
    // Only the role changes between the two rounds; state and dispatcher stay the same, so a
    // difference in the answers could come only from the member.
    f.state->replace_session(std::make_unique<StandInSession>(role));
    dispatcher.dispatch_command(call("code_catalog"), answers.reply(++id));
    // Cut at the first comma because the ids differ, 1 for the administrator and 3 for the nurse.
    // The status replies are kept whole and compared with their ids, 2 and 4.
    catalogues.push_back(answers.of(id).substr(answers.of(id).find(",")));
    dispatcher.dispatch_command(call("sync_status"), answers.reply(++id));
    statuses.push_back(answers.of(id));
  }
  EXPECT_EQ(catalogues[0], catalogues[1]);
  // Two equal error replies would also pass the comparison above; these checks make sure that both
  // lists are there and not empty.
  EXPECT_NE(catalogues[0].find(R"("conditions":[{)"), std::string::npos)
      << catalogues[0].substr(0, 200);
  EXPECT_NE(catalogues[0].find(R"("observations":[{)"), std::string::npos);
  // The complete fixed reply, including the order of the transports, so a change to any of them
  // has to be made here as well.
  const std::string kLocal =
      R"({"mode":"localOnly","transports":[{"kind":"lan","state":{"type":"planned"}},)"
      R"({"kind":"bluetoothMesh","state":{"type":"planned"}},{"kind":"cloudRelay","state":{"type":"planned"}}],"pendingOutbound":0})";
  EXPECT_EQ(statuses[0], ok(2, kLocal));
  EXPECT_EQ(statuses[1], ok(4, kLocal));
}

}  // namespace
}  // namespace hv::shell
