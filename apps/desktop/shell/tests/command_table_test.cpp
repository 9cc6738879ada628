// The command table over real vaults in temporary folders (fast key-slot costs), through the real
// dispatcher with every body the program installs:
// - where the sixteen long commands do their work: never on the calling (window) thread; the vault
//   work on the blocking pool, the export and the update check on the command's own task;
// - the audit entries each command leaves, in order, and the reads that leave none;
// - the refusals of the sign-in, the session commands and the administration commands that the
//   other command tests do not reach.

#include <gtest/gtest.h>
#include <hv/test_support/files.hpp>

#include <fstream>
#include <iterator>
#include <regex>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

using namespace test;

// Nothing listens there: every update check answers offline at once.
UpdateSite offline_site() {
  UpdateSite site = UpdateSite::built_in();
  // Only the address changes; the other settings of the site stay as built in.
  site.base_url = "https://127.0.0.1:1/";
  return site;
}

// The order of the members matters: `base` is made from `dir`, `state` from `base` and `clock`,
// and `dispatcher` from `state` and `app`. Moving one above what it is built from would read an
// object that does not exist yet.
struct Table : CommandCalls<Table> {
  // A program on the folders below `root` (by default a fresh temporary folder); `workers` and
  // `blocking` size the run time.
  explicit Table(std::optional<fs::path> root = std::nullopt,
                 CommandBodies bodies = all_command_bodies(), std::size_t workers = 2,
                 std::size_t blocking = 4)
      : base(root ? *root : dir.path()),
        state(std::make_shared<AppState>(base / "local", base / "roaming" / "witness",
                                         fast_vault_service_factory(clock), offline_site())),
        dispatcher(state, app, std::move(bodies), workers, blocking) {}

  TempDir dir;
  fs::path base;
  // Shared with the vault service through the factory, so each time the service reads the clock,
  // the name of the reading thread is noted.
  std::shared_ptr<PlacementClock> clock = std::make_shared<PlacementClock>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Dispatcher dispatcher;
  // One call answers one dialog. A test that runs a dialog command twice has to pick twice.
  void pick(const fs::path& p) {
    app->scripted.push(DialogLocation{DialogLocation::Kind::Path, p.native()});
  }
  fs::path folder(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
};

// The bare error object, as `error` returns it once the envelope is cut off.
std::string code_only(std::string_view code) {
  return R"({"code":")" + std::string(code) +
         R"(","field":null,"reason":null,"retryAfterSecs":null})";
}
// Field and reason are pasted in unescaped, so they must not contain quotes or backslashes.
std::string invalid(std::string_view field, std::string_view reason) {
  return R"({"code":"invalid","field":")" + std::string(field) + R"(","reason":")" +
         std::string(reason) + R"(","retryAfterSecs":null})";
}

// The text of `key` at its first place after `from` ("key":"<text>").
std::string text_after(const std::string& json, std::string_view key, std::size_t from = 0) {
  const std::string head = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(head, from);
  // A missing key gives an empty text, which callers notice by checking the length, 36 for an id.
  if (at == std::string::npos) return {};
  const std::size_t start = at + head.size();
  // The value is taken up to the next quote, which suits ids and codes, as they contain none.
  return json.substr(start, json.find('"', start) - start);
}
// The id of the staff member or patient whose object holds `marker`.
std::string id_before(const std::string& json, std::string_view marker) {
  const std::size_t m = json.find(marker);
  if (m == std::string::npos) return {};
  // Searches backwards from the marker, so it finds the nearest id written before it. This relies
  // on an object listing its id ahead of the marker. "recordId" is not mistaken for it, because
  // the quote must come right before the i.
  const std::size_t at = json.rfind(R"("id":")", m);
  // The pattern "id":" is 6 characters long, and an id is 36 characters of UUID text.
  return at == std::string::npos ? std::string() : json.substr(at + 6, 36);
}

// The new vault gets two accounts at once, the administrator olena and the doctor koval.
constexpr std::string_view kCreate =
    R"({"admin":{"username":"olena","displayName":"Олена Адмін","role":"admin","department":null},)"
    R"("adminPassphrase":"quiet harbour lantern 48",)"
    R"("doctor":{"username":"koval","displayName":"Дмитро Коваль","role":"doctor","department":"emergency"},)"
    R"("doctorPassphrase":"amber valley compass 73"})";
constexpr std::string_view kAdmin =
    R"({"username":"olena","passphrase":"quiet harbour lantern 48"})";
// Valid only after `change_passphrase` has really run. The test that drops that command's job goes
// on signing in with `kAdmin`.
constexpr std::string_view kAdminNew =
    R"({"username":"olena","passphrase":"maple orbit signal 29"})";
constexpr std::string_view kNurse =
    R"({"member":{"username":"nurse.ira","displayName":"Ірина","role":"nurse","department":"emergency"},)"
    R"("passphrase":"copper lantern meadow 55"})";
