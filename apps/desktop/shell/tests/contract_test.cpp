// The command description (commands.json, compiled into hv/shell/contract.hpp) against the code
// that has to agree with it by hand: the named arguments each body reads, and the error codes
// the vault service and the backup runner answer with.

#include <gtest/gtest.h>

#include <hv/app/backup/runner.hpp>
#include <hv/app/core/error.hpp>

#include <algorithm>
#include <string>

#include "command_fixture.hpp"
#include "hv/shell/contract.hpp"

namespace hv::shell {
namespace {

using namespace test;

struct Calls : CommandCalls<Calls> {
  CommandFixture f;
  Dispatcher dispatcher{f.state, f.app, all_command_bodies()};
};

// A JSON value each argument type's decoder takes; only the types that come before another
// required argument of some command need one.
std::string sample_of(std::string_view type) {
  if (type == "uuid") return R"("8f14e45f-ceea-467f-a8f4-3a5c8e4b2d10")";
  if (type == "text" || type == "secret") return R"("x")";
  if (type == "u32" || type == "u64") return "1";
  if (type == "NewMember")
    return R"({"username":"olena","displayName":"O","role":"admin","department":null})";
  if (type == "ClinicalRecord")
    return R"({"kind":"note","noteType":"progress","title":"T","text":"x"})";
  return {};
}

// With the required arguments before a key given and that key left out, every call is refused
// naming that key: each body reads the described keys, of the described types, in their order,
// before it looks at the vault or a session. A key a body reads under another name, or out of
// order, or a type it decodes differently, fails here. No call carries all its arguments, so no
// body runs past its arguments.
TEST(ShellCommandContract, EachBodyReadsTheDescribedArgumentsInTheirOrder) {
  Calls c;
  std::size_t checked = 0;
  for (const contract::CommandDescription& command : contract::kCommands) {
    const std::string name(command.name);
    std::string given;
    const auto last_required = std::find_if(command.args.rbegin(), command.args.rend(),
                                            [](const auto& a) { return !a.optional; });
    for (const contract::ArgumentDescription& arg : command.args) {
      if (arg.optional) continue;
      const std::string key(arg.key);
      const std::string got = c.run(name, "{" + given + "}");
      EXPECT_EQ(got,
                err_full(c.id, "\"invalid args `" + key + "` for command `" + name + "`: command " +
                                   name + " missing required key " + key + "\""));
      ++checked;
      if (&arg == &*last_required) break;
      const std::string sample = sample_of(arg.type);
      ASSERT_FALSE(sample.empty()) << "no sample value of type " << arg.type << " (" << name << ")";
      given += (given.empty() ? "\"" : ",\"") + key + "\":" + sample;
    }
  }
  EXPECT_EQ(checked, 37u) << "every required argument of the description is tried";
}

// Every code the application's errors and the backup runner answer with is one the description
// lists (and so one the interface's CommandErrorCode holds).
TEST(ShellCommandContract, TheDescribedErrorCodesHoldEveryCodeOfTheVaultAndTheBackups) {
  const auto described = [](std::string_view code) {
    return std::find(contract::kErrorCodes.begin(), contract::kErrorCodes.end(), code) !=
           contract::kErrorCodes.end();
  };
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(app::AppErrorKind::Crypto); ++k) {
    const std::string_view code = app::error_code(static_cast<app::AppErrorKind>(k));
    EXPECT_TRUE(described(code)) << code;
  }
  for (const app::BackupRunErrorKind kind :
       {app::BackupRunErrorKind::Busy, app::BackupRunErrorKind::Locked,
        app::BackupRunErrorKind::Interrupted, app::BackupRunErrorKind::NoDestinations}) {
    const std::string_view code = app::BackupRunError{kind, {}}.code();
    EXPECT_TRUE(described(code)) << code;
  }
  EXPECT_FALSE(described("unknown")) << "the interface's own code for any other rejection";
}

}  // namespace
}  // namespace hv::shell
