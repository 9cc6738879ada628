/*
 * Builds signed audit chains in real vault files, damages them through SQL or re-signed rows, and
 * checks what verify_audit_chain reports: the first failure with its seq, and the state replayed
 * from the entries. Most tests start from history, which ends at seq 10, so the first entry a test
 * adds is 11. The expected hash of entry 1 is kept by ChainVault when that entry is appended, not
 * read back from the damaged file. The later tests compare the sequential walk with walks that use
 * workers and read-ahead connections, and require equal replays.
 */
#include <hv/app/audit/verify.hpp>

#include "audit/verify_internal.hpp"
#include "audit_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using testing::ChainVault;
using testing::hex;
using testing::make_member;
using testing::Member;
namespace act = audit_action;
namespace cf = chain_failure;
namespace fs = std::filesystem;

// The three founding members of every test vault, and a later nurse.
struct Staff {
  // The number fixes the id, the user name's owner and the key seed (n + 10), so the keys of these
  // members differ from each other, from the device (seed 1) and from the recovery principal (seed
  // 77).
  Member admin = make_member(1, domain::Role::Admin, "admin");
  Member doctor = make_member(2, domain::Role::Doctor, "doctor");
  Member nurse = make_member(3, domain::Role::Nurse, "nurse");
  // Not enrolled by history, so until a test adds this member, an entry signed by it comes from an
  // unknown signer.
  Member added = make_member(4, domain::Role::Nurse, "added");
  Member doctor2 = make_member(5, domain::Role::Doctor, "doctor2");
};

// n ends up in both the version id and the content hash, so a test can find the value again in the
// replay: n = 1 gives the content hash bytes32(1).
std::string change_detail(std::uint8_t n) {
  return *encode_change_detail(ChangeDetail{testing::uuid_of(0x70, n), hex(testing::bytes32(n))});
}
std::string removed(const Member& m) { return *encode_removed_detail(RemovedDetail{m.id()}); }
// Only the id varies between calls. The 64 letters stand in the place of a hash of 32 bytes in
// hex.
std::string backup_created(std::string id) {
  return *encode_backup_created_detail(
      BackupCreatedDetail{std::move(id), 1, 2, std::string(64, 'a')});
}
std::string backup_configured(std::vector<std::string> destinations) {
  return *encode_backup_configured_detail(BackupConfiguredDetail{std::move(destinations)});
}

// A recovery principal: an identity that is no staff member, with its keys.
struct Principal {
  // Members use the tag 0x30, so this id can't be equal to one of theirs.
  domain::StaffId id{testing::uuid_of(0x90)};
  testing::Signer signer = testing::make_signer(77);
  std::string configured() const {
    return *encode_recovery_configured_detail(
        RecoveryConfiguredDetail{id.uuid, hex(signer.public_key()), hex(signer.agreement)});
  }
};

// With 0 workers this is the sequential walk that the other forms are measured against. A store
// error comes back in the Result, while a broken chain is a successful Result with failure set.
store::Result<AuditReplay> verify(ChainVault& v, std::size_t workers = 0) {
  return verify_audit_chain(v.db(), v.genesis(), VerifyOptions{workers});
}

// The walk with pages read ahead on `readers` read-only connections to the
// file at `file` (the vault's own by default), counting the connections
// opened.
store::Result<AuditReplay> verify_reading_ahead(ChainVault& v, std::size_t workers,
                                                std::size_t readers, int* opened = nullptr,
                                                std::optional<fs::path> file = std::nullopt) {
  const store::DatabaseKey key = testing::db_key();
  VerifyOptions options;
  options.workers = workers;
  options.readers = readers;
  // Another path lets a test give the readers a file that differs from the one the walk itself is
  // on.
  const fs::path path = file.value_or(v.dir() / "vault.db");
  // Holds key, path and opened by reference, which is enough because options is used only until
  // the call below returns.
  options.open_reader = [&] {
    if (opened != nullptr) ++*opened;
    return store::open_vault_db_reader(path, key);
  };
  return verify_audit_chain(v.db(), v.genesis(), options);
}

// A fresh vault for each case, so damage done in one can't reach the next.
struct Built {
  ChainVault v;
  Staff s;
  Principal p;
};

// One tampering of a real vault file and the failure it must end in.
struct TamperCase {
  const char* name;
  // Writes the chain and then damages it; the walk runs only after this has returned.
  std::function<void(Built&)> build;
  // The first failure the walk must report, or empty when it must accept the log.
  std::optional<ChainFailure> failure;
};

// A sound history of eight entries after the genesis block (seq 1..5).
void history(Built& b) {
  // The creation is entry 1, the enrolments are 2 to 4 and the seeding is 5. The first entry by a
  // member, at 6, ends the genesis block. Since rows() starts at seq 1, entry n is rows()[n - 1].
  b.v.standard_genesis({&b.s.admin, &b.s.doctor, &b.s.nurse});  // 1..5
  b.v.by(b.s.admin, act::kSessionUnlocked);                     // 6
  b.v.by(b.s.doctor, act::kRecordCreated, change_detail(1), testing::uuid_of(0x40),
         testing::uuid_of(0x50));                                              // 7
  b.v.by(b.s.nurse, act::kChartOpened, std::nullopt, testing::uuid_of(0x40));  // 8
  b.v.by(b.s.admin, act::kBackupCreated, backup_created("halvorium-one"));     // 9
  b.v.by(b.s.doctor, act::kSessionLocked);                                     // 10
}

ChainFailure at(std::uint64_t seq, std::string_view reason) { return {seq, std::string(reason)}; }