// The demo vault's accounts.
constexpr std::string_view kDemoDoctor = R"({"username":"dr.koval","passphrase":"trial-medic1"})";
constexpr std::string_view kDemoAdmin = R"({"username":"admin.tkachuk","passphrase":"trial-boss"})";
constexpr std::string_view kDemoNurse = R"({"username":"nurse.bondar","passphrase":"trial-nurse"})";

// ---- where the long commands run ---------------------------------------------------------------

struct Placement {
  std::string command;
  std::string answer;
  std::set<std::string> clock_threads;  // the threads that read the vault service's clock
  // The thread that delivered the answer, which need not be one of those that did the work.
  std::string answered_on;
};

TEST(ShellLongCommands, NoneRunsItsWorkOnTheCallingThreadAndTheVaultWorkRunsOnTheBlockingPool) {
  // The test's own thread plays the part of the window thread.
  const std::string window = current_thread_name();
  std::vector<Placement> seen;
  const auto note = [&seen](Table& t, std::string name, std::string args = "{}") {
    // Forgets the reads of earlier commands, so the set belongs to this command alone.
    t.clock->reset();
    // The order in the braces matters and is guaranteed to run left to right: the command has
    // finished before the clock's threads and the answering thread are read. Arguments in
    // parentheses would have no such order.
    Placement p{name, t.run(name, std::move(args)), t.clock->threads(), t.answers.thread_of(t.id)};
    seen.push_back(std::move(p));
    return seen.back().answer;
  };

  // The calls form one story, and each needs what the earlier ones left: the code from the
  // creation, the nurse to remove, the destination for `backup_now` and the picked folder for
  // `choose_backup`.
  Table t;
  const std::string created = note(t, "create_vault", std::string(kCreate));
  const std::string code = text_after(created, "value");
  ASSERT_EQ(code.size(), 34u) << created;
  // Needs no session: the code is used before anyone has signed in.
  note(
      t, "use_recovery_code",
      R"({"code":")" + code +
          R"(","member":{"username":"irina","displayName":"Ірина Нова","role":"admin","department":null},)"
          R"("passphrase":"silver meadow beacon 19"})");
  note(t, "unlock", std::string(kAdmin));
  const std::string added = note(t, "add_staff", std::string(kNurse));
  const std::string nurse = id_before(added, R"("username":"nurse.ira")");
  note(t, "change_passphrase",
       R"({"current":"quiet harbour lantern 48","new":"maple orbit signal 29"})");
  t.pick(t.folder("usb"));
  note(t, "add_backup_destination");
  note(t, "backup_now");
  const fs::path picked = t.folder("picked");
  // The backup stored here is the one chosen and restored at the end of the story.
  t.pick(picked);
  note(t, "backup_to_folder");
  note(t, "check_for_update");
  // The site is unreachable, so this is the one command expected to fail, with `offline`.
  note(t, "install_update", R"({"version":"9.0.0"})");
  note(t, "remove_staff", R"({"staffId":")" + nurse + "\"}");
  // Removing staff also rotates the keys and locks the session, so a new sign-in is needed, by now
  // with the changed passphrase. It uses `run` because `unlock` has been noted already.
  ASSERT_NE(t.run("unlock", std::string(kAdminNew)).find("\"ok\":true"), std::string::npos);
  note(t, "rotate_keys");
  fs::path backup;
  for (const auto& e : fs::directory_iterator(picked)) backup = e.path();
  t.pick(backup);
  note(t, "choose_backup");
  // The backup was made after the passphrase change, so the new passphrase opens it.
  note(t, "restore_backup", std::string(kAdminNew));

  // The export needs patients and a clinical account, which the demo vault brings. It gets a
  // program with folders of its own, since the first one already has a vault.
  Table demo;
  note(demo, "create_demo_vault");
  ASSERT_NE(demo.run("unlock", std::string(kDemoDoctor)).find("\"ok\":true"), std::string::npos);
  // With a limit of 1, the first id in the answer is that patient's.
  const std::string page =
      demo.value("list_patients", R"({"query":{"onlyMyDepartment":true,"limit":1}})");
  const std::string patient = text_after(page, "id");
  ASSERT_EQ(patient.size(), 36u) << page;
  note(demo, "export_fhir", R"({"patientId":")" + patient + "\"}");

  std::set<std::string> commands;
  for (const Placement& p : seen) {
    commands.insert(p.command);
    std::string threads;
    for (const std::string& name : p.clock_threads) threads += name + " ";
    SCOPED_TRACE(p.command + " answered " + p.answer.substr(0, 160) + " on " + p.answered_on +
                 "; clock read on: " + threads);
    // An answer of the right kind matters here: a command refused early would show a clean
    // placement without having done its work.
    if (p.command == "install_update") {
      EXPECT_NE(p.answer.find("\"ok\":false,\"error\":{\"code\":\"offline\""), std::string::npos)
          << "no release site";
    } else {
      EXPECT_NE(p.answer.find("\"ok\":true"), std::string::npos) << "each call does its whole work";
    }
    EXPECT_EQ(p.answered_on, "hv-command") << "answered from the command's task";
    EXPECT_EQ(p.clock_threads.count(window), 0u) << "nothing of the work on the calling thread";
    if (p.command == "check_for_update" || p.command == "install_update") {
      // No vault work before the network answers; the check runs on the task itself.
      EXPECT_EQ(p.clock_threads.count("hv-blocking"), 0u);
    } else if (p.command == "export_fhir") {
      // The export's session operation, the save dialog and the file run on the task's thread.
      EXPECT_EQ(p.clock_threads, std::set<std::string>{"hv-command"});
    } else if (p.command == "add_backup_destination" || p.command == "choose_backup") {
      // Their blocking work (the probe, the inspection) reads no clock; the destination list's
      // audit entry is written from the task. The test below shows where the blocking work waits.
    } else {
      // The command's own task may read the clock as well, so only the presence of the pool's
      // thread is asked for, not that it is the only one.
      EXPECT_EQ(p.clock_threads.count("hv-blocking"), 1u) << "the vault work on the blocking pool";
    }
  }
  // Taken from the command table itself, so a new long command fails this test until it is given a
  // place above.
  std::set<std::string> long_ones;
  for (const CommandEntry& e : kCommandTable)
    if (e.mode == CommandMode::Long) long_ones.insert(std::string(e.name));
  EXPECT_EQ(commands, long_ones) << "every long command is placed";
}

