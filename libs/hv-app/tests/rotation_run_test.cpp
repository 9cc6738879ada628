// Vault key rotation and staff removal through a real signed-in session: the
// guards, the copy opened and locked, the swap, the witness record, what the
// members see afterwards, and a kill at every step that writes.

#include <hv/app/audit/witness.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/failed_logins.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "rotation_fixture.hpp"
#include "session_fixture.hpp"

namespace hv::app {
namespace {

using rotation_testing::count_kill_points;
using rotation_testing::have_sqlcipher_tool;
using rotation_testing::KillPoint;
using rotation_testing::run_killed_after_setup;
using rotation_testing::sample_kill_points;
using rotation_testing::sqlcipher_count_audit;
using session_testing::Member;
using session_testing::SessionFixture;
using vault_testing::read_file;
using vault_testing::why;
namespace fs = std::filesystem;

std::vector<store::AuditRow> live_log(const SessionFixture& f, const Member& who) {
  auto opened = open_key_slot_with_passphrase(*f.service, who.username, who.passphrase);
  EXPECT_TRUE(opened) << why(opened);
  std::vector<store::AuditRow> out;
  if (!opened) return out;
  auto key = derive_database_key(opened->slot.vault_key);
  auto db = store::open_vault_db(f.paths().database, *key);
  if (!db) {
    // A member whose slot holds the old keys reads the log through a fresh
    // sign-in instead.
    auto s = f.try_sign_in(who);
    EXPECT_TRUE(s) << why(s);
    if (!s) return out;
    auto rows = store::VaultRepo(session_state(*s).vault.store).select_audit_page_from(1, 100000);
    return rows ? rows->rows : out;
  }
  auto rows = store::VaultRepo(*db).select_audit_page_from(1, 100000);
  EXPECT_TRUE(rows);
  return rows ? rows->rows : out;
}

std::vector<std::string> actions_after(const std::vector<store::AuditRow>& log, std::uint64_t seq) {
  std::vector<std::string> out;
  for (const store::AuditRow& r : log) {
    if (r.seq > seq) out.push_back(r.action);
  }
  return out;
}

TEST(KeyRotation, RotatesTheLiveVaultAndEveryMemberSignsInAgain) {
  SessionFixture f(3);
  SessionSlot slot(f.sign_in(f.admin()));
  // A failed sign-in while the administrator works reaches the rotated
  // vault's log through the copied journal.
  EXPECT_FALSE(f.try_sign_in(Member{f.doctor().username, "not the passphrase", {}, {}, {}}));
  auto old_key = derive_database_key(*session_state(*slot).member.vault_keys.vault);
  ASSERT_TRUE(old_key);
  const std::uint64_t head_before = [&] {
    return (*store::VaultRepo(session_state(*slot).vault.store).select_audit_head())->seq;
  }();
  const auto vault_id = session_state(*slot).vault.vault_id;
  const auto genesis = session_state(*slot).member.genesis_hash;

  auto r = rotate_keys_keeping_staff(*f.service, slot);
  ASSERT_TRUE(r) << why(r);
  EXPECT_FALSE(slot.has_value());
  EXPECT_FALSE(fs::exists(restore_folder_path(f.paths().dir)));
  EXPECT_FALSE(fs::exists(restore_journal_path(f.paths().dir)));

  // The log: the rotation, then the copy's unlock (with the failed sign-in
  // it found) and lock.
  const auto log = live_log(f, f.admin());
  const auto after = actions_after(log, head_before);
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(after.front(), "vault.keys_rotated");
  EXPECT_NE(std::find(after.begin(), after.end(), "session.login_failed"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "session.unlocked"), after.end());
  EXPECT_EQ(after.back(), "session.locked");

  // The administrator signs in with the same passphrase; the others fall
  // back to their new grants.
  for (const Member& m : f.members) {
    SCOPED_TRACE(m.username);
    auto s = f.try_sign_in(m);
    ASSERT_TRUE(s) << why(s);
    EXPECT_FALSE(session_state(*s).vault.audit_failure);
  }

  // The witness holds a record of the new vault.
  wait_for_witness_writes(std::chrono::seconds(3));
  auto witnessed = f.service->witness->load(WitnessKey{genesis, vault_id.uuid});
  ASSERT_TRUE(witnessed);
  EXPECT_TRUE(*witnessed);

  // Independently of our code: the sqlcipher tool opens the live database
  // with the new raw key and not with the old one.
  if (have_sqlcipher_tool()) {
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.admin().username, f.admin().passphrase);
    ASSERT_TRUE(opened);
    auto new_key = derive_database_key(opened->slot.vault_key);
    int status = 0;
    const fs::path scratch = f.paths().dir.parent_path();
    const std::string ok = sqlcipher_count_audit(f.paths().database, *new_key, scratch, &status);
    EXPECT_EQ(status, 0) << ok;
    EXPECT_EQ(ok.rfind("ok\n", 0), 0u) << ok;
    const std::string bad = sqlcipher_count_audit(f.paths().database, *old_key, scratch, &status);
    EXPECT_NE(bad.find("file is not a database"), std::string::npos) << bad;
  }
}

TEST(KeyRotation, RemovingAMemberEndsItsAccess) {
  SessionFixture f(2);
  const Member nurse = f.nurse();
  SessionSlot slot(f.sign_in(f.admin()));
  auto r = remove_staff_member(*f.service, slot, nurse.id);
  ASSERT_TRUE(r) << why(r);
  EXPECT_FALSE(slot);
  auto gone = f.try_sign_in(nurse);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), AppErrorKind::WrongCredentials);
  const auto log = live_log(f, f.admin());
  bool removed = false;
  for (const store::AuditRow& e : log) removed |= e.action == "staff.removed";
  EXPECT_TRUE(removed);
  auto doctor = f.try_sign_in(f.doctor());
  ASSERT_TRUE(doctor) << why(doctor);
  EXPECT_TRUE(session_state(*doctor).replayed.staff.at(nurse.id).removed_at);
}

