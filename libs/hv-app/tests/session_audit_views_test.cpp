// The administrator's audit views on a session over a real audit chain:
// paging with its cursor and total, verification with the failure recorded
// in the session, and the acknowledgement of a rollback or a restore.

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/audit_views.hpp>
#include <hv/app/test_support/session_access.hpp>
#include "vault/unlock_alerts.hpp"

#include "chain_session_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using domain::Role;
using testing::ChainVault;
using AuditVault = testing::ChainSessionVault;
using testing::make_member;
using testing::Member;
namespace act = audit_action;

// Runs the administrator's audit calls against a real chain and checks what they return as well as
// what they leave in the chain and the session. Most tests build a vault with a chosen number of
// entries on top of five genesis entries, open a session for one member, then edit session_state
// or the stored rows to set up the case. audit_page only reads, while a successful verify_audit or
// acknowledge_rollback appends an entry, so expected row positions depend on the calls made
// before. verify_audit leaves its finding in vault.audit_failure, and later pages mark rows from
// that entry on as unverified.
std::vector<std::uint64_t> seqs(const Page<AuditEntryView>& page) {
  std::vector<std::uint64_t> out;
  for (const AuditEntryView& e : page.items) out.push_back(e.seq);
  return out;
}

// Both ends are included, newest first as in a page: range_down(120, 71) gives 50 numbers. The
// numbers are unsigned, so with to = 0 the first condition alone would hold forever; s > 0 ends
// the loop before the count can wrap. A from below to gives an empty list.
std::vector<std::uint64_t> range_down(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = from; s >= to && s > 0; --s) out.push_back(s);
  return out;
}

// ---- audit_page -------------------------------------------------------------------------

TEST(SessionAuditPage, PagesWalkBackToTheFirstEntryWithCursorAndTotal) {
  AuditVault vault(115);  // genesis block of 5 entries, then 115: 120 in all
  ASSERT_EQ(vault.head(), 120u);
  Session s = vault.session(vault.admin);

  // Without a cursor the page starts at the head, so 50 rows run from 120 down to 71. The cursor
  // returned is the lowest number on the page, given as text although the call takes a number.
  auto first = audit_page(s, std::nullopt, 50);
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(seqs(*first), range_down(120, 71));
  EXPECT_EQ(first->next_cursor, std::optional<std::string>("71"));
  EXPECT_EQ(first->total, 120u);

  // The cursor itself is excluded: 71 starts this page at 70, so no row is repeated or skipped
  // between pages.
  auto second = audit_page(s, 71, 50);
  ASSERT_TRUE(second);
  EXPECT_EQ(seqs(*second), range_down(70, 21));
  EXPECT_EQ(second->next_cursor, std::optional<std::string>("21"));

  // Only 20 rows lie below 21, fewer than the 50 asked for, and a short page carries no cursor.
  // The total still counts the whole chain, not what is left.
  auto third = audit_page(s, 21, 50);
  ASSERT_TRUE(third);
  EXPECT_EQ(seqs(*third), range_down(20, 1));
  EXPECT_EQ(third->next_cursor, std::nullopt);
  EXPECT_EQ(third->total, 120u);

  auto past = audit_page(s, 1, 50);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_EQ(past->next_cursor, std::nullopt);

  // Reading the log writes nothing.
  EXPECT_EQ(vault.head(), 120u);
}

TEST(SessionAuditPage, AFullLastPageStillGetsACursorAndTheNextIsEmpty) {
  AuditVault vault(45);  // 50 entries
  Session s = vault.session(vault.admin);
  // A full page gets a cursor whether or not anything older exists. Here 50 entries exactly fill a
  // limit of 50 and end at 1, so a caller must accept an empty page as the end of the log.
  auto page = audit_page(s, std::nullopt, 50);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 50u);
  EXPECT_EQ(page->next_cursor, std::optional<std::string>("1"));
  auto next = audit_page(s, 1, 50);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->items.empty());
  EXPECT_EQ(next->next_cursor, std::nullopt);
}

