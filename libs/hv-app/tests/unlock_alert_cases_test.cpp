// Every integrity alert that unlock raises, each with a small change to a
// real vault that makes the next sign-in raise it; the alerts raised before
// the unlock transaction are audited as integrity.alert entries, the later
// ones never are.

#include "unlock_tamper.hpp"

#include <hv/app/test_support/session_access.hpp>
#include <hv/crypto/recovery.hpp>
#include "vault/unlock_alerts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hv::app {
namespace {

using namespace unlock_testing;
using domain::Role;
namespace alert = unlock_alert;

// One alert code and the change that provokes it. The change runs after a clean sign-in and before
// the sign-in that is checked, and both of those use the case's role.
struct AlertCase {
  std::string_view code;
  bool audited = true;       // written to the log in the unlock transaction
  std::size_t patients = 0;  // demo patients of the vault
  Role role = Role::Doctor;  // who signs in afterwards
  std::function<void(SessionFixture&)> tamper;
};

std::string hex_of(std::size_t n, char c) { return std::string(n, c); }

// Builds the same restore detail for the doctor's and the administrator's restore, so those two
// cases differ by who signed the entry and not by its content.
std::string restored_detail(std::uint64_t audit_seq) {
  RestoredDetail d;
  d.from = "halvorium-backup-20251201-0000";
  d.held_until_ms = session_testing::kFixtureNowMs;
  d.audit_seq = audit_seq;
  d.manifest = hex_of(64, 'a');
  return *encode_restored_detail(d);
}

// Which patient a demo vault's first row belongs to.
store::PatientRow first_patient(store::VaultRepo& repo) {
  // Needs a vault with at least one patient, which is why the cases that use it ask for two.
  auto rows = repo.select_all_patients();
  EXPECT_TRUE(rows && !rows->rows.empty());
  return rows->rows.front();
}

// Writes bytes as an SQL blob literal, for statements that are run as plain text without bound
// parameters: the bytes 01 and 10 give X'0110'.
std::string blob_literal(std::span<const std::uint8_t> bytes) { return "X'" + to_hex(bytes) + "'"; }

// The table is built once, on the first call, and lives until the program ends, so references to
// it stay valid across both loops of the test. The sixteen audited cases come first, then the five
// that are raised after the unlock transaction.
const std::vector<AlertCase>& alert_cases() {
  static const std::vector<AlertCase> cases = {
      {alert::kHeaderFromBackup, true, 0, Role::Doctor,
       [](SessionFixture& f) { vault_testing::write_file(f.paths().header, "{broken"); }},
      {alert::kHeaderMismatch, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // Unlike the broken file above, this header stays well formed: it is read, given another
         // genesis value and written back.
         store::VaultHeader h = header_on_disk(f);
         h.genesis = hex_of(64, 'e');
         write_header(f, h);
       }},
      {alert::kAuditChainBroken, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // An entry in the doctor's name signed by a key nobody enrolled.
         auto stranger = crypto::generate_signing_key();
         append_entry(f, Role::Doctor, draft_of(audit_action::kChartOpened), 0, &*stranger);
       }},
      {alert::kAuditTruncated, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // The slot now remembers a checkpoint at entry 10'000, far beyond the end of the
         // fixture's short log, so the log looks cut off.
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) { p.checkpoint_seq = 10'000; });
       }},
      {alert::kAuditRewritten, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // Entry 1 does exist, so the log is long enough for this checkpoint. Only the remembered
         // hash disagrees with it, which separates a rewritten log from a truncated one.
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) {
           p.checkpoint_seq = 1;
           p.checkpoint_hash.fill(0x77);
         });
       }},
      {alert::kWitnessUnavailable, true, 0, Role::Doctor,
       [](SessionFixture& f) { f.service->witness = std::make_shared<FailingWitness>(); }},
      {alert::kWitnessInvalid, true, 0, Role::Doctor,
       [](SessionFixture& f) { f.service->witness = std::make_shared<GarbageWitness>(); }},
      {alert::kVaultRolledBack, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // The doctor once saw an entry far beyond this copy's end.
         Session s = f.sign_in(Role::Doctor);
         // A reference into the session, so the session has to stay open until the last use of it.
         UnlockedVault& v = session_state(s);
         Hash32 seen{};
         seen.fill(0x42);
         // The record names the right vault and genesis and is signed with the doctor's own key,
         // so it passes as genuine. Only its entry number, 5'000, contradicts the log; a malformed
         // record would raise the invalid witness alert instead.
         StoredRecord record =
             sign_witness_record(v.vault.vault_id, v.member.genesis_hash, 5'000, seen,
                                 f.clock->now_ms(), v.member.user.staff_id, v.member.signing_key);
         // Lets the witness writes of the sign-in above finish first, so that none of them lands
         // after the record written next and replaces it.
         wait_for_witness_writes(std::chrono::seconds(3));
         write_witness_file(WitnessWriteRequest{f.service->witness, record, {}, {}});
       }},
      {alert::kVaultRestoreUnconfirmed, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         // A restore by a doctor awaits an administrator's confirmation.
         append_entry(f, Role::Doctor, draft_of(audit_action::kVaultRestored, restored_detail(3)));
       }},
      {alert::kBackupDatedAhead, true, 0, Role::Doctor,
       [](SessionFixture& f) {
         BackupCreatedDetail d;
         d.id = "halvorium-backup-20251201-0000";
         d.audit_seq = 3;
         d.stored = 1;
         d.manifest = hex_of(64, 'b');
         // The entry is stamped 3'600'000 ms, one hour, after the fixture's clock. A backup dated
         // only slightly ahead raises nothing, so the gap has to be a wide one.
         append_entry(f, Role::Admin,
                      draft_of(audit_action::kBackupCreated, *encode_backup_created_detail(d)),
                      f.clock->now_ms() + 3'600'000);
       }},
      {alert::kClinicalGrantRefused, true, 0, Role::Nurse,
       [](SessionFixture& f) {
         // The nurse's slot lost its clinical key; the grant waiting for
         // her does not open.
         reseal_slot(f, f.nurse(), [](KeySlotPlaintext& p) { p.clinical_key.reset(); });
         // Read after the slot is resealed, so that writing it back can't bring back an older copy
         // of the header.
         store::VaultHeader h = header_on_disk(f);
         // The grant is addressed to the nurse and names the clinical key set, so it is tried for
         // her, but its contents are random bytes that no key of hers opens.
         h.grants.push_back(store::KeyGrant{domain::format_entity_id(f.nurse().id), kKeySetClinical,
                                            random_bytes(32), random_bytes(80)});
         write_header(f, h);
       }},
      {alert::kClinicalKeyChanged, true, 0, Role::Nurse,
       [](SessionFixture& f) {
         // The slot still opens and still holds a clinical key, just not the right one. That is a
         // different alert from a slot without a key.
         reseal_slot(f, f.nurse(), [](KeySlotPlaintext& p) { p.clinical_key = random_key(); });
       }},
      {alert::kDemographicsUnverified, true, 2, Role::Doctor,
       [](SessionFixture& f) {
         // A patient row the log never registered.
         with_database(f, Role::Doctor, [](UnlockedVault&, store::VaultRepo& repo) {
           store::PatientRow row = first_patient(repo);
           // XOR with a non-zero mask always changes the byte, so the inserted row gets an id
           // different from the one it was copied from.
           row.patient_id[15] ^= 0x5A;
           row.clinical_summary.reset();
           // A failed ASSERT leaves only this inner lambda. The test itself goes on to the next
           // sign-in.
           ASSERT_TRUE(repo.insert_patient_row(row));
         });
       }},
      {alert::kPatientsMissing, true, 2, Role::Doctor,
       [](SessionFixture& f) {
         with_database(f, Role::Doctor, [](UnlockedVault& v, store::VaultRepo& repo) {
           const std::string id = blob_literal(first_patient(repo).patient_id);
           // The versions are deleted before their patient, so no version is left without one in
           // between. The log isn't touched: it still holds the registration, and that is how the
           // gap is noticed.
           const std::string sql = "DELETE FROM record_versions WHERE patient_id = " + id +
                                   "; DELETE FROM patients WHERE patient_id = " + id + ";";
           ASSERT_TRUE(v.vault.store.execute(sql.c_str()));
         });
       }},
      {alert::kDataUnreadable, true, 2, Role::Doctor,
       [](SessionFixture& f) {
         with_database(f, Role::Doctor, [](UnlockedVault&, store::VaultRepo& repo) {
           const store::PatientRow row = first_patient(repo);
           // The row stays in place and keeps its id, but random bytes now stand where its
           // demographics key was, so the patient is unreadable rather than missing.
           ASSERT_TRUE(repo.update_patient_demographics_key(row.patient_id, random_bytes(73)));
         });
       }},
      {alert::kRecordsUnverified, true, 2, Role::Doctor,
       [](SessionFixture& f) {
         // A copy of a stored version under a new id: the log never saw it.
         with_database(f, Role::Doctor, [](UnlockedVault&, store::VaultRepo& repo) {
           auto versions = repo.select_all_record_versions();
           ASSERT_TRUE(versions && !versions->rows.empty());
           store::RecordVersionRow copy = versions->rows.front();
           copy.version_id[15] ^= 0x5A;
           ASSERT_TRUE(repo.insert_record_version(copy));
         });
       }},
      {alert::kVaultRollbackAcknowledged, false, 0, Role::Doctor,
       [](SessionFixture& f) {
         // This session serves to reach the open store and the administrator's signing key. It
         // ends with the lambda, before the doctor signs in.
         Session s = f.sign_in(Role::Admin);
         UnlockedVault& v = session_state(s);
         Hash32 seen{};
         seen.fill(0x24);
         const std::vector<StoredRecord> records = {
             sign_witness_record(v.vault.vault_id, v.member.genesis_hash, 2, seen, 1,
                                 v.member.user.staff_id, v.member.signing_key)};
         AuditEntryDraft d = draft_of(audit_action::kVaultRollbackAcknowledged,
                                      *encode_acknowledgement_detail(records));
         // The actor has to be the person whose key signs the entry below, or the log would no
         // longer verify and a different alert would be raised.
         d.actor_id = v.member.user.staff_id;
         ASSERT_TRUE(append_audit_in_transaction(v.vault.store, std::move(d), v.vault.device_id,
                                                 v.member.signing_key, f.clock->now_ms()));
       }},
      {alert::kVaultRestored, false, 0, Role::Doctor,
       [](SessionFixture& f) {
         // An administrator's restore confirms itself.
         append_entry(f, Role::Admin, draft_of(audit_action::kVaultRestored, restored_detail(3)));
       }},
      {alert::kVaultRecoveryUsed, false, 0, Role::Doctor,
       [](SessionFixture& f) {
         Session s = f.sign_in(Role::Admin);
         // Stops here if the log names no recovery principal, because its id is read below.
         ASSERT_TRUE(session_state(s).replayed.recovery);
         // The signing key comes from the recovery code itself. The entry is therefore made by the
         // recovery principal, and the administrator's session only lends the open store.
         auto keys = crypto::derive_recovery_keys(*f.recovery);
         ASSERT_TRUE(keys);
         UnlockedVault& v = session_state(s);
         AuditEntryDraft d = draft_of(audit_action::kVaultRecoveryUsed);
         d.actor_id = v.replayed.recovery->principal_id;
         ASSERT_TRUE(append_audit_in_transaction(v.vault.store, std::move(d), v.vault.device_id,
                                                 keys->signing, f.clock->now_ms()));
       }},
      {alert::kRecoveryCodeSpent, false, 0, Role::Admin,
       [](SessionFixture& f) {
         // Writes the same entry as the case above. The difference is that an administrator signs
         // in afterwards, and only administrators are told that the code is spent.
         Session s = f.sign_in(Role::Admin);
         auto keys = crypto::derive_recovery_keys(*f.recovery);
         ASSERT_TRUE(keys);
         UnlockedVault& v = session_state(s);
         AuditEntryDraft d = draft_of(audit_action::kVaultRecoveryUsed);
         d.actor_id = v.replayed.recovery->principal_id;
         ASSERT_TRUE(append_audit_in_transaction(v.vault.store, std::move(d), v.vault.device_id,
                                                 keys->signing, f.clock->now_ms()));
       }},
      {alert::kRecoveryCodeUnusable, false, 0, Role::Admin,
       [](SessionFixture& f) {
         store::VaultHeader h = header_on_disk(f);
         // The log still names a recovery principal whose code is unused, but the header no longer
         // has a grant for it, so the code can't open the vault.
         h.recovery.reset();
         write_header(f, h);
       }},
  };
  return cases;
}