TEST(KeyRotation, GuardsLeaveTheSessionSignedIn) {
  SessionFixture f;
  {
    SessionSlot empty;
    auto r = rotate_keys_keeping_staff(*f.service, empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Locked);
  }
  {
    SessionSlot slot(f.sign_in(f.doctor()));
    auto r = rotate_keys_keeping_staff(*f.service, slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
    EXPECT_TRUE(slot);
  }
  SessionSlot slot(f.sign_in(f.admin()));
  {
    auto r = remove_staff_member(*f.service, slot, f.admin().id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), "yourself");
    EXPECT_TRUE(slot);
  }
  {
    // Another holder of the vault (a backup snapshotting): InUse, and a
    // backup's audit entry could not reach the vault being replaced.
    VaultLockShare backup = f.service->vault_lock;
    const std::string header = read_file(f.paths().header);
    auto r = rotate_keys_keeping_staff(*f.service, slot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::InUse);
    EXPECT_TRUE(slot);
    EXPECT_EQ(read_file(f.paths().header), header);
  }
}

// A failure on the copy, the flush of the failed sign-ins carried into it
// included, leaves the live vault.
TEST(KeyRotation, AFailureBeforeTheSwapLeavesTheLiveVaultAndSignsOut) {
  for (const char* point : {"vault.rotation.unlocked", "vault.rotation.journal_flush"}) {
    SCOPED_TRACE(point);
    SessionFixture f;
    SessionSlot slot(f.sign_in(f.admin()));
    EXPECT_FALSE(f.try_sign_in(Member{f.doctor().username, "not the passphrase", {}, {}, {}}));
    const std::string header = read_file(f.paths().header);
    hv::fault::arm_fail(point, EIO);
    auto r = rotate_keys_keeping_staff(*f.service, slot);
    hv::fault::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
    EXPECT_FALSE(slot);
    EXPECT_FALSE(fs::exists(restore_folder_path(f.paths().dir)));
    EXPECT_EQ(read_file(f.paths().header), header);
    for (const Member& m : f.members) EXPECT_TRUE(f.try_sign_in(m)) << m.username;
  }
}