TEST(SessionAuditPage, LimitIsHeldBetweenOneAndTwoHundred) {
  AuditVault vault(245);  // 250 entries
  Session s = vault.session(vault.admin);
  struct Case {
    std::uint32_t asked;
    std::size_t got;
  };
  // Limits out of range are clamped, not refused: 0 gives one row, 201 and 500 give 200. The chain
  // of 250 is longer than the largest page, so the limit alone decides the count and there is a
  // cursor in each case.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{200, 200}, Case{201, 200}, Case{500, 200}}) {
    auto page = audit_page(s, std::nullopt, c.asked);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.got) << c.asked;
    EXPECT_TRUE(page->next_cursor.has_value());
  }
}

TEST(SessionAuditPage, OnlyAdministratorsReadAndAHugeCursorIsAStorageError) {
  AuditVault vault(3);
  for (const Member* m : {&vault.doctor, &vault.nurse}) {
    Session s = vault.session(*m);
    auto page = audit_page(s, std::nullopt, 10);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), AppErrorKind::Forbidden);
  }
  Session admin = vault.session(vault.admin);
  // This is 2^63, one more than a signed 64-bit integer can hold, so it is refused instead of
  // wrapping to a negative number. The value one lower is accepted and, lying above the head,
  // gives all 5 + 3 = 8 entries.
  auto huge = audit_page(admin, 9'223'372'036'854'775'808ULL, 10);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), AppErrorKind::Storage);
  auto top = audit_page(admin, 9'223'372'036'854'775'807ULL, 10);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->items.size(), 8u);
}