// Built once, on first use. The cases re-sign or rehash a row wherever an earlier check would
// otherwise hide the one they are after, so a case that changes a row by hand must keep hash,
// signature and link as they are set here.
const std::vector<TamperCase>& tamper_cases() {
  static const std::vector<TamperCase> cases{
      {"sound history", history, std::nullopt},
      {"an entry deleted",
       [](Built& b) {
         history(b);
         // A gap is reported at the entry that was found, not at the missing one: after 6 the walk
         // expects 7 and meets 8.
         b.v.exec("DELETE FROM audit_log WHERE seq = 7");
       },
       at(8, cf::kGap)},
      {"two entries reordered",
       [](Built& b) {
         history(b);
         auto rows = b.v.rows();
         store::AuditRow a = rows[6], c = rows[7];
         // After the swap the former entry 8 stands at 7, with a link to the former entry 7 and
         // not to entry 6. Its hash is wrong as well, because seq is part of the transcript, but
         // the link is what gets reported.
         std::swap(a.seq, c.seq);
         b.v.exec("DELETE FROM audit_log WHERE seq IN (7, 8)");
         b.v.overwrite(a);
         b.v.overwrite(c);
       },
       at(7, cf::kLinkBroken)},
      {"a detail replaced",
       [](Built& b) {
         history(b);
         auto row = b.v.rows()[6];
         // The row keeps its old entry hash, so the links on both sides still fit and only
         // recomputing the hash shows the change.
         row.detail = change_detail(2);
         b.v.overwrite(row);
       },
       at(7, cf::kHashMismatch)},
      {"one byte of a signature changed",
       [](Built& b) {
         history(b);
         auto row = b.v.rows()[7];
         // The signature is outside the transcript, so link and hash of entry 8 still match and
         // only the signature check can fail.
         row.signature[10] ^= 0x01;
         b.v.overwrite(row);
       },
       at(8, cf::kInvalidSignature)},
      {"the tail truncated (only the witness can tell)",
       [](Built& b) {
         history(b);
         // Entries 1 to 8 are a complete chain by themselves, so nothing inside the log shows that
         // two more existed.
         b.v.exec("DELETE FROM audit_log WHERE seq > 8");
       },
       std::nullopt},
      {"the chain forked",
       [](Built& b) {
         history(b);
         auto row = b.v.rows()[6];  // another, validly signed entry at seq 7
         row.action = std::string(act::kSummaryViewed);
         row.detail.reset();
         // The new entry 7 passes all of its own checks, since hash and signature are made again
         // with the doctor's key. Its hash is now another one, though, and entry 8 still links to
         // the old.
         b.v.resign(row, b.s.doctor.signer.key);
       },
       at(8, cf::kLinkBroken)},
      {"re-signed by a removed member",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kStaffRemoved, removed(b.s.nurse));  // 11
         auto row = b.v.by(b.s.admin, act::kChartOpened);            // 12
         row.actor_id = b.s.nurse.id().uuid.bytes;
         // Entry 12 is the last one and is correctly linked, hashed and signed by its actor, so
         // what remains to refuse it is the removal at 11.
         b.v.resign(row, b.s.nurse.signer.key);
       },
       at(12, cf::kRemovedStaff)},
      {"a device-signed entry outside the genesis block",
       [](Built& b) {
         history(b);
         // The detail and the device key are fine, and the same entry would be accepted before seq
         // 6. Entries without an actor end with the genesis block.
         b.v.system(act::kStaffEnrolled, testing::enrollment_detail(b.s.added));
       },
       at(11, cf::kSystemOutsideGenesis)},
      {"the recovery principal signing a third entry",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());  // 11
         b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);             // 12
         Member recovered = make_member(6, domain::Role::Admin, "recovered");
         b.v.as(b.p.id, b.p.signer.key, act::kStaffAdded, testing::enrollment_detail(recovered));
         // The principal gets two entries, the use at 12 and the new administrator at 13. Anything
         // it signs after that is refused until recovery is configured again.
         b.v.as(b.p.id, b.p.signer.key, act::kChartOpened);  // 14
       },
       at(14, cf::kNotRecoveryEntry)},
      // The other failure texts of the walk.
      {"an empty log", [](Built&) {}, at(1, cf::kGenesisMissing)},
      {"a log starting at seq 2",
       [](Built& b) {
         history(b);
         b.v.exec("DELETE FROM audit_log WHERE seq = 1");
       },
       at(2, cf::kGap)},
      {"a signer key that is no point",
       [](Built& b) {
         history(b);
         auto row = b.v.rows()[5];
         row.signer_key = {};
         row.signer_key[0] = 1;  // the neutral element: small order
         // The hash has to cover the replaced key, or the walk would report a hash mismatch before
         // it judged the key.
         row.entry_hash = hash_audit_entry(row);
         b.v.overwrite(row);
         b.v.exec("DELETE FROM audit_log WHERE seq > 6");
       },
       at(6, cf::kInvalidSignerKey)},
      {"a genesis of another vault",
       [](Built& b) {
         history(b);
         b.v.exec("UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = 1");
         auto row = b.v.rows()[0];
         // Re-signed by the device, the changed entry is valid in itself. It fails because its
         // hash is no longer the one ChainVault kept at the first append, and resign doesn't
         // update that.
         b.v.resign(row, b.v.device().key);
       },
       at(1, cf::kGenesisForeign)},
      {"a genesis that introduces another key",
       [](Built& b) {
         GenesisDetail g;
         g.vault_id = testing::uuid_of(0x10);
         g.device_id = hv::Uuid{b.v.device_id()};
         // The detail names the administrator's key while the device key signs the entry; the two
         // must be the same. The genesis hash matches here, because append records it for whatever
         // entry gets seq 1.
         g.device_key = hex(b.s.admin.signer.public_key());
         b.v.append(b.v.device().key, {std::string(act::kVaultCreated), std::nullopt, std::nullopt,
                                       std::nullopt, *encode_genesis_detail(g)});
       },
       at(1, cf::kGenesisSigner)},
      {"a genesis with an unusable key id",
       [](Built& b) {
         GenesisDetail g;
         g.vault_id = testing::uuid_of(0x10);
         g.device_id = hv::Uuid{b.v.device_id()};
         g.device_key = hex(b.v.device().public_key());
         // "00" is valid hex but only one byte, where a key id has 32.
         g.keys = KeyIds{"00", hex(testing::bytes32(1)), hex(testing::bytes32(2))};
         b.v.append(b.v.device().key, {std::string(act::kVaultCreated), std::nullopt, std::nullopt,
                                       std::nullopt, *encode_genesis_detail(g)});
       },
       at(1, cf::kGenesisMalformed)},
      {"a system entry by another key",
       [](Built& b) {
         b.v.create();
         // No actor makes this a system entry, and within the genesis block those must carry the
         // device key.
         b.v.append(b.s.admin.signer.key, {std::string(act::kVaultSeeded), std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt});
       },
       at(2, cf::kSystemNotDevice)},
      {"an unexpected system entry",
       [](Built& b) {
         b.v.create();
         // Right key and right place, but opening a chart is not among the actions the device may
         // log by itself.
         b.v.system(act::kChartOpened);
       },
       at(2, cf::kUnexpectedSystem)},
      {"a registration without a patient",
       [](Built& b) {
         b.v.create();
         // The detail is well formed; what is absent is the patient id of the row.
         b.v.system(
             act::kPatientRegistered,
             *encode_registration_detail({hex(testing::bytes32(1)), hex(testing::bytes32(2))}));
       },
       at(2, cf::kRegistrationWithoutPatient)},
      {"a malformed registration",
       [](Built& b) {
         b.v.create();
         b.v.system(act::kPatientRegistered, std::string("{}"), testing::uuid_of(0x40));
       },
       at(2, cf::kRegistrationMalformed)},
      {"a patient registered twice",
       [](Built& b) {
         b.v.create();
         const auto d =
             *encode_registration_detail({hex(testing::bytes32(1)), hex(testing::bytes32(2))});
         // The first registration passes at 2. The second has the same patient and the same
         // detail, and is refused at 3.
         b.v.system(act::kPatientRegistered, d, testing::uuid_of(0x40));
         b.v.system(act::kPatientRegistered, d, testing::uuid_of(0x40));
       },
       at(3, cf::kPatientTwice)},
      {"a malformed enrolment",
       [](Built& b) {
         b.v.create();
         b.v.system(act::kStaffEnrolled, std::string("not json"));
       },
       at(2, cf::kEnrollmentMalformed)},
      {"an enrolment key that is no point",
       [](Built& b) {
         b.v.create();
         // The key field has the right length in hex, so the detail itself parses and the refusal
         // comes from the check of the key.
         b.v.system(act::kStaffEnrolled,
                    *encode_enrollment_detail(EnrollmentDetail{
                        b.s.admin.profile, std::string(64, '0'), hex(b.s.admin.signer.agreement)}));
       },
       at(2, cf::kEnrollmentKey)},
      {"a member enrolled twice",
       [](Built& b) {
         b.v.create();
         b.v.enroll(b.s.admin);
         // Id and key are both repeated here, and the reported reason is the member, so the id is
         // compared before the keys.
         b.v.enroll(b.s.admin);
       },
       at(3, kStaffEnrolledTwice)},
      {"a staff key enrolled twice",
       [](Built& b) {
         b.v.create();
         b.v.enroll(b.s.admin);
         // Another id and user name, so the administrator's signing key in the next entry is the
         // only thing repeated.
         Member copy = make_member(9, domain::Role::Doctor, "copy");
         b.v.system(act::kStaffEnrolled, *encode_enrollment_detail(EnrollmentDetail{
                                             copy.profile, hex(b.s.admin.signer.public_key()),
                                             hex(copy.signer.agreement)}));
       },
       at(3, kStaffKeyEnrolledTwice)},
      {"a recovery enrolment of a member with the principal's id",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());
         b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);
         Member twin = make_member(6, domain::Role::Admin, "twin");
         // The twin has keys and a user name of its own, which leaves the shared id as the only
         // conflict. An id must never mean both a member and the principal.
         twin.profile.id = b.p.id;
         b.v.as(b.p.id, b.p.signer.key, act::kStaffAdded, testing::enrollment_detail(twin));
       },
       at(13, cf::kStaffIdTakenByRecovery)},
      {"the recovery code adding a nurse",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());
         b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);
         // The use at 12 entitles the principal to one staff.added, but the new member has to be
         // an administrator.
         b.v.as(b.p.id, b.p.signer.key, act::kStaffAdded, testing::enrollment_detail(b.s.added));
       },
       at(13, cf::kRecoveryAddsAdmins)},
      {"the recovery principal's entry signed by another key",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());
         // The signature is valid for the administrator's key, but an entry by the principal has
         // to carry the key that was configured for it.
         b.v.as(b.p.id, b.s.admin.signer.key, act::kVaultRecoveryUsed);
       },
       at(12, cf::kNotSignedByActor)},
      {"a second recovery use",
       [](Built& b) {
         history(b);
         b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());
         b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);
         // The entry right after a use may only be staff.added, so a repeated use fails although
         // it comes in the allowed place.
         b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);
       },
       at(13, cf::kNotRecoveryEntry)},
      {"a member's entry signed by another member",
       [](Built& b) {
         history(b);
         // Both members are enrolled and the signature is valid, but it belongs to the nurse while
         // the actor is the doctor.
         b.v.as(b.s.doctor.id(), b.s.nurse.signer.key, act::kChartOpened);
       },
       at(11, cf::kNotSignedByActor)},
      {"an unknown signer",
       [](Built& b) {
         history(b);
         b.v.by(b.s.added, act::kChartOpened);
       },
       at(11, cf::kUnknownStaff)},
      {"a doctor's staff.added enrols nobody",
       [](Built& b) {
         history(b);
         // Accepted at 11 as an entry but without effect, because only an administrator or the
         // principal can add staff. The new nurse is therefore still unknown at 12.
         b.v.by(b.s.doctor, act::kStaffAdded, testing::enrollment_detail(b.s.added));  // 11
         b.v.by(b.s.added, act::kChartOpened);
       },
       at(12, cf::kUnknownStaff)},
      {"a genesis action by a member",
       [](Built& b) {
         history(b);
         // The member is entitled to sign entries, but this action belongs to the genesis block,
         // which ended at 5.
         b.v.by(b.s.admin, act::kVaultSeeded);
       },
       at(11, cf::kGenesisOutsideBlock)},
  };
  return cases;
}

