// The commands that work on the vault while nobody is signed in, through the real dispatcher and a
// real vault service in a temporary folder: create_vault with its field errors in the order the
// members are checked, the vault that already exists, and the update install that holds it off.

#include <gtest/gtest.h>
#include <hv/test_support/files.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <system_error>

#include "command_fixture.hpp"
#include "export_command.hpp"
#include "hv/base/fault.hpp"

namespace hv::shell {
namespace {

using namespace test;
using ::hv::test_support::read_file;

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
  auto clock = std::make_shared<PlacementClock>();
  f.state = std::make_shared<AppState>(f.dir.path() / "local", f.dir.path() / "witness",
                                       fast_vault_service_factory(clock));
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
    dispatcher.dispatch_command(call("create_vault", c.args), answers.reply(++id));
    EXPECT_EQ(answers.of(id), invalid(id, c.field, c.reason)) << c.args;
  }
  EXPECT_FALSE(fs::exists(f.state->vault_folder() / "vault.header")) << "nothing written";

  ASSERT_TRUE(f.state->updates().claim_install());
  dispatcher.dispatch_command(
      call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
      answers.reply(++id));
  EXPECT_EQ(answers.of(id), err(id, "in_use"));
  f.state->updates().clear_installing();

  dispatcher.dispatch_command(
      call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
      answers.reply(++id));
  const std::string created = answers.of(id);
  EXPECT_TRUE(std::regex_match(
      created,
      std::regex(
          R"(\{"id":6,"ok":true,"value":"[0-7][0-9A-HJKMNP-TV-Z]{3}(-[0-9A-HJKMNP-TV-Z]{4}){6}"\})")))
      << created;
  EXPECT_EQ(answers.thread_of(id), "hv-command");
  // The service is built on the command's task; the creation itself runs on the blocking pool,
  // and nothing of it on the calling (window) thread.
  EXPECT_EQ(clock->threads().count("hv-blocking"), 1u);
  EXPECT_EQ(clock->threads().count(current_thread_name()), 0u);
  EXPECT_TRUE(fs::exists(f.state->vault_folder() / "vault.header"));
  const std::string header = read_file(f.state->vault_folder() / "vault.header");

  dispatcher.dispatch_command(
      call("create_vault", create_args("other", kAdminPass, "doctor", "second", kDoctorPass)),
      answers.reply(++id));
  EXPECT_EQ(answers.of(id), err(id, "vault_exists"));
  EXPECT_EQ(read_file(f.state->vault_folder() / "vault.header"), header) << "nothing changed";

  dispatcher.dispatch_command(call("vault_status"), answers.reply(++id));
  EXPECT_EQ(answers.of(id),
            ok(id, R"({"exists":true,"demo":false,"demoAccounts":[],"lockFailure":null})"));
  EXPECT_EQ(f.state->last_activity().monotonic, before) << "create_vault records no activity";
}

// The alerts a restore held are raised once in the next session of their vault: a code the
// session raised itself, or one held twice, shows once with its first detail; the next sign-in
// gets none, and alerts held for another vault never reach this one.
TEST(ShellVaultCommands, HeldRestoreAlertsReachTheNextSessionOfTheirVaultOnce) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  dispatcher.dispatch_command(
      call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
      answers.reply(1));
  ASSERT_NE(answers.of(1).find(R"("ok":true)"), std::string::npos) << answers.of(1);
  const std::string unlock_args =
      R"({"username":"olena","passphrase":")" + std::string(kAdminPass) + R"("})";
  const auto alerts_of = [](const std::string& answer) {
    const std::size_t at = answer.find(R"("alerts":)");
    return at == std::string::npos ? answer : answer.substr(at, answer.find(']', at) - at + 1);
  };

  f.state->hold_restore_alerts(
      std::nullopt,
      {{"vault_restored", "first"}, {"audit_truncated", "kept"}, {"vault_restored", "second"}});
  dispatcher.dispatch_command(call("unlock", unlock_args), answers.reply(2));
  EXPECT_EQ(alerts_of(answers.of(2)), R"("alerts":[{"code":"vault_restored","detail":"first"},)"
                                      R"({"code":"audit_truncated","detail":"kept"}])");
  dispatcher.dispatch_command(call("lock"), answers.reply(3));

  domain::VaultId elsewhere;
  elsewhere.uuid.bytes[0] = 0x5A;
  f.state->hold_restore_alerts(elsewhere, {{"vault_restored", "other vault"}});
  dispatcher.dispatch_command(call("unlock", unlock_args), answers.reply(4));
  EXPECT_EQ(alerts_of(answers.of(4)), R"("alerts":[])");
  dispatcher.dispatch_command(call("lock"), answers.reply(5));
}

class CountingStandIn final : public OpenSession {
 public:
  explicit CountingStandIn(std::atomic<int>* locks) : m_locks(locks) {}
  std::uint64_t serial() const override { return 5; }
  app::SessionInfo info() const override { return {}; }
  app::AppResult<void> lock_session() override {
    ++*m_locks;
    return {};
  }

 private:
  std::atomic<int>* m_locks;
};

