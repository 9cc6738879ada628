/*
 * Runs real backups and restores in temporary folders and checks what is left of the vault
 * afterwards. SetUp creates a vault with an administrator and a doctor and makes one backup; the
 * tests then change the vault, the backup or the caller, restore, and read the live audit log to
 * see which state won. SlotSession and App serve the backup side, Sessions and CopySession the
 * restore side, while FakeRestored feeds verify_restored_backup without a database. The last test
 * kills a child process at steps of a restore and checks that the next start settles the vault.
 */
#include <hv/app/audit/verify.hpp>
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>
#include <hv/test_support/kill_points.hpp>

#include "vault_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
namespace d = hv::domain;
using vault_testing::FakeClock;
using vault_testing::read_file;
using vault_testing::TempDir;
using vault_testing::why;
using vault_testing::write_file;

constexpr std::string_view kAdminPass = "correct horse battery staple";
constexpr std::string_view kDoctorPass = "another long passphrase here";

// Created as Admin.Olena and opened below as admin.olena, so these tests also depend on user names
// being matched without regard to case.
d::NewMember admin_member() { return {"Admin.Olena", "Олена Адмін", d::Role::Admin, std::nullopt}; }
d::NewMember doctor_member() {
  return {"dr.petro", "Петро Лікар", d::Role::Doctor, d::Department::Surgery};
}

// Returns a plain handle, so a failed open cannot be reported to the caller and ends the process.
store::VaultDb open_db(const store::VaultPaths& paths, const crypto::SecretKey32& vault_key) {
  auto key = derive_database_key(vault_key);
  auto db = store::open_vault_db(paths.database, *key);
  if (!db) std::abort();
  return std::move(*db);
}

// Appends one signed entry as the given member in a transaction of its own, so db must not have
// one open. A failed append is rolled back so that the handle can begin again. The device id is a
// made-up one, 0x42 followed by zeros.
AppResult<store::AuditRow> append_entry(store::VaultDb& db, const OpenedKeySlot& member,
                                        std::uint64_t at_ms, AuditEntryDraft draft) {
  auto b = db.begin_immediate();
  if (!b) return hv::fail(AppError(std::move(b).error()));
  store::Bytes16 device{};
  device[0] = 0x42;
  auto row = audit_append(db, device, member.slot.signing_key, at_ms, std::move(draft));
  if (!row) {
    db.rollback_if_open();
    return hv::fail(AppError(std::move(row).error()));
  }
  auto c = db.commit();
  if (!c) return hv::fail(AppError(std::move(c).error()));
  return *row;
}

// A session opened with a member's slot, enough for a backup run.
class SlotSession final : public BackupSession {
 public:
  // m_db is opened with the key in m_slot and not with the parameter, which has been moved from by
  // then. This works because m_slot is declared before m_db. The service is held by reference and
  // has to outlive the session.
  SlotSession(const VaultService& service, OpenedKeySlot slot)
      : m_service(service),
        m_slot(std::move(slot)),
        m_db(open_db(service.paths, m_slot.slot.vault_key)) {}
  const store::VaultPaths& vault_paths() const override { return m_service.paths; }
  domain::VaultId vault_id() const override { return m_slot.vault_id; }
  crypto::Digest32 genesis() const override { return m_slot.slot.genesis; }
  domain::StaffId member_id() const override { return m_slot.staff_id; }
  // True for whichever slot is passed in; the tests here open such sessions with the
  // administrator's.
  bool member_is_admin() const override { return true; }
  const crypto::SigningKey& signing_key() const override { return m_slot.slot.signing_key; }
  const crypto::SecretKey32& vault_key() const override { return m_slot.slot.vault_key; }
  std::uint64_t serial() const override { return 1; }
  const Clock& clock() const override { return *m_service.clock; }
  // Hands out the service's share on request and keeps none in the session.
  // InUseWhileABackupTakesItsSnapshot relies on this: there it is the backup job that holds the
  // further share.
  VaultLockShare vault_lock() const override { return m_service.vault_lock; }
  const std::vector<std::string>& backup_destinations() const override { return destinations; }
  void replace_backup_destinations(std::vector<std::string> list) override { destinations = list; }
  const std::vector<BackupRecord>& backups() const override { return m_backups; }
  void add_backup(BackupRecord b) override { m_backups.push_back(b); }
  bool audit_failed() const override { return false; }
  AppResult<store::AuditRow> append_audit_in_transaction(AuditEntryDraft draft) override {
    return append_entry(m_db, m_slot, m_service.clock->now_ms(), std::move(draft));
  }
  std::vector<std::string> destinations;

 private:
  const VaultService& m_service;
  OpenedKeySlot m_slot;
  store::VaultDb m_db;
  std::vector<BackupRecord> m_backups;
};