TEST(SessionAuditPage, RowsNameTheActorAndTheIndexedPatient) {
  AuditVault vault(0);
  const hv::Uuid known = testing::uuid_of(0x50, 1);
  const hv::Uuid unknown = testing::uuid_of(0x50, 2);
  // The two entries differ only in their patient. They become 6 and 7, so the unknown patient's
  // entry is the newest and comes first on the page.
  vault.chain.by(vault.doctor, act::kChartOpened, std::nullopt, known);
  vault.chain.by(vault.doctor, act::kChartOpened, std::nullopt, unknown);
  Session s = vault.session(vault.admin);
  domain::Demographics d;
  d.family_name = "Kovalenko";
  d.given_name = "Iryna";
  // Patient names come from the session's index, not from the chain. Only one of the two patients
  // is put there, so the other row keeps its id but has no name.
  session_state(s).book.patients.push_back(
      build_patient_index_entry(known, d, false, std::nullopt));

  auto page = audit_page(s, std::nullopt, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  const AuditEntryView& newest = page->items[0];
  const AuditEntryView& older = page->items[1];
  EXPECT_EQ(newest.patient_id, unknown);
  EXPECT_EQ(newest.patient_name, std::nullopt);
  EXPECT_EQ(older.patient_id, known);
  EXPECT_EQ(older.patient_name, domain::format_full_name(d));  // even unverified
  ASSERT_TRUE(older.actor);
  EXPECT_EQ(older.actor->display_name, vault.doctor.profile.display_name);
  EXPECT_EQ(older.signer_fingerprint,
            crypto::format_key_fingerprint(vault.doctor.signer.public_key()));
  EXPECT_TRUE(older.verified);
}

// A failed sign-in is recorded by the next unlock, signed by the member who
// unlocked; the row names the member whose slot the attempt tried.
TEST(SessionAuditPage, FailedSignInsNameTheMemberWhoseSlotWasTriedNotTheRecorder) {
  session_testing::SessionFixture f;
  const session_testing::Member& admin = f.member(Role::Admin);
  const session_testing::Member& doctor = f.member(Role::Doctor);
  const session_testing::Member& nurse = f.member(Role::Nurse);
  // The three failures must come before the administrator signs in, since that unlock is what
  // records them. They cover a known name, a name nobody has, and the nurse's name with spaces and
  // capitals, which must still lead to her slot.
  ASSERT_FALSE(sign_in(*f.service, doctor.username, "not the doctor's passphrase"));
  ASSERT_FALSE(sign_in(*f.service, "nobody", "not anybody's passphrase"));
  ASSERT_FALSE(sign_in(*f.service, "  NURSE ", "not the nurse's passphrase"));
  Session s = f.sign_in(admin);

  auto page = audit_page(s, std::nullopt, 10);
  ASSERT_TRUE(page) << describe(page.error());
  std::vector<const AuditEntryView*> failed;
  // Rows of other actions must have no subject, so the loop checks them as it collects the failed
  // sign-ins.
  for (const AuditEntryView& row : page->items) {
    if (row.action == act::kSessionLoginFailed) {
      failed.push_back(&row);
    } else {
      EXPECT_EQ(row.subject, std::nullopt) << row.action;
    }
  }
  ASSERT_EQ(failed.size(), 3u);  // newest first: nurse, nobody, doctor
  for (const AuditEntryView* row : failed) {
    ASSERT_TRUE(row->actor);
    EXPECT_EQ(row->actor->id, admin.id) << "recorded at the administrator's unlock";
  }
  ASSERT_TRUE(failed[0]->subject);
  EXPECT_EQ(failed[0]->subject->id, nurse.id);
  EXPECT_EQ(failed[0]->subject->role, Role::Nurse);
  EXPECT_EQ(failed[1]->subject, std::nullopt) << "a user name of nobody in the vault";
  ASSERT_TRUE(failed[2]->subject);
  EXPECT_EQ(failed[2]->subject->id, doctor.id);
  EXPECT_EQ(failed[2]->subject->role, Role::Doctor);
  EXPECT_FALSE(failed[2]->subject->display_name.empty());
}

// ---- verify_audit -------------------------------------------------------------------------

TEST(SessionVerifyAudit, AFailureMarksLaterRowsUnverifiedUntilTheChainVerifiesAgain) {
  AuditVault vault(55);  // 60 entries
  Session s = vault.session(vault.admin);

  // The count is 60 because the check runs before its own result is appended as entry 61.
  auto clean = verify_audit(s);
  ASSERT_TRUE(clean) << describe(clean.error());
  EXPECT_TRUE(clean->ok);
  EXPECT_EQ(clean->entries_checked, 60u);
  EXPECT_EQ(clean->failure_seq, std::nullopt);
  EXPECT_EQ(clean->failure_reason, std::nullopt);
  EXPECT_EQ(session_state(s).vault.audit_failure, std::nullopt);

  // Entry 40's detail is changed behind the log's back.
  const store::AuditRow original = vault.chain.rows()[39];
  // Rows are indexed from zero, so index 39 is entry 40. Only the detail changes and the stored
  // hash stays, which is why the reason below is a hash mismatch. The untouched copy is needed
  // later to mend the chain.
  store::AuditRow forged = original;
  forged.detail = "tampered";
  vault.chain.overwrite(forged);

  // A broken chain is a result, not an error: the call succeeds with ok set to false and stores 40
  // in the session.
  auto broken = verify_audit(s);
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->ok);
  EXPECT_EQ(broken->failure_seq, std::optional<std::uint64_t>(40));
  EXPECT_EQ(broken->failure_reason, std::optional<std::string>(chain_failure::kHashMismatch));
  EXPECT_EQ(session_state(s).vault.audit_failure, std::optional<std::uint64_t>(40));

  auto page = audit_page(s, std::nullopt, 200);
  ASSERT_TRUE(page);
  // The rows written by the verifications themselves are left out. Among the rest, 39 is still
  // verified, while 40 and everything after it is not.
  for (const AuditEntryView& e : page->items) {
    if (e.action == act::kAuditVerified) continue;
    EXPECT_EQ(e.verified, e.seq < 40) << e.seq;
  }
  // The entries written: "ok", then "failed at 40".
  const auto rows = vault.chain.rows();
  // The size is asserted first because the lines below index the rows directly: entries 61 and 62
  // are at 60 and 61.
  ASSERT_GE(rows.size(), 62u);
  EXPECT_EQ(rows[60].action, act::kAuditVerified);
  EXPECT_EQ(rows[60].detail, std::optional<std::string>("ok"));
  EXPECT_EQ(rows[61].detail, std::optional<std::string>("failed at 40"));
  EXPECT_EQ(rows[61].actor_id, std::optional<store::Bytes16>(vault.admin.id().uuid.bytes));
  EXPECT_EQ(rows[61].patient_id, std::nullopt);

  // With entry 40 restored the whole chain verifies again, including the entries appended while it
  // was broken. That clears the stored failure, so the next page shows every row as verified, with
  // no exception this time.
  vault.chain.overwrite(original);
  auto again = verify_audit(s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(session_state(s).vault.audit_failure, std::nullopt);
  auto repaired = audit_page(s, std::nullopt, 200);
  ASSERT_TRUE(repaired);
  for (const AuditEntryView& e : repaired->items) EXPECT_TRUE(e.verified) << e.seq;
}

TEST(SessionVerifyAudit, LeavesTheRegistryAloneAndIsForAdministratorsOnly) {
  AuditVault vault(1);
  Session nurse = vault.session(vault.nurse);
  auto refused = verify_audit(nurse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::Forbidden);

  Session s = vault.session(vault.admin);
  // The missing nurse serves as a marker: if verify_audit replaced the session's registry with its
  // own replay of the chain, she would be back afterwards.
  session_state(s).replayed.staff.erase(vault.nurse.id());  // the replay is not taken up
  ASSERT_TRUE(verify_audit(s));
  EXPECT_FALSE(session_state(s).replayed.staff.contains(vault.nurse.id()));
}

TEST(SessionVerifyAudit, AFailedWriteKeepsTheUpdatedFailure) {
  AuditVault vault(5);
  Session s = vault.session(vault.admin);
  session_state(s).vault.audit_failure = 3;  // an earlier finding, since repaired
  // A read-only connection cannot write the audit.verified entry.
  ASSERT_TRUE(session_state(s).vault.store.execute("PRAGMA query_only = ON"));
  // Checking the chain needs only reads, so it finishes and clears the old finding of 3; then
  // appending the result fails. The session is therefore updated even though the caller gets a
  // storage error.
  auto r = verify_audit(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(session_state(s).vault.audit_failure, std::nullopt);
}

// ---- acknowledge_rollback -------------------------------------------------------------------

StoredRecord evidence_record(const AuditVault& vault, std::uint64_t seq) {
  // The hash is made from the sequence number cut to one byte, so 80 and 90 get different hashes,
  // while numbers 256 apart would share one. The vault id and the time are the same for every
  // record.
  return sign_witness_record(domain::VaultId{testing::uuid_of(0x10)}, vault.chain.genesis(), seq,
                             testing::bytes32(static_cast<std::uint8_t>(seq)), 1'700'000'000'000,
                             vault.admin.id(), vault.admin.signer.key);
}

TEST(SessionAcknowledgeRollback, NothingToAcknowledgeIsNotFoundAndWritesNothing) {
  AuditVault vault(2);
  Session s = vault.session(vault.admin);
  const std::uint64_t before = vault.head();
  // Neither an unconfirmed restore nor rollback evidence is set in this session, so there is
  // nothing to record.
  auto r = acknowledge_rollback(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::NotFound);
  EXPECT_EQ(vault.head(), before);

  Session doctor = vault.session(vault.doctor);
  // The flag gives this session something to acknowledge, so the refusal can only come from the
  // doctor's role and not from an empty state.
  session_state(doctor).book.restore_unconfirmed = true;
  auto forbidden = acknowledge_rollback(doctor);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind(), AppErrorKind::Forbidden);
  EXPECT_EQ(vault.head(), before);
}

TEST(SessionAcknowledgeRollback, AnUnconfirmedRestoreAloneRecordsAnEmptyList) {
  AuditVault vault(2);
  Session s = vault.session(vault.admin);
  session_state(s).book.restore_unconfirmed = true;
  // The restore alert stands between two unrelated ones, to show that only it is removed and the
  // others keep their order.
  session_state(s).book.alerts = SessionAlerts(
      std::vector<IntegrityAlert>{{"header_from_backup", "a"},
                                  {std::string(unlock_alert::kVaultRestoreUnconfirmed), "b"},
                                  {"records_unverified", "c"}});
  auto info = acknowledge_rollback(s);
  ASSERT_TRUE(info) << describe(info.error());
  const std::vector<IntegrityAlert> kept = {{"header_from_backup", "a"},
                                            {"records_unverified", "c"}};
  EXPECT_EQ(info->alerts, kept);
  EXPECT_EQ(session_state(s).book.alerts.list(), kept);
  EXPECT_FALSE(session_state(s).book.restore_unconfirmed);
  const store::AuditRow last = vault.chain.rows().back();
  EXPECT_EQ(last.action, act::kVaultRollbackAcknowledged);
  EXPECT_EQ(last.detail, std::optional<std::string>(R"({"records":[]})"));
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(vault.admin.id().uuid.bytes));
}

