// Restoring a backup with the real unlock of the restored copy and the real
// lock: the restored vault takes the next sign-in of its members.

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/restore_sessions.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/test_support/backup_app.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/kill_points.hpp>
#include "vault/unlock_alerts.hpp"

#include "commit_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace hv::app {
namespace {

using namespace commit_testing;

using App = test_support::OneSessionBackupApp;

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
  EXPECT_EQ(*restored, RestoreOutcome{}) << "nothing happened since the backup to carry over";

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
  EXPECT_EQ(session_state(admin).member.logout_checkpoint.seq, now.size());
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
  session_state(s).book.rollback_evidence.push_back(upper);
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
      for (const IntegrityAlert& a : session_state(*s).book.alerts)
        out.push_back(name + ": " + a.code);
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

// What a live vault recorded after its backup and a restore of that backup
// must not undo unnoticed: a vault with its one backup made, then the test's
// changes, then the restore by the administrator.
struct AfterTheBackup {
  CommitVault v;
  fs::path folder;
  static constexpr std::string_view kNurseName = "nurse.ira";
  static constexpr std::string_view kNursePass = "copper lantern meadow 55";
  domain::StaffId nurse;

  // The nurse is enrolled before the backup, and `before` runs on the
  // administrator's session before the backup is made.
  explicit AfterTheBackup(const std::function<void(Session&)>& before = {}) {
    const fs::path dest = v.tmp.path() / "backups";
    fs::create_directories(dest);
    App app;
    app.session.emplace(v.session_of(kAdminName));
    auto added = add_staff(*app.session,
                           domain::NewMember{std::string(kNurseName), "Ірина Медсестра",
                                             domain::Role::Nurse, domain::Department::Surgery},
                           kNursePass);
    EXPECT_TRUE(added) << why(added);
    nurse = added->id;
    v.passphrases.emplace(std::string(kNurseName), std::string(kNursePass));
    if (before) before(*app.session);
    auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
    EXPECT_TRUE(run && run->stored == 1u);
    EXPECT_TRUE(lock_session(std::move(*app.session)));
    app.session.reset();
    folder = fs::directory_iterator(dest)->path();
    wait_for_witness_writes(std::chrono::seconds(5));
    v.clock->advance_ms(60'000);
  }

  AppResult<RestoreOutcome> restore(std::string_view pass = kAdminPass) {
    wait_for_witness_writes(std::chrono::seconds(5));
    v.clock->advance_ms(60'000);
    VaultRestoreSessions sessions;
    auto r = restore_from_backup(*v.service, sessions, folder, kAdminName, pass);
    wait_for_witness_writes(std::chrono::seconds(5));
    return r;
  }

  // The restored vault's log after its vault.restored entry.
  std::vector<std::string> entries_after_restored() {
    store::VaultDb db = v.admin_db();
    auto page = store::VaultRepo(db).select_audit_page_from(1, 10'000);
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& row : page->rows) {
      if (seen) out.push_back(row.action + (row.detail ? " " + *row.detail : std::string()));
      seen |= row.action == "vault.restored";
    }
    return out;
  }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A nurse removed after the backup: the restored vault is re-keyed without
// her, as the staff removal would, before it replaces the live one.
TEST(RestoreCarriesOver, AMemberRemovedSinceCannotSignIn) {
  AfterTheBackup w;
  {
    SessionSlot slot(w.v.session_of(kAdminName));
    ASSERT_TRUE(remove_staff_member(*w.v.service, slot, w.nurse));
  }
  w.v.passphrases.erase(std::string(AfterTheBackup::kNurseName));

  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  EXPECT_EQ(restored->removed, std::vector<domain::StaffId>{w.nurse});
  EXPECT_FALSE(restored->recovery_grant_dropped);
  EXPECT_TRUE(restored->passphrases_not_restored.empty());

  auto nurse = w.v.sign_in(AfterTheBackup::kNurseName, AfterTheBackup::kNursePass);
  ASSERT_FALSE(nurse) << "a member removed after the backup signed in to the restored vault";
  EXPECT_EQ(nurse.error().kind(), AppErrorKind::WrongCredentials);
  const auto header = store::read_vault_header(w.v.paths());
  ASSERT_TRUE(header);
  for (const store::KeySlot& slot : header->header.slots)
    EXPECT_NE(slot.staffId, domain::format_entity_id(w.nurse));
  // The removal is the restored vault's own, audited after the restore.
  const auto after = w.entries_after_restored();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const std::string& e) {
    return e.rfind("staff.removed", 0) == 0;
  })) << ::testing::PrintToString(after);
  EXPECT_EQ(after.back(), "session.locked");
  {
    store::VaultDb db = w.v.admin_db();
    Session admin = w.v.session_of(kAdminName);
    const auto it = session_state(admin).replayed.staff.find(w.nurse);
    ASSERT_NE(it, session_state(admin).replayed.staff.end());
    EXPECT_TRUE(it->second.removed_at);
    ASSERT_TRUE(lock_session(std::move(admin)));
  }
  EXPECT_EQ(w.v.unlock_all(), "") << "everyone else signs in";
  EXPECT_FALSE(fs::exists(restore_work_folder_path(w.v.dir)));
  EXPECT_FALSE(fs::exists(restore_folder_path(w.v.dir)));
}

// The failed sign-ins carried into the copy are written and flushed before
// the copy replaces the vault: a flush that fails fails the restore and
// leaves the live vault as it was.
TEST(RestoreCarriesOver, AFailedFlushOfTheCarriedSignInJournalLeavesTheLiveVault) {
  for (const char* point : {"restore.failed_logins.flush"}) {
    SCOPED_TRACE(point);
    hv::fault::ScopedDisarm disarm;
    AfterTheBackup w;
    {
      SessionSlot slot(w.v.session_of(kAdminName));
      ASSERT_TRUE(remove_staff_member(*w.v.service, slot, w.nurse));
    }
    w.v.passphrases.erase(std::string(AfterTheBackup::kNurseName));
    ASSERT_FALSE(w.v.sign_in(kAdminName, "not the passphrase"));
    const std::string header = ::hv::test_support::read_file(w.v.paths().header);

    hv::fault::arm_fail(point, EIO);
    auto restored = w.restore();
    hv::fault::disarm_all();
    ASSERT_FALSE(restored) << "the restore went on past a failed flush";
    EXPECT_EQ(::hv::test_support::read_file(w.v.paths().header), header);
    EXPECT_FALSE(fs::exists(restore_folder_path(w.v.dir)));
    EXPECT_FALSE(fs::exists(restore_work_folder_path(w.v.dir)));
    EXPECT_FALSE(w.v.sign_in(AfterTheBackup::kNurseName, AfterTheBackup::kNursePass));
    EXPECT_EQ(w.v.unlock_all(), "");
  }
}

// The removal carried over runs on the copy under the restore's journal: a
// restore killed at any of its steps leaves the vault it replaces or the
// restored one, re-keyed without the member, whole; never the removed member
// back, and nothing left beside the vault.
TEST(RestoreCarriesOver, KilledWhileRemovingOnTheCopy) {
  const bool full = ::hv::test_support::full_run();
  hv::fault::ScopedDisarm disarm;
  AfterTheBackup w;
  {
    SessionSlot slot(w.v.session_of(kAdminName));
    ASSERT_TRUE(remove_staff_member(*w.v.service, slot, w.nurse));
  }
  w.v.passphrases.erase(std::string(AfterTheBackup::kNurseName));
  wait_for_witness_writes(std::chrono::seconds(5));
  const fs::path original = w.v.tmp.path() / "original";
  fs::copy(w.v.dir, original, fs::copy_options::recursive);
  fs::remove(store::resolve_vault_paths(original).lock);

  const auto restore_in = [&](const fs::path& vault) -> AppResult<RestoreOutcome> {
    auto service = vault_testing::open_service(vault, w.v.clock);
    if (!service) return hv::fail(std::move(service).error());
    VaultRestoreSessions sessions;
    return restore_from_backup(**service, sessions, w.folder, kAdminName, kAdminPass);
  };
  const auto fresh_copy = [&](const fs::path& vault) {
    fs::remove_all(vault.parent_path());
    fs::create_directories(vault.parent_path());
    fs::copy(original, vault, fs::copy_options::recursive);
  };

  std::vector<std::string> points;
  const fs::path probe = w.v.tmp.path() / "probe" / "vault";
  fresh_copy(probe);
  std::optional<AppResult<RestoreOutcome>> counted;
  points = ::hv::test_support::reached_by([&] { counted.emplace(restore_in(probe)); });
  ASSERT_TRUE(*counted) << why(*counted);
  ASSERT_EQ((*counted)->removed, std::vector<domain::StaffId>{w.nurse});

  const auto kills = ::hv::test_support::kill_points(
      points, {"restore.", "backup.replace.", "vault.rotation."}, full);
  ASSERT_TRUE(std::any_of(kills.begin(), kills.end(),
                          [](const auto& k) { return k.first == "restore.rekey.swap"; }));

  std::size_t restored_in_place = 0;
  for (const auto& [point, skip] : kills) {
    SCOPED_TRACE(point + " #" + std::to_string(skip));
    const fs::path vault = w.v.tmp.path() / "run" / "vault";
    fresh_copy(vault);
    const int status = ::hv::test_support::killed_at(point, skip, [&] { (void)restore_in(vault); });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto after = vault_testing::open_service(vault, w.v.clock);
    ASSERT_TRUE(after) << why(after);
    EXPECT_FALSE(fs::exists(restore_journal_path(vault)));
    EXPECT_FALSE(fs::exists(restore_folder_path(vault)));
    EXPECT_FALSE(fs::exists(restore_work_folder_path(vault)));
    auto nurse = sign_in(**after, AfterTheBackup::kNurseName, AfterTheBackup::kNursePass);
    EXPECT_FALSE(nurse) << "the removed nurse signs in again";
    for (const auto& [name, pass] : w.v.passphrases) {
      auto s = sign_in(**after, name, pass);
      ASSERT_TRUE(s) << name << ": " << why(s);
      bool restored = false;
      store::VaultRepo repo(session_state(*s).vault.store);
      auto rows = repo.select_audit_page_from(1, 10'000);
      ASSERT_TRUE(rows);
      for (const auto& row : rows->rows) restored |= row.action == "vault.restored";
      if (name == kAdminName && restored) ++restored_in_place;
      ASSERT_TRUE(lock_session(std::move(*s)));
    }
  }
  EXPECT_GT(restored_in_place, 0u) << "no kill came late enough to leave the restored vault";
}

// A recovery code spent (or replaced) after the backup opens nothing in the
// restored vault: its grant is dropped as a spent code leaves the header.
TEST(RestoreCarriesOver, ARecoveryCodeSpentOrReplacedSinceOpensNothing) {
  for (const bool spent : {true, false}) {
    SCOPED_TRACE(spent ? "spent" : "replaced");
    std::optional<crypto::RecoverySecret> code;
    AfterTheBackup w([&](Session& admin) {
      auto made = create_recovery_code(admin);
      ASSERT_TRUE(made) << why(made);
      code = std::move(*made);
    });
    ASSERT_TRUE(code);
    const std::string text = crypto::format_recovery_code(*code);
    const domain::NewMember intruder{"second.admin", "Друга Адмін", domain::Role::Admin,
                                     std::nullopt};
    if (spent) {
      ASSERT_TRUE(recover_with_code(*w.v.service, text, intruder, "a brand new passphrase"));
    } else {
      Session admin = w.v.session_of(kAdminName);
      ASSERT_TRUE(create_recovery_code(admin));
      ASSERT_TRUE(lock_session(std::move(admin)));
    }

    auto restored = w.restore();
    ASSERT_TRUE(restored) << why(restored);
    EXPECT_TRUE(restored->recovery_grant_dropped);
    EXPECT_TRUE(restored->removed.empty());
    const auto header = store::read_vault_header(w.v.paths());
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->header.recovery);
    auto again = recover_with_code(
        *w.v.service, text,
        domain::NewMember{"third.admin", "Третя Адмін", domain::Role::Admin, std::nullopt},
        "another brand new passphrase");
    ASSERT_FALSE(again) << "the old code enrolled an administrator in the restored vault";
    EXPECT_EQ(again.error().kind(), AppErrorKind::WrongCredentials);
    EXPECT_TRUE(contains(w.entries_after_restored(), "integrity.alert recovery_code_unusable"));
    // The next session on the restored vault is told too, whoever opens it.
    EXPECT_TRUE(
        std::any_of(restored->alerts.begin(), restored->alerts.end(),
                    [](const IntegrityAlert& a) { return a.code == "recovery_code_unusable"; }));
    // Administrators are told to set a new code.
    Session admin = w.v.session_of(kAdminName);
    EXPECT_TRUE(std::any_of(
        session_state(admin).book.alerts.begin(), session_state(admin).book.alerts.end(),
        [](const IntegrityAlert& a) { return a.code == "recovery_code_unusable"; }));
    // The Staff tab's card follows the header: no code is set any more.
    EXPECT_EQ(*recovery_status(admin), (RecoveryStatus{false, false}));
    ASSERT_TRUE(lock_session(std::move(admin)));
  }

  // A code unused in the live vault keeps working in the restored one.
  std::optional<crypto::RecoverySecret> code;
  AfterTheBackup w([&](Session& admin) { code = *create_recovery_code(admin); });
  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  EXPECT_FALSE(restored->recovery_grant_dropped);
  EXPECT_TRUE(store::read_vault_header(w.v.paths())->header.recovery);
  EXPECT_FALSE(contains(w.entries_after_restored(), "integrity.alert recovery_code_unusable"));
  Session admin = w.v.session_of(kAdminName);
  EXPECT_EQ(*recovery_status(admin), (RecoveryStatus{true, false}));
  ASSERT_TRUE(lock_session(std::move(admin)));
}

// A passphrase changed after the backup cannot be carried over (the new one
// is not known): the member is named in the outcome and in an integrity
// alert in the restored vault's log, and signs in with the passphrase of
// then. A restorer whose own passphrase changed since cannot read the live
// log with the backup's passphrase, and is refused before anything changes.
TEST(RestoreCarriesOver, PassphrasesChangedSinceAreNamed) {
  AfterTheBackup w;
  constexpr std::string_view kNewDoctorPass = "a newer long passphrase here";
  {
    Session doctor = w.v.session_of(kDoctorName);
    ASSERT_TRUE(change_passphrase(doctor, kDoctorPass, kNewDoctorPass));
    ASSERT_TRUE(lock_session(std::move(doctor)));
  }
  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  ASSERT_EQ(restored->passphrases_not_restored.size(), 1u);
  EXPECT_EQ(restored->passphrases_not_restored[0].username, kDoctorName);
  EXPECT_EQ(restored->passphrases_not_restored[0].display_name, "Петро Лікар");
  EXPECT_TRUE(restored->removed.empty());
  EXPECT_TRUE(contains(w.entries_after_restored(), "integrity.alert passphrase_not_restored"));
  EXPECT_FALSE(w.v.sign_in(kDoctorName, kNewDoctorPass));
  EXPECT_EQ(w.v.unlock_all(), "") << "every member signs in with the passphrase of the backup";
}

bool refused_for_the_live_account(const AppResult<RestoreOutcome>& r) {
  return !r && r.error().kind() == AppErrorKind::Invalid &&
         r.error().field() == kCurrentPassphraseField;
}

// A restorer whose own passphrase changed since the backup proves her slot
// in the backup with the passphrase of then and her account in the live
// vault with the session she was signed in with, or with her passphrase
// now; the backup's passphrase alone, or another member's session, proves
// nothing there and changes nothing. The refusal never says she is no
// administrator.
TEST(RestoreProvesTheLiveAccount, ByTheSessionOrTheCurrentPassphrase) {
  constexpr std::string_view kNewAdminPass = "the administrator's new passphrase";
  enum class Proof { None, WrongPassphrase, OthersSession, Passphrase, Session };
  const struct {
    Proof proof;
    bool restored;
  } cases[] = {
      {Proof::None, false},      {Proof::WrongPassphrase, false}, {Proof::OthersSession, false},
      {Proof::Passphrase, true}, {Proof::Session, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.proof));
    AfterTheBackup w;
    std::optional<LiveVaultProof::SessionKey> key;
    {
      Session admin = w.v.session_of(kAdminName);
      ASSERT_TRUE(change_passphrase(admin, kAdminPass, kNewAdminPass));
      if (c.proof == Proof::Session) {
        key = LiveVaultProof::SessionKey{admin.member().user.staff_id,
                                         crypto::clone_secret_key(*admin.member().vault_keys.vault),
                                         admin.member().genesis_hash};
      }
      ASSERT_TRUE(lock_session(std::move(admin)));
    }
    if (c.proof == Proof::OthersSession) {
      Session doctor = w.v.session_of(kDoctorName);
      key = LiveVaultProof::SessionKey{doctor.member().user.staff_id,
                                       crypto::clone_secret_key(*doctor.member().vault_keys.vault),
                                       doctor.member().genesis_hash};
      ASSERT_TRUE(lock_session(std::move(doctor)));
    }
    w.v.passphrases[std::string(kAdminName)] = std::string(kNewAdminPass);
    const std::string live_db = vault_testing::read_file(w.v.paths().database);
    wait_for_witness_writes(std::chrono::seconds(5));
    w.v.clock->advance_ms(60'000);
    LiveVaultProof proof;
    proof.session = std::move(key);
    if (c.proof == Proof::Passphrase) proof.passphrase = kNewAdminPass;
    if (c.proof == Proof::WrongPassphrase) proof.passphrase = "not the passphrase at all";
    VaultRestoreSessions sessions;
    auto r = restore_from_backup(*w.v.service, sessions, w.folder, kAdminName, kAdminPass,
                                 std::move(proof));
    wait_for_witness_writes(std::chrono::seconds(5));
    if (!c.restored) {
      EXPECT_TRUE(refused_for_the_live_account(r)) << why(r);
      EXPECT_EQ(vault_testing::read_file(w.v.paths().database), live_db);
      EXPECT_FALSE(fs::exists(restore_folder_path(w.v.dir)));
      continue;
    }
    ASSERT_TRUE(r) << why(r);
    // The restored vault knows her passphrase of then, and says so.
    ASSERT_EQ(r->passphrases_not_restored.size(), 1u);
    EXPECT_EQ(r->passphrases_not_restored[0].username, kAdminName);
    w.v.passphrases[std::string(kAdminName)] = std::string(kAdminPass);
    EXPECT_EQ(w.v.unlock_all(), "");
  }
}

// The live log is read after the backup's last entry in pages: a passphrase
// changed on the first page and one changed pages later are both named.
TEST(RestoreCarriesOver, PassphrasesChangedOnALaterPageOfTheLiveLogAreNamed) {
  AfterTheBackup w;
  {
    Session nurse = w.v.session_of(AfterTheBackup::kNurseName);
    ASSERT_TRUE(
        change_passphrase(nurse, AfterTheBackup::kNursePass, "the nurse's newer passphrase"));
    ASSERT_TRUE(lock_session(std::move(nurse)));
  }
  {
    // More than two pages of entries (pages of 512) between the two changes.
    Session admin = w.v.session_of(kAdminName);
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(log_settings_changed(admin, std::nullopt));
    ASSERT_TRUE(lock_session(std::move(admin)));
  }
  {
    Session doctor = w.v.session_of(kDoctorName);
    ASSERT_TRUE(change_passphrase(doctor, kDoctorPass, "a newer long passphrase here"));
    ASSERT_TRUE(lock_session(std::move(doctor)));
  }
  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  std::vector<std::string> named;
  for (const PassphraseNotRestored& m : restored->passphrases_not_restored)
    named.push_back(m.username);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{std::string(kDoctorName),
                                             std::string(AfterTheBackup::kNurseName)}));
}

