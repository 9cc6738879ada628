// The backup commands through the real dispatcher over the backup test vault (a keyed database
// with a signed audit log): real snapshots copied into temporary destinations, the permission
// guard before the picker, the picker's cancel and URL answers, the probe before the list change,
// and the long commands answering from the run time's threads.

#include <gtest/gtest.h>

#include <hv/app/backup/names.hpp>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

// Each `run` takes the next id, so the first argument of `err` and `ok` in a test is the count of
// calls made so far on that fixture. Adding a call in the middle of a test shifts the numbers of
// the ones below it.
struct BackupFixture : CommandFixture {
  app::testing::BackupVault vault;
  std::shared_ptr<app::testing::FakeClock> clock =
      std::make_shared<app::testing::FakeClock>(app::testing::kStartMs);
  Dispatcher dispatcher{state, app};
  Answers answers;
  std::int64_t id = 0;

  // The reference is taken before the pointer moves into the state. Tests use it only until the
  // next `sign_in`, which puts another session in its place under a serial of its own.
  BackupOpenSession& sign_in(bool admin, std::uint64_t serial = 1) {
    auto open = std::make_unique<BackupOpenSession>(vault, clock, serial, admin);
    BackupOpenSession& s = *open;
    state->replace_session(std::move(open));
    return s;
  }
  // Blocks until the answer is in. A command that does not answer gives "<no answer>" after 60 s,
  // so the comparison fails instead of the test hanging.
  std::string run(std::string name, std::string args = "{}") {
    dispatcher.dispatch_command(call(std::move(name), std::move(args)), answers.reply(++id));
    return answers.of(id);
  }
  fs::path folder(const std::string& name) {
    const fs::path p = vault.root() / name;
    fs::create_directories(p);
    return p;
  }
  // Must come before the command, because it queues the answer to one dialog. A dialog with
  // nothing queued counts as cancelled, and the tests rely on that for their "null" answers.
  void pick(const fs::path& p) {
    app->scripted.push(DialogLocation{DialogLocation::Kind::Path, p.native()});
  }
};

TEST(ShellBackupCommands, BackupNowAnswersTheRunnersOutcomes) {
  BackupFixture f;
  EXPECT_EQ(f.run("backup_now"), err(1, "locked"));
  BackupOpenSession& doctor = f.sign_in(false);
  // The same doctor gets `no_destinations` with an empty list and `forbidden` once a folder is
  // listed, so the list is looked at before the role.
  EXPECT_EQ(f.run("backup_now"), err(2, "no_destinations"));
  doctor.session.destinations = {f.folder("a").string()};
  EXPECT_EQ(f.run("backup_now"), err(3, "forbidden")) << "manual runs are for administrators";

  BackupOpenSession& admin = f.sign_in(true, 2);
  EXPECT_EQ(f.run("backup_now"), err(4, "no_destinations"));
  // A run refused for want of destinations leaves no last attempt behind.
  EXPECT_FALSE(f.state->backup_runner().last_attempt_copy().has_value());
  // One folder exists and "gone" does not, since its path is put together without `folder`. The
  // run still succeeds, with one copy stored and one failure listed.
  admin.session.destinations = {f.folder("a").string(), (f.vault.root() / "gone").string()};
  const std::string got = f.run("backup_now");
  // The answer is matched in two pieces because the temporary path between them differs from run
  // to run.
  EXPECT_NE(got.find(R"("stored":1,"failed":[{"destination":")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(gone","code":"storage"}])"), std::string::npos) << got;
  EXPECT_EQ(f.answers.thread_of(5), "hv-command") << "a long command answers from its task";
  // Two destinations were tried, but the run leaves a single audit entry.
  ASSERT_EQ(admin.session.appended.size(), 1u);
  EXPECT_EQ(admin.session.appended[0].action, "backup.created");

  const std::string status = f.run("backup_status");
  EXPECT_NE(status.find(R"("running":false,"lastAttempt":{"at":")"), std::string::npos) << status;
  EXPECT_EQ(f.answers.thread_of(6), current_thread_name()) << "backup_status is synchronous";

  // A run while another one holds the running flag answers busy.
  f.state->backup_runner().running = true;
  // The flag is set by hand, so `busy` can be tested without a second run that would have to be
  // kept going.
  EXPECT_EQ(f.run("backup_now"), err(7, "busy"));
  f.state->backup_runner().running = false;
}

TEST(ShellBackupCommands, BackupToFolderChecksFirstThenAsksForTheFolder) {
  BackupFixture f;
  EXPECT_EQ(f.run("backup_to_folder"), err(1, "locked"));
  f.sign_in(false);
  EXPECT_EQ(f.run("backup_to_folder"), err(2, "forbidden"));
  EXPECT_TRUE(f.app->scripted.requests().empty()) << "no dialog before the guard passed";

  BackupOpenSession& admin = f.sign_in(true, 2);
  EXPECT_EQ(f.run("backup_to_folder"), ok(3, "null")) << "cancelled";
  EXPECT_FALSE(f.state->backup_runner().last_attempt_copy().has_value()) << "no run started";
  // A file URL that names another host is not a local folder, so it ends in `storage` and nothing
  // is copied.
  f.app->scripted.push(DialogLocation{DialogLocation::Kind::Url, "file://nas/backups"});
  EXPECT_EQ(f.run("backup_to_folder"), err(4, "storage"));

  const fs::path picked = f.folder("picked");
  // The host `localhost` is accepted. The path is added straight after it, so its leading slash is
  // what ends the host name.
  f.app->scripted.push(
      DialogLocation{DialogLocation::Kind::Url, "file://localhost" + picked.string()});
  const std::string got = f.run("backup_to_folder");
  EXPECT_NE(got.find(R"("stored":1,"failed":[])"), std::string::npos) << got;
  EXPECT_TRUE(admin.session.destinations.empty()) << "the configured list is not changed";
  // A backup is one subfolder of the picked folder, so only directories are counted.
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(picked)) backups += e.is_directory() ? 1u : 0u;
  EXPECT_EQ(backups, 1u);
  // Three dialogs for five calls: the cancelled one and the two URLs. The locked and the forbidden
  // call opened none.
  EXPECT_EQ(f.app->scripted.requests().size(), 3u);
}