class App final : public BackupApp {
 public:
  BackupRunnerState& backup_runner() override { return runner; }
  bool update_installing() const override { return false; }
  BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(mutex), session.get()};
  }
  // PreviewAndSameVault expects this same second as the backup's creation time.
  hv::Timestamp wall_clock_now() const override { return {1'750'000'000, 0}; }
  BackupRunnerState runner;
  std::mutex mutex;
  std::unique_ptr<SlotSession> session;
};

// The session on the restored copy: the chain verified for its registry.
class CopySession final : public RestoredSession {
 public:
  // Replays the copy's audit chain to learn its staff. If the chain does not verify, m_staff stays
  // empty, and verify_restored_backup then finds no signer for the manifest.
  CopySession(const VaultService& copy, OpenedKeySlot slot, bool admin)
      : m_copy(copy),
        m_slot(std::move(slot)),
        m_db(open_db(copy.paths, m_slot.slot.vault_key)),
        m_admin(admin) {
    auto replay = verify_audit_chain(m_db, m_slot.slot.genesis);
    if (replay) m_staff = replay->staff_registry;
  }
  domain::StaffId member_id() const override { return m_slot.staff_id; }
  bool member_is_admin() const override { return m_admin; }
  domain::VaultId vault_id() const override { return m_slot.vault_id; }
  crypto::Digest32 genesis() const override { return m_slot.slot.genesis; }
  const StaffRegistry& staff() const override { return m_staff; }
  // Keeps two outcomes apart: a store error, and a successful lookup that found no entry, which is
  // an empty optional.
  AppResult<std::optional<store::AuditRow>> select_audit_entry_by_seq(std::uint64_t seq) override {
    store::VaultRepo repo(m_db);
    auto row = repo.select_audit_entry_by_seq(seq);
    if (!row) return hv::fail(AppError(std::move(row).error()));
    return *row;
  }
  std::vector<AcknowledgedRecord> rollback_evidence() const override { return {}; }
  AppResult<void> append_audit(AuditEntryDraft draft) override {
    HV_TRY_VOID(append_entry(m_db, m_slot, m_copy.clock->now_ms(), std::move(draft)));
    return {};
  }
  store::VaultDb& db() { return m_db; }

 private:
  const VaultService& m_copy;
  OpenedKeySlot m_slot;
  store::VaultDb m_db;
  bool m_admin;
  StaffRegistry m_staff;
};

// What a restore calls to work on its copy: unlock wraps the opened slot in a CopySession, and
// lock writes the closing entry. No member is removed in these vaults after a backup, so a call of
// remove_members fails the test.
class Sessions final : public RestoreSessions {
 public:
  AppResult<std::unique_ptr<RestoredSession>> unlock(const VaultService& copy,
                                                     OpenedKeySlot slot) override {
    // Compared here because the slot is moved into the session on the next step.
    const bool admin = slot.staff_id == admin_id;
    return std::unique_ptr<RestoredSession>(
        std::make_unique<CopySession>(copy, std::move(slot), admin));
  }
  // Writes session.locked as the copy's last entry, which is why the restored logs below end with
  // it. The session is passed by value, so its database handle is closed when this returns.
  AppResult<void> lock(std::unique_ptr<RestoredSession> session) override {
    AuditEntryDraft draft;
    draft.action = std::string(audit_action::kSessionLocked);
    draft.actor_id = session->member_id();
    return session->append_audit(std::move(draft));
  }
  AppResult<std::unique_ptr<RestoredSession>> remove_members(const VaultService&,
                                                             std::unique_ptr<RestoredSession>,
                                                             const std::vector<domain::StaffId>&,
                                                             const fs::path&) override {
    ADD_FAILURE() << "these vaults remove nobody after their backups";
    return hv::fail(AppError::integrity("no removal here"));
  }
  void wait_for_witness_writes(std::chrono::milliseconds) override { ++waits; }
  domain::StaffId admin_id;
  int waits = 0;
};

struct RestoreFixture : ::testing::Test {
  // Declared first: dir and dest are built from its path, and since it is destroyed last, the
  // folders go after the service has let go of them.
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  fs::path dest = tmp.path() / "backups";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<VaultService> service;
  Sessions sessions;
  fs::path backup;  // the folder of the backup made in SetUp

  // The destination has to exist before the backup, and sessions needs the administrator's id
  // before a restore, because unlock tells the roles apart by it.
  void SetUp() override {
    auto opened = vault_testing::open_service(dir, clock);
    ASSERT_TRUE(opened) << why(opened);
    service = *opened;
    ASSERT_TRUE(create_vault_with_staff(*service, admin_member(), kAdminPass, doctor_member(),
                                        kDoctorPass));
    fs::create_directories(dest);
    auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
    ASSERT_TRUE(admin) << why(admin);
    sessions.admin_id = admin->staff_id;
    backup = make_backup();
  }

  // A backup of the vault as it is now, made by the administrator.
  fs::path make_backup() {
    App app;
    auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
    EXPECT_TRUE(admin) << why(admin);
    app.session = std::make_unique<SlotSession>(*service, std::move(*admin));
    // A backup's name ends in random digits, so the new folder is found by comparing the lists
    // from before and after the run.
    const auto before = list(dest);
    auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
    EXPECT_TRUE(run);
    EXPECT_EQ(run->stored, 1u);
    // A minute passes so that entries appended later carry a later time than the backup.
    clock->advance_ms(60'000);
    for (const auto& p : list(dest)) {
      if (std::find(before.begin(), before.end(), p) == before.end()) return p;
    }
    ADD_FAILURE() << "no backup folder";
    return {};
  }

  static std::vector<fs::path> list(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(p)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Adds an entry to the live vault so that it moves past the backup.
  void move_vault_on() {
    auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
    ASSERT_TRUE(admin);
    // The handle is local, so this connection to the live database is closed again before a
    // restore follows.
    auto db = open_db(service->paths, admin->slot.vault_key);
    AuditEntryDraft draft;
    draft.action = "settings.changed";
    draft.actor_id = admin->staff_id;
    ASSERT_TRUE(append_entry(db, *admin, clock->now_ms(), draft));
  }

  // Opens the vault anew through the passphrase, since a restore may have swapped the database
  // file; this also shows that the passphrase still works. Reads up to 1000 entries from sequence
  // 1. A slot that does not open or a failed read gives an empty list.
  std::vector<std::string> actions_of_live_vault() {
    auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
    EXPECT_TRUE(admin) << why(admin);
    if (!admin) return {};
    auto db = open_db(service->paths, admin->slot.vault_key);
    store::VaultRepo repo(db);
    auto rows = repo.select_audit_page_from(1, 1000);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : rows->rows) out.push_back(r.action);
    return out;
  }

  // Defaults to the administrator with the right passphrase, so a test names just what it changes.
  AppResult<RestoreOutcome> restore(const fs::path& folder, std::string_view user = "admin.olena",
                                    std::string_view pass = kAdminPass) {
    return restore_from_backup(*service, sessions, folder, user, pass);
  }
};

TEST_F(RestoreFixture, ReplacesTheVaultAndKeepsTheOldOneAside) {
  const auto backed_up = actions_of_live_vault();
  move_vault_on();
  ASSERT_EQ(actions_of_live_vault().size(), backed_up.size() + 1);
  // Read after the extra entry, so that the vault kept aside can be compared byte for byte with
  // the one that was replaced.
  const std::string old_db = read_file(service->paths.database);

  auto r = restore(backup);
  ASSERT_TRUE(r) << why(r);
  auto actions = actions_of_live_vault();
  // The snapshot was taken before its own backup.created entry.
  ASSERT_EQ(backed_up.back(), "backup.created");
  // The restored log is the backup's log without backup.created, plus vault.restored and
  // session.locked. With 4 entries in backed_up that is 3 + 2 = 5. The settings.changed entry from
  // move_vault_on is gone.
  ASSERT_EQ(actions.size(), backed_up.size() + 1);
  EXPECT_TRUE(std::equal(backed_up.begin(), backed_up.end() - 1, actions.begin()));
  EXPECT_EQ(actions[actions.size() - 2], "vault.restored");
  EXPECT_EQ(actions.back(), "session.locked");
  EXPECT_EQ(sessions.waits, 1);
  EXPECT_FALSE(fs::exists(restore_folder_path(dir)));
  EXPECT_FALSE(fs::exists(restore_journal_path(dir)));
  // The vault that was replaced is kept whole, under a name without prefix.
  const auto aside = list(replaced_folder_path(dir));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().find("discard-"), std::string::npos);
  EXPECT_EQ(read_file(aside[0] / "vault.db"), old_db);
}

TEST_F(RestoreFixture, PreviewAndSameVault) {
  auto p = inspect_backup_folder(*service, backup);
  ASSERT_TRUE(p) << why(p);
  EXPECT_EQ(p->id, backup.filename().string());
  // same_vault has three states: true, false, and empty when this computer has no vault. EXPECT_EQ
  // compares the answer, while the EXPECT_FALSE further down tests that there is none.
  EXPECT_EQ(p->same_vault, true);
  EXPECT_GE(p->audit_entries, 3u);
  EXPECT_EQ(p->created_at.secs, 1'750'000'000);

  TempDir other;
  auto empty = vault_testing::open_service(other.path() / "vault", clock);
  ASSERT_TRUE(empty);
  auto none = inspect_backup_folder(**empty, backup);
  ASSERT_TRUE(none) << why(none);
  EXPECT_FALSE(none->same_vault) << "no vault here";

  // Same vault id, another genesis.
  auto header = store::read_vault_header(service->paths);
  // The vault id stays as it is and just the genesis changes, so an equal id alone does not make
  // it the same vault.
  header->header.genesis = std::string(64, 'f');
  ASSERT_TRUE(store::write_vault_header(service->paths, header->header));
  auto differs = inspect_backup_folder(*service, backup);
  ASSERT_TRUE(differs);
  EXPECT_EQ(differs->same_vault, false);
  auto r = restore(backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the backup is of another vault");
}

// A header that cannot be looked at (here a link loop) beside a missing
// copy is not "no vault": the preview and the restore stop on its error
// instead of skipping the checks that guard an existing vault.
TEST_F(RestoreFixture, AnUnreadableHeaderIsNotAMissingVault) {
  const fs::path looped = service->paths.header;
  fs::remove(looped);
  fs::remove(service->paths.header_backup);
  // The link points to its own name, so opening it fails with ELOOP and not with ENOENT. The
  // second copy of the header was removed first, so it cannot be read in place of this one.
  fs::create_symlink(looped.filename(), looped);
  auto preview = inspect_backup_folder(*service, backup);
  ASSERT_FALSE(preview) << "a header in a link loop read as no vault";
  EXPECT_EQ(preview.error().kind(), AppErrorKind::Storage);
  // A doctor is the telling case, because with no vault present this restore would be allowed.
  auto r = restore(backup, "dr.petro", kDoctorPass);
  ASSERT_FALSE(r) << "a doctor restored over a vault whose header could not be read";
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  EXPECT_FALSE(fs::exists(restore_folder_path(dir)));

  // Both copies missing (ENOENT on each) is no vault.
  fs::remove(looped);
  auto none = inspect_backup_folder(*service, backup);
  ASSERT_TRUE(none) << why(none);
  EXPECT_EQ(none->same_vault, std::nullopt);
}

TEST_F(RestoreFixture, OntoAComputerWithoutAVaultAnyMemberMay) {
  TempDir other;
  auto fresh = vault_testing::open_service(other.path() / "vault", clock);
  ASSERT_TRUE(fresh);
  auto r = restore_from_backup(**fresh, sessions, backup, "dr.petro", kDoctorPass);
  ASSERT_TRUE(r) << why(r);
  EXPECT_TRUE(fs::exists(other.path() / "vault" / "vault.db"));
  // Nothing was replaced, so no folder for an old vault appears.
  EXPECT_FALSE(fs::exists(replaced_folder_path(other.path() / "vault")));
  // Over an existing vault a doctor may not.
  auto over = restore(backup, "dr.petro", kDoctorPass);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AppErrorKind::Forbidden);
  EXPECT_FALSE(fs::exists(restore_folder_path(dir)));
}

TEST_F(RestoreFixture, WrongPassphraseCountsAgainstTheCurrentVault) {
  auto before = store::read_failed_logins(service->paths);
  ASSERT_TRUE(before);
  auto r = restore(backup, "admin.olena", "not the passphrase at all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::WrongCredentials);
  auto after = store::read_failed_logins(service->paths);
  ASSERT_TRUE(after);
  // The failure is booked in the vault on this computer and not in the backup, so trying
  // passphrases on a backup uses up the vault's own attempts.
  EXPECT_EQ(after->size(), before->size() + 1);
  EXPECT_FALSE(fs::exists(restore_folder_path(dir)));
  // Five failures throttle the next restore before the backup is read.
  for (int i = 0; i < 4; ++i) (void)restore(backup, "admin.olena", "not the passphrase at all");
  // This call has the right passphrase and is still refused, because 1 + 4 failures came before
  // it.
  auto throttled = restore(backup);
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error(), AppErrorKind::Throttled);
}

TEST_F(RestoreFixture, InUseWhileAnythingElseHoldsTheVault) {
  // A restore needs the service to be the sole holder of the vault's lock; one further share is
  // enough to stop it.
  VaultLockShare extra = service->vault_lock;
  auto r = restore(backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::InUse);
}

TEST_F(RestoreFixture, InUseWhileABackupTakesItsSnapshot) {
  auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
  ASSERT_TRUE(admin);
  SlotSession session(*service, std::move(*admin));
  // The job takes a share of the vault's lock, and snapshot_vault consumes the job. snap is still
  // alive when the holders are counted, so a finished snapshot keeps no share and the one left is
  // the service's.
  auto job = start_backup_job(session);
  ASSERT_TRUE(job) << why(job);
  auto r = restore(backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::InUse);
  auto snap = snapshot_vault(std::move(*job));
  ASSERT_TRUE(snap);
  EXPECT_EQ(service->lock_holders(), 1) << "the snapshot gave its share back";
}

TEST_F(RestoreFixture, OverAVaultOnlyWithASharedKeySlot) {
  auto header = store::read_vault_header(service->paths);
  ASSERT_TRUE(header);
  auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
  ASSERT_TRUE(admin);
  // Renames the administrator's slot in the current header. The passphrase is still right for the
  // backup, but the slot it opens there is unknown to the vault being replaced, and that is
  // refused as Forbidden.
  for (store::KeySlot& slot : header->header.slots) {
    if (slot.slotId == admin->slot_id_text) slot.slotId = std::string(64, 'e');
  }
  ASSERT_TRUE(store::write_vault_header(service->paths, header->header));
  auto r = restore(backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::Forbidden);
  EXPECT_FALSE(fs::exists(restore_folder_path(dir)));
}

// The checks of a restored copy, on a session whose registry the test sets.
class FakeRestored final : public RestoredSession {
 public:
  domain::StaffId member_id() const override { return member; }
  bool member_is_admin() const override { return admin; }
  domain::VaultId vault_id() const override { return vault; }
  crypto::Digest32 genesis() const override { return genesis_hash; }
  const StaffRegistry& staff() const override { return registry; }
  // Knows one entry; for other sequence numbers it gives an empty success, as a log without that
  // entry would.
  AppResult<std::optional<store::AuditRow>> select_audit_entry_by_seq(std::uint64_t seq) override {
    if (seq != entry.seq) return std::optional<store::AuditRow>();
    return std::optional<store::AuditRow>(entry);
  }
  std::vector<AcknowledgedRecord> rollback_evidence() const override { return evidence; }
  AppResult<void> append_audit(AuditEntryDraft draft) override {
    appended.push_back(std::move(draft));
    return {};
  }
  domain::StaffId member;
  bool admin = true;
  domain::VaultId vault;
  crypto::Digest32 genesis_hash{};
  StaffRegistry registry;
  store::AuditRow entry;
  std::vector<AcknowledgedRecord> evidence;
  std::vector<AuditEntryDraft> appended;
};

TEST(RestoredCopyChecks, SignerAuditEntryAndDetail) {
  const crypto::SigningKey key = crypto::load_signing_key(std::array<std::uint8_t, 32>{7});
  BackupManifest m;
  m.id = "halvorium-1a2b3c4d-20250301T101500Z-9f0e1d2c";
  m.vault_id.uuid.bytes[0] = 1;
  m.genesis[0] = 2;
  m.audit_seq = 10;
  m.audit_hash[0] = 3;
  m.created_by.uuid.bytes[0] = 4;
  // Signed last, because the hash covers the fields set above.
  m.signature = crypto::sign_message(key, hash_backup_manifest(m));
  // A session that agrees with the manifest on vault, genesis, signer and entry 10, so that a row
  // below can spoil one thing at a time. The member who restores (5) is not the one who made the
  // backup (4).
  const auto fresh = [&] {
    FakeRestored s;
    s.member.uuid.bytes[0] = 5;
    s.vault = m.vault_id;
    s.genesis_hash = m.genesis;
    ReplayedStaff signer;
    signer.signing_key = key.public_key();
    s.registry[m.created_by] = signer;
    s.entry.seq = 10;
    s.entry.at_ms = 1'740'824'100'000;
    s.entry.entry_hash = m.audit_hash;
    // One piece of rollback evidence, which has to reappear under records in the entry's detail.
    s.evidence = {{9, std::string(64, 'c')}};
    return s;
  };
  std::string digest_hex;
  for (auto b : hash_backup_manifest(m)) {
    static constexpr char k[] = "0123456789abcdef";
    digest_hex += k[b >> 4];
    digest_hex += k[b & 15];
  }
  const std::string_view kNotSigned = "the backup's manifest isn't signed by a member of its vault";
  // The signer must still be a member at the backup's last entry: with audit_seq 10, a removed_at
  // of 11 is accepted, while 10 and 3 are refused. local says whether a vault is already present
  // on this computer; without one, a member who is not an administrator passes too.
  const struct {
    const char* what;
    std::function<void(FakeRestored&)> edit;
    bool local;
    std::string_view message;  // empty: accepted
    // Not looked at for accepted rows, where the message is empty.
    AppErrorKind kind;
  } cases[] = {
      {"as made", [](FakeRestored&) {}, true, "", AppErrorKind::Integrity},
      {"signer removed after the backup",
       [&](FakeRestored& s) { s.registry[m.created_by].removed_at = 11; }, true, "",
       AppErrorKind::Integrity},
      {"signer removed at the backup's last entry",
       [&](FakeRestored& s) { s.registry[m.created_by].removed_at = 10; }, true, kNotSigned,
       AppErrorKind::Integrity},
      {"signer removed before", [&](FakeRestored& s) { s.registry[m.created_by].removed_at = 3; },
       true, kNotSigned, AppErrorKind::Integrity},
      {"signer unknown", [&](FakeRestored& s) { s.registry.clear(); }, true, kNotSigned,
       AppErrorKind::Integrity},
      {"another key", [&](FakeRestored& s) { s.registry[m.created_by].signing_key[0] ^= 1; }, true,
       kNotSigned, AppErrorKind::Integrity},
      {"another vault", [](FakeRestored& s) { s.vault.uuid.bytes[1] = 9; }, true,
       "the backup's manifest is of another vault", AppErrorKind::Integrity},
      {"another genesis", [](FakeRestored& s) { s.genesis_hash[1] = 9; }, true,
       "the backup's manifest is of another vault", AppErrorKind::Integrity},
      {"no such entry", [](FakeRestored& s) { s.entry.seq = 9; }, true,
       "the backup doesn't hold the audit log its manifest describes", AppErrorKind::Integrity},
      {"another entry hash", [](FakeRestored& s) { s.entry.entry_hash[5] = 1; }, true,
       "the backup doesn't hold the audit log its manifest describes", AppErrorKind::Integrity},
      {"not an administrator, over a vault", [](FakeRestored& s) { s.admin = false; }, true,
       "forbidden", AppErrorKind::Forbidden},
      {"not an administrator, no vault here", [](FakeRestored& s) { s.admin = false; }, false, "",
       AppErrorKind::Integrity},
  };
  for (const auto& c : cases) {
    FakeRestored s = fresh();
    c.edit(s);
    auto r = verify_restored_backup(s, m, c.local);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << why(r);
      ASSERT_EQ(s.appended.size(), 1u);
      EXPECT_EQ(s.appended[0].action, "vault.restored");
      EXPECT_EQ(s.appended[0].actor_id, s.member);
      // Compared as exact text, so the key order counts too. heldUntilMs is the time of entry 10,
      // and manifest is the hex of the hash that was signed.
      EXPECT_EQ(*s.appended[0].detail,
                R"({"from":")" + m.id +
                    R"(","heldUntilMs":1740824100000,"auditSeq":10,"manifest":")" + digest_hex +
                    R"(","records":[{"seq":9,"entryHash":")" + std::string(64, 'c') + R"("}]})")
          << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), c.kind) << c.what;
      // The wording is compared for Integrity alone; for Forbidden the kind is enough.
      if (c.kind == AppErrorKind::Integrity) {
        EXPECT_EQ(r.error().message(), c.message) << c.what;
      }
      EXPECT_TRUE(s.appended.empty()) << c.what;
    }
  }
}

