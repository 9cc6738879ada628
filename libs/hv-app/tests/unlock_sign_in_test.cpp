// Sign-in and the whole unlock on real vaults in temporary folders: what a
// session holds afterwards, what the unlock writes, and the two mends (a
// missing database is never created; a journal that cannot be removed is
// left to the lock).

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/vault/unlock.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/repo.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace hv::app {
namespace {

using session_testing::SessionFixture;
namespace fs = std::filesystem;

std::vector<std::string> audit_actions(Session& s) {
  store::VaultRepo repo(s.state().store);
  auto page = repo.select_audit_page_from(1, 10'000);
  std::vector<std::string> out;
  if (page) {
    for (const store::AuditRow& row : page->rows) out.push_back(row.action);
  }
  return out;
}

TEST(SignIn, EveryRoleOfAPlainVault) {
  SessionFixture f;
  for (domain::Role role : {domain::Role::Admin, domain::Role::Doctor, domain::Role::Nurse}) {
    Session s = f.sign_in(role);
    const UnlockedVault& v = s.state();
    EXPECT_EQ(v.user.role, role);
    EXPECT_EQ(v.user.staff_id, f.member(role).id);
    EXPECT_EQ(v.user.username, f.member(role).username);
    EXPECT_TRUE(v.alerts.empty()) << v.alerts.front().code;
    EXPECT_TRUE(v.vault_keys.vault.has_value());
    EXPECT_EQ(v.vault_keys.clinical.has_value(), role != domain::Role::Admin);
    EXPECT_EQ(v.kind_tags.has_value(), role != domain::Role::Admin);
    EXPECT_EQ(v.audit_failure, std::nullopt);
    EXPECT_TRUE(v.patients.empty());
    EXPECT_EQ(v.staff.size(), 3u);
    EXPECT_EQ(v.hlc, HlcTimestamp{});
    EXPECT_FALSE(v.clear_failed_logins_at_lock);
    EXPECT_FALSE(v.witness_carry.empty()) << "the record written at unlock";
    EXPECT_EQ(audit_actions(s).back(), "session.unlocked");
  }
}

TEST(SignIn, DemoVaultIndexSortedAndVerified) {
  SessionFixture f(12);
  Session s = f.sign_in(domain::Role::Doctor);
  const UnlockedVault& v = s.state();
  EXPECT_TRUE(v.alerts.empty()) << v.alerts.front().code << ": " << v.alerts.front().detail;
  ASSERT_EQ(v.patients.size(), 12u);
  for (std::size_t i = 1; i < v.patients.size(); ++i) {
    const PatientIndexEntry& a = v.patients[i - 1];
    const PatientIndexEntry& b = v.patients[i];
    EXPECT_TRUE(a.sort_key < b.sort_key ||
                (a.sort_key == b.sort_key && a.patient_id < b.patient_id));
  }
  for (const PatientIndexEntry& p : v.patients) {
    EXPECT_TRUE(p.demographics_verified);
    EXPECT_TRUE(p.flags.has_value());
  }
  EXPECT_GT(v.hlc.wall_ms, 0u);
  EXPECT_EQ(v.registered_patients.size(), 12u);

  // The administrator holds no clinical key: the index has no flags.
  Session admin = f.sign_in(domain::Role::Admin);
  ASSERT_EQ(admin.state().patients.size(), 12u);
  EXPECT_FALSE(admin.state().patients.front().flags.has_value());
}

TEST(SignIn, WrongPassphraseIsJournalledAndUnlockAuditsIt) {
  SessionFixture f;
  const session_testing::Member& doctor = f.doctor();
  auto wrong = sign_in(*f.service, doctor.username, "not the passphrase at all");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AppErrorKind::WrongCredentials);
  auto unknown = sign_in(*f.service, "nobody", "not the passphrase at all");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), AppErrorKind::WrongCredentials);
  auto journal = store::read_failed_logins(f.paths());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->size(), 2u);

  Session s = f.sign_in(doctor);
  EXPECT_FALSE(fs::exists(f.paths().failed_logins));
  const std::vector<std::string> actions = audit_actions(s);
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[actions.size() - 3], "session.login_failed");
  EXPECT_EQ(actions[actions.size() - 2], "session.login_failed");
  EXPECT_EQ(actions.back(), "session.unlocked");
}

TEST(SignIn, MissingDatabaseIsNotCreated) {
  SessionFixture f;
  fs::remove(f.paths().database);
  fs::remove(fs::path(f.paths().database.string() + "-wal"));
  fs::remove(fs::path(f.paths().database.string() + "-shm"));
  auto r = f.try_sign_in(f.doctor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(r.error().store_error().kind(), store::StoreErrorKind::Io);
  EXPECT_FALSE(fs::exists(f.paths().database));
}

TEST(SignIn, JournalThatCannotBeRemovedIsLeftToTheLock) {
  SessionFixture f;
  hv::fault::ScopedDisarm disarm;
  ASSERT_FALSE(sign_in(*f.service, f.nurse().username, "not the passphrase at all"));
  hv::fault::arm_fail("store.failed_logins.clear", EACCES);
  auto s = f.try_sign_in(f.nurse());
  ASSERT_TRUE(s) << vault_testing::why(s);
  EXPECT_TRUE(s->state().clear_failed_logins_at_lock);
  EXPECT_TRUE(fs::exists(f.paths().failed_logins));
  EXPECT_EQ(audit_actions(*s).back(), "session.unlocked");
}

}  // namespace
}  // namespace hv::app