// Each malformed detail of a member action, signed by a member entitled to it.
struct MalformedCase {
  std::string_view action;
  std::string_view reason;
  // Index into the signers array of the test below, so the order there must stay the same.
  int signer;  // 0 admin, 1 doctor, 2 nurse
};

TEST(AuditVerify, TamperMatrix) {
  for (const TamperCase& c : tamper_cases()) {
    SCOPED_TRACE(c.name);
    Built b;
    c.build(b);
    // Each log is walked without workers and with three, since splitting up the work must not
    // change which failure comes first.
    for (std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
      auto replay = verify(b.v, workers);
      ASSERT_TRUE(replay);
      EXPECT_EQ(replay->failure, c.failure) << "workers " << workers;
    }
  }
}

TEST(AuditVerify, MalformedDetailsOfMemberActions) {
  const std::vector<MalformedCase> cases{
      {act::kStaffAdded, cf::kEnrollmentMalformed, 0},
      {act::kStaffRemoved, cf::kRemovalMalformed, 0},
      {act::kVaultKeysRotated, cf::kKeyRotationMalformed, 0},
      {act::kStaffKeyGranted, cf::kKeyGrantMalformed, 1},
      {act::kStaffKeyReceived, cf::kKeyReceiptMalformed, 2},
      {act::kRecordCreated, cf::kRecordChangeMalformed, 1},
      {act::kRecordAmended, cf::kRecordChangeMalformed, 2},
      {act::kRecordEnteredInError, cf::kRecordChangeMalformed, 1},
      {act::kVaultRestored, cf::kRestoreMalformed, 2},
      {act::kBackupCreated, cf::kBackupMalformed, 2},
      {act::kBackupConfigured, cf::kBackupConfigurationMalformed, 0},
      {act::kVaultRecoveryConfigured, cf::kRecoveryMalformed, 0},
      {act::kVaultRollbackAcknowledged, cf::kAcknowledgementMalformed, 0},
  };
  for (const MalformedCase& c : cases) {
    // Two wrong forms for each action: no detail, and valid JSON that has none of the expected
    // keys.
    for (std::optional<std::string> detail :
         {std::optional<std::string>(), std::optional<std::string>("{\"x\":1}")}) {
      SCOPED_TRACE(std::string(c.action) + (detail ? " with a foreign detail" : " without detail"));
      Built b;
      history(b);
      const Member* signers[] = {&b.s.admin, &b.s.doctor, &b.s.nurse};
      // Patient and record are filled in each time, so for the record actions the detail is the
      // only thing wrong.
      b.v.by(*signers[c.signer], c.action, detail, testing::uuid_of(0x40), testing::uuid_of(0x50));
      auto replay = verify(b.v);
      ASSERT_TRUE(replay);
      // history ends at 10, so the malformed entry is 11.
      EXPECT_EQ(replay->failure, at(11, c.reason));
    }
  }
  // The clinical key rotation only needs its detail while a rotation is pending.
  Built b;
  history(b);
  b.v.by(b.s.doctor, act::kVaultClinicalKeyRotated);  // nothing pending: accepted
  // Entry 12 leaves a clinical key rotation pending, which turns the detail of the next such entry
  // from ignored into required.
  b.v.by(b.s.admin, act::kVaultKeysRotated,
         *encode_keys_rotated_detail({hex(testing::bytes32(8)), hex(testing::bytes32(9)), true}));
  // Entry 13 has the same action as entry 11, which passed without any detail.
  b.v.by(b.s.doctor, act::kVaultClinicalKeyRotated, std::string("[]"));
  auto replay = verify(b.v);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->failure, at(13, cf::kClinicalRotationMalformed));
}