// A session whose lock fails with `error` (none: it stores its checkpoint).
class LockingStandIn final : public OpenSession {
 public:
  explicit LockingStandIn(std::optional<app::AppError> error) : m_error(std::move(error)) {}
  std::uint64_t serial() const override { return 6; }
  app::SessionInfo info() const override { return {}; }
  app::AppResult<void> lock_session() override {
    if (m_error) return hv::fail(*m_error);
    return {};
  }

 private:
  std::optional<app::AppError> m_error;
};

// A lock that could not store its checkpoint still closes the session, but answers the failure,
// and the sign-in screen that follows reads why in vault_status until a session is put in.
TEST(ShellVaultCommands, ALockThatFailsSaysSoToItsCallerAndToTheSignInScreen) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  const std::string none = R"({"exists":false,"demo":false,"demoAccounts":[],"lockFailure":null})";
  struct Case {
    app::AppError error;
    std::string reason;
  };
  const Case cases[] = {
      {app::AppError::integrity("vault header changed during the session"), "header_changed"},
      {app::AppError::storage(
           store::StoreError::sqlite(11, 267, "database disk image is malformed")),
       "vault_file_damaged"},
      {app::AppError::storage(store::StoreError::io(std::make_error_code(std::errc::io_error))),
       "storage"},
  };
  int id = 0;
  for (const Case& c : cases) {
    f.state->replace_session(std::make_unique<LockingStandIn>(c.error));
    dispatcher.dispatch_command(call("vault_status"), answers.reply(++id));
    EXPECT_EQ(answers.of(id), ok(id, none)) << "nothing to tell while the session is open";
    dispatcher.dispatch_command(call("lock"), answers.reply(++id));
    EXPECT_EQ(answers.of(id), err_full(id, R"({"code":"lock_failed","field":null,"reason":")" +
                                               c.reason + R"(","retryAfterSecs":null})"));
    EXPECT_FALSE(f.state->lock_session_slot().session) << "the session is closed all the same";
    dispatcher.dispatch_command(call("vault_status"), answers.reply(++id));
    EXPECT_EQ(answers.of(id), ok(id, R"({"exists":false,"demo":false,"demoAccounts":[],)"
                                     R"("lockFailure":")" +
                                         c.reason + R"("})"));
  }
  // A lock that stores its checkpoint answers null, and the notice goes.
  f.state->replace_session(std::make_unique<LockingStandIn>(std::nullopt));
  dispatcher.dispatch_command(call("lock"), answers.reply(++id));
  EXPECT_EQ(answers.of(id), ok(id, "null"));
  dispatcher.dispatch_command(call("vault_status"), answers.reply(++id));
  EXPECT_EQ(answers.of(id), ok(id, none));
}

std::string recovery_args(std::string_view code, std::string_view username, std::string_view role) {
  return R"({"code":")" + std::string(code) + R"(","member":)" +
         member(username, "Ірина Нова", role, "null") +
         R"(,"passphrase":"silver meadow beacon 19"})";
}

