// The session frame through the real dispatcher: `locked` without a session (and the activity
// recorded all the same), the fixed replies of code_catalog and sync_status for any member.

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

class StandInSession final : public OpenSession {
 public:
  explicit StandInSession(domain::Role role) : m_role(role) {}
  std::uint64_t serial() const override { return 11; }
  app::SessionInfo info() const override {
    app::SessionInfo s;
    s.user.role = m_role;
    s.permissions.manage_vault = m_role == domain::Role::Admin;
    return s;
  }
  app::AppResult<void> lock_session() override { return {}; }

 private:
  domain::Role m_role;
};

TEST(ShellSessionFrame, WithoutASessionEveryFrameCommandAnswersLockedAndCountsAsActivity) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  int id = 0;
  for (const char* name : {"code_catalog", "sync_status"}) {
    const auto before = f.state->last_activity().monotonic;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dispatcher.dispatch(call(name), answers.reply(++id));
    EXPECT_EQ(answers.of(id), err(id, "locked")) << name;
    EXPECT_GT(f.state->last_activity().monotonic, before) << name;
  }
}

TEST(ShellSessionFrame, CatalogueAndSyncStatusAnswerAnyMemberTheSame) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  std::vector<std::string> catalogues, statuses;
  int id = 0;
  for (const domain::Role role : {domain::Role::Admin, domain::Role::Nurse}) {
    f.state->replace_session(std::make_unique<StandInSession>(role));
    dispatcher.dispatch(call("code_catalog"), answers.reply(++id));
    catalogues.push_back(answers.of(id).substr(answers.of(id).find(",")));
    dispatcher.dispatch(call("sync_status"), answers.reply(++id));
    statuses.push_back(answers.of(id));
  }
  EXPECT_EQ(catalogues[0], catalogues[1]);
  EXPECT_NE(catalogues[0].find(R"("conditions":[{)"), std::string::npos) << catalogues[0].substr(0, 200);
  EXPECT_NE(catalogues[0].find(R"("observations":[{)"), std::string::npos);
  const std::string kLocal =
      R"({"mode":"localOnly","transports":[{"kind":"lan","state":{"type":"planned"}},)"
      R"({"kind":"bluetoothMesh","state":{"type":"planned"}},{"kind":"cloudRelay","state":{"type":"planned"}}],"pendingOutbound":0})";
  EXPECT_EQ(statuses[0], ok(2, kLocal));
  EXPECT_EQ(statuses[1], ok(4, kLocal));
}

}  // namespace
}  // namespace hv::shell