// An entry can be valid without changing the replayed state. The walk must accept these four and
// count them, and the checks afterwards show that what they asked for did not happen.
TEST(AuditVerify, ConditionsWithoutEffectAreAccepted) {
  Built b;
  history(b);
  b.v.by(b.s.nurse, act::kStaffRemoved, removed(b.s.doctor));            // not an admin: no effect
  b.v.by(b.s.admin, act::kStaffRemoved, removed(b.s.admin));             // themselves: no effect
  b.v.by(b.s.nurse, act::kBackupConfigured, backup_configured({"/x"}));  // no effect
  // An administrator's restore counts as its own acknowledgement, so it leaves no pending restore
  // behind.
  b.v.by(b.s.admin, act::kVaultRestored,
         *encode_restored_detail({"halvorium-b", 5, 4, std::string(64, 'b'), {}}));
  auto replay = verify(b.v);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->failure);
  EXPECT_EQ(replay->entries_checked, 14u);
  EXPECT_FALSE(replay->staff_registry.at(b.s.doctor.id()).removed_at);
  EXPECT_FALSE(replay->staff_registry.at(b.s.admin.id()).removed_at);
  // Stays unset, not an empty list, because the only configuration came from a nurse.
  EXPECT_FALSE(replay->backup_destinations);
  ASSERT_EQ(replay->acknowledgements.size(), 1u);
  EXPECT_TRUE(replay->acknowledgements[0].from_restore);
  EXPECT_FALSE(replay->pending_restore);
}

