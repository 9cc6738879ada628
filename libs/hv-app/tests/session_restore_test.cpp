// Restoring a backup with the real unlock of the restored copy and the real
// lock: the restored vault takes the next sign-in of its members.

#include <hv/app/audit/witness.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/restore_sessions.hpp>
#include <hv/base/fault.hpp>

#include "commit_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace hv::app {
namespace {

using namespace commit_testing;

class App final : public BackupApp {
 public:
  BackupRunnerState& backup_runner() override { return runner; }
  bool update_installing() const override { return false; }
  BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(mutex), session ? &*session : nullptr};
  }
  hv::Timestamp wall_clock_now() const override { return {1'750'000'000, 0}; }
  BackupRunnerState runner;
  std::mutex mutex;
  std::optional<Session> session;
};

std::vector<std::string> actions(CommitVault& v) {
  store::VaultDb db = v.admin_db();
  store::VaultRepo repo(db);
  auto page = repo.select_audit_page_from(1, 10'000);
  EXPECT_TRUE(page);
  std::vector<std::string> out;
  if (page) {
    for (const auto& row : page->rows) out.push_back(row.action);
  }
  return out;
}

TEST(RestoreSessions, RestoreFromBackupEndToEnd) {
  CommitVault v;
  const fs::path dest = v.tmp.path() / "backups";
  fs::create_directories(dest);

  // The administrator backs the vault up and locks; the backup holds the
  // log as it was before backup.created.
  App app;
  app.session.emplace(v.session_of(kAdminName));
  const std::vector<std::string> backed_up = actions(v);
  auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->stored, 1u);
  ASSERT_TRUE(lock_session(std::move(*app.session)));
  app.session.reset();
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dest)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  v.clock->advance_ms(60'000);

  // The vault moves on after the backup.
  ASSERT_TRUE(lock_session(v.session_of(kDoctorName)));
  v.clock->advance_ms(60'000);

  VaultRestoreSessions sessions;
  auto restored = restore_from_backup(*v.service, sessions, folders[0], kAdminName, kAdminPass);
  ASSERT_TRUE(restored) << why(restored);

  // The restored log: the backup's, then the restored copy's unlock, its
  // check of the backup and its lock.
  const std::vector<std::string> now = actions(v);
  ASSERT_GT(now.size(), backed_up.size());
  EXPECT_TRUE(std::equal(backed_up.begin(), backed_up.end(), now.begin()));
  EXPECT_NE(std::find(now.begin() + static_cast<std::ptrdiff_t>(backed_up.size()), now.end(),
                      "vault.restored"),
            now.end());
  EXPECT_EQ(now.back(), "session.locked");

  // Every member signs in to the restored vault, and the administrator's
  // slot carries the copy's lock as its checkpoint.
  EXPECT_EQ(v.sign_in_checks(), "");
  Session admin = v.session_of(kAdminName);
  EXPECT_EQ(admin.state().logout_checkpoint.seq, now.size());
  ASSERT_TRUE(lock_session(std::move(admin)));
  ASSERT_TRUE(lock_session(v.session_of(kDoctorName)));
}

// The restore's detail names the copy's rollback evidence by entry hash in
// lower case, whatever case its witness file held.
TEST(RestoreSessions, RollbackEvidenceIsNamedInLowerCase) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  StoredRecord upper;
  upper.seq = 3;
  upper.entry_hash = std::string(32, 'A') + std::string(32, '7');
  s.state().rollback_evidence.push_back(upper);
  const RestoredVaultSession restored(std::move(s));
  EXPECT_EQ(restored.rollback_evidence(),
            (std::vector<AcknowledgedRecord>{{3, std::string(32, 'a') + std::string(32, '7')}}));
}

// The restored copy is unlocked, checked and locked before it replaces the
// vault, and its members' witness records are written as it goes. A restore
// that ends there (a failure, or a crash) must leave the witness as the live
// vault's members left it: the live vault, still in place, then opens for
// every member without a rollback alert. Once the copy is in place, its
// records reach the witness.
TEST(RestoreSessions, WitnessKeepsTheLiveVaultUntilTheCopyIsInPlace) {
  CommitVault v;
  const fs::path dest = v.tmp.path() / "backups";
  fs::create_directories(dest);
  App app;
  app.session.emplace(v.session_of(kAdminName));
  auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->stored, 1u);
  ASSERT_TRUE(lock_session(std::move(*app.session)));
  app.session.reset();
  const fs::path folder = fs::directory_iterator(dest)->path();
  v.clock->advance_ms(60'000);
  ASSERT_TRUE(lock_session(v.session_of(kDoctorName)));  // the vault moves on
  v.clock->advance_ms(60'000);

  const auto alerts_of_every_member = [&] {
    std::vector<std::string> out;
    for (const auto& [name, pass] : v.passphrases) {
      auto s = v.sign_in(name, pass);
      if (!s) {
        out.push_back(name + ": " + why(s));
        continue;
      }
      for (const IntegrityAlert& a : s->state().alerts) out.push_back(name + ": " + a.code);
      EXPECT_TRUE(lock_session(std::move(*s)));
    }
    wait_for_witness_writes(std::chrono::seconds(5));
    return out;
  };

  {
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("restore.replace", EIO);
    VaultRestoreSessions sessions;
    auto failed = restore_from_backup(*v.service, sessions, folder, kAdminName, kAdminPass);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
  }
  wait_for_witness_writes(std::chrono::seconds(5));
  EXPECT_EQ(alerts_of_every_member(), std::vector<std::string>{});

  VaultRestoreSessions sessions;
  ASSERT_TRUE(restore_from_backup(*v.service, sessions, folder, kAdminName, kAdminPass));
  wait_for_witness_writes(std::chrono::seconds(5));
  // The restorer confirmed the restore by making it; the other member is
  // told of it, and nobody is warned of a rollback.
  for (const std::string& alert : alerts_of_every_member())
    EXPECT_EQ(alert, std::string(kDoctorName) + ": vault_restored");
}

}  // namespace
}  // namespace hv::app