TEST(ShellBackupCommands, AddBackupDestinationProbesThenAppendsToTheList) {
  BackupFixture f;
  BackupOpenSession& admin = f.sign_in(true);
  const fs::path first = f.folder("first");
  admin.session.destinations = {first.string()};
  EXPECT_EQ(f.run("add_backup_destination"), ok(1, "null")) << "cancelled";
  EXPECT_TRUE(admin.session.appended.empty());

  const fs::path second = f.folder("second");
  f.pick(second);
  const std::string added = f.run("add_backup_destination");
  // The new folder goes to the end of the list. The paths are pasted in without JSON escaping,
  // which holds as long as they contain no quote or backslash.
  EXPECT_NE(added.find(R"({"settings":{"destinations":[")" + first.string() + "\",\"" +
                       second.string() + R"("],)"),
            std::string::npos)
      << added;
  EXPECT_NE(added.find(R"("appendOnly":false})"), std::string::npos) << added;
  EXPECT_TRUE(fs::is_empty(second)) << "the probe cleaned up after itself";
  // The cancelled call left no entry, so this one belongs to the folder just added.
  ASSERT_EQ(admin.session.appended.size(), 1u);
  EXPECT_EQ(admin.session.appended[0].action, "backup.configured");

  f.pick(second);
  EXPECT_EQ(
      f.run("add_backup_destination"),
      err_full(
          3,
          R"({"code":"invalid","field":"destination","reason":"duplicate","retryAfterSecs":null})"));
  f.pick(f.vault.root() / "no-such-folder");
  EXPECT_EQ(f.run("add_backup_destination"), err(4, "storage")) << "the probe cannot write there";
  // A Linux folder name may hold the byte 0xff, but valid UTF-8 never does, so the folder can be
  // made while its path cannot be written as JSON text.
  const fs::path odd = f.vault.root() / std::string("bad\xff", 4);
  fs::create_directories(odd);
  f.pick(odd);
  EXPECT_EQ(
      f.run("add_backup_destination"),
      err_full(
          5,
          R"({"code":"invalid","field":"destination","reason":"not valid text","retryAfterSecs":null})"));
  EXPECT_TRUE(fs::is_empty(odd)) << "not probed";
  // The duplicate, the missing folder and the unreadable name all left the list as it was.
  EXPECT_EQ(admin.session.destinations,
            (std::vector<std::string>{first.string(), second.string()}));

  f.sign_in(false, 2);
  EXPECT_EQ(f.run("add_backup_destination"), err(6, "forbidden"));
}

