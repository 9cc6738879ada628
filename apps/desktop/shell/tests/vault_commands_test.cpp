// The commands that work on the vault while nobody is signed in, through the real dispatcher and a
// real vault service in a temporary folder: create_vault with its field errors in the order the
// members are checked, the vault that already exists, and the update install that holds it off.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

std::string member(std::string_view username, std::string_view name, std::string_view role,
                   std::string_view department) {
  return R"({"username":")" + std::string(username) + R"(","displayName":")" + std::string(name) +
         R"(","role":")" + std::string(role) + R"(","department":)" + std::string(department) + "}";
}

std::string create_args(std::string_view admin_user, std::string_view admin_pass,
                        std::string_view doctor_role, std::string_view doctor_user,
                        std::string_view doctor_pass) {
  return R"({"admin":)" + member(admin_user, "Олена Адмін", "admin", "null") +
         R"(,"adminPassphrase":")" + std::string(admin_pass) + R"(","doctor":)" +
         member(doctor_user, "Дмитро Коваль", doctor_role, R"("emergency")") +
         R"(,"doctorPassphrase":")" + std::string(doctor_pass) + R"("})";
}

std::string invalid(std::int64_t id, std::string_view field, std::string_view reason) {
  return err_full(id, R"({"code":"invalid","field":")" + std::string(field) + R"(","reason":")" +
                          std::string(reason) + R"(","retryAfterSecs":null})");
}

constexpr std::string_view kAdminPass = "quiet harbour lantern 48";
constexpr std::string_view kDoctorPass = "amber valley compass 73";

TEST(ShellVaultCommands, CreateVaultAnswersTheRecoveryCodeOnceAndThenVaultExists) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  const auto before = f.state->last_activity().monotonic;

  struct Case {
    std::string args;
    std::string field, reason;
  };
  const Case refused[] = {
      {create_args("olena", "short pass!", "doctor", "koval", kDoctorPass), "admin.passphrase",
       "fewer than 12 characters"},
      {create_args("olena", kAdminPass, "nurse", "koval", kDoctorPass), "doctor.role", "invalid"},
      {create_args("Ward", kAdminPass, "doctor", "ward", kDoctorPass), "doctor.username",
       "already taken"},
      {create_args("1olena", "x", "nurse", "koval", kDoctorPass), "admin.username",
       "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'"},
  };
  int id = 0;
  for (const Case& c : refused) {
    dispatcher.dispatch(call("create_vault", c.args), answers.reply(++id));
    EXPECT_EQ(answers.of(id), invalid(id, c.field, c.reason)) << c.args;
  }
  EXPECT_FALSE(fs::exists(f.state->vault_folder() / "vault.header")) << "nothing written";

  ASSERT_TRUE(f.state->updates().claim_install());
  dispatcher.dispatch(call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
                      answers.reply(++id));
  EXPECT_EQ(answers.of(id), err(id, "in_use"));
  f.state->updates().clear_installing();

  dispatcher.dispatch(call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
                      answers.reply(++id));
  const std::string created = answers.of(id);
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\{"id":6,"ok":true,"value":"[0-7][0-9A-HJKMNP-TV-Z]{3}(-[0-9A-HJKMNP-TV-Z]{4}){6}"\})")))
      << created;
  EXPECT_EQ(answers.thread_of(id), "hv-command");
  EXPECT_TRUE(fs::exists(f.state->vault_folder() / "vault.header"));
  const std::string header = [&] {
    std::ifstream in(f.state->vault_folder() / "vault.header");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  dispatcher.dispatch(call("create_vault", create_args("other", kAdminPass, "doctor", "second", kDoctorPass)),
                      answers.reply(++id));
  EXPECT_EQ(answers.of(id), err(id, "vault_exists"));
  std::ifstream again(f.state->vault_folder() / "vault.header");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), header) << "nothing changed";

  dispatcher.dispatch(call("vault_status"), answers.reply(++id));
  EXPECT_EQ(answers.of(id), ok(id, R"({"exists":true,"demo":false,"demoAccounts":[]})"));
  EXPECT_EQ(f.state->last_activity().monotonic, before) << "create_vault records no activity";
}

}  // namespace
}  // namespace hv::shell