TEST(AuditVerify, ReplayedStateOfASoundLog) {
  Built b;
  history(b);                                         // 1..10
  // The same seed that create() uses for the third key id, so grant and receipt refer to the key
  // the vault started with.
  const std::string key = hex(testing::bytes32(53));  // the genesis clinical key id
  b.v.by(b.s.admin, act::kStaffAdded, testing::enrollment_detail(b.s.added));  // 11
  // The grant alone doesn't give access. It takes the receipt at 13, signed by the new nurse, to
  // complete it.
  b.v.by(b.s.doctor, act::kStaffKeyGranted,
         *encode_key_granted_detail({b.s.added.id(), key}));                      // 12
  b.v.by(b.s.added, act::kStaffKeyReceived, *encode_key_received_detail({key}));  // 13
  // Restored by a nurse, so unlike an administrator's restore it stays pending until an
  // administrator acknowledges it at 15.
  b.v.by(b.s.nurse, act::kVaultRestored,
         *encode_restored_detail({"halvorium-b", 5, 4, std::string(64, 'b'), {}}));  // 14
  StoredRecord witnessed;
  witnessed.seq = 3;
  witnessed.entry_hash = std::string(64, 'c');
  b.v.by(b.s.admin, act::kVaultRollbackAcknowledged,
         *encode_acknowledgement_detail(std::vector{witnessed}));              // 15
  b.v.by(b.s.admin, act::kBackupConfigured, backup_configured({"/a", "/b"}));  // 16
  b.v.by(b.s.admin, act::kStaffRemoved, removed(b.s.nurse));                   // 17
  auto replay = verify(b.v);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->failure);
  EXPECT_EQ(replay->entries_checked, 17u);
  ASSERT_TRUE(replay->head);
  EXPECT_EQ(replay->head->seq, 17u);
  // Three founders and one added. Removal sets removed_at and keeps the member in the registry, so
  // the author of older entries can still be found.
  EXPECT_EQ(replay->staff_registry.size(), 4u);
  EXPECT_EQ(replay->staff_registry.at(b.s.added.id()).added_at, 11u);
  EXPECT_EQ(replay->staff_registry.at(b.s.nurse.id()).removed_at, 17u);
  // The founding doctor has access without grant or receipt, the added nurse through both, and the
  // administrator not at all.
  EXPECT_TRUE(has_replayed_clinical_access(*replay, b.s.doctor.id()));
  EXPECT_TRUE(has_replayed_clinical_access(*replay, b.s.added.id()));
  EXPECT_FALSE(has_replayed_clinical_access(*replay, b.s.admin.id()));
  EXPECT_FALSE(has_replayed_clinical_access(*replay, b.s.nurse.id()));  // removed
  // Only the record.created entry at 7 logs a version; its author is taken from the actor of the
  // entry.
  ASSERT_EQ(replay->logged_versions.size(), 1u);
  EXPECT_EQ(replay->logged_versions[0].author_id, b.s.doctor.id());
  EXPECT_EQ(replay->logged_versions[0].content_hash, testing::bytes32(1));
  ASSERT_EQ(replay->backups.size(), 1u);
  EXPECT_EQ(replay->backups[0].id, "halvorium-one");
  EXPECT_EQ(replay->backup_destinations, (std::vector<std::string>{"/a", "/b"}));
  ASSERT_EQ(replay->restores.size(), 1u);
  EXPECT_FALSE(replay->pending_restore);  // cleared by the acknowledgement
  ASSERT_EQ(replay->acknowledgements.size(), 1u);
  // Set only for an acknowledgement that came with a restore; this one is the separate entry 15.
  EXPECT_FALSE(replay->acknowledgements[0].from_restore);
  EXPECT_EQ(replay->acknowledgements[0].records[0].seq, 3u);
  EXPECT_EQ(replay->clinical_key_id, testing::bytes32(53));
}

TEST(AuditVerify, RecoveryPrincipalLifecycle) {
  Built b;
  history(b);
  b.v.by(b.s.admin, act::kVaultRecoveryConfigured, b.p.configured());  // 11
  b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);             // 12
  Member recovered = make_member(6, domain::Role::Admin, "recovered");
  b.v.as(b.p.id, b.p.signer.key, act::kStaffAdded, testing::enrollment_detail(recovered));  // 13
  // The same principal with the same keys, configured anew by the administrator it had added. This
  // clears the earlier use, so entry 15 is accepted where a second use would otherwise be refused.
  b.v.by(recovered, act::kVaultRecoveryConfigured, b.p.configured());  // 14: unused again
  b.v.as(b.p.id, b.p.signer.key, act::kVaultRecoveryUsed);             // 15
  auto replay = verify(b.v);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->failure);
  // Holds the latest use; the one at 12 is replaced.
  EXPECT_EQ(replay->last_recovery_use, 15u);
  EXPECT_TRUE(replay->recovery_uses.contains(b.p.id));
  EXPECT_EQ(replay->staff_registry.at(recovered.id()).added_at, 13u);
  // staff.added two entries after the use is refused.
  Built c;
  history(c);
  c.v.by(c.s.admin, act::kVaultRecoveryConfigured, c.p.configured());
  c.v.as(c.p.id, c.p.signer.key, act::kVaultRecoveryUsed);
  // Entry 13 comes between the use at 12 and staff.added at 14. The right to add an administrator
  // covers only the very next entry, whoever signs the one in between.
  c.v.by(c.s.admin, act::kChartOpened);
  c.v.as(c.p.id, c.p.signer.key, act::kStaffAdded, testing::enrollment_detail(recovered));
  auto broken = verify(c.v);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->failure, at(14, cf::kNotRecoveryEntry));
}

// After the first failure the walk stops checking the chain but still collects backups and
// destinations from later entries, as long as a known member with the needed role validly signed
// them.
TEST(AuditVerify, BackupFactsAfterABreak) {
  Built b;
  history(b);                                                                       // 1..10
  // The last configuration before the break, and therefore the oldest source of destinations in
  // the result.
  b.v.by(b.s.admin, act::kBackupConfigured, backup_configured({"/old", "/keep"}));  // 11
  b.v.by(b.s.added, act::kChartOpened);                                             // 12: break
  b.v.by(b.s.nurse, act::kBackupCreated, backup_created("halvorium-after"));        // 13
  b.v.by(b.s.nurse, act::kBackupConfigured, backup_configured({"/nurse"}));         // not an admin
  std::vector<std::string> many;
  for (int i = 0; i < 7; ++i) many.push_back("/n" + std::to_string(i));
  b.v.by(b.s.admin, act::kBackupConfigured, backup_configured({"/first", "/keep"}));  // 15
  b.v.by(b.s.admin, act::kBackupConfigured, backup_configured(many));                 // 16
  auto forged = b.v.by(b.s.admin, act::kBackupCreated, backup_created("halvorium-forged"));
  // Entry 17 is damaged in its signature only. It shows that entries after the break are still
  // checked before they count, since its backup must not turn up.
  forged.signature[0] ^= 1;
  b.v.overwrite(forged);
  auto replay = verify(b.v, 2);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->failure, at(12, cf::kUnknownStaff));
  // The backup of entry 9, before the break, and the nurse's from 13.
  ASSERT_EQ(replay->backups.size(), 2u);
  EXPECT_EQ(replay->backups[1].id, "halvorium-after");
  // Newest configuration first: seven names from 16, then "/first" from 15. That makes eight,
  // where the list ends, so "/keep" and "/old" don't appear; "/nurse" is left out because a nurse
  // can't configure backups.
  EXPECT_EQ(replay->backup_destinations,
            (std::vector<std::string>{"/n0", "/n1", "/n2", "/n3", "/n4", "/n5", "/n6", "/first"}));
  // Compares the complete replay, so the collection after the break must also be the same with and
  // without workers.
  EXPECT_TRUE(*replay == *verify(b.v, 0));
}