TEST(KeyRotation, AFailedFinalWitnessRecordStillReportsTheRotationAsDone) {
  SessionFixture f;
  SessionSlot slot(f.sign_in(f.admin()));
  const std::string header = read_file(f.paths().header);
  hv::fault::arm_fail("vault.rotation.witness", EIO);
  auto r = rotate_keys_keeping_staff(*f.service, slot);
  hv::fault::disarm_all();
  ASSERT_TRUE(r) << why(r);
  EXPECT_NE(read_file(f.paths().header), header);
  auto s = f.try_sign_in(f.admin());
  ASSERT_TRUE(s) << why(s);
}

TEST(KeyRotation, AnUnusedRecoveryCodeStillWorksAfterARotation) {
  SessionFixture f;
  ASSERT_TRUE(f.recovery);
  SessionSlot slot(f.sign_in(f.admin()));
  ASSERT_TRUE(rotate_keys_keeping_staff(*f.service, slot));
  auto r = recover_with_code(*f.service, crypto::format_recovery_code(*f.recovery),
                             {"rescue.admin", "Рятівник", domain::Role::Admin, std::nullopt},
                             "a rescue passphrase here");
  ASSERT_TRUE(r) << why(r);
  EXPECT_TRUE(f.try_sign_in(Member{"rescue.admin", "a rescue passphrase here", {}, {}, {}}));
}

TEST(KeyRotation, ARemovedMembersUserNameIsFreeForARecoveryEnrolment) {
  SessionFixture f;
  ASSERT_TRUE(f.recovery);
  const Member nurse = f.nurse();
  SessionSlot slot(f.sign_in(f.admin()));
  ASSERT_TRUE(remove_staff_member(*f.service, slot, nurse.id));

  const Member rescuer{nurse.username, "a rescue passphrase here", {}, domain::Role::Admin, {}};
  auto r =
      recover_with_code(*f.service, crypto::format_recovery_code(*f.recovery),
                        {nurse.username, "Нова адміністраторка", domain::Role::Admin, std::nullopt},
                        rescuer.passphrase);
  ASSERT_TRUE(r) << why(r);

  // The name now belongs to the new administrator; the removed nurse's
  // passphrase opens nothing, and the log replays cleanly for everyone.
  auto s = f.try_sign_in(rescuer);
  ASSERT_TRUE(s) << why(s);
  EXPECT_FALSE(session_state(*s).vault.audit_failure);
  EXPECT_EQ(session_state(*s).member.user.role, domain::Role::Admin);
  EXPECT_NE(session_state(*s).member.user.staff_id, nurse.id);
  ASSERT_TRUE(session_state(*s).replayed.staff.count(nurse.id));
  EXPECT_TRUE(session_state(*s).replayed.staff.at(nurse.id).removed_at);
  EXPECT_FALSE(
      session_state(*s).replayed.staff.at(session_state(*s).member.user.staff_id).removed_at);
  ASSERT_TRUE(lock_session(std::move(*s)));
  auto gone = f.try_sign_in(nurse);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), AppErrorKind::WrongCredentials);
  for (const Member& m : {f.admin(), f.doctor()}) {
    auto other = f.try_sign_in(m);
    ASSERT_TRUE(other) << m.username << ": " << why(other);
    EXPECT_FALSE(session_state(*other).vault.audit_failure);
  }
}

// The witness store of the live service with one pause: the first load after
// it is put in place (the rotation opening its copy, which holds the slot's
// lock by then) waits until the backup has reached its audit step.
class PausingWitnessStore final : public WitnessStore {
 public:
  explicit PausingWitnessStore(std::shared_ptr<const WitnessStore> inner)
      : m_inner(std::move(inner)) {}
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    if (!m_paused.exchange(true)) {
      copy_held.set_value();
      backup_waits.wait_for(std::chrono::seconds(30));
      if (while_held) while_held();
    }
    return m_inner->load(key);
  }
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    return m_inner->save(key, bytes);
  }

  mutable std::promise<void> copy_held;
  std::shared_future<void> backup_waits;
  std::function<void()> while_held;

 private:
  std::shared_ptr<const WitnessStore> m_inner;
  mutable std::atomic<bool> m_paused{false};
};

