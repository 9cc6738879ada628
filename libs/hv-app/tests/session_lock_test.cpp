// Locking on a real vault: session.locked and its witness record, the
// checkpoint sealed into the slot, the take-up of a clinical grant, and what
// each failure leaves behind.

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/failed_logins.hpp>

#include "commit_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using namespace commit_testing;
using vault_testing::read_file;
using vault_testing::write_file;

std::vector<store::AuditRow> entries(CommitVault& v) {
  store::VaultDb db = v.admin_db();
  store::VaultRepo repo(db);
  auto page = repo.select_audit_page_from(1, 10'000);
  EXPECT_TRUE(page);
  return page ? page->rows : std::vector<store::AuditRow>{};
}

// The checkpoint sealed in the member's slot on disk.
std::pair<std::uint64_t, Hash32> checkpoint_on_disk(CommitVault& v, std::string_view name) {
  auto opened =
      open_key_slot_with_passphrase(*v.service, name, v.passphrases.at(std::string(name)));
  EXPECT_TRUE(opened) << why(opened);
  if (!opened) return {};
  return {opened->slot.checkpoint_seq, opened->slot.checkpoint_hash};
}

TEST(SessionLock, SealsTheCheckpointOfItsOwnEntryAndWitnessesIt) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  const std::uint64_t generation = session_state(s).vault.header.generation;
  const std::string slot_id = session_state(s).member.key_slot.slotId;
  ASSERT_TRUE(lock_session(std::move(s)));
  wait_for_witness_writes(std::chrono::seconds(3));

  const auto log = entries(v);
  ASSERT_FALSE(log.empty());
  const store::AuditRow& last = log.back();
  EXPECT_EQ(last.action, "session.locked");
  // A founding doctor holds clinical access already: no take-up entry.
  for (const auto& row : log) EXPECT_NE(row.action, "staff.key_received");
  const auto [seq, hash] = checkpoint_on_disk(v, kDoctorName);
  EXPECT_EQ(seq, last.seq);
  EXPECT_EQ(hash, last.entry_hash);

  store::VaultDb db = v.admin_db();
  EXPECT_EQ(stored_generation(db), generation + 1);
  const auto row = registry_row(db, slot_id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->pending_hash);
  EXPECT_EQ(v.sign_in_checks(), "");

  // The witness now holds the record of session.locked.
  auto header = store::read_vault_header(v.paths());
  ASSERT_TRUE(header);
  WitnessKey key;
  ASSERT_TRUE(hv::parse_hex(*header->header.genesis, key.genesis));
  key.vault_id = domain::parse_vault_id(header->header.vaultId)->uuid;
  auto file = v.service->witness->load(key);
  ASSERT_TRUE(file && *file);
  auto records = parse_witness_document(**file);
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  // The writes run in the background in the order they are scheduled, so the
  // sign-in's own record may land after the lock's: look at them all.
  std::string text;
  for (const json::Value& record : *records) text += json::to_compact(record) + "\n";
  EXPECT_NE(text.find("\"seq\":" + std::to_string(last.seq) + ","), std::string::npos) << text;

  // The next unlock finds the checkpoint in the log: no alert. Locking again
  // moves the checkpoint on.
  Session again = v.session_of(kDoctorName);
  EXPECT_EQ(session_state(again).member.logout_checkpoint.seq, last.seq);
  EXPECT_TRUE(again.info().alerts.empty());
  ASSERT_TRUE(lock_session(std::move(again)));
  EXPECT_GT(checkpoint_on_disk(v, kDoctorName).first, last.seq);
  EXPECT_TRUE(v.session_of(kDoctorName).info().alerts.empty());
}

// As for a member added later who signed in with a fresh grant: the session
// holds the clinical key while the log does not show the member holding it.
void as_fresh_grant_holder(Session& s) {
  UnlockedVault& st = session_state(s);
  st.replayed.staff.at(st.member.user.staff_id).added_at = 2;
  st.replayed.clinical_holders.clear();
}

TEST(SessionLock, RecordsAClinicalGrantTakenUpBeforeItsOwnEntry) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  as_fresh_grant_holder(s);
  auto key_id = derive_key_id(*session_state(s).member.vault_keys.clinical);
  ASSERT_TRUE(key_id);
  ASSERT_TRUE(lock_session(std::move(s)));

  const auto log = entries(v);
  ASSERT_GE(log.size(), 2u);
  const store::AuditRow& received = log[log.size() - 2];
  const store::AuditRow& locked = log.back();
  EXPECT_EQ(received.action, "staff.key_received");
  EXPECT_EQ(locked.action, "session.locked");
  EXPECT_EQ(received.detail, "{\"clinical\":\"" + hv::to_hex(*key_id) + "\"}");
  EXPECT_EQ(received.actor_id, locked.actor_id);
  EXPECT_EQ(received.at_ms, locked.at_ms);
  // The checkpoint is the lock's own entry, the head of the log.
  EXPECT_EQ(checkpoint_on_disk(v, kDoctorName).first, locked.seq);
  EXPECT_EQ(v.sign_in_checks(), "");
}