TEST(AuditVerify, UnreadableRows) {
  // A row that cannot be converted: a gap at the next readable row of its page,
  // or "can't be read" when none follows it there.
  Built b;
  history(b);
  // A signature has 64 bytes, so a row with one byte can't be converted. Entry 9 follows in the
  // same page, and the walk reports the gap there.
  b.v.exec("UPDATE audit_log SET signature = x'00' WHERE seq = 8");
  auto replay = verify(b.v);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->failure, at(9, cf::kGap));
  b.v.exec("DELETE FROM audit_log WHERE seq > 8");
  replay = verify(b.v, 2);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->failure, at(8, cf::kUnreadable));
  // The unreadable row is not counted, only the seven before it.
  EXPECT_EQ(replay->entries_checked, 7u);
}

// enroll_staff_in_replay returns the reason for a refusal, so an empty result means the member was
// enrolled.
TEST(AuditReplay, EnrolmentRule) {
  StaffRegistry registry;
  // Builds a member from small numbers: n for the id, key and agreement as seeds of the two keys.
  // Equal numbers give equal values, which is how the refusals below are set up.
  auto member = [](std::uint8_t n, std::string username, std::uint8_t key,
                   std::optional<std::uint8_t> agreement) {
    ReplayedStaff m;
    m.profile.id = domain::StaffId{testing::uuid_of(0x30, n)};
    m.profile.username = std::move(username);
    m.signing_key = testing::bytes32(key);
    if (agreement) m.agreement_key = testing::bytes32(*agreement);
    return m;
  };
  EXPECT_FALSE(enroll_staff_in_replay(registry, member(1, "anna", 1, 101)));
  EXPECT_FALSE(enroll_staff_in_replay(registry, member(2, "boris", 2, std::nullopt)));
  // Marks member 1 as removed but leaves the entry, so that its id and keys go on being compared.
  registry.at(domain::StaffId{testing::uuid_of(0x30, 1)}).removed_at = 9;
  // A removed member's user name may be reused; its id and keys may not.
  EXPECT_FALSE(enroll_staff_in_replay(registry, member(3, "anna", 3, 103)));
  EXPECT_EQ(enroll_staff_in_replay(registry, member(1, "other", 4, 104)), kStaffEnrolledTwice);
  // "anna" is free after the removal of member 1 but was taken again by member 3, who is active.
  EXPECT_EQ(enroll_staff_in_replay(registry, member(5, "anna", 5, 105)), kStaffEnrolledTwice);
  // Signing key 1 and, in the next line, agreement key 101 belong to the removed member 1, and
  // either one is enough for a refusal.
  EXPECT_EQ(enroll_staff_in_replay(registry, member(6, "f", 1, 106)), kStaffKeyEnrolledTwice);
  EXPECT_EQ(enroll_staff_in_replay(registry, member(7, "g", 7, 101)), kStaffKeyEnrolledTwice);
  // Without an agreement key only the signing key is compared.
  EXPECT_FALSE(enroll_staff_in_replay(registry, member(8, "h", 8, std::nullopt)));
  // Members 1, 2, 3 and 8. The four refused ones left nothing behind.
  EXPECT_EQ(registry.size(), 4u);
}

TEST(AuditReplay, GrantedClinicalKeyIds) {
  AuditReplay r;
  const domain::StaffId later{testing::uuid_of(0x30, 4)};
  ReplayedStaff m;
  m.profile.id = later;
  m.profile.role = domain::Role::Nurse;
  m.added_at = 20;
  r.staff_registry.emplace(later, m);
  r.clinical_key_id = testing::bytes32(9);
  // Without any grant even the current key id is not listed.
  EXPECT_TRUE(list_granted_clinical_key_ids(r, later).empty());
  r.clinical_grants[later].push_back(testing::bytes32(8));  // an older key id
  // Once there is a grant, the current key id is listed after the granted ones, although only the
  // older id 8 was granted.
  EXPECT_EQ(list_granted_clinical_key_ids(r, later),
            (std::vector<Hash32>{testing::bytes32(8), testing::bytes32(9)}));
  EXPECT_FALSE(has_replayed_clinical_access(r, later));
  // An added member needs the receipt; the grant above made no difference to access.
  r.clinical_receipts.insert(later);
  EXPECT_TRUE(has_replayed_clinical_access(r, later));
}

// ---- The parallel walk gives exactly the sequential walk's result -----------------------------