// The application state over the rotation's session slot: one mutex guards
// the slot, as the shell's does. `before_audit_step` runs when the run asks
// for the slot the third time (after its copies), before it waits for the
// mutex.
class SlotApp final : public BackupApp {
 public:
  BackupRunnerState& backup_runner() override { return runner; }
  bool update_installing() const override { return false; }
  BackupSessionGuard lock_session_slot() override {
    if (++calls == 3 && before_audit_step) before_audit_step();
    std::unique_lock<std::mutex> lock(mutex);
    return {std::move(lock), slot ? &*slot : nullptr};
  }
  hv::Timestamp wall_clock_now() const override { return {1'765'000'000, 0}; }

  BackupRunnerState runner;
  std::mutex mutex;
  SessionSlot slot;
  int calls = 0;
  std::function<void()> before_audit_step;
};

std::vector<store::AuditRow> log_with_key(const fs::path& db_path, const store::DatabaseKey& key) {
  auto db = store::open_vault_db(db_path, key);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto rows = store::VaultRepo(*db).select_audit_page_from(1, 100000);
  EXPECT_TRUE(rows);
  return rows ? rows->rows : std::vector<store::AuditRow>{};
}

// A backup whose copies are done when a rotation starts reaches its audit
// step while the rotation holds its copy. The rotation runs with the slot's
// mutex held and has taken the session out, so the backup finds no session:
// its copy is kept, and no backup.created reaches the vault being replaced
// (which the rotation has already exported) nor the rotated one.
TEST(KeyRotation, ABackupReachingItsAuditStepDuringARotationWritesNothing) {
  SessionFixture f;
  const fs::path dest = f.paths().dir.parent_path() / "backups";
  fs::create_directories(dest);
  SlotApp app;
  app.slot.emplace(f.sign_in(f.admin()));
  auto old_key = derive_database_key(*session_state(*app.slot).member.vault_keys.vault);
  ASSERT_TRUE(old_key);
  const std::vector<store::AuditRow> before = log_with_key(f.paths().database, *old_key);
  ASSERT_FALSE(before.empty());

  auto pausing = std::make_shared<PausingWitnessStore>(f.service->witness);
  std::promise<void> backup_waits;
  pausing->backup_waits = backup_waits.get_future().share();
  std::vector<store::AuditRow> replaced_while_held;
  pausing->while_held = [&] {
    // The backup is on its way to the slot's mutex; give it time to get
    // there, then look at the vault being replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    replaced_while_held = log_with_key(f.paths().database, *old_key);
  };
  f.service->witness = pausing;

  std::thread rotation;
  AppResult<void> rotated = hv::fail(AppErrorKind::Locked);
  std::atomic<bool> rotation_held_copy{false};
  app.before_audit_step = [&] {
    rotation = std::thread([&] {
      std::lock_guard<std::mutex> held(app.mutex);
      rotated = rotate_keys_keeping_staff(*f.service, app.slot);
    });
    rotation_held_copy = pausing->copy_held.get_future().wait_for(std::chrono::seconds(30)) ==
                         std::future_status::ready;
    backup_waits.set_value();
  };

  auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
  if (rotation.joinable()) rotation.join();
  ASSERT_TRUE(rotation_held_copy) << "the rotation never opened its copy";
  ASSERT_TRUE(rotated) << why(rotated);
  EXPECT_FALSE(app.slot);

  // The run succeeds with its copy stored, and wrote no entry.
  ASSERT_TRUE(run) << run.error().code();
  EXPECT_EQ(run->stored, 1u);
  EXPECT_TRUE(run->failed.empty());
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dest)) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(backups[0] / "manifest.json"));

  // The vault being replaced, looked at while the rotation held its copy,
  // ends where it ended before the rotation.
  ASSERT_EQ(replaced_while_held.size(), before.size());
  EXPECT_EQ(replaced_while_held.back().entry_hash, before.back().entry_hash);

  // The rotated vault holds the old log unchanged, then the rotation's own
  // entries, and no backup.created.
  const auto log = live_log(f, f.admin());
  ASSERT_GT(log.size(), before.size());
  EXPECT_EQ(log[before.size() - 1].entry_hash, before.back().entry_hash);
  const auto after = actions_after(log, before.back().seq);
  EXPECT_EQ(after.front(), "vault.keys_rotated");
  EXPECT_EQ(std::count(after.begin(), after.end(), "backup.created"), 0);
}