// With the only blocking thread held by another job, a long command's vault work is a job waiting
// in the pool's queue: dropping the unstarted jobs finds exactly it, and the command answers
// `internal`. The export and the update check need no pool and answer all the same.
TEST(ShellLongCommands, TheVaultWorkOfEachLongCommandWaitsForTheBlockingPool) {
  std::mutex gate;
  // Starts unlocked; `queued` takes the gate at the start of each round and opens it at the end.
  std::unique_lock hold(gate, std::defer_lock);
  // Set on the blocking thread and read on the test's thread. Like the gate, it is captured by
  // reference in the body, so both are declared before the tables and outlive them.
  std::atomic<bool> pool_held{false};
  CommandBodies bodies = all_command_bodies();
  // The update check has no vault work: here it holds the blocking thread until the gate opens.
  bodies["check_for_update"] = [&](CommandContext& ctx) -> CommandOutcome {
    (void)ctx.runtime.run_blocking([&] {
      // Set from inside the job. By then the test holds the gate, so a true value means the only
      // blocking thread is taken and will stay taken.
      pool_held = true;
      const std::lock_guard wait(gate);
      return 0;
    });
    return answer_null();
  };
  // The last answer of each command, and at the end also the list of the commands that were tried.
  std::map<std::string, std::string> seen;
  // Runs `name` while the pool is held; answers how many unstarted jobs it had to drop.
  const auto queued = [&](Table& t, const std::string& name, std::string args = "{}") {
    // The gate has to be closed before the holding job is sent; otherwise the job would pass
    // straight through and leave the pool free.
    hold.lock();
    // Still true from the round before. Without the reset the wait below would end before the new
    // job holds the thread.
    pool_held = false;
    // Sent without `run`, which would wait for an answer that cannot come while the gate is
    // closed.
    t.dispatcher.dispatch_command(call("check_for_update"), t.answers.reply(++t.id));
    const std::int64_t gate_id = t.id;
    while (!pool_held) std::this_thread::yield();
    // What every long body does before its blocking job: records activity, obtains the vault
    // service (which sets the window's protection) or opens a dialog. Once one of them shows,
    // the task runs, and the only unstarted work left to drop is its job.
    const auto marks = [&t] {
      const std::lock_guard lock(t.app->mutex);
      return std::make_tuple(t.state->last_activity().monotonic, t.app->protection.size(),
                             t.app->scripted.requests().size());
    };
    // Read before the command is sent, so that even a very quick task shows up as a change.
    const auto before = marks();
    t.dispatcher.dispatch_command(call(name, std::move(args)), t.answers.reply(++t.id));
    const std::int64_t id = t.id;
    while (marks() == before && !t.answers.has(id)) std::this_thread::yield();
    std::size_t dropped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The mark may show before the job is queued, so dropping is tried again until it catches
    // something. A command that needs no pool ends the loop by answering, with a count of 0, and
    // the deadline keeps a stuck command from hanging the test.
    while (dropped == 0 && !t.answers.has(id) && std::chrono::steady_clock::now() < deadline) {
      dropped = t.dispatcher.cancel_pending();
      std::this_thread::yield();
    }
    // Lets the holding job finish. Both answers are waited for after this, never before, as the
    // first one depends on it.
    hold.unlock();
    // Waiting for this answer ends the round, so the next one does not start with the old holder
    // still under way. The holding job had already started, so it is not among the dropped ones.
    EXPECT_EQ(t.answers.of(gate_id), ok(gate_id, "null"));
    seen[name] = t.answers.of(id);
    return dropped;
  };
  const auto dropped_one = [&](Table& t, const std::string& name, std::string args = "{}") {
    // Exactly one: none would mean the work ran elsewhere, and two would mean the command had
    // split it.
    EXPECT_EQ(queued(t, name, std::move(args)), 1u) << name;
    // The tested command is the last one numbered, so `t.id` is its id.
    EXPECT_EQ(seen[name], err(t.id, "internal")) << name;
  };

  // One blocking thread is the point of the test: with a second one the job would run instead of
  // waiting. The holder and the tested command are under way together, so there are several
  // workers.
  Table t(std::nullopt, bodies, /*workers=*/3, /*blocking=*/1);
  dropped_one(t, "create_vault", std::string(kCreate));
  EXPECT_FALSE(fs::exists(t.state->vault_folder() / "vault.header"))
      << "the dropped job made nothing";
  // Each command is dropped first and then run for real where later steps need its result. This
  // value is the code as JSON, with its quotes, so it goes into the next arguments without adding
  // any.
  const std::string code = t.value("create_vault", std::string(kCreate));
  dropped_one(
      t, "use_recovery_code",
      R"({"code":)" + code +
          R"(,"member":{"username":"irina","displayName":"Ірина Нова","role":"admin","department":null},)"
          R"("passphrase":"silver meadow beacon 19"})");
  dropped_one(t, "unlock", std::string(kAdmin));
  ASSERT_FALSE(t.value("unlock", std::string(kAdmin)).empty());
  dropped_one(t, "add_staff", std::string(kNurse));
  const std::string nurse =
      id_before(t.value("add_staff", std::string(kNurse)), R"("username":"nurse.ira")");
  // Dropped and not repeated, so the old passphrase stays valid for the rest of the test.
  dropped_one(t, "change_passphrase",
              R"({"current":"quiet harbour lantern 48","new":"maple orbit signal 29"})");
  const fs::path usb = t.folder("usb");
  t.pick(usb);
  dropped_one(t, "add_backup_destination");
  EXPECT_TRUE(fs::is_empty(usb)) << "not probed";
  // The dropped call used up the first pick, so the folder is queued again for the real one.
  t.pick(usb);
  ASSERT_FALSE(t.value("add_backup_destination").empty());
  dropped_one(t, "backup_now");
  const fs::path picked = t.folder("picked");
  t.pick(picked);
  dropped_one(t, "backup_to_folder");
  t.pick(picked);
  ASSERT_FALSE(t.value("backup_to_folder").empty());
  // Its job never runs, so the nurse stays and the session is still open for the next command.
  dropped_one(t, "remove_staff", R"({"staffId":")" + nurse + "\"}");
  dropped_one(t, "rotate_keys");
  EXPECT_TRUE(t.state->lock_session_slot().session) << "nothing rotated: the session stays";
  fs::path backup;
  for (const auto& e : fs::directory_iterator(picked)) backup = e.path();
  t.pick(backup);
  dropped_one(t, "choose_backup");
  t.pick(backup);
  // Has to succeed, because `restore_backup` below works on the folder remembered here.
  ASSERT_FALSE(t.value("choose_backup").empty());
  // Nothing to drop: the command fails at the network before any vault work.
  EXPECT_EQ(queued(t, "install_update", R"({"version":"9.0.0"})"), 0u);
  EXPECT_NE(seen["install_update"].find(R"("code":"offline")"), std::string::npos)
      << seen["install_update"];
  dropped_one(t, "restore_backup", std::string(kAdmin));

  Table demo(std::nullopt, bodies, /*workers=*/3, /*blocking=*/1);
  dropped_one(demo, "create_demo_vault");
  EXPECT_FALSE(fs::exists(demo.state->vault_folder() / "vault.header"));
  ASSERT_EQ(demo.value("create_demo_vault"), "null");
  ASSERT_FALSE(demo.value("unlock", std::string(kDemoDoctor)).empty());
  const std::string page =
      demo.value("list_patients", R"({"query":{"onlyMyDepartment":true,"limit":1}})");
  // The save dialog's answer is a file that does not exist yet.
  demo.pick(demo.dir.path() / "while-held.json");
  EXPECT_EQ(queued(demo, "export_fhir", R"({"patientId":")" + text_after(page, "id") + "\"}"), 0u);
  // Only the file's name is answered, not the folder it was saved in.
  EXPECT_EQ(seen["export_fhir"], ok(demo.id, R"({"saved":true,"fileName":"while-held.json"})"))
      << "the export needs no pool thread";

  std::set<std::string> long_ones;
  // `check_for_update` is left out because its body was replaced by the one that holds the pool.
  for (const CommandEntry& e : kCommandTable)
    if (e.mode == CommandMode::Long && e.name != "check_for_update")
      long_ones.insert(std::string(e.name));
  std::set<std::string> placed;
  for (const auto& [name, answer] : seen) placed.insert(name);
  EXPECT_EQ(placed, long_ones) << "every long command but the one holding the pool";
}

