/*
 * Sets up what a backup run needs in a test. BackupVault creates the folder, takes its lock, fills
 * the keyed database and writes the header; FakeSession and FakeApp answer the backup interfaces
 * from it. A FakeSession refers back to its BackupVault for paths, keys and ids, opens a database
 * handle of its own and copies the vault's lock share, so the vault has to outlive it. FakeApp
 * owns the session and hands it out under a mutex. Tests cause failures through the public fields
 * and read back what the session recorded.
 */
#pragma once
// A real vault folder for the backup tests: a keyed database with its meta
// facts and a signed audit log, the header pair, and a session and an
// application state that implement what the backups ask of them.

#include <hv/app/audit/entry.hpp>
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include "audit_fixture.hpp"

#include <hv/app/test_support/clock.hpp>
#include <hv/test_support/process.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hv::app::testing {

using ::hv::test_support::run_command;

// Takes std::array by deduction; other byte ranges, such as vectors, go to the span overload
// below. The high half of a byte comes first, so 0x1a gives "1a".
template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}
inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

using FakeClock = ::hv::app::test_support::FakeClock;

inline constexpr std::uint64_t kStartMs = 1'740'824'100'000;  // 2025-03-01T10:15:00Z

// One vault folder "vault" in a temporary folder.
class BackupVault {
 public:
  // The order matters: the folder has to exist before its lock is taken, and the two meta facts
  // are committed before append, which begins a transaction of its own. The database and the
  // header file both start at generation 1, so they agree until a test changes one of them.
  BackupVault()
      : m_paths(store::resolve_vault_paths(m_dir.path() / "vault")),
        m_vault_key(*crypto::load_secret_key(bytes32(0x11))),
        m_signer(crypto::load_signing_key(bytes32(0x22))) {
    vault_id.uuid = uuid_of(0x1a);
    member.uuid = uuid_of(0x30);
    device = uuid_of(0x50).bytes;
    genesis = bytes32(0x33);
    fs::create_directories(m_paths.dir);
    auto held = store::acquire_vault_lock(m_paths);
    if (!held) std::abort();
    lock = std::make_shared<store::VaultLock>(std::move(*held));
    auto db = open();
    store::VaultRepo repo(db);
    EXPECT_TRUE(db.begin_immediate());
    EXPECT_TRUE(repo.upsert_meta_value(store::kMetaVaultId,
                                       {vault_id.uuid.bytes.begin(), vault_id.uuid.bytes.end()}));
    EXPECT_TRUE(
        repo.upsert_meta_value(store::kMetaHeaderGeneration, store::encode_header_generation(1)));
    EXPECT_TRUE(db.commit());
    append(db, "vault.created");
    write_header(1);
  }

  // Derives the database key again and returns a new handle, so a test can look at the database
  // beside a session's own handle. After a failed open there is no value to return, hence the
  // abort after the recorded message.
  store::VaultDb open() const {
    auto key = derive_database_key(m_vault_key);
    auto db = store::open_vault_db(m_paths.database, *key);
    if (!db) {
      ADD_FAILURE() << store::describe(db.error());
      std::abort();
    }
    return std::move(*db);
  }

  // Signs and commits one entry in its own transaction, so the handle passed in must not already
  // have one open.
  store::AuditRow append(store::VaultDb& db, std::string action, std::uint64_t at_ms = kStartMs) {
    EXPECT_TRUE(db.begin_immediate());
    AuditEntryDraft d;
    d.action = std::move(action);
    d.actor_id = member;
    auto row = audit_append(db, device, m_signer, at_ms, std::move(d));
    EXPECT_TRUE(row);
    EXPECT_TRUE(db.commit());
    return *row;
  }

  // Writes a header with one key slot for the member. The salt and the sealed part are filler
  // bytes, so the slot carries an identity but nothing a passphrase could open. The generation
  // stored in the database is left as it is.
  void write_header(std::uint64_t generation) {
    store::VaultHeader h;
    h.vaultId = domain::format_entity_id(vault_id);
    h.genesis = hex_of(genesis);
    h.generation = generation;
    store::KeySlot s;
    s.slotId = std::string(64, 'a');
    s.staffId = domain::format_entity_id(member);
    s.kdf = store::SlotKdf{19456, 2, 1};
    s.salt = std::vector<std::uint8_t>(16, 1);
    s.sealed = std::vector<std::uint8_t>(100, 2);
    h.slots.push_back(s);
    ASSERT_TRUE(store::write_vault_header(m_paths, h));
  }

