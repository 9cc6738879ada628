// create_demo_vault through the dispatcher, over the real application state and vault service in
// a temporary folder.

#include <gtest/gtest.h>

#include <hv/app/vault/sign_in.hpp>
#include <hv/app/vault/status.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "hv/shell/app_state.hpp"
#include "hv/shell/demo_command.hpp"
#include "hv/shell/dispatcher.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {
namespace fs = std::filesystem;

using test::FakeApp;
using test::TempDir;

// Drives create_demo_vault and a few neighbouring commands through a dispatcher and compares the
// JSON envelopes that come back. The fixture's run() takes the next id, dispatches the call and
// waits on Answers, whose list the reply callbacks fill under a mutex because they may run on
// another thread. Calls go one at a time, so the nth envelope belongs to id n, and the ids in the
// expected text follow from the number of calls made before.
class Answers {
 public:
  Reply reply(std::int64_t id) {
    return Reply(id, [this](std::string envelope) {
      const std::lock_guard lock(m_mutex);
      m_envelopes.push_back(std::move(envelope));
      m_changed.notify_all();
    });
  }
  // Returns a copy of whatever has arrived, also when the five minutes run out, so a caller has to
  // check the size before indexing.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::minutes(5), [&] { return m_envelopes.size() >= n; });
    return m_envelopes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_envelopes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fills in only the code; the other three fields are null, so it matches only errors that carry no
// detail.
std::string error_envelope(int id, std::string_view code) {
  return "{\"id\":" + std::to_string(id) + R"(,"ok":false,"error":{"code":")" + std::string(code) +
         R"(","field":null,"reason":null,"retryAfterSecs":null}})";
}

struct DemoCommand : ::testing::Test {
  // Declared first and so destroyed last: the state built on these paths goes before the folder
  // does.
  TempDir dir;
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>(dir.path() / "local", dir.path() / "roaming" / "witness");
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::unique_ptr<Dispatcher> dispatcher;
  Answers answers;
  int id = 0;

  void SetUp() override {
    CommandBodies bodies = builtin_command_bodies();
    // The demo body is added on top of the built-in ones before the dispatcher takes the table.
    add_demo_command_body(bodies);
    dispatcher = std::make_unique<Dispatcher>(state, app, std::move(bodies));
  }
  std::string run(std::string name) {
    const int n = ++id;
    dispatcher->dispatch_command({std::move(name), "{}", "main"}, answers.reply(n));
    const auto got = answers.wait_for(static_cast<std::size_t>(n));
    // Id n sits at index n - 1. After a timeout the empty string makes the comparison fail instead
    // of reading past the end.
    return got.size() >= static_cast<std::size_t>(n) ? got[static_cast<std::size_t>(n - 1)] : "";
  }
};

TEST_F(DemoCommand, WritesADemoVaultWhoseFourAccountsSignInAndASecondCallFindsIt) {
  const auto activity = state->last_activity().monotonic;
  EXPECT_EQ(run("create_demo_vault"), R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(run("session"), R"({"id":2,"ok":true,"value":null})") << "nobody is signed in";
  EXPECT_EQ(app->reloads.load(), 0);
  EXPECT_EQ(state->last_activity().monotonic, activity) << "no user activity recorded";

  const std::string status = run("vault_status");
  EXPECT_NE(status.find(R"("exists":true,"demo":true,"demoAccounts":[{"username":"dr.koval")"),
            std::string::npos)
      << status;
  auto service = state->app_service();
  ASSERT_TRUE(service);
  auto read = app::read_vault_status(**service);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->demo_accounts.size(), 4u);
  for (const app::DemoAccount& account : read->demo_accounts) {
    // Signing in with each listed passphrase shows that the list and the key slots written to the
    // vault agree.
    EXPECT_TRUE(app::open_key_slot_with_passphrase(**service, account.username, account.passphrase))
        << account.username;
  }

  const fs::path header = (*service)->paths.header;
  const std::string before = read_file(header);
  // The id is 4 because three calls ran before. The header is read again afterwards to show the
  // refusal came without rewriting it.
  EXPECT_EQ(run("create_demo_vault"), error_envelope(4, "vault_exists"));
  EXPECT_EQ(read_file(header), before) << "the first demo vault stays as it was";
}

TEST_F(DemoCommand, WhileAnUpdateInstallsNothingIsGeneratedOrWritten) {
  // Claimed before the first call, so the command meets the install while no vault exists, and
  // neither file may appear.
  ASSERT_TRUE(state->updates().claim_install());
  EXPECT_EQ(run("create_demo_vault"), error_envelope(1, "in_use"));
  EXPECT_FALSE(fs::exists(state->vault_folder() / "vault.header"));
  EXPECT_FALSE(fs::exists(state->vault_folder() / "vault.db"));
}

}  // namespace
}  // namespace hv::shell