TEST(SessionAcknowledgeRollback, EvidenceIsRecordedInOrderAndWitnessed) {
  AuditVault vault(2);
  Session s = vault.session(vault.admin);
  // The numbers run downwards on purpose: if the records were sorted by sequence before being
  // written, the checks on the detail below would fail.
  const StoredRecord a = evidence_record(vault, 90);
  const StoredRecord b = evidence_record(vault, 80);
  session_state(s).book.rollback_evidence = {a, b};
  session_state(s).book.alerts = SessionAlerts(std::vector<IntegrityAlert>{
      {std::string(unlock_alert::kVaultRolledBack), "x"}, {"audit_truncated", "y"}});
  auto info = acknowledge_rollback(s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->alerts, (std::vector<IntegrityAlert>{{"audit_truncated", "y"}}));
  EXPECT_TRUE(session_state(s).book.rollback_evidence.empty());

  const store::AuditRow last = vault.chain.rows().back();
  EXPECT_EQ(last.action, act::kVaultRollbackAcknowledged);
  auto detail = decode_acknowledgement_detail(detail_of(last));
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->records.size(), 2u);
  EXPECT_EQ(detail->records[0].seq, 90u);
  EXPECT_EQ(detail->records[0].entry_hash, a.entry_hash);
  EXPECT_EQ(detail->records[1].seq, 80u);

  // The new head is witnessed; the session carries its record forward.
  wait_for_witness_writes(std::chrono::seconds(3));
  // Witness writes may still be under way when the acknowledgement returns, so the count is read
  // only after the wait.
  EXPECT_EQ(vault.witness->save_count(), 1);
  ASSERT_EQ(session_state(s).book.witness_carry.size(), 1u);
  // The entry is one an administrator may write.
  auto page = audit_page(s, std::nullopt, 1);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->items.front().verified);
}

TEST(SessionAcknowledgeRollback, AFailedWriteLeavesTheSessionAsItWas) {
  AuditVault vault(2);
  Session s = vault.session(vault.admin);
  // Flag, evidence and alert are all set, so that clearing any one of them before the entry is
  // stored would show.
  session_state(s).book.restore_unconfirmed = true;
  session_state(s).book.rollback_evidence = {evidence_record(vault, 9)};
  session_state(s).book.alerts = SessionAlerts(
      std::vector<IntegrityAlert>{{std::string(unlock_alert::kVaultRolledBack), "x"}});
  ASSERT_TRUE(session_state(s).vault.store.execute("PRAGMA query_only = ON"));
  auto r = acknowledge_rollback(s);
  // Unlike verify_audit, this call changes the session only once its entry is written. After a
  // failure the rollback is still pending and can be acknowledged again.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  EXPECT_TRUE(session_state(s).book.restore_unconfirmed);
  EXPECT_EQ(session_state(s).book.rollback_evidence.size(), 1u);
  EXPECT_EQ(session_state(s).book.alerts.size(), 1u);
}

}  // namespace
}  // namespace hv::app
