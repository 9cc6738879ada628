// rotate_keys and remove_staff through the real dispatcher on a real vault: the refusals that
// leave the session open (and the page as it was), the rotation that consumes the session and
// reloads the page, and the removed member who can no longer sign in.

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

// The dispatcher is built from the fixture's state and app, so f has to stay declared before it.
struct RotationFlow {
  CommandFixture f;
  Dispatcher dispatcher{f.state, f.app};
  Answers answers;
  std::int64_t id = 0;

  // The answer without its id: "ok":true,"value":...} or "ok":false,"error":...}.
  std::string run(std::string name, std::string args = "{}") {
    // A new id for each call keeps one reply from being mistaken for another.
    dispatcher.dispatch_command(call(std::move(name), std::move(args)), answers.reply(++id));
    const std::string got = answers.of(id);
    // The first comma ends the id field, so the rest can be compared whatever the call number. The
    // closing brace stays, which is why okv and errj end in a brace that they never open.
    return got.substr(got.find(',') + 1);
  }
};

std::string okv(std::string_view value) {
  return "\"ok\":true,\"value\":" + std::string(value) + "}";
}
std::string errj(std::string_view error) {
  return "\"ok\":false,\"error\":" + std::string(error) + "}";
}
// For errors that carry a code alone; those with a field or a reason are spelled out in full
// through errj.
std::string errc(std::string_view code) {
  return errj(R"({"code":")" + std::string(code) +
              R"(","field":null,"reason":null,"retryAfterSecs":null})");
}

constexpr std::string_view kCreate =
    R"({"admin":{"username":"olena","displayName":"Олена Адмін","role":"admin","department":null},)"
    R"("adminPassphrase":"quiet harbour lantern 48",)"
    R"("doctor":{"username":"koval","displayName":"Дмитро Коваль","role":"doctor","department":"emergency"},)"
    R"("doctorPassphrase":"amber valley compass 73"})";
constexpr std::string_view kAdmin =
    R"({"username":"olena","passphrase":"quiet harbour lantern 48"})";
constexpr std::string_view kDoctor =
    R"({"username":"koval","passphrase":"amber valley compass 73"})";

// Finds the username, then searches backwards for the nearest id, so it relies on id coming before
// username within the same object. The 6 skips the characters of "id":" and 36 is the length of a
// UUID in text form. The username must be present, otherwise the backward search starts at the end
// and returns the last id in the text.
std::string id_of(const std::string& json, std::string_view username) {
  const std::size_t user = json.find("\"username\":\"" + std::string(username) + "\"");
  const std::size_t at = json.rfind("\"id\":\"", user);
  return json.substr(at + 6, 36);
}

TEST(ShellRotationCommands, RefusalsLeaveTheSessionOpenAndTheRotationConsumesIt) {
  RotationFlow w;
  const auto before = w.f.state->last_activity().monotonic;
  // Lets the monotonic clock advance, so that the strict comparison below can hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(w.run("rotate_keys"), errc("locked"));
  EXPECT_GT(w.f.state->last_activity().monotonic, before) << "activity also when refused";
  // The message must start right after the opening quote, which shows that the error is a plain
  // string and not an object with a code. No session is open yet, so bad arguments are reported
  // ahead of locked.
  EXPECT_EQ(w.run("remove_staff", R"({"staffId":"nope"})").find("invalid args `staffId`"),
            std::string("\"ok\":false,\"error\":\"").size());

  ASSERT_NE(w.run("create_vault", std::string(kCreate)).find("\"ok\":true"), std::string::npos);
  ASSERT_NE(w.run("unlock", std::string(kDoctor)).find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(w.run("rotate_keys"), errc("forbidden"));
  EXPECT_TRUE(w.f.state->lock_session_slot().session) << "the doctor stays signed in";
  EXPECT_EQ(w.f.app->reloads.load(), 0);

  ASSERT_NE(w.run("unlock", std::string(kAdmin)).find("\"ok\":true"), std::string::npos);
  // Imitates a backup in progress. It has to be reset before the rotation further down, which
  // would otherwise answer busy too.
  w.f.state->backup_runner().running = true;
  EXPECT_EQ(w.run("rotate_keys"), errc("busy"));
  w.f.state->backup_runner().running = false;

  // The ids come from the vault itself and are read while the administrator is still signed in.
  const std::string staff = w.run("list_staff");
  const std::string self = id_of(staff, "olena");
  const std::string doctor = id_of(staff, "koval");
  EXPECT_EQ(
      w.run("remove_staff", R"({"staffId":")" + self + "\"}"),
      errj(R"({"code":"invalid","field":"staff","reason":"yourself","retryAfterSecs":null})"));
  // The vault holds only olena and koval at this point, so removing koval would leave no
  // clinician.
  EXPECT_EQ(
      w.run("remove_staff", R"({"staffId":")" + doctor + "\"}"),
      errj(
          R"({"code":"invalid","field":"staff","reason":"last clinician","retryAfterSecs":null})"));
  // A well-formed UUID that belongs to nobody passes argument parsing and fails at the lookup,
  // unlike the text nope above.
  EXPECT_EQ(w.run("remove_staff", R"({"staffId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"),
            errc("not_found"));
  EXPECT_EQ(w.f.app->reloads.load(), 0) << "no refusal reloads the page";

  EXPECT_EQ(w.run("rotate_keys"), okv("null"));
  // The reply is delivered from the command thread, not from the thread that dispatched the call.
  EXPECT_EQ(w.answers.thread_of(w.id), "hv-command");
  EXPECT_EQ(w.f.app->reloads.load(), 1);
  EXPECT_FALSE(w.f.state->lock_session_slot().session) << "nobody signed in";
  ASSERT_NE(w.run("unlock", std::string(kDoctor)).find("\"ok\":true"), std::string::npos)
      << "passphrases are unchanged";

  // A second administrator, added and then removed: the removal's keys no longer open for them.
  ASSERT_NE(w.run("unlock", std::string(kAdmin)).find("\"ok\":true"), std::string::npos);
  const std::string added = w.run(
      "add_staff",
      R"({"member":{"username":"petro","displayName":"Петро Адмін","role":"admin","department":null},)"
      R"("passphrase":"violet canyon ember 64"})");
  ASSERT_NE(added.find("\"ok\":true"), std::string::npos) << added;
  const std::string petro = id_of(added, "petro");
  // Removal ends in the same way as a rotation: the page is reloaded, taking the count from 1 to
  // 2, and the administrator has to unlock again before the next command.
  EXPECT_EQ(w.run("remove_staff", R"({"staffId":")" + petro + "\"}"), okv("null"));
  EXPECT_EQ(w.f.app->reloads.load(), 2);
  // A removed member gets the answer for wrong credentials, with nothing to say that the account
  // once existed.
  EXPECT_EQ(w.run("unlock", R"({"username":"petro","passphrase":"violet canyon ember 64"})"),
            errc("wrong_credentials"));
  ASSERT_NE(w.run("unlock", std::string(kAdmin)).find("\"ok\":true"), std::string::npos);
  // Removing the same member twice is an ordinary not_found, which also shows that the first
  // removal was stored.
  EXPECT_EQ(w.run("remove_staff", R"({"staffId":")" + petro + "\"}"), errc("not_found"));
}

}  // namespace
}  // namespace hv::shell