// A random history over several pages, with one random tampering.
void random_history(Built& b, std::mt19937_64& rng, std::size_t length) {
  // One transaction for the whole history. Without the batch, append would open and commit a
  // transaction for each entry.
  b.v.begin_batch();
  b.v.standard_genesis({&b.s.admin, &b.s.doctor, &b.s.nurse});
  b.v.by(b.s.admin, act::kStaffAdded, testing::enrollment_detail(b.s.added));
  const std::string key = hex(testing::bytes32(53));
  const Member* members[] = {&b.s.admin, &b.s.doctor, &b.s.nurse, &b.s.added};
  for (std::size_t i = 0; i < length; ++i) {
    // Drawn before the switch, so it uses up a random number even where the action has a fixed
    // signer. Moving it would change all later histories for the same seed.
    const Member& m = *members[rng() % 4];
    switch (rng() % 8) {
      case 0:
        b.v.by(b.s.doctor, act::kStaffKeyGranted,
               *encode_key_granted_detail({b.s.added.id(), key}));
        break;
      case 1:
        b.v.by(b.s.added, act::kStaffKeyReceived, *encode_key_received_detail({key}));
        break;
      case 2:
        b.v.by(m, act::kBackupCreated, backup_created("halvorium-" + std::to_string(i)));
        break;
      case 3:
        // Up to eleven different destinations.
        b.v.by(b.s.admin, act::kBackupConfigured,
               backup_configured({"/d" + std::to_string(i % 11)}));
        break;
      default:
        // Half of the draws end here. The cast wraps after 255, so long histories repeat version
        // and record ids.
        b.v.by(m, act::kRecordCreated, change_detail(static_cast<std::uint8_t>(i)),
               testing::uuid_of(0x40), testing::uuid_of(0x50, static_cast<std::uint8_t>(i)));
    }
  }
  b.v.end_batch();
  auto rows = b.v.rows();
  // Picks any row, the genesis entry included, and changes it only after the batch has been
  // committed.
  store::AuditRow row = rows[rng() % rows.size()];
  switch (rng() % 7) {
    case 0:
      // For a row without a detail this creates one with a single space, so the digest changes in
      // either case.
      row.detail = row.detail.value_or("") + " ";
      b.v.overwrite(row);
      break;
    case 1:
      row.signature[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      b.v.overwrite(row);
      break;
    case 2:
      // When the last row is drawn this only shortens the log, which is no failure.
      b.v.exec("DELETE FROM audit_log WHERE seq = " + std::to_string(row.seq));
      break;
    case 3:
      // If the nurse had signed this row anyway, its hash stays the same and the chain remains
      // intact. Otherwise the signer no longer fits the actor and the following link breaks.
      b.v.resign(row, b.s.nurse.signer.key);
      break;
    case 4:
      // A device id of one byte can't be converted, so this gives an unreadable row.
      b.v.exec("UPDATE audit_log SET device_id = x'00' WHERE seq = " + std::to_string(row.seq));
      break;
    case 5:
      row.prev_hash[0] ^= 1;
      // Hash and signature are made to fit the changed link, so the link itself must be what the
      // walk notices.
      b.v.resign(row, b.s.doctor.signer.key);
      break;
    default:
      break;  // left sound
  }
}

// The sequential walk is the reference and no expected failure is written down, so this test shows
// agreement, not that the reference is right.
TEST(AuditVerifyProperty, ParallelWalkEqualsSequentialWalk) {
  // Set to any value, the variable gives 60 runs of 400 to 1799 random entries; otherwise there
  // are 6 runs of 400 to 1099.
  const bool full = std::getenv("HV_FULL") != nullptr;
  const int runs = full ? 60 : 6;
  // A fixed seed, so a failing run number stands for the same history each time.
  std::mt19937_64 rng(0x5eed);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Built b;
    random_history(b, rng, 400 + rng() % (full ? 1400 : 700));
    auto serial = verify(b.v, 0);
    ASSERT_TRUE(serial);
    for (std::size_t workers : {std::size_t{1}, std::size_t{4}, VerifyOptions::machine_workers()}) {
      auto parallel = verify(b.v, workers);
      ASSERT_TRUE(parallel);
      EXPECT_EQ(parallel->failure, serial->failure) << "workers " << workers;
      // The failure is compared by itself first for a readable message; this covers the rest of
      // the replayed state.
      EXPECT_TRUE(*parallel == *serial) << "workers " << workers;
    }
    // Pages read ahead on connections of their own.
    for (std::size_t readers : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      int opened = 0;
      auto ahead = verify_reading_ahead(b.v, 4, readers, &opened);
      ASSERT_TRUE(ahead);
      // Even for short logs each requested reader is opened, exactly once.
      EXPECT_EQ(opened, static_cast<int>(readers));
      EXPECT_EQ(ahead->failure, serial->failure) << "readers " << readers;
      EXPECT_TRUE(*ahead == *serial) << "readers " << readers;
    }
  }
}

// Damage at and around page boundaries, where the readers' pages and the
// walk's own reads meet, and inside the later pages: each on a copy of one
// chain of three pages, found where it is by the walk on its own and with
// readers alike. A row that can't be read shows as a gap at the next
// readable entry of its page, or as unreadable when none follows it there.
TEST(AuditVerifyProperty, PagesReadAheadAtPageBoundaries) {
  namespace cf = chain_failure;
  struct Damage {
    std::string sql;
    std::optional<ChainFailure> failure;
  };
  // The chain has 1205 entries in pages of 500. Row 500 ends its page, so damage there is reported
  // as unreadable at 500, while row 1001 starts a page and shows as a gap at 1002. Cutting after
  // 1000 leaves two full pages and no failure. Adding 1000 to 1000..1205 gives 2000..2205, so no
  // new seq meets an old one.
  const std::vector<Damage> damage = {
      {"DELETE FROM audit_log WHERE seq = 500", at(501, cf::kGap)},
      {"DELETE FROM audit_log WHERE seq = 501", at(502, cf::kGap)},
      {"DELETE FROM audit_log WHERE seq BETWEEN 480 AND 1020", at(1021, cf::kGap)},
      {"DELETE FROM audit_log WHERE seq > 1000", std::nullopt},
      {"DELETE FROM audit_log WHERE seq > 1001", std::nullopt},
      {"UPDATE audit_log SET signature = x'00' WHERE seq = 500", at(500, cf::kUnreadable)},
      {"UPDATE audit_log SET signature = x'00' WHERE seq = 1001", at(1002, cf::kGap)},
      {"UPDATE audit_log SET seq = seq + 1000 WHERE seq > 999", at(2000, cf::kGap)},
      {"UPDATE audit_log SET detail = 'x' WHERE seq = 1000", at(1000, cf::kHashMismatch)},
      {"UPDATE audit_log SET detail = 'x' WHERE seq = 1150", at(1150, cf::kHashMismatch)},
      {"UPDATE audit_log SET signature = x'00' WHERE seq = 777", at(778, cf::kGap)},
  };
  Built b;
  b.v.standard_genesis({&b.s.admin, &b.s.doctor, &b.s.nurse});
  b.v.begin_batch();
  for (int i = 0; i < 1200; ++i) {
    b.v.by(b.s.nurse, act::kChartOpened, std::nullopt, testing::uuid_of(0x40));
  }
  b.v.end_batch();
  // Moves the write-ahead log into the main file. The copies below take only vault.db and would
  // otherwise lack entries that are still in the log.
  b.v.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const store::DatabaseKey key = testing::db_key();
  int n = 0;
  for (const Damage& d : damage) {
    SCOPED_TRACE(d.sql);
    const fs::path copy = b.v.dir() / ("damaged-" + std::to_string(n++) + ".db");
    // Copying is much cheaper than signing 1200 entries again for each kind of damage.
    fs::copy_file(b.v.dir() / "vault.db", copy);
    store::VaultDb db = ChainVault::open(copy);
    ASSERT_TRUE(db.execute(d.sql.c_str()));
    // Walks the copy but expects the genesis hash of the source vault, which is the same because
    // entry 1 is copied unchanged.
    auto serial = verify_audit_chain(db, b.v.genesis(), VerifyOptions{0});
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->failure, d.failure)
        << (serial->failure ? std::to_string(serial->failure->seq) + " " + serial->failure->reason
                            : std::string("no failure"));
    for (std::size_t readers : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
      VerifyOptions options(3);
      options.readers = readers;
      // The readers must open the damaged copy, not the vault it came from, or they would not see
      // the walk's own state.
      options.open_reader = [&] { return store::open_vault_db_reader(copy, key); };
      auto ahead = verify_audit_chain(db, b.v.genesis(), options);
      ASSERT_TRUE(ahead);
      EXPECT_EQ(ahead->failure, serial->failure) << "readers " << readers;
      EXPECT_TRUE(*ahead == *serial) << "readers " << readers;
    }
  }
}