  // Changes the generation in the database alone, so that it can differ from the header: after
  // set_db_generation(2) on a new vault the header still says 1.
  void set_db_generation(std::uint64_t generation) {
    auto db = open();
    store::VaultRepo repo(db);
    ASSERT_TRUE(repo.upsert_meta_value(store::kMetaHeaderGeneration,
                                       store::encode_header_generation(generation)));
  }

  const fs::path& root() const { return m_dir.path(); }
  const store::VaultPaths& paths() const { return m_paths; }
  const crypto::SecretKey32& vault_key() const { return m_vault_key; }
  const crypto::SigningKey& signer() const { return m_signer; }

  domain::VaultId vault_id;
  domain::StaffId member;
  store::Bytes16 device{};
  crypto::Digest32 genesis{};
  VaultLockShare lock;

 private:
  // Declared before m_paths because members are initialised in this order and m_paths is resolved
  // from this folder's path.
  TempDir m_dir;
  store::VaultPaths m_paths;
  crypto::SecretKey32 m_vault_key;
  crypto::SigningKey m_signer;
};

class FakeSession final : public BackupSession {
 public:
  FakeSession(BackupVault& vault, std::shared_ptr<FakeClock> clock, std::uint64_t serial = 1,
              bool admin = true)
      : m_vault(vault),
        m_db(vault.open()),
        m_clock(std::move(clock)),
        m_serial(serial),
        m_admin(admin),
        m_lock(vault.lock) {}

  const store::VaultPaths& vault_paths() const override { return m_vault.paths(); }
  domain::VaultId vault_id() const override { return m_vault.vault_id; }
  crypto::Digest32 genesis() const override { return m_vault.genesis; }
  domain::StaffId member_id() const override { return m_vault.member; }
  bool member_is_admin() const override { return m_admin; }
  const crypto::SigningKey& signing_key() const override { return m_vault.signer(); }
  const crypto::SecretKey32& vault_key() const override { return m_vault.vault_key(); }
  std::uint64_t serial() const override { return m_serial; }
  const Clock& clock() const override { return *m_clock; }
  VaultLockShare vault_lock() const override { return m_lock; }
  const std::vector<std::string>& backup_destinations() const override { return destinations; }
  void replace_backup_destinations(std::vector<std::string> d) override {
    destinations = std::move(d);
  }
  const std::vector<BackupRecord>& backups() const override { return backup_list; }
  void add_backup(BackupRecord b) override { backup_list.push_back(std::move(b)); }
  // Reports the flag and nothing else: an append still works with audit_broken set, while
  // fail_audit makes the append itself fail.
  bool audit_failed() const override { return audit_broken; }
  // With fail_audit set, an Io store error is returned before the database is touched. A failed
  // append is rolled back so that the handle can begin again. The draft goes into appended after
  // the commit, so that list holds just the entries that reached the log.
  AppResult<store::AuditRow> append_audit_in_transaction(AuditEntryDraft draft) override {
    if (fail_audit) return hv::fail(AppError(store::StoreError(store::StoreErrorKind::Io)));
    auto b = m_db.begin_immediate();
    if (!b) return hv::fail(AppError(std::move(b).error()));
    auto row = audit_append(m_db, m_vault.device, m_vault.signer(), m_clock->now_ms(), draft);
    if (!row) {
      m_db.rollback_if_open();
      return hv::fail(AppError(std::move(row).error()));
    }
    auto c = m_db.commit();
    if (!c) return hv::fail(AppError(std::move(c).error()));
    appended.push_back(std::move(draft));
    return *row;
  }
  store::VaultDb& db() { return m_db; }

  std::vector<std::string> destinations;
  std::vector<BackupRecord> backup_list;
  std::vector<AuditEntryDraft> appended;
  bool audit_broken = false;
  bool fail_audit = false;

 private:
  BackupVault& m_vault;
  store::VaultDb m_db;
  std::shared_ptr<FakeClock> m_clock;
  std::uint64_t m_serial;
  bool m_admin;
  VaultLockShare m_lock;
};

class FakeApp final : public BackupApp {
 public:
  BackupRunnerState& backup_runner() override { return runner; }
  bool update_installing() const override { return installing; }
  // The guard carries the locked mutex together with a plain pointer, which is null while no
  // session is set. The pointer may be used for as long as the guard is held.
  BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(slot_mutex), session.get()};
  }
  // Sixty and a half seconds after kStartMs, so 2025-03-01T10:16:00.5Z.
  hv::Timestamp wall_clock_now() const override { return {1'740'824'160, 500'000'000}; }

  BackupRunnerState runner;
  std::mutex slot_mutex;
  std::unique_ptr<FakeSession> session;
  bool installing = false;
};

}  // namespace hv::app::testing