TEST(ShellVaultCommands, UseRecoveryCodeLocksTheOpenSessionAndSpendsTheCode) {
  CommandFixture f;
  Dispatcher dispatcher(f.state, f.app);
  Answers answers;
  dispatcher.dispatch_command(
      call("use_recovery_code",
           recovery_args("0000-0000-0000-0000-0000-0000-0000", "irina", "admin")),
      answers.reply(1));
  EXPECT_EQ(answers.of(1), err(1, "no_vault"));
  dispatcher.dispatch_command(
      call("create_vault", create_args("olena", kAdminPass, "doctor", "koval", kDoctorPass)),
      answers.reply(2));
  const std::string created = answers.of(2);
  const std::size_t at = created.find(R"("value":")") + 9;
  const std::string code = created.substr(at, 34);
  ASSERT_EQ(code.size(), 34u) << created;

  // Typed in lower case without hyphens, with spaces: the same code.
  std::string typed;
  for (const char c : code)
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  typed.insert(8, " ");
  std::string broken = code;
  broken[33] = broken[33] == '0' ? '1' : '0';  // a wrong check symbol
  dispatcher.dispatch_command(call("use_recovery_code", recovery_args(broken, "irina", "admin")),
                              answers.reply(3));
  EXPECT_EQ(answers.of(3), invalid(3, "code", "typo"));
  dispatcher.dispatch_command(call("use_recovery_code", recovery_args(typed, "irina", "nurse")),
                              answers.reply(4));
  EXPECT_EQ(answers.of(4), invalid(4, "role", "invalid"));

  std::atomic<int> locks{0};
  f.state->replace_session(std::make_unique<CountingStandIn>(&locks));
  const auto before = f.state->last_activity().monotonic;
  dispatcher.dispatch_command(call("use_recovery_code", recovery_args(typed, "irina", "admin")),
                              answers.reply(5));
  EXPECT_EQ(answers.of(5), ok(5, "null"));
  EXPECT_EQ(locks.load(), 1) << "the open session was locked first";
  EXPECT_FALSE(f.state->lock_session_slot().session) << "and the slot stays empty";
  EXPECT_EQ(f.state->last_activity().monotonic, before) << "no activity recorded";

  dispatcher.dispatch_command(call("use_recovery_code", recovery_args(typed, "irina2", "admin")),
                              answers.reply(6));
  EXPECT_EQ(answers.of(6), err(6, "wrong_credentials")) << "the code is spent";

  // The new administrator signs in; the log holds the recovery and the enrolment it made.
  dispatcher.dispatch_command(
      call("unlock", R"({"username":"irina","passphrase":"silver meadow beacon 19"})"),
      answers.reply(7));
  EXPECT_NE(answers.of(7).find(R"("username":"irina")"), std::string::npos) << answers.of(7);
  dispatcher.dispatch_command(call("audit_page", R"({"limit":200})"), answers.reply(8));
  const std::string audit = answers.of(8);
  const std::size_t used = audit.find(R"("vault.recovery_used")");
  EXPECT_NE(used, std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("staff.added")"), std::string::npos) << audit;
}

TEST(ShellExportFile, TheExportReplacesTheWholeFileThroughARename) {
  TempDir dir;
  const fs::path target = dir.path() / "halvorium-fhir-0190a1b2-2026-12-16.json";
  {
    std::ofstream old(target);
    old << std::string(10000, 'x');
  }
  fs::permissions(target, fs::perms(0640));
  ASSERT_TRUE(write_export_file(target, R"({"resourceType":"Bundle"})"));
  EXPECT_EQ(read_file(target), R"({"resourceType":"Bundle"})");
  // The replaced file keeps its permissions; a new export is the owner's alone.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  ASSERT_TRUE(write_export_file(dir.path() / "new.json", "{}"));
  EXPECT_EQ(fs::status(dir.path() / "new.json").permissions(), fs::perms(0600));
  fs::remove(dir.path() / "new.json");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() == target ? 0u : 1u;
  EXPECT_EQ(entries, 0u) << "no temporary file left behind";

  fs::create_directories(dir.path() / "a-folder");
  EXPECT_FALSE(write_export_file(dir.path() / "a-folder", "{}"));
  EXPECT_FALSE(write_export_file(dir.path() / "missing" / "x.json", "{}"));
}

// The files beside the chosen one are not the export's: "<name>.tmp" (a file or a planted link) is
// neither removed nor followed, and a failed write leaves nothing of its own behind.
TEST(ShellExportFile, LeavesOtherFilesAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "export.json";
  const fs::path victim = dir.path() / "victim";
  {
    std::ofstream(dir.path() / "export.json.tmp") << "the user's own notes";
    std::ofstream(victim) << "someone else's file";
  }
  ASSERT_TRUE(write_export_file(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(dir.path() / "export.json.tmp"), "the user's own notes");
  fs::remove(dir.path() / "export.json.tmp");
  fs::create_symlink(victim, dir.path() / "export.json.tmp");
  ASSERT_TRUE(write_export_file(target, "{\"a\":2}"));
  EXPECT_EQ(read_file(target), "{\"a\":2}");
  EXPECT_EQ(read_file(victim), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "export.json.tmp"));

  // A write that fails after its temporary file was made removes that file and nothing else.
  {
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("export.write.flushed", EIO);
    EXPECT_FALSE(write_export_file(target, "{\"a\":3}"));
  }
  EXPECT_EQ(read_file(target), "{\"a\":2}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"export.json", "export.json.tmp", "victim"}));
}

// A folder where no file can be created, holding a file that may be written: the file is written
// in place and keeps its mode. A link in the file's place, or no file, is a storage failure.
TEST(ShellExportFile, ReadOnlyFolderWithWritableFileIsWrittenInPlace) {
  TempDir dir;
  const fs::path target = dir.path() / "export.json";
  { std::ofstream(target) << std::string(5000, 'x'); }
  fs::permissions(target, fs::perms(0644));
  const auto refuse_new_files = [] {
    // Root may create files in any folder: the creation is refused through its fault point.
    hv::fault::arm_fail("export.write.created", EACCES, 0, 0);
  };
  {
    hv::fault::ScopedDisarm disarm;
    refuse_new_files();
    ASSERT_TRUE(write_export_file(target, "{\"bundle\":true}"));
  }
  EXPECT_EQ(read_file(target), "{\"bundle\":true}");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "elsewhere";
  fs::create_symlink(victim, dir.path() / "link.json");
  {
    hv::fault::ScopedDisarm disarm;
    refuse_new_files();
    EXPECT_FALSE(write_export_file(dir.path() / "link.json", "{}"));
    EXPECT_FALSE(write_export_file(dir.path() / "absent.json", "{}"));
  }
  EXPECT_EQ(read_file(victim), "elsewhere");
  EXPECT_FALSE(fs::exists(dir.path() / "absent.json"));

  if (::geteuid() != 0) {  // the real thing, where the permissions bind
    fs::permissions(dir.path(), fs::perms(0555));
    EXPECT_TRUE(write_export_file(target, "{\"again\":1}"));
    fs::permissions(dir.path(), fs::perms(0755));
    EXPECT_EQ(read_file(target), "{\"again\":1}");
  }
}

}  // namespace
}  // namespace hv::shell