// Kills the rotation at every point it passes, restarts the service, and
// checks that every member signs in again and that the outcome is either the
// old vault or the rotated one, with nothing of the log lost.
TEST(KeyRotationCrash, EveryKillPointLeavesAVaultEveryMemberOpens) {
  // The administrator signs in, then somebody mistypes a passphrase: the
  // rotation has a failed sign-in journal to carry over.
  const auto signed_in_with_a_failed_login = [](const SessionFixture& f) {
    SessionSlot slot(f.sign_in(f.admin()));
    EXPECT_FALSE(f.try_sign_in(Member{f.doctor().username, "not the passphrase", {}, {}, {}}));
    return slot;
  };
  std::vector<KillPoint> points;
  {
    SessionFixture probe;
    SessionSlot slot = signed_in_with_a_failed_login(probe);
    points =
        count_kill_points([&] { ASSERT_TRUE(rotate_keys_keeping_staff(*probe.service, slot)); });
  }
  // Sign-in's derivation counter and the background witness writes are no
  // steps of the rotation.
  std::erase_if(points, [](const KillPoint& p) {
    return p.name == "vault.sign_in.derive" || p.name.rfind("witness.", 0) == 0;
  });
  ASSERT_GE(points.size(), 6u);
  std::printf("key rotation: %zu kill points\n", points.size());
  // The restore journal is the swap's commit point. A kill up to the lock
  // of the copy leaves the old vault; one once the journal is written leaves
  // the rotated vault (the next start finishes the swap); while the journal
  // itself is being written, what reached the file decides.
  const auto position = [&](const KillPoint& p) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (points[i].name == p.name && points[i].skip == p.skip) return i;
    }
    return points.size();
  };
  const std::size_t copy_locked = position({"vault.rotation.locked", 0});
  const std::size_t journal_written = position({"backup.replace.journal_written", 0});
  ASSERT_LT(position({"vault.rotation.journal_copy", 0}), copy_locked);
  ASSERT_LT(copy_locked, journal_written);
  ASSERT_LT(journal_written, points.size());
  for (const KillPoint& point : sample_kill_points(points)) {
    SCOPED_TRACE(point.label());
    const std::size_t at = position(point);
    SessionFixture f;
    std::uint64_t head_before = 0;
    {
      Session s = f.sign_in(f.admin());
      head_before = (*store::VaultRepo(session_state(s).vault.store).select_audit_head())->seq;
      ASSERT_TRUE(lock_session(std::move(s)));
    }
    ASSERT_TRUE(run_killed_after_setup(
        point, [&] { return signed_in_with_a_failed_login(f); },
        [&](SessionSlot& slot) { (void)rotate_keys_keeping_staff(*f.service, slot); }));
    const fs::path dir = f.paths().dir;
    f.service.reset();
    auto restarted = vault_testing::open_service(dir, f.clock);
    ASSERT_TRUE(restarted) << why(restarted);
    f.service = *restarted;
    bool rotated = false;
    for (const Member& m : f.members) {
      auto s = f.try_sign_in(m);
      ASSERT_TRUE(s) << m.username << ": " << why(s);
      EXPECT_FALSE(session_state(*s).vault.audit_failure);
      const auto head = store::VaultRepo(session_state(*s).vault.store).select_audit_head();
      ASSERT_TRUE(head && *head);
      EXPECT_GT((*head)->seq, head_before);
      auto rows = store::VaultRepo(session_state(*s).vault.store)
                      .select_audit_page_from(head_before + 1, 1000);
      ASSERT_TRUE(rows);
      const auto after = actions_after(rows->rows, head_before);
      rotated = std::find(after.begin(), after.end(), "vault.keys_rotated") != after.end();
      // The failed sign-in reached the log, from the rotated copy's unlock
      // or from the old vault's journal.
      EXPECT_NE(std::find(after.begin(), after.end(), "session.login_failed"), after.end());
      ASSERT_TRUE(lock_session(std::move(*s)));
    }
    if (at <= copy_locked) {
      EXPECT_FALSE(rotated) << "killed before the swap: the old vault stays";
    }
    if (at >= journal_written) {
      EXPECT_TRUE(rotated) << "killed once the journal was written: the swap is finished";
    }
  }
}

}  // namespace
}  // namespace hv::app