// Collects the alert codes that the latest unlock wrote to the log, newest first. Call it before
// anything else is appended, since it takes the last entry to be that unlock's own
// session.unlocked.
std::vector<std::string> audited_alert_codes(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  // The walk starts at the last row of this page, so the page has to hold the whole log.
  auto page = repo.select_audit_page_from(1, 10'000);
  std::vector<std::string> out;
  if (!page) return out;
  // The entries of this unlock: after the previous session.unlocked.
  for (auto it = page->rows.rbegin() + 1; it != page->rows.rend(); ++it) {
    // The newest entry was skipped, so this is the previous unlock, where the walk ends. A log
    // ending in unlocked, alert A, alert B, unlocked gives B, then A.
    if (it->action == audit_action::kSessionUnlocked) break;
    if (it->action == audit_action::kIntegrityAlert && it->detail) out.push_back(*it->detail);
  }
  return out;
}

TEST(UnlockAlerts, EveryCodeHasAFixtureThatRaisesIt) {
  const std::set<std::string_view> unlock_codes = {alert::kHeaderFromBackup,
                                                   alert::kHeaderMismatch,
                                                   alert::kAuditChainBroken,
                                                   alert::kAuditTruncated,
                                                   alert::kAuditRewritten,
                                                   alert::kWitnessUnavailable,
                                                   alert::kWitnessInvalid,
                                                   alert::kVaultRolledBack,
                                                   alert::kVaultRestoreUnconfirmed,
                                                   alert::kBackupDatedAhead,
                                                   alert::kClinicalGrantRefused,
                                                   alert::kClinicalKeyChanged,
                                                   alert::kDemographicsUnverified,
                                                   alert::kPatientsMissing,
                                                   alert::kDataUnreadable,
                                                   alert::kRecordsUnverified,
                                                   alert::kVaultRollbackAcknowledged,
                                                   alert::kVaultRestored,
                                                   alert::kVaultRecoveryUsed,
                                                   alert::kRecoveryCodeSpent,
                                                   alert::kRecoveryCodeUnusable};
  // A set drops duplicates, so 21 members also prove that no two constants share the same text.
  ASSERT_EQ(unlock_codes.size(), 21u);
  std::set<std::string_view> covered;
  for (const AlertCase& c : alert_cases()) covered.insert(c.code);
  EXPECT_EQ(covered, unlock_codes);
  // The comparison of sets can't see a code listed twice; the length of the table can.
  EXPECT_EQ(alert_cases().size(), 21u);

  for (const AlertCase& c : alert_cases()) {
    SCOPED_TRACE(std::string(c.code));
    // Each case gets a vault of its own, so no damage carries over to the next one.
    SessionFixture f(c.patients);
    {
      // Shows that the vault raises nothing before the change, so what appears later is due to it.
      // The block closes this session before the files are altered.
      Session before = f.sign_in(c.role);
      EXPECT_TRUE(session_state(before).book.alerts.empty())
          << session_state(before).book.alerts.front().code;
    }
    c.tamper(f);
    // A change may have signed in by itself and started witness writes. They have to settle before
    // the sign-in under test reads the witness.
    wait_for_witness_writes(std::chrono::seconds(3));
    auto s = f.try_sign_in(f.member(c.role));
    // None of these alerts keeps the user out: even with a broken header the sign-in has to
    // succeed.
    ASSERT_TRUE(s) << vault_testing::why(s);
    const std::vector<IntegrityAlert>& alerts = session_state(*s).book.alerts.list();
    // Counts only the case's own code, which must appear exactly once. Other alerts may accompany
    // it, and the failure message lists them all.
    const auto raised = std::count_if(alerts.begin(), alerts.end(),
                                      [&](const IntegrityAlert& a) { return a.code == c.code; });
    EXPECT_EQ(raised, 1) << "alerts: " << [&] {
      std::string all;
      for (const IntegrityAlert& a : alerts) all += a.code + " ";
      return all;
    }();
    const std::vector<std::string> audited = audited_alert_codes(*s);
    const bool in_log = std::find(audited.begin(), audited.end(), c.code) != audited.end();
    // Checked both ways: an alert raised after the transaction must be absent from the log.
    EXPECT_EQ(in_log, c.audited);
  }
}

}  // namespace
}  // namespace hv::app