// The readers are used only on the committed state the walk's connection
// sees: not inside its transaction, not on a file that differs from it.
TEST(AuditVerify, PagesAreReadAheadOnlyOnTheWalksOwnState) {
  Built b;
  history(b);  // 10 entries
  const fs::path copy = b.v.dir() / "earlier.db";
  {
    // A copy of the vault as it is now, with its entry 7 damaged.
    b.v.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Taken at entry 10, so the vault moves ahead of the copy once entry 11 is written.
    fs::copy_file(b.v.dir() / "vault.db", copy);
    store::VaultDb earlier = ChainVault::open(copy);
    // If the walk took a page from this file, it would report a hash mismatch at 7.
    ASSERT_TRUE(earlier.execute("UPDATE audit_log SET detail = 'damaged' WHERE seq = 7"));
  }
  b.v.by(b.s.admin, act::kSessionLocked);  // 11, in the vault only

  // Another file (another state): the readers are dropped at once.
  int opened = 0;
  auto other = verify_reading_ahead(b.v, 2, 2, &opened, copy);
  ASSERT_TRUE(other);
  // Two readers were asked for. The first one shows another state than the walk's connection, so
  // the second is never opened.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(other->failure, std::nullopt);
  // All 11 entries, one more than the copy has, so they came from the walk's own connection.
  EXPECT_EQ(other->entries_checked, 11u);

  // Inside the walk's own transaction, with an entry not committed yet: no
  // reader is opened, the walk sees its own entry.
  b.v.begin_batch();
  b.v.by(b.s.doctor, act::kSessionLocked);  // 12
  // The count from the walk above must not carry over.
  opened = 0;
  auto inside = verify_reading_ahead(b.v, 2, 2, &opened);
  ASSERT_TRUE(inside);
  EXPECT_EQ(opened, 0);
  // Includes entry 12, which other connections can't see before end_batch commits it.
  EXPECT_EQ(inside->entries_checked, 12u);
  b.v.end_batch();

  // The vault's own file, nothing open: the readers are used.
  opened = 0;
  auto own = verify_reading_ahead(b.v, 2, 2, &opened);
  ASSERT_TRUE(own);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(*own == *verify(b.v, 0));
}

// On a sound log of several pages every page comes from the readers; the
// walk reads on its own connection at most the empty page past the end.
TEST(AuditVerify, EveryPageOfASoundLogIsReadAhead) {
  Built b;
  b.v.standard_genesis({&b.s.admin, &b.s.doctor, &b.s.nurse});  // 1..5
  b.v.begin_batch();
  // With the five genesis entries this is three full pages and a part of a fourth.
  for (std::size_t i = 0; i < 3 * kAuditPageSize + 100; ++i) {
    b.v.by(b.s.doctor, act::kRecordCreated, change_detail(static_cast<std::uint8_t>(i)),
           testing::uuid_of(0x40), testing::uuid_of(0x50, static_cast<std::uint8_t>(i)));
  }
  b.v.end_batch();
  // Walked before the hook is set, so its page reads are not counted.
  const auto serial = verify(b.v, 0);
  ASSERT_TRUE(serial);
  ASSERT_EQ(serial->failure, std::nullopt);
  // Static, so that the lambda below can count without capturing anything.
  static int s_ahead;
  static int s_own;
  detail::set_page_source_hook([](bool read_ahead) { ++(read_ahead ? s_ahead : s_own); });
  for (std::size_t readers : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    // The statics keep their values between rounds, so both are cleared before each walk.
    s_ahead = 0;
    s_own = 0;
    auto ahead = verify_reading_ahead(b.v, 4, readers);
    ASSERT_TRUE(ahead);
    EXPECT_TRUE(*ahead == *serial) << "readers " << readers;
    // Four pages hold entries, and each must come from a reader exactly once, however many readers
    // share them.
    EXPECT_EQ(s_ahead, 4) << "readers " << readers;
    EXPECT_LE(s_own, 1) << "readers " << readers;
  }
  // The hook is set for the whole process, so it is taken out again before other tests walk a
  // chain.
  detail::set_page_source_hook(nullptr);
}

}  // namespace
}  // namespace hv::app