// Re-signs an edited manifest with the key of the member who made it.
void resign(const fs::path& folder, const crypto::SigningKey& key,
            const std::function<void(BackupManifest&)>& edit) {
  auto m = decode_backup_manifest(read_file(folder / "manifest.json"));
  ASSERT_TRUE(m);
  edit(*m);
  // The hash is taken after the edit, so the signature fits the changed manifest and a check other
  // than the signature has to notice the change.
  m->signature = crypto::sign_message(key, hash_backup_manifest(*m));
  fs::remove(folder / "manifest.json");
  write_file(folder / "manifest.json", *encode_backup_manifest(*m));
}

TEST_F(RestoreFixture, TamperedBackups) {
  auto admin = open_key_slot_with_passphrase(*service, "admin.olena", kAdminPass);
  ASSERT_TRUE(admin);
  const std::string name = backup.filename().string();
  const std::string manifest = read_file(backup / "manifest.json");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> tamper;
    std::string message;  // empty: the restore succeeds
  };
  // Flips the lowest bit of one byte. At offset 0 of the manifest this turns { into z, and the
  // text is no longer JSON.
  const auto flip = [](const fs::path& file, std::size_t at) {
    std::string bytes = read_file(file);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    fs::remove(file);
    write_file(file, bytes);
  };
  // Replaces one hex digit by another.
  const auto flip_hex = [](const fs::path& file, std::size_t at) {
    std::string bytes = read_file(file);
    // The result is another hex digit, so the manifest still parses and a later check has to
    // notice.
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    fs::remove(file);
    write_file(file, bytes);
  };
  // The key is passed with its quotes. After it come a colon, a space and the opening quote, so +
  // 5 lands on the third digit of the value.
  const auto find = [&](const std::string& key) { return manifest.find(key) + key.size() + 5; };
  const std::vector<Case> cases = {
      {"a digit of the database digest",
       [&](const fs::path& f) {
         // The first blake3 in the text is the database's. The searched text is 11 characters
         // long, so + 12 is the second digit. The change breaks the signature as well, but the
         // message shows that the files are compared with the digests before the signature is
         // checked.
         flip_hex(f / "manifest.json", manifest.find("\"blake3\": \"") + 12);
       },
       "the backup's files don't match its manifest"},
      {"a digit of the signature",
       [&](const fs::path& f) { flip_hex(f / "manifest.json", find("\"signature\"")); },
       "the backup's manifest isn't signed by a member of its vault"},
      {"a digit of the audit hash",
       [&](const fs::path& f) { flip_hex(f / "manifest.json", find("\"auditHash\"")); },
       "the backup's manifest isn't signed by a member of its vault"},
      {"the manifest's JSON", [&](const fs::path& f) { flip(f / "manifest.json", 0); },
       "not a complete Halvorium backup"},
      {"a byte of the database", [&](const fs::path& f) { flip(f / "vault.db", 5000); },
       "the backup's files don't match its manifest"},
      {"the database one byte short",
       [&](const fs::path& f) {
         fs::resize_file(f / "vault.db", fs::file_size(f / "vault.db") - 1);
       },
       "the backup's files don't match its manifest"},
      {"a byte of the header", [&](const fs::path& f) { flip(f / "vault.header", 30); },
       "the backup's files don't match its manifest"},
      {"no header", [&](const fs::path& f) { fs::remove(f / "vault.header"); },
       "not a complete Halvorium backup"},
      {"the manifest a link",
       [&](const fs::path& f) {
         // The content stays the same and can be reached; being a link is enough for the manifest
         // to be refused.
         fs::rename(f / "manifest.json", f.parent_path() / "m.json");
         fs::create_symlink(f.parent_path() / "m.json", f / "manifest.json");
       },
       "not a complete Halvorium backup"},
      {"a manifest of another vault, signed by the member",
       [&](const fs::path& f) {
         resign(f, admin->slot.signing_key,
                [](BackupManifest& m) { m.vault_id.uuid.bytes[15] ^= 1; });
       },
       "the backup is of another vault"},
      {"a manifest of a newer version",
       [&](const fs::path& f) {
         resign(f, admin->slot.signing_key, [](BackupManifest& m) { m.schema_version = 2; });
       },
       "the backup was made by a newer version of Halvorium"},
      {"an audit hash the log does not hold, signed",
       [&](const fs::path& f) {
         // Unlike the changed digit above, this hash is covered by a good signature, so it is the
         // lookup in the restored log that fails.
         resign(f, admin->slot.signing_key, [](BackupManifest& m) { m.audit_hash[0] ^= 1; });
       },
       "the backup doesn't hold the audit log its manifest describes"},
  };
  for (const Case& c : cases) {
    // The copy keeps the backup's folder name, because a folder under another name is refused even
    // when its content is good, as shown after the loop.
    const fs::path copy = tmp.path() / "tampered" / name;
    fs::remove_all(tmp.path() / "tampered");
    fs::create_directories(copy.parent_path());
    fs::copy(backup, copy, fs::copy_options::recursive);
    c.tamper(copy);
    auto r = restore(copy);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what << ": " << why(r);
    EXPECT_FALSE(fs::exists(restore_folder_path(dir))) << c.what;
  }
  // A folder that does not carry its backup's name.
  const fs::path renamed = tmp.path() / "halvorium-renamed";
  fs::copy(backup, renamed, fs::copy_options::recursive);
  auto r = restore(renamed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the backup folder doesn't carry its backup's name");
  // A stale but valid older backup restores: the vault goes back to it.
  const fs::path newer = make_backup();
  move_vault_on();
  ASSERT_TRUE(restore(backup)) << "the older one";
  // The vault has gone back behind this newer backup, yet the two still count as the same vault:
  // the state of the log plays no part in that answer.
  auto p = inspect_backup_folder(*service, newer);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->same_vault, true);
}