// ---- the audit entries of each command ---------------------------------------------------------

// The actions of the audit log after sequence number `after`, oldest first.
std::vector<std::pair<std::uint64_t, std::string>> audit_actions(Table& t,
                                                                 std::uint64_t after = 0) {
  // Needs an administrator's session, as a doctor is refused this command. Reading the log adds no
  // entry, so looking at it does not disturb the count.
  const std::string page = t.value("audit_page", R"({"limit":5000})");
  // The raw string has the delimiter `re` because the pattern itself contains a closing bracket
  // followed by a quote, which would end a plain one.
  static const std::regex entry(R"re("seq":([0-9]+),"at":"[^"]*","action":"([^"]+)")re");
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::uint64_t seq = std::stoull((*it)[1].str());
    if (seq > after) found.emplace_back(seq, (*it)[2].str());
  }
  // Pairs sort by sequence number first, so the order in which the page lists its entries does not
  // matter.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ShellCommandAudit, EachCommandLeavesItsEntriesAndTheReadsLeaveNone) {
  Table t;
  ASSERT_EQ(t.value("create_demo_vault"), "null");
  ASSERT_FALSE(t.value("unlock", std::string(kDemoAdmin)).empty());
  const auto start = audit_actions(t);
  ASSERT_FALSE(start.empty());
  // The highest number so far. The entries from creating the demo vault and from this first
  // sign-in are left out of the comparison.
  const std::uint64_t baseline = start.back().first;

  // Each step: a command and the actions it appends, in order (none for a read).
  std::vector<std::string> expected;
  // Only collects the expected actions. The log is compared once at the end, because most steps
  // run in sessions that may not read it. A stray entry from any call in between would show up
  // there as well.
  const auto step = [&](const std::string& name, std::string args, std::vector<std::string> actions,
                        bool must_succeed = true) {
    const std::string got = t.run(name, std::move(args));
    if (must_succeed) {
      EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << name << ": " << got;
    }
    expected.insert(expected.end(), actions.begin(), actions.end());
    return got;
  };

  // The administrator.
  step("app_info", "{}", {});
  step("vault_status", "{}", {});
  step("session", "{}", {});
  step("touch", "{}", {});
  step("get_settings", "{}", {});
  step("audit_page", R"({"limit":10})", {});
  step("list_staff", "{}", {});
  step("recovery_status", "{}", {});
  step("backup_status", "{}", {});
  step("update_status", "{}", {});
  step("code_catalog", "{}", {});
  step("sync_status", "{}", {});
  step("verify_audit", "{}", {"audit.verified"});
  step("create_recovery_code", "{}", {"vault.recovery_configured"});
  const std::string added = step("add_staff", std::string(kNurse), {"staff.added"});
  const std::string nurse = id_before(added, R"("username":"nurse.ira")");
  // Both saves send the same language and theme. Only the second one, with 20 minutes instead of 5
  // and the content protection off, leaves an entry.
  step(
      "save_settings",
      R"({"settings":{"language":"en","theme":"dark","autoLockMinutes":5,"contentProtection":true}})",
      {});
  step(
      "save_settings",
      R"({"settings":{"language":"en","theme":"dark","autoLockMinutes":20,"contentProtection":false}})",
      {"settings.changed"});
  step("set_update_settings", R"({"settings":{"channel":"beta","autoCheck":false}})",
       {"settings.changed"});
  step("check_for_update", "{}", {});
  const fs::path usb = t.folder("usb");
  t.pick(usb);
  step("add_backup_destination", "{}", {"backup.configured"});
  step("backup_now", "{}", {"backup.created"});
  // Removing a destination is recorded under the same action as adding one.
  step("remove_backup_destination", R"({"destination":")" + usb.string() + "\"}",
       {"backup.configured"});
  const fs::path picked = t.folder("picked");
  // One pick for two calls: the first makes a backup, the second finds no answer queued and counts
  // as cancelled, which leaves no entry.
  t.pick(picked);
  step("backup_to_folder", "{}", {"backup.created"});
  step("backup_to_folder", "{}", {});  // cancelled
  // There is nothing to acknowledge here, so the command fails, and the failure leaves no entry
  // either.
  step("acknowledge_rollback", "{}", {}, false);
  step("lock", "{}", {"session.locked"});

  // The doctor.
  step("unlock", R"({"username":"dr.koval","passphrase":"not the passphrase"})",
       {"session.login_failed"}, false);
  step("unlock", std::string(kDemoDoctor), {"session.unlocked"});
  // Called outside `step`; listing patients is expected to leave nothing, and the final comparison
  // would show it if it did.
  const std::string own =
      t.value("list_patients", R"({"query":{"onlyMyDepartment":true,"limit":1}})");
  const std::string patient = text_after(own, "id");
  const std::string others =
      t.value("list_patients", R"({"query":{"onlyMyDepartment":false,"limit":200}})");
  // A patient whose chart the doctor can open only with a stated reason; the next steps use both
  // kinds.
  const std::string other = id_before(others, R"("requiresBreakGlass":true)");
  ASSERT_EQ(patient.size(), 36u) << own;
  ASSERT_EQ(other.size(), 36u) << others.substr(0, 300);
  const std::string pid = R"({"patientId":")" + patient + "\"}";
  step("open_chart", pid, {"chart.opened"});
  // Two entries from one call, with the override recorded before the opening of the chart.
  step(
      "open_chart",
      R"({"patientId":")" + other +
          R"(","breakGlass":{"reason":"consultationRequested","justification":"Консультація хірурга"}})",
      {"chart.break_glass", "chart.opened"});
  step("emergency_card", pid, {"emergency.viewed"});
  step("patient_summary", R"({"patientId":")" + patient + R"(","language":"uk"})",
       {"summary.viewed"});
  const std::string note =
      R"("record":{"kind":"note","noteType":"progress","title":"Огляд","text":"Стан стабільний"})";
  const std::string created =
      step("add_record", "{\"patientId\":\"" + patient + "\"," + note + "}", {"record.created"});
  // The record made here is the one amended, read back and marked in the steps that follow.
  const std::string record = text_after(created, "recordId");
  ASSERT_EQ(record.size(), 36u) << created;
  const std::string rid = "\"recordId\":\"" + record + "\"";
  step(
      "amend_record",
      "{" + rid +
          R"(,"record":{"kind":"note","noteType":"progress","title":"Огляд","text":"Стан покращився"},"reason":"уточнення"})",
      {"record.amended"});
  // Unlike the administrator's reads above, reading a record's history does leave an entry.
  step("record_history", "{" + rid + "}", {"record.history_viewed"});
  step("mark_entered_in_error", "{" + rid + R"(,"reason":"не той пацієнт"})",
       {"record.entered_in_error"});
  step("log_print", pid, {"export.print"});
  const fs::path bundle = t.dir.path() / "bundle.json";
  t.pick(bundle);
  const std::string exported = step("export_fhir", pid, {"export.fhir"});
  EXPECT_EQ(exported, ok(t.id, R"({"saved":true,"fileName":"bundle.json"})"));
  {
    // The answer alone does not prove that the file was written, so its content is looked at too.
    const std::string text = ::hv::test_support::read_file(bundle);
    EXPECT_NE(text.find(R"("resourceType": "Bundle")"), std::string::npos) << text.substr(0, 200);
  }
  // Has to run in the doctor's session: the refusal test below shows the administrator being
  // turned away. The nurse was added by the administrator earlier on.
  step("grant_clinical_access", R"({"staffId":")" + nurse + "\"}", {"staff.key_granted"});
  // The doctor does not sign in again after this, so `kDemoDoctor` going stale does no harm here.
  step("change_passphrase", R"({"current":"trial-medic1","new":"cobalt window meadow 31"})",
       {"staff.passphrase_changed"});
  step("lock", "{}", {"session.locked"});

  // The administrator again: the keys, a removal, the audit read.
  step("unlock", std::string(kDemoAdmin), {"session.unlocked"});
  // The rotation opens its rotated copy with the member's key and locks that session.
  step("rotate_keys", "{}", {"vault.keys_rotated", "session.unlocked", "session.locked"});
  // The rotation closed the session, so every step after it starts with a new sign-in.
  step("unlock", std::string(kDemoAdmin), {"session.unlocked"});
  // A removal brings a full key rotation with it, hence the same three entries after its own.
  step("remove_staff", R"({"staffId":")" + nurse + "\"}",
       {"staff.removed", "vault.keys_rotated", "session.unlocked", "session.locked"});
  // For the audit read below, which needs an open administrator session.
  step("unlock", std::string(kDemoAdmin), {"session.unlocked"});

  // Joined into lines, so that a failure prints the differing entries in their place.
  std::string got, want;
  for (const auto& [seq, action] : audit_actions(t, baseline)) got += action + "\n";
  for (const std::string& action : expected) want += action + "\n";
  EXPECT_EQ(got, want);
}