std::vector<std::string> codes_of(const std::vector<IntegrityAlert>& alerts) {
  std::vector<std::string> out;
  for (const IntegrityAlert& a : alerts) out.push_back(a.code);
  return out;
}

// The restore ends the session it opened on the copy: the alerts that
// session raised, and those of what the restore carried over, are in the
// outcome for the next session on the restored vault, whose own unlock
// raises none of them (the copy's lock replaced the witness file; the
// carried-over changes are in the log only as integrity.alert entries).
TEST(RestoreHandsOn, TheAlertsOfTheRestore) {
  AfterTheBackup w;
  {
    Session doctor = w.v.session_of(kDoctorName);
    ASSERT_TRUE(change_passphrase(doctor, kDoctorPass, "a newer long passphrase here"));
    ASSERT_TRUE(lock_session(std::move(doctor)));
  }
  WitnessKey key;
  {
    Session admin = w.v.session_of(kAdminName);
    key.genesis = admin.genesis();
    key.vault_id = admin.vault_id().uuid;
    ASSERT_TRUE(lock_session(std::move(admin)));
  }
  wait_for_witness_writes(std::chrono::seconds(5));
  const std::string garbage = "{\"format\":";
  ASSERT_TRUE(w.v.service->witness->save(
      key, std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));

  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  EXPECT_EQ(codes_of(restored->alerts),
            (std::vector<std::string>{"witness_invalid", "passphrase_not_restored"}));
  EXPECT_EQ(restored->alerts[0].detail,
            "The rollback witness file is damaged or isn't a witness file; it is replaced.");
  EXPECT_EQ(restored->alerts[1].detail,
            "These members changed their passphrase after the backup was made and sign in with "
            "the one they had then: Петро Лікар (dr.petro).");
  EXPECT_FALSE(restored->live_log_unread);

  Session admin = w.v.session_of(kAdminName);
  for (const IntegrityAlert& a : session_state(admin).book.alerts) {
    EXPECT_NE(a.code, "witness_invalid") << "the restored vault's own unlock raises it again";
  }
  // What the restored vault's own log records is raised again, naming no one
  // (the restore's outcome names the members).
  EXPECT_EQ(codes_of(session_state(admin).book.alerts.list()),
            std::vector<std::string>{"passphrase_not_restored"});
  ASSERT_TRUE(lock_session(std::move(admin)));
}

