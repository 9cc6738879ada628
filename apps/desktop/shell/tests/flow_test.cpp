// Whole flows through the real dispatcher on real vaults in temporary folders (fast key-slot
// costs): a vault created from the set-up screen, signed in to, a staff member added, backups to
// a configured and a picked folder, the weakened settings audited, locked; and a demo vault whose
// doctor exports a patient as FHIR, with the audit entries each step leaves.

#include <gtest/gtest.h>
#include <hv/test_support/files.hpp>

#include <fstream>
#include <iterator>

#include "answer_shape.hpp"
#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

// One shell for a flow: the fixture with its temporary folder, state and fake window, and the real
// dispatcher over all command bodies. The dispatcher is built from members of f, so f has to stay
// declared before it. value() and error() come from the base and give the reply or the error of a
// command as JSON text.
struct Flow : CommandCalls<Flow> {
  CommandFixture f;
  Dispatcher dispatcher{f.state, f.app, all_command_bodies()};
  // Queues the answer of one coming dialog, so it is called before the command that opens the
  // dialog. A dialog with nothing queued answers cancelled, which some steps below use on purpose.
  void pick(const fs::path& p) {
    f.app->scripted.push(DialogLocation{DialogLocation::Kind::Path, p.native()});
  }
};

// The whole error text for a code that carries no further keys. Comparing with it also proves that
// field, reason and retryAfterSecs are null, so a leaked detail fails the test.
std::string code_only(std::string_view code) {
  return R"({"code":")" + std::string(code) +
         R"(","field":null,"reason":null,"retryAfterSecs":null})";
}

using ::hv::test_support::read_file;

constexpr std::string_view kCreate =
    R"({"admin":{"username":"olena","displayName":"Олена Адмін","role":"admin","department":null},)"
    R"("adminPassphrase":"quiet harbour lantern 48",)"
    R"("doctor":{"username":"koval","displayName":"Дмитро Коваль","role":"doctor","department":"emergency"},)"
    R"("doctorPassphrase":"amber valley compass 73"})";