// A child killed at every step of a restore that writes: afterwards the
// service starts (finishing or rolling back the replacement) and the vault
// opens, either as it was or as the backup with its restore entries.
TEST_F(RestoreFixture, KilledAtEveryStep) {
  const bool full = ::hv::test_support::full_run();
  hv::fault::ScopedDisarm disarm;
  const auto backed_up = actions_of_live_vault();
  move_vault_on();
  const auto moved_on = actions_of_live_vault();
  std::vector<std::string> points;
  {
    TempDir probe_dir;
    const fs::path probe = probe_dir.path() / "vault";
    fs::copy(dir, probe, fs::copy_options::recursive);
    fs::remove(store::resolve_vault_paths(probe).lock);
    service.reset();
    auto probe_service = vault_testing::open_service(probe, clock);
    ASSERT_TRUE(probe_service);
    bool restored = false;
    // One undisturbed restore on a copy records the fault points in the order they are passed,
    // repeats included. The kills are chosen from this list, and committed looks up positions in
    // it.
    points = ::hv::test_support::reached_by([&] {
      restored = static_cast<bool>(
          restore_from_backup(**probe_service, sessions, backup, "admin.olena", kAdminPass));
    });
    ASSERT_TRUE(restored);
    auto reopened = vault_testing::open_service(dir, clock);
    ASSERT_TRUE(reopened);
    service = *reopened;
  }
  const auto kills = ::hv::test_support::kill_points(points, {"restore.", "backup.replace."}, full);
  // Guards against a list so short that the loop below would pass without testing much.
  ASSERT_GE(kills.size(), 6u);
  // The journal is the replacement's commit point: a kill before it is
  // written leaves the vault as it was, one once it is written leaves the
  // restored vault (the next start finishes the replacement).
  const auto journal_at =
      std::find(points.begin(), points.end(), std::string("backup.replace.journal_written"));
  ASSERT_NE(journal_at, points.end());
  // Finds pass number skip, counted from 0, of the point in the recorded run and asks whether it
  // lies at or after the journal point. In a run of a, b, a, journal the kill (a, 1) is at index 2
  // and the journal at 3, so it is not committed. A kill at the journal point itself is committed,
  // since the file is written by then.
  const auto committed = [&](const std::string& point, std::size_t skip) {
    std::size_t n = 0;
    for (auto it = points.begin(); it != points.end(); ++it) {
      if (*it == point && n++ == skip) return it >= journal_at;
    }
    return false;
  };
  for (const auto& kill : kills) {
    // Named copies: the child's lambda below takes them (clang 14 cannot capture a binding).
    const auto& point = kill.first;
    const auto skip = kill.second;
    TempDir run_dir;
    const fs::path vault = run_dir.path() / "vault";
    // Copied afresh for each kill, so dir itself stays at the state noted in moved_on.
    fs::copy(dir, vault, fs::copy_options::recursive);
    fs::remove(store::resolve_vault_paths(vault).lock);
    const int status = ::hv::test_support::in_child([&] {
      auto child = vault_testing::open_service(vault, clock);
      // An ordinary exit, which the WIFSIGNALED check tells apart from the intended kill. A child
      // that ends without reaching the point is caught there as well.
      if (!child) ::_exit(3);
      hv::fault::arm_kill(point, skip);
      Sessions s;
      s.admin_id = sessions.admin_id;
      (void)restore_from_backup(**child, s, backup, "admin.olena", kAdminPass);
    });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    ASSERT_TRUE(WIFSIGNALED(status)) << point << " #" << skip;
    // Opening the service does the recovery. Neither the journal nor the work folder may be left
    // after it, whichever way the restore was settled.
    auto after = vault_testing::open_service(vault, clock);
    ASSERT_TRUE(after) << point << ": " << why(after);
    EXPECT_FALSE(fs::exists(restore_journal_path(vault))) << point;
    EXPECT_FALSE(fs::exists(restore_folder_path(vault))) << point;
    auto admin = open_key_slot_with_passphrase(**after, "admin.olena", kAdminPass);
    ASSERT_TRUE(admin) << point << ": " << why(admin);
    auto db = open_db((*after)->paths, admin->slot.vault_key);
    store::VaultRepo repo(db);
    std::vector<std::string> actions;
    auto rows = repo.select_audit_page_from(1, 1000);
    ASSERT_TRUE(rows) << point;
    for (const auto& row : rows->rows) actions.push_back(row.action);
    if (!committed(point, skip)) {
      EXPECT_EQ(actions, moved_on) << point << " #" << skip << ": the vault as it was";
      continue;
    }
    // The same count as after an undisturbed restore: one entry dropped, two added.
    ASSERT_EQ(actions.size(), backed_up.size() + 1) << point << " #" << skip;
    // The backup's log (made before its backup.created), then the restore's
    // entries.
    ASSERT_EQ(backed_up.back(), "backup.created");
    EXPECT_TRUE(std::equal(backed_up.begin(), backed_up.end() - 1, actions.begin())) << point;
    EXPECT_EQ(actions[actions.size() - 2], "vault.restored") << point;
    EXPECT_EQ(actions.back(), "session.locked") << point;
  }
}

}  // namespace
}  // namespace hv::app
