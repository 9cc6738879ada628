// Vault key rotation and staff removal through a real signed-in session: the
// guards, the copy opened and locked, the swap, the witness record, what the
// members see afterwards, and a kill at every step that writes.

#include <hv/app/audit/witness.hpp>
#include <hv/app/backup/restore_journal.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/failed_logins.hpp>

#include <gtest/gtest.h>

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
    auto rows = store::VaultRepo(s->state().store).select_audit_page_from(1, 100000);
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
  auto old_key = derive_database_key(*slot->state().vault_keys.vault);
  ASSERT_TRUE(old_key);
  const std::uint64_t head_before = [&] {
    return (*store::VaultRepo(slot->state().store).select_audit_head())->seq;
  }();
  const auto vault_id = slot->state().vault_id;
  const auto genesis = slot->state().genesis_hash;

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
    EXPECT_FALSE(s->state().audit_failure);
  }

  // The witness holds a record of the new vault.
  wait_for_witness_writes(std::chrono::seconds(3));
  auto witnessed = f.service->witness->load(WitnessKey{genesis, vault_id.uuid});
  ASSERT_TRUE(witnessed);
  EXPECT_TRUE(*witnessed);

  // Independently of our code: the sqlcipher tool opens the live database
  // with the new raw key and not with the old one.
  if (have_sqlcipher_tool()) {
    auto opened = open_key_slot_with_passphrase(*f.service, f.admin().username, f.admin().passphrase);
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
  EXPECT_TRUE(doctor->state().staff.at(nurse.id).removed_at);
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

TEST(KeyRotation, AFailureBeforeTheSwapLeavesTheLiveVaultAndSignsOut) {
  SessionFixture f;
  SessionSlot slot(f.sign_in(f.admin()));
  const std::string header = read_file(f.paths().header);
  hv::fault::arm_fail("vault.rotation.unlocked", EIO);
  auto r = rotate_keys_keeping_staff(*f.service, slot);
  hv::fault::disarm_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  EXPECT_FALSE(slot);
  EXPECT_FALSE(fs::exists(restore_folder_path(f.paths().dir)));
  EXPECT_EQ(read_file(f.paths().header), header);
  for (const Member& m : f.members) EXPECT_TRUE(f.try_sign_in(m)) << m.username;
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

// Kills the rotation at every point it passes, restarts the service, and
// checks that every member signs in again and that the outcome is either the
// old vault or the rotated one, with nothing of the log lost.
TEST(KeyRotationCrash, EveryKillPointLeavesAVaultEveryMemberOpens) {
  std::vector<KillPoint> points;
  {
    SessionFixture probe;
    SessionSlot slot(probe.sign_in(probe.admin()));
    points = count_kill_points([&] { ASSERT_TRUE(rotate_keys_keeping_staff(*probe.service, slot)); });
  }
  // Sign-in's derivation counter and the background witness writes are no
  // steps of the rotation.
  std::erase_if(points, [](const KillPoint& p) {
    return p.name == "vault.sign_in.derive" || p.name.rfind("witness.", 0) == 0;
  });
  ASSERT_GE(points.size(), 6u);
  std::printf("key rotation: %zu kill points\n", points.size());
  for (const KillPoint& point : sample_kill_points(points)) {
    SCOPED_TRACE(point.label());
    SessionFixture f;
    std::uint64_t head_before = 0;
    {
      Session s = f.sign_in(f.admin());
      head_before = (*store::VaultRepo(s.state().store).select_audit_head())->seq;
      ASSERT_TRUE(lock_session(std::move(s)));
    }
    ASSERT_TRUE(run_killed_after_setup(
        point, [&] { return SessionSlot(f.sign_in(f.admin())); },
        [&](SessionSlot& slot) { (void)rotate_keys_keeping_staff(*f.service, slot); }));
    const fs::path dir = f.paths().dir;
    f.service.reset();
    auto restarted = vault_testing::open_service(dir, f.clock);
    ASSERT_TRUE(restarted) << why(restarted);
    f.service = *restarted;
    for (const Member& m : f.members) {
      auto s = f.try_sign_in(m);
      ASSERT_TRUE(s) << m.username << ": " << why(s);
      EXPECT_FALSE(s->state().audit_failure);
      const auto head = store::VaultRepo(s->state().store).select_audit_head();
      ASSERT_TRUE(head && *head);
      EXPECT_GT((*head)->seq, head_before);
    }
  }
}

}  // namespace
}  // namespace hv::app