// One long story on a single vault: later steps rely on what earlier ones left, such as the backup
// in the picked folder and the nurse's changed passphrase, so their order can't be changed freely.
TEST(ShellFlows, CreateSignInAddStaffBackUpAuditAndLock) {
  Flow w;
  ASSERT_EQ(w.value("create_vault", std::string(kCreate)).size(), 36u);

  // One wrong attempt brings no waiting time: retryAfterSecs is null, and the correct sign-in
  // right after it is let through.
  EXPECT_EQ(w.error("unlock", R"({"username":"olena","passphrase":"wrong wrong wrong 1"})"),
            code_only("wrong_credentials"));
  // The username is matched without its outer spaces and its capitals: " Olena " signs in olena,
  // and the reply carries the stored form.
  const std::string info =
      w.value("unlock", R"({"username":" Olena ","passphrase":"quiet harbour lantern 48"})");
  EXPECT_NE(info.find(R"("username":"olena")"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("manageVault":true)"), std::string::npos) << info;
  EXPECT_EQ(w.value("session"), info);

  const std::string added = w.value(
      "add_staff",
      R"({"member":{"username":"nurse.ira","displayName":"Ірина","role":"nurse","department":"emergency"},)"
      R"("passphrase":"copper lantern meadow 55"})");
  EXPECT_NE(added.find(R"("username":"nurse.ira")"), std::string::npos) << added;
  // The same normalising guards against doubles: "Nurse.Ira " becomes nurse.ira, which is taken.
  // The reply names the field at fault.
  EXPECT_EQ(
      w.error(
          "add_staff",
          R"({"member":{"username":"Nurse.Ira ","displayName":"Ірина","role":"nurse","department":"emergency"},)"
          R"("passphrase":"copper lantern meadow 55"})"),
      R"({"code":"invalid","field":"username","reason":"already taken","retryAfterSecs":null})");
  EXPECT_NE(w.value("list_staff").find("nurse.ira"), std::string::npos);

  // usb becomes a configured destination, picked is used for a single backup. picked stays out of
  // the settings, so it ends up with one entry, which the restore below depends on.
  const fs::path configured = w.f.dir.path() / "usb";
  const fs::path picked = w.f.dir.path() / "picked";
  fs::create_directories(configured);
  fs::create_directories(picked);
  w.pick(configured);
  EXPECT_NE(w.value("add_backup_destination").find(R"("appendOnly":false)"), std::string::npos);
  EXPECT_NE(w.value("backup_now").find(R"("stored":1,"failed":[])"), std::string::npos);
  w.pick(picked);
  EXPECT_NE(w.value("backup_to_folder").find(R"("stored":1,"failed":[])"), std::string::npos);
  const std::string status = w.value("backup_status");
  EXPECT_NE(status.find(R"("due":false)"), std::string::npos) << status;

  // Both settings are weaker than the defaults of 5 minutes and protection on, so the change has
  // to leave an audit entry. The two weakened values go into one entry, not two.
  EXPECT_EQ(
      w.value(
          "save_settings",
          R"({"settings":{"language":"uk","theme":"dark","autoLockMinutes":30,"contentProtection":false}})"),
      R"({"language":"uk","theme":"dark","autoLockMinutes":30,"contentProtection":false})");
  // An update channel changed by an administrator is audited through the same session.
  EXPECT_NE(w.value("set_update_settings", R"({"settings":{"channel":"beta","autoCheck":false}})")
                .find(R"("channel":"beta")"),
            std::string::npos);
  const std::string code = w.value("create_recovery_code");
  EXPECT_EQ(code.size(), 36u) << code;
  EXPECT_EQ(w.value("recovery_status"), R"({"set":true,"used":false})");

  const std::string audit = w.value("audit_page", R"({"limit":200})");
  for (const char* action : {"vault.created", "staff.enrolled", "staff.added", "backup.configured",
                             "backup.created", "settings.changed", "vault.recovery_configured"})
    EXPECT_NE(audit.find(std::string("\"") + action + "\""), std::string::npos) << action;
  EXPECT_NE(audit.find("contentProtection=off, autoLockMinutes=30"), std::string::npos) << audit;
  std::size_t settings_entries = 0;
  for (auto p = audit.find(R"("settings.changed")"); p != std::string::npos;
       p = audit.find(R"("settings.changed")", p + 1))
    ++settings_entries;
  EXPECT_EQ(settings_entries, 2u) << "the weakened settings and the update channel";
  EXPECT_NE(w.value("verify_audit").find(R"("ok":true)"), std::string::npos);

  // The count is taken just before, so the check is about this lock alone: it reloads the page
  // exactly once, whatever happened earlier.
  const int reloads = w.f.app->reloads.load();
  EXPECT_EQ(w.value("lock"), "null");
  EXPECT_EQ(w.f.app->reloads.load(), reloads + 1);
  EXPECT_EQ(w.value("session"), "null");
  EXPECT_EQ(w.error("list_staff"), code_only("locked"));

  // The new member signs in with the first passphrase.
  EXPECT_NE(w.value("unlock", R"({"username":"nurse.ira","passphrase":"copper lantern meadow 55"})")
                .find(R"("role":"nurse")"),
            std::string::npos);
  // An open session is not enough to change the passphrase: the current one has to be right as
  // well. After the change the old one no longer opens the account and the new one does.
  EXPECT_EQ(w.error("change_passphrase",
                    R"({"current":"not it at all 1","new":"river stone window 77"})"),
            code_only("wrong_credentials"));
  EXPECT_EQ(w.value("change_passphrase",
                    R"({"current":"copper lantern meadow 55","new":"river stone window 77"})"),
            "null");
  EXPECT_EQ(w.value("lock"), "null");
  EXPECT_EQ(
      w.error("unlock", R"({"username":"nurse.ira","passphrase":"copper lantern meadow 55"})"),
      code_only("wrong_credentials"));
  EXPECT_NE(
      w.value("unlock", R"({"username":"nurse.ira","passphrase":"river stone window 77"})").size(),
      0u);

  // The doctor grants the new nurse clinical access.
  EXPECT_EQ(w.value("lock"), "null");
  EXPECT_NE(
      w.value("unlock", R"({"username":"koval","passphrase":"amber valley compass 73"})").size(),
      0u);
  const std::string staff = w.value("list_staff");
  // Takes the nurse's id out of the list. A member's id is written before the username, so the
  // search runs backwards from her username; searching forwards would find the id of the next
  // member. The offset 6 is the length of "id":" and 36 that of a UUID as text.
  const std::size_t nurse_at = staff.rfind(R"("id":")", staff.find(R"("username":"nurse.ira")"));
  ASSERT_NE(nurse_at, std::string::npos) << staff;
  const std::string nurse = staff.substr(nurse_at + 6, 36);
  const std::string granted = w.value("grant_clinical_access", R"({"staffId":")" + nurse + "\"}");
  EXPECT_NE(granted.find(R"("username":"nurse.ira")"), std::string::npos) << granted;
  // A second grant finds nothing waiting and is refused as invalid, so repeating the command does
  // not silently succeed.
  EXPECT_EQ(
      w.error("grant_clinical_access", R"({"staffId":")" + nurse + "\"}"),
      R"({"code":"invalid","field":"staff","reason":"not awaiting clinical access","retryAfterSecs":null})");

  // Restoring the backup made to the picked folder, from the sign-in screen.
  EXPECT_EQ(
      w.error("restore_backup", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})"),
      code_only("not_found"));
  EXPECT_TRUE(w.f.state->lock_session_slot().session) << "nothing chosen: the session stays open";
  // The folder holds a single entry, so whichever the loop ends on is the backup.
  fs::path backup;
  for (const auto& e : fs::directory_iterator(picked)) backup = e.path();
  w.pick(backup);
  EXPECT_NE(w.value("choose_backup").find(R"("sameVault":true})"), std::string::npos);
  // A running backup refuses the restore before anyone is signed out.
  w.f.state->backup_runner().running = true;
  EXPECT_EQ(
      w.error("restore_backup", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})"),
      code_only("busy"));
  EXPECT_TRUE(w.f.state->lock_session_slot().session) << "busy: the session stays open";
  // The flag was set by hand, with no backup running that would clear it; left on, the restores
  // below would answer busy.
  w.f.state->backup_runner().running = false;
  // Past the busy check, the restore first closes the open session and then tries the credentials,
  // so a wrong passphrase still leaves the shell signed out. The chosen folder stays, and the next
  // try needs no new dialog.
  EXPECT_EQ(
      w.error("restore_backup", R"({"username":"olena","passphrase":"not the passphrase 1"})"),
      code_only("wrong_credentials"));
  EXPECT_FALSE(w.f.state->lock_session_slot().session) << "the open session was locked first";
  EXPECT_EQ(w.f.state->chosen_backup_folder(), backup) << "a failed restore keeps the choice";
  // This is the passphrase the nurse had when the backup was made, so it is her role and not her
  // credentials that the restore refuses.
  EXPECT_EQ(w.error("restore_backup",
                    R"({"username":"nurse.ira","passphrase":"copper lantern meadow 55"})"),
            code_only("forbidden"))
      << "only an administrator replaces a readable vault";
  // The nurse changed her passphrase after the backup: the restore names her, since the restored
  // vault knows only the passphrase she had then.
  const std::string restored =
      w.value("restore_backup", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})");
  EXPECT_EQ(restored,
            R"({"passphrasesNotRestored":[{"id":")" + nurse +
                R"(","username":"nurse.ira","displayName":"Ірина"}],"liveLogUnread":false})");
  EXPECT_EQ(test::answer_shape_difference(restored, "RestoreResult"), "");
  // A successful restore uses up the choice: the same command repeated has no backup to work on
  // and answers not_found.
  EXPECT_EQ(w.f.state->chosen_backup_folder(), std::nullopt);
  EXPECT_EQ(
      w.error("restore_backup", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})"),
      code_only("not_found"));
  // The restored vault is the one backed up: the nurse's first passphrase opens it again. The
  // restore's warning is for the administrators: the nurse signing in first does not take it;
  // the first administrator's session shows it, naming the members; the sessions after it no
  // longer do.
  const std::string first =
      w.value("unlock", R"({"username":"nurse.ira","passphrase":"copper lantern meadow 55"})");
  EXPECT_NE(first.size(), 0u);
  EXPECT_EQ(first.find("passphrase_not_restored"), std::string::npos) << first;
  EXPECT_EQ(w.value("lock"), "null");
  const std::string second =
      w.value("unlock", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})");
  EXPECT_NE(
      second.find(
          R"({"code":"passphrase_not_restored","detail":"These members changed their passphrase after the backup was made and sign in with the one they had then: Ірина (nurse.ira)."})"),
      std::string::npos)
      << second;
  EXPECT_NE(w.value("session").find(R"("code":"passphrase_not_restored")"), std::string::npos)
      << "the session command lists it while that session lasts";
  EXPECT_EQ(w.value("lock"), "null");
  const std::string third =
      w.value("unlock", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})");
  EXPECT_NE(third.size(), 0u);
  EXPECT_EQ(third.find("passphrase_not_restored"), std::string::npos) << third;
  // The log read here belongs to the restored vault, so this entry was added after the backup was
  // put in place.
  EXPECT_NE(w.value("audit_page", R"({"limit":200})").find(R"("vault.restored")"),
            std::string::npos);
}