std::string flipped_page(std::string bytes, std::uint32_t page) {
  constexpr std::size_t kPageSize = 4096;
  const std::size_t at = (page - 1) * kPageSize + 200;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// The page of the live database whose damage leaves the file opening but
// fails the reading of its log; 0 when there is none.
std::uint32_t page_of_the_log(CommitVault& v) {
  auto opened = open_key_slot_with_passphrase(*v.service, kAdminName,
                                              v.passphrases.at(std::string(kAdminName)));
  EXPECT_TRUE(opened) << why(opened);
  auto key = derive_database_key(opened->slot.vault_key);
  EXPECT_TRUE(key);
  const fs::path file = v.paths().database;
  const std::string clean = vault_testing::read_file(file);
  std::uint32_t found = 0;
  for (std::uint32_t page = 2; page <= clean.size() / 4096 && found == 0; ++page) {
    vault_testing::write_file(file, flipped_page(clean, page));
    auto db = store::open_vault_db_reader(file, *key);
    if (!db) continue;
    auto replay = verify_audit_chain(*db, opened->slot.genesis);
    if (!replay && replay.error().is_damaged_file()) found = page;
  }
  vault_testing::write_file(file, clean);
  return found;
}

// A live vault whose database file is damaged is what a restore mends: the
// restore goes ahead, carries over what the live header tells (a recovery
// grant replaced since, a passphrase re-sealed under a new salt), and says
// that the live log could not be read, in the outcome, in the restored
// vault's log and in an alert for the next session. A restorer whose
// passphrase does not open the live slot is still refused.
TEST(RestoreCarriesOver, ADamagedLiveVaultIsRestored) {
  for (const bool first_page : {true, false}) {
    SCOPED_TRACE(first_page ? "the file does not open" : "the log does not read");
    AfterTheBackup w([](Session& admin) { ASSERT_TRUE(create_recovery_code(admin)); });
    {
      Session doctor = w.v.session_of(kDoctorName);
      ASSERT_TRUE(change_passphrase(doctor, kDoctorPass, "a newer long passphrase here"));
      ASSERT_TRUE(lock_session(std::move(doctor)));
      Session admin = w.v.session_of(kAdminName);
      ASSERT_TRUE(create_recovery_code(admin));
      ASSERT_TRUE(lock_session(std::move(admin)));
    }
    wait_for_witness_writes(std::chrono::seconds(5));
    const std::uint32_t page = first_page ? 1 : page_of_the_log(w.v);
    ASSERT_NE(page, 0u) << "no page holds the log alone";
    const fs::path file = w.v.paths().database;
    vault_testing::write_file(file, flipped_page(vault_testing::read_file(file), page));

    auto restored = w.restore();
    ASSERT_TRUE(restored) << why(restored);
    EXPECT_TRUE(restored->live_log_unread);
    EXPECT_TRUE(restored->removed.empty());
    EXPECT_TRUE(restored->recovery_grant_dropped) << "the live header holds another grant";
    ASSERT_EQ(restored->passphrases_not_restored.size(), 1u);
    EXPECT_EQ(restored->passphrases_not_restored[0].username, kDoctorName);
    EXPECT_EQ(codes_of(restored->alerts),
              (std::vector<std::string>{"restore_log_unread", "passphrase_not_restored",
                                        "recovery_code_unusable"}));
    EXPECT_EQ(restored->alerts[0].detail, unlock_alert_text::kRestoreLogUnread);
    const auto after = w.entries_after_restored();
    EXPECT_TRUE(contains(after, "integrity.alert restore_log_unread"))
        << ::testing::PrintToString(after);
    EXPECT_TRUE(contains(after, "integrity.alert passphrase_not_restored"));
    EXPECT_TRUE(contains(after, "integrity.alert recovery_code_unusable"));
    EXPECT_FALSE(store::read_vault_header(w.v.paths())->header.recovery);
    EXPECT_EQ(w.v.unlock_all(), "") << "the restored vault opens for every member";
  }

  // Damaged, and the restorer's passphrase changed since: only her slot in
  // the backup is needed where the damage shows without the live key (a
  // page of the log); a first page that does not open could as well be
  // another key, so there her passphrase now is asked for, and enough.
  for (const bool first_page : {true, false}) {
    SCOPED_TRACE(first_page ? "changed restorer, the file does not open"
                            : "changed restorer, the log does not read");
    AfterTheBackup w;
    {
      Session admin = w.v.session_of(kAdminName);
      ASSERT_TRUE(change_passphrase(admin, kAdminPass, "the administrator's new passphrase"));
      ASSERT_TRUE(lock_session(std::move(admin)));
    }
    wait_for_witness_writes(std::chrono::seconds(5));
    w.v.passphrases[std::string(kAdminName)] = "the administrator's new passphrase";
    const std::uint32_t page = first_page ? 1 : page_of_the_log(w.v);
    ASSERT_NE(page, 0u);
    w.v.passphrases[std::string(kAdminName)] = std::string(kAdminPass);
    const fs::path file = w.v.paths().database;
    const std::string damaged = flipped_page(vault_testing::read_file(file), page);
    vault_testing::write_file(file, damaged);
    auto r = w.restore();
    if (first_page) {
      ASSERT_TRUE(refused_for_the_live_account(r)) << why(r);
      EXPECT_EQ(vault_testing::read_file(file), damaged);
      EXPECT_FALSE(fs::exists(restore_folder_path(w.v.dir)));
      VaultRestoreSessions sessions;
      LiveVaultProof proof;
      proof.passphrase = "the administrator's new passphrase";
      r = restore_from_backup(*w.v.service, sessions, w.folder, kAdminName, kAdminPass,
                              std::move(proof));
      wait_for_witness_writes(std::chrono::seconds(5));
    }
    ASSERT_TRUE(r) << why(r);
    EXPECT_TRUE(r->live_log_unread);
    EXPECT_EQ(w.v.unlock_all(), "");
  }
}

// Appends `count` entries to the live log (a log that runs over several of
// the restore's pages after the backup).
void lengthen_log(CommitVault& v, int count) {
  Session admin = v.session_of(kAdminName);
  for (int i = 0; i < count; ++i) {
    AuditEntryDraft draft;
    draft.action = std::string(audit_action::kAuditVerified);
    draft.actor_id = admin.member().user.staff_id;
    ASSERT_TRUE(admin.append_audit(std::move(draft)));
  }
  ASSERT_TRUE(lock_session(std::move(admin)));
}

std::uint64_t head_seq(CommitVault& v) {
  store::VaultDb db = v.admin_db();
  auto page = store::VaultRepo(db).select_audit_page_from(1, 100'000);
  EXPECT_TRUE(page && !page->rows.empty());
  return page->rows.back().seq;
}

// Edits one field of one entry of the live log, as a forger would.
void edit_entry(CommitVault& v, std::uint64_t seq) {
  store::VaultDb db = v.admin_db();
  const std::string sql =
      "UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = " + std::to_string(seq);
  ASSERT_TRUE(db.execute(sql.c_str()));
}

// A live log that fails its check after the backup: its entries from the
// failure on are not trusted, the restore says so (liveLogUnread, the
// restore_log_unread alert), and what the live header and those entries
// agree on is carried over all the same: the nurse removed since stays
// out, the recovery code spent since stays dead. The failing entry lies
// right after the backup, or pages of the live log later.
TEST(RestoreCarriesOver, ALiveLogThatFailsAfterTheBackupBringsNoRevokedAccessBack) {
  for (const int before : {0, 700}) {
    for (const bool removal : {true, false}) {
      SCOPED_TRACE(std::string(removal ? "nurse removed" : "code spent") + ", " +
                   std::to_string(before) + " entries before the edited one");
      std::optional<crypto::RecoverySecret> code;
      AfterTheBackup w([&](Session& admin) {
        if (!removal) code = *create_recovery_code(admin);
      });
      if (before > 0) lengthen_log(w.v, before);
      const std::uint64_t edited = head_seq(w.v);
      if (removal) {
        SessionSlot slot(w.v.session_of(kAdminName));
        ASSERT_TRUE(remove_staff_member(*w.v.service, slot, w.nurse));
        w.v.passphrases.erase(std::string(AfterTheBackup::kNurseName));
      } else {
        ASSERT_TRUE(recover_with_code(
            *w.v.service, crypto::format_recovery_code(*code),
            domain::NewMember{"second.admin", "Друга Адмін", domain::Role::Admin, std::nullopt},
            "a brand new passphrase"));
      }
      wait_for_witness_writes(std::chrono::seconds(5));
      edit_entry(w.v, edited);

      auto restored = w.restore();
      ASSERT_TRUE(restored) << why(restored);
      EXPECT_TRUE(restored->live_log_unread);
      ASSERT_FALSE(restored->alerts.empty());
      EXPECT_EQ(restored->alerts[0].code, "restore_log_unread");
      EXPECT_TRUE(contains(w.entries_after_restored(), "integrity.alert restore_log_unread"));
      if (removal) {
        EXPECT_EQ(restored->removed, std::vector<domain::StaffId>{w.nurse});
        auto nurse = w.v.sign_in(AfterTheBackup::kNurseName, AfterTheBackup::kNursePass);
        EXPECT_FALSE(nurse) << "a member removed after the backup signed in to the restored vault";
      } else {
        EXPECT_TRUE(restored->recovery_grant_dropped);
        auto again = recover_with_code(
            *w.v.service, crypto::format_recovery_code(*code),
            domain::NewMember{"third.admin", "Третя Адмін", domain::Role::Admin, std::nullopt},
            "another brand new passphrase");
        EXPECT_FALSE(again) << "a code spent after the backup enrolled another administrator";
      }
      EXPECT_EQ(w.v.unlock_all(), "") << "everyone else signs in";
    }
  }
}

// A removal recorded only by unverified entries, which the live header does
// not agree with (her slot is still there), is not carried over: an
// unverified entry alone takes no one's access away.
TEST(RestoreCarriesOver, AnUnverifiedRemovalTheHeaderDoesNotShowIsNotCarriedOver) {
  AfterTheBackup w;
  const std::uint64_t edited = head_seq(w.v);
  {
    SessionSlot slot(w.v.session_of(kAdminName));
    ASSERT_TRUE(remove_staff_member(*w.v.service, slot, w.nurse));
  }
  wait_for_witness_writes(std::chrono::seconds(5));
  edit_entry(w.v, edited);
  // The backup's header, which still holds her slot, back in place of the
  // live one (the live vault then opens for no one, which is what a restore
  // mends).
  {
    const auto backup_header = store::read_vault_header_file(w.folder / "vault.header");
    ASSERT_TRUE(backup_header);
    auto live = store::read_vault_header(w.v.paths());
    ASSERT_TRUE(live);
    store::VaultHeader h = live->header;
    const std::string nurse = domain::format_entity_id(w.nurse);
    for (const store::KeySlot& slot : backup_header->slots)
      if (slot.staffId == nurse) h.slots.push_back(slot);
    ASSERT_TRUE(store::write_vault_header(w.v.paths(), h));
  }
  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  EXPECT_TRUE(restored->live_log_unread);
  EXPECT_TRUE(restored->removed.empty());
}

// The warnings a restore hands on are the restored vault's own (its log
// records them): after the program stops, the next administrator to sign in
// is shown them, whoever signed in before her, until one has.
TEST(RestoreHandsOn, TheWarningsToTheNextAdministratorAfterARestart) {
  AfterTheBackup w;
  {
    Session doctor = w.v.session_of(kDoctorName);
    ASSERT_TRUE(change_passphrase(doctor, kDoctorPass, "a newer long passphrase here"));
    ASSERT_TRUE(lock_session(std::move(doctor)));
  }
  const std::uint64_t edited = head_seq(w.v);
  {
    Session admin = w.v.session_of(kAdminName);
    ASSERT_TRUE(lock_session(std::move(admin)));
  }
  wait_for_witness_writes(std::chrono::seconds(5));
  edit_entry(w.v, edited);
  auto restored = w.restore();
  ASSERT_TRUE(restored) << why(restored);
  ASSERT_TRUE(restored->live_log_unread);

  // The program stops; another starts on the restored vault.
  w.v.service.reset();
  auto service = vault_testing::open_service(w.v.dir, w.v.clock);
  ASSERT_TRUE(service) << why(service);
  w.v.service = *service;
  const auto alerts_of = [&](std::string_view name, std::string_view pass) {
    auto s = sign_in(**service, name, pass);
    EXPECT_TRUE(s) << name << ": " << why(s);
    if (!s) return std::vector<std::string>{};
    std::vector<std::string> codes;
    for (const IntegrityAlert& a : session_state(*s).book.alerts) {
      if (a.code == "restore_log_unread" || a.code == "passphrase_not_restored")
        codes.push_back(a.code);
    }
    EXPECT_TRUE(lock_session(std::move(*s)));
    w.v.clock->advance_ms(1'000);
    return codes;
  };
  const std::vector<std::string> warnings = {"restore_log_unread", "passphrase_not_restored"};
  EXPECT_EQ(alerts_of(AfterTheBackup::kNurseName, AfterTheBackup::kNursePass),
            std::vector<std::string>{});
  EXPECT_EQ(alerts_of(kDoctorName, kDoctorPass), std::vector<std::string>{});
  EXPECT_EQ(alerts_of(kAdminName, kAdminPass), warnings) << "a clinician took them";
  EXPECT_EQ(alerts_of(kAdminName, kAdminPass), std::vector<std::string>{})
      << "an administrator saw them already";
}

}  // namespace
}  // namespace hv::app