// ---- refusals ----------------------------------------------------------------------------------

TEST(ShellSignInCommand, EachRefusalWithWhatItLeavesBehind) {
  Table t;
  // The monotonic time of the last recorded activity, used to tell whether a command counts as
  // activity.
  const auto activity = [&] { return t.state->last_activity().monotonic; };
  const auto before = activity();
  // No vault has been made yet, so there is nothing to check the passphrase against.
  EXPECT_EQ(t.error("unlock", std::string(kAdmin)), code_only("no_vault"));
  ASSERT_TRUE(t.state->updates().claim_install());
  EXPECT_EQ(t.error("unlock", std::string(kAdmin)), code_only("in_use"));
  t.state->updates().clear_installing();
  // The value is the recovery code as JSON: 34 characters plus the two quotes.
  ASSERT_EQ(t.value("create_vault", std::string(kCreate)).size(), 36u);

  // A second program on the same folders finds the vault held by the first.
  {
    // Has the same folders as the first program but its own state and dispatcher, so the two share
    // nothing except the files.
    auto second =
        std::make_shared<AppState>(t.dir.path() / "local", t.dir.path() / "roaming" / "witness",
                                   fast_vault_service_factory(), offline_site());
    Dispatcher other(second, t.app, all_command_bodies());
    Answers answers;
    other.dispatch_command(call("unlock", std::string(kAdmin)), answers.reply(1));
    EXPECT_EQ(answers.of(1), err(1, "already_open"));
  }

  // Unknown, malformed and wrong: all the same answer; each closes the open session.
  ASSERT_FALSE(t.value("unlock", std::string(kAdmin)).empty());
  const auto signed_in = activity();
  EXPECT_GT(signed_in, before) << "a sign-in records activity";
  // An unknown name, a name that breaks the rules and a wrong passphrase get the same answer, so
  // it does not tell which accounts exist.
  for (const char* args : {R"({"username":"nobody","passphrase":"quiet harbour lantern 48"})",
                           R"({"username":"1 bad name!","passphrase":"quiet harbour lantern 48"})",
                           R"({"username":"olena","passphrase":"quiet harbour lantern 49"})"}) {
    EXPECT_EQ(t.error("unlock", args), code_only("wrong_credentials")) << args;
    EXPECT_FALSE(t.state->lock_session_slot().session)
        << "the previous session is closed: " << args;
  }
  EXPECT_EQ(activity(), signed_in) << "a failed sign-in records none";

  // Two more failures reach the lock-out; the right passphrase is then refused as well.
  std::string throttled;
  // Stops at the first answer that is not `wrong_credentials`. The upper limit of 4 ends the loop
  // if no lock-out comes, and the empty text then fails the pattern below.
  for (int attempt = 0; attempt < 4 && throttled.empty(); ++attempt) {
    const std::string got =
        t.error("unlock", R"({"username":"koval","passphrase":"wrong wrong wrong 1"})");
    if (got != code_only("wrong_credentials")) throttled = got;
  }
  // The waiting time varies, so a pattern is used; it asks for a whole number of seconds above
  // zero.
  EXPECT_TRUE(std::regex_match(
      throttled,
      std::regex(
          R"(\{"code":"throttled","field":null,"reason":null,"retryAfterSecs":[1-9][0-9]*\})")))
      << throttled;
  // The last failures were on koval, yet olena is refused with the right passphrase: the lock-out
  // is not tied to one account.
  const std::string refused = t.error("unlock", std::string(kAdmin));
  EXPECT_NE(refused.find(R"("code":"throttled")"), std::string::npos) << refused;
  EXPECT_FALSE(t.state->lock_session_slot().session);
}