TEST(ShellBackupCommands, RemoveBackupDestinationDropsExactMatchesAndAlwaysRecordsTheList) {
  BackupFixture f;
  EXPECT_EQ(f.run("remove_backup_destination", R"({"destination":"/a"})"), err(1, "locked"));
  BackupOpenSession& admin = f.sign_in(true);
  admin.session.destinations = {"/srv/a", "/srv/b"};
  // Matching is case-sensitive: "/srv/A" does not remove "/srv/a", and the command still succeeds
  // with the full list.
  EXPECT_EQ(
      f.run("remove_backup_destination", R"({"destination":"/srv/A"})"),
      ok(2,
         R"({"destinations":["/srv/a","/srv/b"],"lastBackupAt":null,"lastBackupId":null,"due":true,"logDamaged":false})"));
  EXPECT_EQ(
      f.run("remove_backup_destination", R"({"destination":"/srv/a"})"),
      ok(3,
         R"({"destinations":["/srv/b"],"lastBackupAt":null,"lastBackupId":null,"due":true,"logDamaged":false})"));
  EXPECT_EQ(admin.session.appended.size(), 2u) << "an entry also for a text not in the list";
  // The doctor's list holds the very folder to remove, so `forbidden` can only come from the role.
  f.sign_in(false, 2).session.destinations = {"/srv/b"};
  EXPECT_EQ(f.run("remove_backup_destination", R"({"destination":"/srv/b"})"), err(4, "forbidden"));
}

TEST(ShellBackupCommands, BackupStatusIsForAdministrators) {
  BackupFixture f;
  EXPECT_EQ(f.run("backup_status"), err(1, "locked"));
  f.sign_in(false);
  EXPECT_EQ(f.run("backup_status"), err(2, "forbidden"));
  f.sign_in(true, 2);
  f.state->backup_runner().running = true;
  // With no destinations no backup is due, although none was ever made. The removal test above has
  // the same null times with folders listed, and there `due` is true.
  EXPECT_EQ(
      f.run("backup_status"),
      ok(3,
         R"({"settings":{"destinations":[],"lastBackupAt":null,"lastBackupId":null,"due":false,"logDamaged":false},"running":true,"lastAttempt":null})"));
  f.state->backup_runner().running = false;
}

TEST(ShellBackupCommands, ChooseBackupRemembersAFolderOnlyOnceItsPreviewSucceeded) {
  BackupFixture f;
  BackupOpenSession& admin = f.sign_in(true);
  const fs::path dest = f.folder("dest");
  f.pick(dest);
  ASSERT_NE(f.run("backup_to_folder").find(R"("stored":1)"), std::string::npos);
  fs::path backup;
  // The folder was empty before the run, so the loop ends on its only entry, the new backup.
  for (const auto& e : fs::directory_iterator(dest)) backup = e.path();
  ASSERT_FALSE(backup.empty());
  (void)admin;
  (void)f.state->close_session();

  // The session was closed just above: choosing a backup needs no sign-in.
  EXPECT_EQ(f.run("choose_backup"), ok(2, "null")) << "cancelled";
  f.pick(backup);
  const std::string preview = f.run("choose_backup");
  EXPECT_NE(preview.find(R"({"id":")" + backup.filename().string() + R"(","createdAt":")"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find(R"("sameVault":null})"), std::string::npos) << "no vault on this computer";
  EXPECT_EQ(f.state->chosen_backup_folder(), backup);
  EXPECT_EQ(f.run("choose_backup"), ok(4, "null")) << "cancelled: the choice stays";
  EXPECT_EQ(f.state->chosen_backup_folder(), backup);

  f.pick(dest);  // a folder that holds a backup but is none
  const std::string refused = f.run("choose_backup");
  EXPECT_EQ(refused.find("\"ok\":true"), std::string::npos) << refused;
  EXPECT_EQ(f.state->chosen_backup_folder(), std::nullopt) << "a failed preview forgets the choice";

  // While an update installation is claimed, `choose_backup` is refused with `in_use`. The claim
  // is given back at the end.
  ASSERT_TRUE(f.state->updates().claim_install());
  EXPECT_EQ(f.run("choose_backup"), err(6, "in_use"));
  f.state->updates().clear_installing();
}

}  // namespace
}  // namespace hv::shell