// An administrator whose passphrase changed after the backup restores it: her slot in the backup
// opens with the passphrase of then, her account in the vault here with the session she is
// signed in with, or with her passphrase now. The refusal without either names the field and
// never says she is no administrator.
TEST(ShellFlows, AnAdministratorWhosePassphraseChangedSinceTheBackupRestoresIt) {
  Flow w;
  ASSERT_EQ(w.value("create_vault", std::string(kCreate)).size(), 36u);
  EXPECT_NE(
      w.value("unlock", R"({"username":"olena","passphrase":"quiet harbour lantern 48"})").size(),
      0u);
  const fs::path picked = w.f.dir.path() / "picked";
  fs::create_directories(picked);
  w.pick(picked);
  EXPECT_NE(w.value("backup_to_folder").find(R"("stored":1,"failed":[])"), std::string::npos);
  // The backup is made before the passphrase changes, so from here on olena has two: quiet harbour
  // lantern 48 opens the backup, north window copper 91 opens the vault in place.
  EXPECT_EQ(w.value("change_passphrase",
                    R"({"current":"quiet harbour lantern 48","new":"north window copper 91"})"),
            "null");
  EXPECT_EQ(w.value("lock"), "null");
  fs::path backup;
  for (const auto& e : fs::directory_iterator(picked)) backup = e.path();

  const std::string old_only = R"({"username":"olena","passphrase":"quiet harbour lantern 48"})";
  w.pick(backup);
  EXPECT_NE(w.value("choose_backup").find(R"("sameVault":true})"), std::string::npos);
  // No session is open now, so nothing vouches for her in the vault in place. The reply is kept to
  // check that a wrong currentPassphrase gets the very same text as a missing one.
  const std::string refused = w.error("restore_backup", old_only);
  EXPECT_EQ(
      refused,
      R"({"code":"invalid","field":"currentPassphrase","reason":"the passphrase doesn't open your account in the vault on this computer","retryAfterSecs":null})");
  EXPECT_EQ(
      w.error(
          "restore_backup",
          R"({"username":"olena","passphrase":"quiet harbour lantern 48","currentPassphrase":"not it at all 5"})"),
      refused);
  // With her passphrase now.
  EXPECT_NE(
      w.value(
           "restore_backup",
           R"({"username":"olena","passphrase":"quiet harbour lantern 48","currentPassphrase":"north window copper 91"})")
          .find(R"("username":"olena")"),
      std::string::npos)
      << "she is named: the restored vault knows her passphrase of then";
  // The restored vault opens with the passphrase of then; she changes it again, stays signed in
  // and restores with the session.
  EXPECT_NE(w.value("unlock", old_only).size(), 0u);
  EXPECT_EQ(w.value("change_passphrase",
                    R"({"current":"quiet harbour lantern 48","new":"north window copper 91"})"),
            "null");
  w.pick(backup);
  EXPECT_NE(w.value("choose_backup").find(R"("sameVault":true})"), std::string::npos);
  EXPECT_TRUE(w.f.state->lock_session_slot().session);
  // The same request that was refused while signed out now succeeds: the open session takes the
  // place of currentPassphrase. The restore closes it, and the passphrase of the backup opens the
  // vault again.
  EXPECT_NE(w.value("restore_backup", old_only).find(R"("username":"olena")"), std::string::npos);
  EXPECT_FALSE(w.f.state->lock_session_slot().session);
  EXPECT_NE(w.value("unlock", old_only).size(), 0u);
}

TEST(ShellFlows, ADemoDoctorExportsAPatientAsFhir) {
  Flow w;
  EXPECT_EQ(w.value("create_demo_vault"), "null");
  EXPECT_NE(w.value("unlock", R"({"username":"dr.koval","passphrase":"trial-medic1"})")
                .find(R"("demo":true)"),
            std::string::npos);
  const std::string page =
      w.value("list_patients", R"({"query":{"onlyMyDepartment":true,"limit":1}})");
  const std::size_t at = page.find(R"("id":")");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string patient = page.substr(at + 6, 36);
  const std::string pid = R"({"patientId":")" + patient + "\"}";

  const std::string chart = w.value("open_chart", pid);
  EXPECT_NE(chart.find(R"("records":)"), std::string::npos);
  EXPECT_NE(w.value("emergency_card", pid).find(R"("allergies":)"), std::string::npos);
  const std::string summary =
      w.value("patient_summary", R"({"patientId":")" + patient + R"(","language":"en"})");
  EXPECT_NE(summary.find(R"("language":"en")"), std::string::npos) << summary;
  const std::size_t record_at = chart.find(R"("recordId":")");
  ASSERT_NE(record_at, std::string::npos) << chart.substr(0, 400);
  const std::string record = chart.substr(record_at + 12, 36);
  EXPECT_EQ(w.value("record_history", R"({"recordId":")" + record + "\"}").front(), '[');
  EXPECT_EQ(w.value("log_print", pid), "null");
  EXPECT_EQ(w.value("export_fhir", pid), R"({"saved":false,"fileName":null})") << "cancelled";
  // One request so far: the commands before the export opened no dialog. The suggested file name
  // has to start with halvorium-fhir- and the first 8 characters of the patient's id.
  const auto requests = w.f.app->scripted.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].save.filter_name, "FHIR JSON");
  EXPECT_EQ(requests[0].save.extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(requests[0].save.default_name.rfind("halvorium-fhir-" + patient.substr(0, 8) + "-", 0),
            0u)
      << requests[0].save.default_name;

  // The target exists already and holds 100000 spaces, so the export has to write over a file. The
  // inner block closes the stream, which flushes its contents before the export opens the path.
  const fs::path target = w.f.dir.path() / "експорт.json";
  {
    std::ofstream old(target);
    old << std::string(100000, ' ');
  }
  // This time the dialog answers with a percent-encoded file URL. %D0%B5 is the UTF-8 form of the
  // first letter of the name, and so on; the reply has to give the decoded name.
  w.f.app->scripted.push(DialogLocation{
      DialogLocation::Kind::Url,
      "file://" + w.f.dir.path().string() + "/%D0%B5%D0%BA%D1%81%D0%BF%D0%BE%D1%80%D1%82.json"});
  EXPECT_EQ(w.value("export_fhir", pid), R"({"saved":true,"fileName":"експорт.json"})");
  const std::string bundle = read_file(target);
  EXPECT_EQ(bundle.rfind("{\n  \"", 0), 0u) << bundle.substr(0, 40);
  EXPECT_NE(bundle.find(R"("resourceType": "Bundle")"), std::string::npos);
  EXPECT_EQ(bundle.find("          \n"), std::string::npos);
  // A file URL with a host names no path on this computer, so the export answers storage.
  w.f.app->scripted.push(DialogLocation{DialogLocation::Kind::Url, "file://server/share/x.json"});
  EXPECT_EQ(w.error("export_fhir", pid), code_only("storage"));

  EXPECT_EQ(w.value("lock"), "null");
  EXPECT_NE(w.value("unlock", R"({"username":"admin.tkachuk","passphrase":"trial-boss"})").size(),
            0u);
  const std::string audit = w.value("audit_page", R"({"limit":200})");
  // The doctor made three export calls: one cancelled, one saved and one with the refused URL.
  std::size_t exports = 0;
  for (auto p = audit.find(R"("export.fhir")"); p != std::string::npos;
       p = audit.find(R"("export.fhir")", p + 1))
    ++exports;
  EXPECT_EQ(exports, 3u) << "the export is logged before the dialog, whatever the dialog answers";
  for (const char* action : {"chart.opened", "emergency.viewed", "summary.viewed",
                             "record.history_viewed", "export.print"})
    EXPECT_NE(audit.find(std::string("\"") + action + "\""), std::string::npos) << action;
  // The administrator may read the log but not export a patient. This call comes after the count
  // and does not change the 3.
  EXPECT_EQ(w.error("export_fhir", pid), code_only("forbidden"));
}

}  // namespace
}  // namespace hv::shell