TEST(ShellSessionCommands, TheSessionOperationsRefusalsReachThePageWithTheirFourKeys) {
  Table t;
  ASSERT_EQ(t.value("create_demo_vault"), "null");
  ASSERT_FALSE(t.value("unlock", std::string(kDemoDoctor)).empty());
  const std::string own =
      t.value("list_patients", R"({"query":{"onlyMyDepartment":true,"limit":1}})");
  const std::string patient = text_after(own, "id");
  const std::string others =
      t.value("list_patients", R"({"query":{"onlyMyDepartment":false,"limit":200}})");
  const std::string other = id_before(others, R"("requiresBreakGlass":true)");
  ASSERT_EQ(patient.size(), 36u);
  ASSERT_EQ(other.size(), 36u);
  // A well-formed id that belongs to nobody, so the calls get past the parsing and fail with
  // `not_found`.
  const std::string unknown = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string note =
      R"("record":{"kind":"note","noteType":"progress","title":"Огляд","text":"Стан стабільний"})";
  // A real record of the doctor's own patient, so that the blank reason below is the only thing
  // wrong with that amendment.
  const std::string created =
      t.value("add_record", "{\"patientId\":\"" + patient + "\"," + note + "}");
  const std::string record = text_after(created, "recordId");
  ASSERT_EQ(record.size(), 36u) << created;

  struct Case {
    std::string account, command, args, error;
  };
  // Grouped by account, with the doctor's cases first: the loop signs in only when the account
  // changes, and starts out as the doctor. The administrator's bad new members each break one
  // rule: "ab" is one character short of the minimum of 3, a nurse has no department, and "short"
  // has 5 characters where 12 are needed.
  const Case cases[] = {
      {"doctor", "open_chart", R"({"patientId":")" + unknown + "\"}", code_only("not_found")},
      {"doctor", "open_chart", R"({"patientId":")" + other + "\"}",
       code_only("break_glass_required")},
      {"doctor", "emergency_card", R"({"patientId":")" + other + "\"}",
       code_only("break_glass_required")},
      {"doctor", "patient_summary", R"({"patientId":")" + unknown + R"(","language":"en"})",
       code_only("not_found")},
      {"doctor", "add_record", "{\"patientId\":\"" + unknown + "\"," + note + "}",
       code_only("not_found")},
      {"doctor", "add_record",
       "{\"patientId\":\"" + patient +
           R"(","record":{"kind":"note","noteType":"progress","title":"","text":"x"}})",
       invalid("title", "required")},
      {"doctor", "amend_record",
       R"({"recordId":")" + unknown + "\"," + note + R"(,"reason":"уточнення"})",
       code_only("not_found")},
      {"doctor", "amend_record", R"({"recordId":")" + record + "\"," + note + R"(,"reason":"  "})",
       invalid("reason", "required")},
      {"doctor", "mark_entered_in_error", R"({"recordId":")" + unknown + R"(","reason":"помилка"})",
       code_only("not_found")},
      {"doctor", "record_history", R"({"recordId":")" + unknown + "\"}", code_only("not_found")},
      {"doctor", "log_print", R"({"patientId":")" + unknown + "\"}", code_only("not_found")},
      {"doctor", "audit_page", R"({"limit":10})", code_only("forbidden")},
      {"doctor", "verify_audit", "{}", code_only("forbidden")},
      {"doctor", "create_recovery_code", "{}", code_only("forbidden")},
      {"doctor", "recovery_status", "{}", code_only("forbidden")},
      {"doctor", "acknowledge_rollback", "{}", code_only("forbidden")},
      {"doctor", "grant_clinical_access", R"({"staffId":")" + unknown + "\"}",
       code_only("not_found")},
      {"admin", "add_record", "{\"patientId\":\"" + patient + "\"," + note + "}",
       code_only("forbidden")},
      {"admin", "log_print", R"({"patientId":")" + patient + "\"}", code_only("forbidden")},
      {"admin", "grant_clinical_access", R"({"staffId":")" + unknown + "\"}",
       code_only("forbidden")},
      {"admin", "acknowledge_rollback", "{}", code_only("not_found")},
      {"admin", "add_staff",
       R"({"member":{"username":"ab","displayName":"Ірина","role":"nurse","department":"emergency"},"passphrase":"copper lantern meadow 55"})",
       invalid("username", "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'")},
      {"admin", "add_staff",
       R"({"member":{"username":"nurse.new","displayName":"Ірина","role":"nurse","department":null},"passphrase":"copper lantern meadow 55"})",
       invalid("department", "required for clinical staff")},
      {"admin", "add_staff",
       R"({"member":{"username":"nurse.new","displayName":"Ірина","role":"nurse","department":"emergency"},"passphrase":"short"})",
       invalid("passphrase", "fewer than 12 characters")},
      {"nurse", "add_staff", std::string(kNurse), code_only("forbidden")},
      {"nurse", "change_passphrase", R"({"current":"trial-nurse","new":"short"})",
       invalid("passphrase", "fewer than 12 characters")},
      {"nurse", "rotate_keys", "{}", code_only("forbidden")},
      {"nurse", "remove_staff", R"({"staffId":")" + unknown + "\"}", code_only("forbidden")},
      {"nurse", "backup_to_folder", "{}", code_only("forbidden")},
      {"nurse", "add_backup_destination", "{}", code_only("forbidden")},
      {"nurse", "export_fhir", R"({"patientId":")" + patient + "\"}", code_only("forbidden")},
  };
  std::string account = "doctor";
  for (const Case& c : cases) {
    if (c.account != account) {
      // Any account other than "admin" signs in as the nurse, so a doctor's case placed after the
      // first group would run under the wrong account.
      const std::string_view who = c.account == "admin" ? kDemoAdmin : kDemoNurse;
      ASSERT_FALSE(t.value("unlock", std::string(who)).empty()) << c.account;
      account = c.account;
    }
    // The whole error object is compared, so the unused keys have to be there as null.
    EXPECT_EQ(t.error(c.command, c.args), c.error)
        << c.account << " " << c.command << " " << c.args;
    // Without this, a refusal that closed the session would turn the following cases into failures
    // of another kind.
    EXPECT_TRUE(t.state->lock_session_slot().session)
        << "a refusal leaves the session open: " << c.command;
  }
  // The nurse's two folder commands and the export would open a dialog if they were allowed, so
  // this shows that the refusal comes first.
  EXPECT_TRUE(t.app->scripted.requests().empty()) << "no dialog opened for a refused call";
}

}  // namespace
}  // namespace hv::shell