// Every entry a lock wrote is covered by the checkpoint: cutting the last
// one off while the vault is locked shows at the next sign-in, also when the
// lock recorded a take-up.
TEST(SessionLock, CuttingTheLastEntryAfterALockIsNoticed) {
  for (const bool take_up : {false, true}) {
    SCOPED_TRACE(take_up ? "with staff.key_received" : "session.locked alone");
    CommitVault v;
    Session s = v.session_of(kDoctorName);
    if (take_up) as_fresh_grant_holder(s);
    ASSERT_TRUE(lock_session(std::move(s)));
    wait_for_witness_writes(std::chrono::seconds(3));
    const auto log = entries(v);
    ASSERT_FALSE(log.empty());
    {
      store::VaultDb db = v.admin_db();
      ASSERT_TRUE(db.execute(
          ("DELETE FROM audit_log WHERE seq = " + std::to_string(log.back().seq)).c_str()));
    }
    Session again = v.session_of(kDoctorName);
    std::vector<std::string> codes;
    for (const IntegrityAlert& alert : again.info().alerts) codes.push_back(alert.code);
    EXPECT_NE(std::find(codes.begin(), codes.end(), "audit_truncated"), codes.end())
        << ::testing::PrintToString(codes);
  }
}

TEST(SessionLock, NoTakeUpForAdministratorsBrokenLogsOrWithoutTheClinicalKey) {
  struct Case {
    const char* name;
    std::string_view member;
    std::function<void(UnlockedVault&)> arrange;
  };
  const std::vector<Case> cases = {
      {"administrator", kAdminName,
       [](UnlockedVault& st) { st.replayed.staff.at(st.member.user.staff_id).added_at = 2; }},
      {"audit log failed at sign-in", kDoctorName,
       [](UnlockedVault& st) {
         st.replayed.staff.at(st.member.user.staff_id).added_at = 2;
         st.replayed.clinical_holders.clear();
         st.vault.audit_failure = 3;
       }},
      {"no clinical key", kDoctorName,
       [](UnlockedVault& st) {
         st.replayed.staff.at(st.member.user.staff_id).added_at = 2;
         st.replayed.clinical_holders.clear();
         st.member.vault_keys.clinical.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitVault v;
    Session s = v.session_of(c.member);
    c.arrange(session_state(s));
    ASSERT_TRUE(lock_session(std::move(s)));
    const auto log = entries(v);
    EXPECT_EQ(log.back().action, "session.locked");
    for (const auto& row : log) EXPECT_NE(row.action, "staff.key_received");
  }
}

TEST(SessionLock, FailuresLeaveWhatSignInAccepts) {
  struct Case {
    const char* name;
    std::function<void(CommitVault&, Session&)> arrange;
    AppErrorKind error;
    bool locked_appended;
    bool checkpoint_moved;
  };
  const std::vector<Case> cases = {
      {"appending session.locked",
       [](CommitVault&, Session& s) {
         ASSERT_TRUE(session_state(s).vault.store.execute("PRAGMA query_only = ON"));
       },
       AppErrorKind::Storage, false, false},
      {"staging",
       [](CommitVault&, Session&) { hv::fault::arm_fail("session.header_commit.staging", EIO); },
       AppErrorKind::Storage, true, false},
      {"header write",
       [](CommitVault&, Session&) { hv::fault::arm_fail("store.write.temp_created", EIO); },
       AppErrorKind::Storage, true, false},
      {"confirmation",
       [](CommitVault&, Session&) { hv::fault::arm_fail("session.header_commit.confirming", EIO); },
       AppErrorKind::Storage, true, true},
      {"header of another vault",
       [](CommitVault& v, Session&) {
         store::VaultHeader h = store::read_vault_header(v.paths())->header;
         h.vaultId = "00000000-0000-4000-8000-000000000001";
         auto bytes = store::encode_vault_header(h);
         write_file(v.paths().header, std::string(bytes->begin(), bytes->end()));
       },
       AppErrorKind::Integrity, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hv::fault::ScopedDisarm disarm;
    CommitVault v;
    Session s = v.session_of(kDoctorName);
    const std::uint64_t before = entries(v).size();
    const auto checkpoint = checkpoint_on_disk(v, kDoctorName);
    const std::string header_before = read_file(v.paths().header);
    c.arrange(v, s);
    auto locked = lock_session(std::move(s));
    hv::fault::disarm_all();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), c.error) << describe(locked.error());
    if (c.error == AppErrorKind::Integrity) {
      EXPECT_EQ(locked.error().message(), "vault header changed during the session");
      write_file(v.paths().header, header_before);  // put the vault's own header back
    }
    const auto log = entries(v);
    EXPECT_EQ(log.size(), before + (c.locked_appended ? 1 : 0));
    if (c.locked_appended) {
      EXPECT_EQ(log.back().action, "session.locked");
    }
    if (c.checkpoint_moved) {
      EXPECT_EQ(checkpoint_on_disk(v, kDoctorName).first, log.back().seq);
    } else {
      EXPECT_EQ(checkpoint_on_disk(v, kDoctorName), checkpoint);
    }
    EXPECT_EQ(v.sign_in_checks(), "");
    EXPECT_EQ(v.unlock_all(), "");
  }
}

TEST(SessionLock, RemovesTheFailedSignInJournalTheUnlockLeft) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  EXPECT_FALSE(session_state(s).book.clear_failed_logins_at_lock);
  // As an unlock whose removal of the journal failed leaves it.
  ASSERT_TRUE(store::append_failed_login(v.paths(), store::FailedLogin{1, std::nullopt}));
  session_state(s).book.clear_failed_logins_at_lock = true;
  ASSERT_TRUE(lock_session(std::move(s)));
  EXPECT_FALSE(fs::exists(v.paths().failed_logins));
}

}  // namespace
}  // namespace hv::app
