// Sign-in and the whole unlock on real vaults in temporary folders: what a
// session holds afterwards, what the unlock writes, and the two mends (a
// missing database is never created; a journal that cannot be removed is
// left to the lock).

#include "unlock_tamper.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"
#include "vault/unlock_alerts.hpp"

#include "../src/vault/unlock_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace hv::app {
namespace {

using session_testing::SessionFixture;
namespace fs = std::filesystem;

// The entries come from sequence 1 upward, so back() is the newest action as long as the log holds
// no more than 10,000 entries. A failed read yields an empty list instead of a test failure, which
// is why several callers assert the size before they index from the end.
std::vector<std::string> audit_actions(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  auto page = repo.select_audit_page_from(1, 10'000);
  std::vector<std::string> out;
  if (page) {
    for (const store::AuditRow& row : page->rows) out.push_back(row.action);
  }
  return out;
}

// The three roles sign in one after another to the same vault, and each session ends with its loop
// pass. The expected audit tail and the empty alert list therefore also show that an earlier
// role's unlock leaves nothing behind that the next one would report.
TEST(SignIn, EveryRoleOfAPlainVault) {
  SessionFixture f;
  for (domain::Role role : {domain::Role::Admin, domain::Role::Doctor, domain::Role::Nurse}) {
    Session s = f.sign_in(role);
    const UnlockedVault& v = session_state(s);
    EXPECT_EQ(v.member.user.role, role);
    EXPECT_EQ(v.member.user.staff_id, f.member(role).id);
    EXPECT_EQ(v.member.user.username, f.member(role).username);
    EXPECT_TRUE(v.book.alerts.empty()) << v.book.alerts.front().code;
    EXPECT_TRUE(v.member.vault_keys.vault.has_value());
    // The clinical key and the kind tags follow the same rule: a doctor and a nurse hold both, an
    // administrator neither. Code that runs in any session has to test these optionals before it
    // uses them.
    EXPECT_EQ(v.member.vault_keys.clinical.has_value(), role != domain::Role::Admin);
    EXPECT_EQ(v.member.kind_tags.has_value(), role != domain::Role::Admin);
    EXPECT_EQ(v.vault.audit_failure, std::nullopt);
    EXPECT_TRUE(v.book.patients.empty());
    EXPECT_EQ(v.replayed.staff.size(), 3u);
    // A plain vault has no patient records to read a clock time from, so the newest time stays at
    // its default value. The demo vault test below expects a wall time above zero instead.
    EXPECT_EQ(v.book.hlc.newest(), HlcTimestamp{});
    EXPECT_FALSE(v.book.clear_failed_logins_at_lock);
    EXPECT_FALSE(v.book.witness_carry.empty()) << "the record written at unlock";
    EXPECT_EQ(audit_actions(s).back(), "session.unlocked");
  }
}

// Twelve demo patients give an index, registrations and clock values to check, which the plain
// vault can't. The same vault is then opened by the administrator, so any difference in the index
// comes from the keys held and not from the data.
TEST(SignIn, DemoVaultIndexSortedAndVerified) {
  SessionFixture f(12);
  Session s = f.sign_in(domain::Role::Doctor);
  const UnlockedVault& v = session_state(s);
  EXPECT_TRUE(v.book.alerts.empty())
      << v.book.alerts.front().code << ": " << v.book.alerts.front().detail;
  ASSERT_EQ(v.book.patients.size(), 12u);
  // Comparing neighbours is enough to prove the order of the whole list. The comparison is strict:
  // two patients with equal sort keys must be in ascending id order, so a patient listed twice
  // would fail here too.
  for (std::size_t i = 1; i < v.book.patients.size(); ++i) {
    const PatientIndexEntry& a = v.book.patients[i - 1];
    const PatientIndexEntry& b = v.book.patients[i];
    EXPECT_TRUE(a.sort_key < b.sort_key ||
                (a.sort_key == b.sort_key && a.patient_id < b.patient_id));
  }
  for (const PatientIndexEntry& p : v.book.patients) {
    EXPECT_TRUE(p.demographics_verified);
    EXPECT_TRUE(p.flags.has_value());
  }
  EXPECT_GT(v.book.hlc.newest().wall_ms, 0u);
  EXPECT_EQ(v.replayed.registered_patients.size(), 12u);

  // The administrator holds no clinical key: the index has no flags.
  Session admin = f.sign_in(domain::Role::Admin);
  ASSERT_EQ(session_state(admin).book.patients.size(), 12u);
  EXPECT_FALSE(session_state(admin).book.patients.front().flags.has_value());
}

// A wrong passphrase and an unknown user name give the same error kind, so the caller can't tell
// from it which names exist. Both attempts reach the journal, which makes two entries for the next
// unlock to carry over.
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
  // The successful unlock moves the journal into the audit log: the file is gone, and its two
  // attempts stand just before session.unlocked. With n actions they are at n - 3 and n - 2, hence
  // the size check first.
  EXPECT_FALSE(fs::exists(f.paths().failed_logins));
  const std::vector<std::string> actions = audit_actions(s);
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[actions.size() - 3], "session.login_failed");
  EXPECT_EQ(actions[actions.size() - 2], "session.login_failed");
  EXPECT_EQ(actions.back(), "session.unlocked");
}

// The two side files go as well, so that nothing of the old SQLite database is left to open.
// fs::remove returns false for a file that isn't there, so it does not matter whether the fixture
// had left a -wal or -shm file.
TEST(SignIn, MissingDatabaseIsNotCreated) {
  SessionFixture f;
  fs::remove(f.paths().database);
  fs::remove(fs::path(f.paths().database.string() + "-wal"));
  fs::remove(fs::path(f.paths().database.string() + "-shm"));
  auto r = f.try_sign_in(f.doctor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  // The error has two layers: the application kind says Storage, and the store error inside it
  // says Io. The file check afterwards matters because opening a SQLite path can create an empty
  // database, which would then look like a damaged vault.
  EXPECT_EQ(r.error().store_error().kind(), store::StoreErrorKind::Io);
  EXPECT_FALSE(fs::exists(f.paths().database));
}

TEST(SignIn, JournalThatCannotBeRemovedIsLeftToTheLock) {
  SessionFixture f;
  hv::fault::ScopedDisarm disarm;
  // The failed attempt comes first because it creates the journal. Without it there would be no
  // file to remove, and the armed fault below would have nothing to show.
  ASSERT_FALSE(sign_in(*f.service, f.nurse().username, "not the passphrase at all"));
  // Makes the removal of the journal fail with a permission error. The unlock must still succeed;
  // it records in the session that the clearing is still to be done, so that the lock can do it.
  hv::fault::arm_fail("store.failed_logins.clear", EACCES);
  auto s = f.try_sign_in(f.nurse());
  ASSERT_TRUE(s) << vault_testing::why(s);
  EXPECT_TRUE(session_state(*s).book.clear_failed_logins_at_lock);
  EXPECT_TRUE(fs::exists(f.paths().failed_logins));
  EXPECT_EQ(audit_actions(*s).back(), "session.unlocked");
}

TEST(SignIn, DamagedHeaderIsRecoveredFromItsCopyAndAudited) {
  SessionFixture f;
  // One failed attempt is journalled while the header is still sound, so the log tail below also
  // fixes its place: after the header recovery and before the alert entry. All four entries come
  // from the one unlock that follows.
  ASSERT_FALSE(sign_in(*f.service, f.doctor().username, "not the passphrase at all"));
  vault_testing::write_file(f.paths().header, "{broken");
  Session s = f.sign_in(f.doctor());
  ASSERT_EQ(session_state(s).book.alerts.size(), 1u);
  EXPECT_EQ(session_state(s).book.alerts[0].code, "header_from_backup");
  const std::vector<std::string> actions = audit_actions(s);
  ASSERT_GE(actions.size(), 4u);
  const std::vector<std::string> tail(actions.end() - 4, actions.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"vault.header_recovered", "session.login_failed",
                                            "integrity.alert", "session.unlocked"}));
  // The unlock never writes the header: the damaged file stays until the
  // next header write.
  EXPECT_EQ(vault_testing::read_file(f.paths().header), "{broken");
}

// One byte of each named member's sealed slot flipped, in `file` only.
void damage_slots(const fs::path& file,
                  const std::vector<const session_testing::Member*>& members) {
  // The header is decoded, changed and encoded again, so the file still parses and its other slots
  // are as before. Only opening a damaged slot fails, unlike the "{broken" text above, which makes
  // the whole header unreadable.
  auto header = store::read_vault_header_file(file);
  ASSERT_TRUE(header);
  for (const session_testing::Member* m : members) {
    const std::string staff = domain::format_entity_id(m->id);
    auto slot = std::find_if(header->slots.begin(), header->slots.end(),
                             [&](const store::KeySlot& k) { return k.staffId == staff; });
    ASSERT_NE(slot, header->slots.end());
    // Flipping a bit is certain to change the byte, whatever it was; in a sealed value of 120
    // bytes this is byte 60. A second call for the same member and file would flip it back, so
    // each test damages a slot once per file.
    slot->sealed[slot->sealed.size() / 2] ^= 0x01;
  }
  auto bytes = store::encode_vault_header(*header);
  ASSERT_TRUE(bytes);
  vault_testing::write_file(file, std::string(bytes->begin(), bytes->end()));
}

// The codes keep the order in which the alerts were raised, so a test can compare the whole list
// at once, and an unexpected extra alert fails it as much as a missing one.
std::vector<std::string> alert_codes(const Session& s) {
  std::vector<std::string> codes;
  for (const IntegrityAlert& a : session_state(s).book.alerts) codes.push_back(a.code);
  return codes;
}

// A damaged key slot in vault.header: the member signs in from the copy's
// slot (the same key: no second derivation), is told that the copy was used,
// and is not counted toward the lock-out. The lock writes both files back
// from the copy, so a second member's slot, damaged too, is sound again.
TEST(SignIn, DamagedKeySlotIsOpenedFromTheCopy) {
  SessionFixture f;
  // The bytes are kept from before the damage so that the lock's write can be told from a plain
  // restoration: the file must differ from these afterwards, although its slots open again.
  const std::string sound = vault_testing::read_file(f.paths().header);
  damage_slots(f.paths().header, {&f.doctor(), &f.nurse()});
  hv::fault::ScopedDisarm disarm;
  // Counting has to start before the sign-in to catch its derivations. A count of 1 shows that the
  // key derived for the damaged slot was used again for the copy's slot; a second derivation would
  // make it 2.
  hv::fault::start_counting();
  auto s = f.try_sign_in(f.doctor());
  ASSERT_TRUE(s) << vault_testing::why(s);
  EXPECT_EQ(hv::fault::count_reached("vault.sign_in.derive"), 1u);
  hv::fault::disarm_all();
  EXPECT_EQ(alert_codes(*s), (std::vector<std::string>{"header_from_backup"}));
  EXPECT_FALSE(fs::exists(f.paths().failed_logins));
  const std::vector<std::string> actions = audit_actions(*s);
  ASSERT_GE(actions.size(), 3u);
  const std::vector<std::string> tail(actions.end() - 3, actions.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"vault.header_recovered", "integrity.alert",
                                            "session.unlocked"}));
  // The session works with the whole header of the copy, not with the damaged header plus one
  // replaced slot. The lock writes from this header, which is how the nurse's slot gets repaired
  // without the nurse having signed in.
  EXPECT_EQ(session_state(*s).vault.header,
            *store::read_vault_header_file(f.paths().header_backup));

  // The lock takes the session over and writes the header, so the files can only be compared after
  // it. Both must then hold the same bytes, and both members must sign in with no alerts.
  ASSERT_TRUE(lock_session(std::move(*s)));
  const std::string written = vault_testing::read_file(f.paths().header);
  EXPECT_NE(written, sound);  // the doctor's slot re-sealed with the new checkpoint
  EXPECT_EQ(written, vault_testing::read_file(f.paths().header_backup));
  for (const session_testing::Member* m : {&f.doctor(), &f.nurse()}) {
    SCOPED_TRACE(m->username);
    Session again = f.sign_in(*m);
    EXPECT_TRUE(session_state(again).book.alerts.empty())
        << session_state(again).book.alerts.front().code;
  }
}

TEST(SignIn, ASlotThatOpensInNeitherCopyIsAWrongPassphrase) {
  SessionFixture f;
  // Only vault.header is damaged at first, so the copy's slot is still sound. The wrong passphrase
  // must be refused there too and must count as one failed attempt, although two slots were
  // involved.
  damage_slots(f.paths().header, {&f.doctor()});
  // A wrong passphrase opens neither slot: one failure journalled.
  auto wrong = sign_in(*f.service, f.doctor().username, "not the passphrase at all");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AppErrorKind::WrongCredentials);
  EXPECT_EQ(store::read_failed_logins(f.paths())->size(), 1u);
  // The same damage in both copies: the copy's slot is not tried again.
  damage_slots(f.paths().header_backup, {&f.doctor()});
  hv::fault::ScopedDisarm disarm;
  hv::fault::start_counting();
  auto refused = f.try_sign_in(f.doctor());
  // One derivation is expected here as well. With the same damaged slot in both files, the right
  // passphrase can't be told from a wrong one, so the member gets WrongCredentials and the attempt
  // is journalled.
  EXPECT_EQ(hv::fault::count_reached("vault.sign_in.derive"), 1u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::WrongCredentials);
  // The count is two because the first attempt is still there: no unlock has succeeded since, and
  // only a successful one moves the journal into the log.
  EXPECT_EQ(store::read_failed_logins(f.paths())->size(), 2u);
}

// The main thread holds the service's lock while a second thread signs in. The 200 ms pause gives
// a sign-in that ignored the lock time to finish, so that `done` would be true and the test would
// fail.
TEST(SignIn, WaitsForTheOperationLock) {
  SessionFixture f;
  std::atomic<bool> done{false};
  std::optional<AppResult<Session>> result;
  std::thread other;
  {
    // A creation, rotation or another sign-in holds the lock for a while.
    std::lock_guard<std::mutex> held(f.service->operation_lock);
    other = std::thread([&] {
      // The result is stored before `done` is set, and the main thread reads it only after the
      // join, so the plain optional needs no lock of its own. `done` is atomic because it is read
      // while this thread runs.
      result.emplace(f.try_sign_in(f.doctor()));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "the sign-in did not wait";
  }
  // The join stands outside the block on purpose. Inside it the lock would still be held, the
  // sign-in would wait for it, and the two threads would wait for each other forever.
  other.join();
  ASSERT_TRUE(result && *result) << vault_testing::why(*result);
}

// ---- Refusals ----------------------------------------------------------------------------------

using session_testing::Member;
using unlock_testing::append_entry;
using unlock_testing::draft_of;
using unlock_testing::random_bytes;
using unlock_testing::random_key;
using unlock_testing::Reseal;
using unlock_testing::reseal_slot;
using unlock_testing::with_database;

// The target's files are removed first for two reasons: copy_file fails on a file that exists, and
// a -wal file of the old database must not remain beside the new one. A side file the source lacks
// is simply left out.
void copy_database(const SessionFixture& from, const SessionFixture& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path src = from.paths().database.string() + suffix;
    const fs::path dst = to.paths().database.string() + suffix;
    fs::remove(dst);
    if (fs::exists(src)) fs::copy_file(src, dst);
  }
}

// One way to spoil a fresh vault and the refusal it must lead to. Several cases share the kind
// Integrity, so the message is what tells which check refused; it is compared in each case, and
// must be empty for KeysChanged.
struct RefusalCase {
  std::string_view name;
  std::string_view message;  // Integrity's text; empty for another kind
  AppErrorKind kind = AppErrorKind::Integrity;
  std::function<void(SessionFixture&)> tamper;
};

// Replaces one metadata value through the administrator's access, while the sign-in under test is
// the doctor's. The value is stored as given, so a case can pass one of the wrong width.
void set_meta(SessionFixture& f, const char* key, store::ByteString value) {
  with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
    ASSERT_TRUE(repo.upsert_meta_value(key, value));
  });
}

TEST(UnlockRefusals, EachRefusalAndItsText) {
  using domain::Role;
  // Each case must pass the checks that come before the one it aims at, or another text would
  // appear. That is why the cases change as little as possible, and why most re-sealed slots are
  // also registered again.
  const std::vector<RefusalCase> cases = {
      {"unregistered slot", unlock_refusal::kSlotNotRegistered, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         with_database(f, Role::Admin, [&](UnlockedVault& v, store::VaultRepo& repo) {
           for (const store::KeySlot& slot : v.vault.header.slots) {
             // Only the registry row goes; the slot in the header stays and still opens with the
             // passphrase. The header holds the slot id as hex text and the registry as bytes,
             // hence the decoding.
             if (slot.staffId != domain::format_entity_id(f.doctor().id)) continue;
             const auto id = decode_hex32(slot.slotId);
             ASSERT_TRUE(repo.delete_slot_registry_row(store::ByteString(id->begin(), id->end())));
           }
         });
       }},
      {"generation of the wrong width", unlock_refusal::kMetadataMissing, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         set_meta(f, store::kMetaHeaderGeneration, {1, 2, 3});
       }},
      {"header older than the database", unlock_refusal::kHeaderOlder, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         // The fixture's header starts at generation 1: the header tests below add one and expect
         // 2. A database that records 5 has therefore seen newer headers than the file on disk.
         set_meta(f, store::kMetaHeaderGeneration, store::encode_header_generation(5));
       }},
      {"slot not the registered one", unlock_refusal::kSlotStale, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         // The slot's contents are not edited, but sealing them again gives a different slot, and
         // Unrecorded leaves the registry with the hash of the old one. The passphrase opens it,
         // yet the hash no longer matches.
         reseal_slot(
             f, f.doctor(), [](KeySlotPlaintext&) {}, Reseal::Unrecorded);
       }},
      {"vault id of the wrong width", unlock_refusal::kMetadataMissing, AppErrorKind::Integrity,
       [](SessionFixture& f) { set_meta(f, store::kMetaVaultId, store::ByteString(15, 1)); }},
      {"another vault's id", unlock_refusal::kForeignDatabase, AppErrorKind::Integrity,
       [](SessionFixture& f) { set_meta(f, store::kMetaVaultId, store::ByteString(16, 1)); }},
      {"device id missing", unlock_refusal::kMetadataMissing, AppErrorKind::Integrity,
       [](SessionFixture& f) { set_meta(f, store::kMetaDeviceId, store::ByteString(3, 1)); }},
      {"another vault's log", unlock_refusal::kForeignAuditLog, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         // The changed slot is registered here, unlike in the Unrecorded case, so the stale-slot
         // check passes. What remains wrong is the genesis hash inside the slot, which no longer
         // fits the first entry of this vault's log.
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) { p.genesis.fill(0x11); });
       }},
      {"another signing key", unlock_refusal::kSigningKeyMismatch, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) {
           p.signing_key = std::move(*crypto::generate_signing_key());
         });
       }},
      {"member removed", unlock_refusal::kMemberRemoved, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         // The log removes the doctor; the slot and its registration stay.
         auto detail = encode_removed_detail(RemovedDetail{f.doctor().id});
         // Nothing in the header or the registry shows the removal, so only replaying the audit
         // log can reveal it. The entry is appended as the administrator's, so that the log itself
         // stays valid and the refusal is about the member.
         ASSERT_TRUE(detail);
         append_entry(f, Role::Admin, draft_of(audit_action::kStaffRemoved, *detail));
       }},
      {"another agreement key", unlock_refusal::kAgreementKeyMismatch, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) { p.agreement_secret = random_key(); });
       }},
      {"another vault's database", unlock_refusal::kForeignDatabase, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         // The doctor's slot is untouched, but the database now belongs to a second fixture with
         // its own keys. The header offers no vault-keys grant, so the refusal speaks of a foreign
         // database.
         SessionFixture other;
         copy_database(other, f);
       }},
      {"database keys changed", "", AppErrorKind::KeysChanged,
       [](SessionFixture& f) {
         // The same swap as in the case before, plus one grant of the vault keys in the header.
         // The grant is for the administrator, so the doctor has none to try, and its random
         // contents don't matter. Its presence alone turns the refusal into KeysChanged.
         SessionFixture other;
         copy_database(other, f);
         store::VaultHeader h = unlock_testing::header_on_disk(f);
         h.grants.push_back(store::KeyGrant{domain::format_entity_id(f.admin().id),
                                            kKeySetVault | kKeySetDemographics, random_bytes(32),
                                            random_bytes(120)});
         unlock_testing::write_header(f, h);
       }},
  };
  // Each case gets its own fixture, since a tampered vault can't be reused. The journal is counted
  // after the tampering and just before the sign-in, so that only what the refused unlock itself
  // writes could change the number.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SessionFixture f;
    c.tamper(f);
    wait_for_witness_writes(std::chrono::seconds(3));
    const std::size_t journal_before = store::read_failed_logins(f.paths())->size();
    auto r = f.try_sign_in(f.doctor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << vault_testing::why(r);
    EXPECT_EQ(r.error().message(), c.message);
    // A refused unlock writes nothing: the journal stays as it was.
    EXPECT_EQ(store::read_failed_logins(f.paths())->size(), journal_before);
  }
}

// ---- The vault-keys grant fallback ------------------------------------------------------------

// The header's grants of `m` whose keys are exactly `keys`.
std::vector<store::KeyGrant> grants_of(const SessionFixture& f, const Member& m, KeySet keys) {
  // The key set must match exactly. A grant that also carries the clinical key is not returned, so
  // the caller can count the vault-keys grants alone. The header is read from disk at each call
  // and so shows the latest rotation.
  std::vector<store::KeyGrant> out;
  for (const store::KeyGrant& g : unlock_testing::header_on_disk(f).grants) {
    if (g.recipient == domain::format_entity_id(m.id) && g.keys == keys) out.push_back(g);
  }
  return out;
}

// A vault whose keys the administrator rotated: the doctor's slot still holds
// the old vault key, the header a vault-keys grant of the new ones for them.
struct RotatedVault {
  SessionFixture f;
  RotatedVault() {
    // The administrator's session lives only as long as this constructor, so the tests start with
    // the rotation finished and that session gone. A failure is added as non-fatal because
    // GoogleTest's fatal assertions can't be used in a constructor.
    SessionSlot slot(f.sign_in(f.admin()));
    auto r = rotate_keys_keeping_staff(*f.service, slot);
    if (!r) ADD_FAILURE() << vault_testing::why(r);
  }
};

TEST(UnlockGrants, VaultKeysGrantOpensTheDatabaseTheSlotNoLongerOpens) {
  RotatedVault rv;
  SessionFixture& f = rv.f;
  const std::vector<store::KeyGrant> grants =
      grants_of(f, f.doctor(), kKeySetVault | kKeySetDemographics);
  ASSERT_EQ(grants.size(), 1u);
  auto opened =
      open_key_slot_with_passphrase(*f.service, f.doctor().username, f.doctor().passphrase);
  ASSERT_TRUE(opened) << vault_testing::why(opened);
  // This first proves that the slot alone is not enough: the database key derived from its vault
  // key is refused with WrongKey. A successful unlock further down must then have gone through the
  // grant.
  auto slot_db_key = derive_database_key(opened->slot.vault_key);
  ASSERT_TRUE(slot_db_key);
  auto refused = store::open_existing_vault_db(f.paths().database, *slot_db_key);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), store::StoreErrorKind::WrongKey);
  // The id is computed now because the opened slot is moved into unlock_vault below, after which
  // its vault key must not be read.
  const Hash32 slot_vault_key_id = *derive_key_id(opened->slot.vault_key);

  // unlock_vault is called directly here, so the test takes the operation lock itself. Around
  // try_sign_in this would block forever, because the sign-in waits for the same lock.
  std::lock_guard<std::mutex> g(f.service->operation_lock);
  auto s = unlock_vault(*f.service, std::move(*opened));
  ASSERT_TRUE(s) << vault_testing::why(s);
  const UnlockedVault& v = session_state(*s);
  // The granted keys replace the slot's, for the session too.
  ASSERT_TRUE(v.member.vault_keys.vault && v.member.vault_keys.demographics);
  const Hash32 vault_key_id = *derive_key_id(*v.member.vault_keys.vault);
  EXPECT_NE(vault_key_id, slot_vault_key_id);
  // ... and they are the keys the log's latest rotation declared.
  store::VaultRepo repo(session_state(*s).vault.store);
  auto log = repo.select_audit_page_from(1, 10'000);
  ASSERT_TRUE(log);
  std::optional<KeysRotatedDetail> rotated;
  // Each rotation entry overwrites the one before, so the last in log order remains. The session's
  // keys are compared with that entry by their ids, which the log stores as hex text.
  for (const store::AuditRow& e : log->rows) {
    if (e.action == audit_action::kVaultKeysRotated) {
      rotated = *decode_keys_rotated_detail(detail_of(e));
    }
  }
  ASSERT_TRUE(rotated);
  EXPECT_EQ(to_hex(vault_key_id), rotated->vault);
  EXPECT_EQ(to_hex(*derive_key_id(*v.member.vault_keys.demographics)), rotated->demographics);
  // The grant that opened the database is the first taken up; the doctor
  // kept their clinical key.
  ASSERT_FALSE(v.book.examined_grants.empty());
  // Grants are told apart by their `enc` value. The one that opened the database must be noted as
  // examined, and first, so that it counts as dealt with along with any others taken up later in
  // the unlock.
  EXPECT_EQ(v.book.examined_grants.front(), grants.front().enc);
  EXPECT_TRUE(v.member.vault_keys.clinical.has_value());
  EXPECT_TRUE(v.book.alerts.empty()) << v.book.alerts.front().code;
  EXPECT_EQ(audit_actions(*s).back(), "session.unlocked");
}

TEST(UnlockGrants, WhatTheFallbackRefuses) {
  {
    SCOPED_TRACE("a grant of keys 7 is never tried");
    RotatedVault rv;
    SessionFixture& f = rv.f;
    store::VaultHeader h = unlock_testing::header_on_disk(f);
    // Each grant addressed to the doctor is widened, so none with exactly the vault and
    // demographics keys is left for them. The result is KeysChanged: the database key did change,
    // but there is no grant the fallback accepts.
    for (store::KeyGrant& grant : h.grants) {
      if (grant.recipient == domain::format_entity_id(f.doctor().id)) {
        grant.keys = kKeySetVault | kKeySetDemographics | kKeySetClinical;
      }
    }
    unlock_testing::write_header(f, h);
    auto r = f.try_sign_in(f.doctor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::KeysChanged) << vault_testing::why(r);
  }
  {
    SCOPED_TRACE("a later rotation the grant does not follow");
    RotatedVault rv;
    SessionFixture& f = rv.f;
    // The log gets a rotation entry that names two random key ids, while the database and the
    // grant stay as they were. The grant still opens the database, but its keys are not the ones
    // the latest rotation declares, so the unlock is refused.
    const Hash32 other_vault = *derive_key_id(random_key());
    const Hash32 other_demographics = *derive_key_id(random_key());
    auto detail = encode_keys_rotated_detail(
        KeysRotatedDetail{to_hex(other_vault), to_hex(other_demographics), false});
    ASSERT_TRUE(detail);
    append_entry(f, domain::Role::Admin, draft_of(audit_action::kVaultKeysRotated, *detail));
    auto r = f.try_sign_in(f.doctor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(r.error().message(), unlock_refusal::kKeysChangedWithoutAdmin);
  }
}

// ---- Header commits met at unlock --------------------------------------------------------------

TEST(UnlockHeader, StagedSlotCommitIsCompletedWithoutAnAuditEntry) {
  // Re-seals the nurse's slot one generation ahead and leaves the commit half done. The nurse's
  // own unlock has to finish it: afterwards the database records generation 2 and the hash of the
  // new slot.
  SessionFixture f;
  reseal_slot(
      f, f.nurse(), [](KeySlotPlaintext&) {}, Reseal::Staged, 1);
  std::size_t entries_before = 0;
  with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
    auto head = repo.select_audit_head();
    // The head is read after the staging and just before the nurse signs in. If it was at n, it
    // must be at n + 1 afterwards, which leaves room for session.unlocked alone and shows that
    // completing the commit adds no entry.
    entries_before = (*head)->seq;
  });
  Session s = f.sign_in(domain::Role::Nurse);
  store::VaultRepo repo(session_state(s).vault.store);
  auto generation = repo.select_meta_value(store::kMetaHeaderGeneration);
  ASSERT_TRUE(generation && *generation);
  EXPECT_EQ(store::decode_header_generation(**generation), 2u);
  const auto slot_id = decode_hex32(session_state(s).member.key_slot.slotId);
  auto row = repo.select_slot_registry_row(store::ByteString(slot_id->begin(), slot_id->end()));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->slot_hash, hash_key_slot(session_state(s).member.key_slot));
  // The unlock's own entries only: session.unlocked right after the head.
  EXPECT_EQ((*repo.select_audit_head())->seq, entries_before + 1);
}

TEST(UnlockHeader, HeaderCommittedAfterTheSlotWasOpenedIsReadAgain) {
  SessionFixture f;
  {
    // Opening the slot and unlocking are separate calls here, so that a header can be written in
    // between. The slot already in hand is then outdated, and the unlock has to go by the header
    // on disk.
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.doctor().username, f.doctor().passphrase);
    ASSERT_TRUE(opened);
    // Another writer re-seals the doctor's slot and commits a newer header.
    reseal_slot(
        f, f.doctor(), [](KeySlotPlaintext&) {}, Reseal::Registered, 1);
    std::lock_guard<std::mutex> g(f.service->operation_lock);
    auto s = unlock_vault(*f.service, std::move(*opened));
    ASSERT_TRUE(s) << vault_testing::why(s);
    EXPECT_EQ(session_state(*s).vault.header.generation, 2u);
    // The session must hold the re-sealed slot, not the one opened earlier. Index 1 is the
    // doctor's place in the fixture's header.
    EXPECT_EQ(session_state(*s).member.key_slot, unlock_testing::header_on_disk(f).slots[1]);
  }
  {
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.doctor().username, f.doctor().passphrase);
    ASSERT_TRUE(opened);
    // ... or removes it, with its registration.
    store::VaultHeader h = unlock_testing::header_on_disk(f);
    const std::string doctor = domain::format_entity_id(f.doctor().id);
    const auto slot_id = decode_hex32(opened->slot_id_text);
    // The registration and the slot are both removed. If the registry row alone went, the refusal
    // would be the one for an unregistered slot, as in the first refusal case.
    with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
      ASSERT_TRUE(
          repo.delete_slot_registry_row(store::ByteString(slot_id->begin(), slot_id->end())));
    });
    std::erase_if(h.slots, [&](const store::KeySlot& s) { return s.staffId == doctor; });
    // The higher generation makes this a newer header rather than an old one put back, so the
    // unlock gets past the age check and reports the missing slot.
    h.generation += 1;
    unlock_testing::write_header(f, h);
    std::lock_guard<std::mutex> g(f.service->operation_lock);
    auto s = unlock_vault(*f.service, std::move(*opened));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), unlock_refusal::kSlotMissing);
  }
}

// ---- Damage that both the walk and the version check find ------------------------------------

// The vault's database key and genesis hash, taken from a session of the
// doctor before the vault is damaged.
struct VaultAccess {
  // The key opens the database directly and the genesis hash starts the chain check, so the
  // helpers below can work on a vault that no longer lets anyone sign in, as when its first log
  // entry is changed.
  store::DatabaseKey key;
  Hash32 genesis{};
};

VaultAccess vault_access(SessionFixture& f) {
  Session s = f.sign_in(domain::Role::Doctor);
  auto key = derive_database_key(*session_state(s).member.vault_keys.vault);
  EXPECT_TRUE(key);
  return VaultAccess{std::move(*key), session_state(s).member.genesis_hash};
}

// Each call opens its own connection and closes it on return, so it also serves as the other
// writer in the read-ahead tests. The text may hold several statements separated by semicolons.
void run_sql(const SessionFixture& f, const VaultAccess& access, const std::string& sql) {
  auto db = store::open_existing_vault_db(f.paths().database, access.key);
  ASSERT_TRUE(db) << vault_testing::why(db);
  ASSERT_TRUE(db->execute(sql.c_str())) << sql;
}

// What unlock reports of a damaged vault, worked out step by step as it was
// before the rows were read during the walk: the chain walked on one
// connection by one thread, then the versions read and checked after it.
struct Reported {
  std::optional<std::string> refusal;
  std::vector<IntegrityAlert> alerts;  // the chain's and the version check's, in order
};

// The reference that the real unlock is compared with. The order of the alerts counts: first the
// chain, then unreadable rows, then unverified records. The value it returns rules out fatal
// assertions, so each failed step is noted with EXPECT and returns what has been gathered so far.
Reported reported_step_by_step(const SessionFixture& f, const VaultAccess& access) {
  Reported out;
  auto db = store::open_existing_vault_db(f.paths().database, access.key);
  EXPECT_TRUE(db);
  if (!db) return out;
  auto replay = verify_audit_chain(*db, access.genesis, VerifyOptions{});
  EXPECT_TRUE(replay);
  if (!replay) return out;
  if (replay->failure) {
    // A failure at the first entry means that the log doesn't start from this vault's genesis
    // hash, so it ends in a refusal and the versions are not read. A failure further on becomes an
    // alert, and the version check still runs.
    if (replay->failure->seq == 1) {
      out.refusal = std::string(unlock_refusal::kForeignAuditLog);
      return out;
    }
    out.alerts.push_back(audit_chain_broken_alert(replay->failure->seq, replay->failure->reason));
  }
  store::VaultRepo repo(*db);
  auto versions = repo.select_all_record_versions();
  EXPECT_TRUE(versions);
  if (!versions) return out;
  const VersionCheck check = verify_patient_versions(
      version_digests_of(versions->rows), replay->registered_patients, replay->logged_versions);
  // Rows that could not be read are absent from the rows that get digested, so they are reported
  // by their number. The version check that follows sees only the readable ones.
  if (versions->skipped > 0) out.alerts.push_back(data_unreadable_alert(versions->skipped));
  if (!check.affected_patients.empty()) {
    out.alerts.push_back(
        records_unverified_alert(check.affected_patients.size(), check.missing_count));
  }
  return out;
}

// A session may also carry alerts that the reference doesn't work out. Dropping those, while
// keeping the order of the rest, lets the two lists be compared as a whole.
std::vector<IntegrityAlert> chain_and_version_alerts(const std::vector<IntegrityAlert>& alerts) {
  std::vector<IntegrityAlert> out;
  for (const IntegrityAlert& a : alerts) {
    if (a.code == unlock_alert::kAuditChainBroken || a.code == unlock_alert::kDataUnreadable ||
        a.code == unlock_alert::kRecordsUnverified) {
      out.push_back(a);
    }
  }
  return out;
}

// How the bulk reads of the unlocks since the last reset were served.
std::atomic<int> g_rows_read_ahead{0};
std::atomic<int> g_rows_read_at_step{0};
// Installed as the row source hook: `true` counts a read served from the rows read ahead, `false`
// one made at its step. The counters are global, so a test sets them to zero just before the
// unlock it measures.
void count_row_source(bool read_ahead) { ++(read_ahead ? g_rows_read_ahead : g_rows_read_at_step); }

TEST(UnlockDamage, ABrokenChainAndDamagedVersionsAreReportedAsTheStepByStepUnlockDid) {
  using domain::Role;
  detail::set_row_source_hook(count_row_source);
  const std::string first_version =
      "(SELECT version_id FROM record_versions ORDER BY version_id LIMIT 1)";
  const std::string last_version =
      "(SELECT version_id FROM record_versions ORDER BY version_id DESC LIMIT 1)";
  // Appends an entry in the doctor's name but signed with a newly generated key. The log still
  // reads normally, and the chain check fails at this entry because the signature is not by the
  // doctor's registered key.
  const auto stranger_entry = [](SessionFixture& f) {
    auto stranger = crypto::generate_signing_key();
    append_entry(f, Role::Doctor, draft_of(audit_action::kChartOpened), 0, &*stranger);
  };
  // A kind of damage and its expected outcome. `refused` is checked against the reference as well
  // as the unlock, so a case whose damage doesn't have the intended effect fails before the
  // sign-in is even tried.
  struct Case {
    std::string_view name;
    bool refused;  // the unlock is refused (else it succeeds with alerts)
    std::function<void(SessionFixture&, const VaultAccess&)> damage;
  };
  const std::vector<Case> cases = {
      {"an entry signed by a stranger, a version row that can't be read", false,
       [&](SessionFixture& f, const VaultAccess& a) {
         stranger_entry(f);
         // A signature of one byte has the wrong width, so the row is skipped as unreadable. The
         // cases that replace the envelope with random bytes of the same length do the opposite:
         // the row reads well, but its digest no longer matches the log.
         run_sql(
             f, a,
             "UPDATE record_versions SET signature = x'00' WHERE version_id = " + first_version);
       }},
      {"two strangers' entries (the first is reported), a version changed", false,
       [&](SessionFixture& f, const VaultAccess& a) {
         stranger_entry(f);
         stranger_entry(f);
         run_sql(f, a,
                 "UPDATE record_versions SET envelope = randomblob(length(envelope)) WHERE "
                 "version_id = " +
                     last_version);
       }},
      {"an entry in the middle changed, versions unreadable and changed", false,
       [&](SessionFixture& f, const VaultAccess& a) {
         // Adding one millisecond leaves entry 3 readable but no longer what was hashed. The two
         // version changes pick the lowest and the highest id, so one row is skipped and another
         // is digested with the wrong result.
         run_sql(f, a,
                 "UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = 3;"
                 "UPDATE record_versions SET signature = x'00' WHERE version_id = " +
                     first_version +
                     ";UPDATE record_versions SET envelope = randomblob(length(envelope)) WHERE "
                     "version_id = " +
                     last_version);
       }},
      {"the first entry changed (refused), a version row that can't be read", true,
       [&](SessionFixture& f, const VaultAccess& a) {
         // The same change as above but at entry 1, which turns the alert into a refusal. The
         // unreadable version is there to show that it has no influence on that.
         run_sql(f, a,
                 "UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = 1;"
                 "UPDATE record_versions SET signature = x'00' WHERE version_id = " +
                     first_version);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SessionFixture f(3);
    // The key and genesis hash must be taken before the damage, because they come from a normal
    // sign-in. That sign-in also adds its own entries to the log.
    const VaultAccess access = vault_access(f);
    c.damage(f, access);
    wait_for_witness_writes(std::chrono::seconds(3));
    // The reference runs before the unlock under test, since a successful unlock writes to the
    // log. This way both judge the same state of the vault.
    const Reported expected = reported_step_by_step(f, access);
    ASSERT_EQ(expected.refusal.has_value(), c.refused);
    if (!c.refused) {
      ASSERT_GE(expected.alerts.size(), 2u) << "the fixture damages both";
      EXPECT_EQ(expected.alerts.front().code, unlock_alert::kAuditChainBroken);
    }

    g_rows_read_ahead = 0;
    g_rows_read_at_step = 0;
    auto s = f.try_sign_in(f.doctor());
    if (c.refused) {
      // Neither counter may move, so both are summed: a refused unlock must not have taken patient
      // or version rows from either source.
      EXPECT_EQ(g_rows_read_ahead + g_rows_read_at_step, 0) << "refused before the rows are used";
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), AppErrorKind::Integrity);
      EXPECT_EQ(s.error().message(), *expected.refusal);
      continue;
    }
    ASSERT_TRUE(s) << vault_testing::why(s);
    EXPECT_EQ(chain_and_version_alerts(session_state(*s).book.alerts.list()), expected.alerts);
    // The two bulk reads are the patients and the versions. A count of 2 here and 0 at the step
    // shows that the damage did not push the unlock back to the slower way, which would give the
    // same alerts and go unnoticed otherwise.
    EXPECT_EQ(g_rows_read_ahead, 2) << "both bulk reads were done during the walk";
    EXPECT_EQ(g_rows_read_at_step, 0);
  }
  detail::set_row_source_hook(nullptr);
}

// The rows read ahead are the rows the unlock's own connection reads at its
// step: the same rows, skips, hashes and clock time; and once another
// connection commits after the reader began, what that connection reads then.
TEST(UnlockRowsReadAhead, GiveWhatTheUnlocksConnectionReads) {
  SessionFixture f(3);
  const VaultAccess access = vault_access(f);
  // One row is made unreadable before both cases so that the number of skipped rows has something
  // to show. The cases share the vault, and this row stays unreadable in the second one too.
  run_sql(f, access,
          "UPDATE record_versions SET signature = x'00' WHERE version_id = "
          "(SELECT version_id FROM record_versions ORDER BY version_id LIMIT 1)");
  struct Case {
    std::string_view name;
    bool commit_between;  // another connection commits after the patients are read ahead
  };
  for (const Case c : {Case{"nothing written meanwhile", false},
                       Case{"a commit by another connection meanwhile", true}}) {
    SCOPED_TRACE(std::string(c.name));
    auto db = store::open_existing_vault_db(f.paths().database, access.key);
    ASSERT_TRUE(db);
    detail::set_row_source_hook(count_row_source);
    g_rows_read_ahead = 0;
    g_rows_read_at_step = 0;
    // The reader gets the unlock's own connection, and start() gets the path and key to read ahead
    // on another. `db` is declared first, so it outlives the reader that refers to it.
    detail::UnlockRowReader rows(*db);
    rows.start(f.paths().database, access.key);
    ASSERT_TRUE(rows.reading_ahead());
    // The patients are fetched before anything is committed, so they come from the read-ahead in
    // both cases. That fixes the order the second case needs: snapshot first, then the other
    // connection's commit, then the versions.
    auto patients = rows.patients();
    ASSERT_TRUE(patients) << vault_testing::why(patients);
    if (c.commit_between) {
      // Returns once the reader's snapshot is taken: it predates this.
      run_sql(f, access,
              "DELETE FROM record_versions WHERE version_id = "
              "(SELECT version_id FROM record_versions ORDER BY version_id DESC LIMIT 1);"
              "UPDATE record_versions SET hlc_wall_ms = 9000000000000 WHERE version_id = "
              "(SELECT version_id FROM record_versions ORDER BY version_id LIMIT 1)");
    }
    auto versions = rows.versions(2);
    detail::set_row_source_hook(nullptr);
    ASSERT_TRUE(versions) << vault_testing::why(versions);
    // Without a commit both reads are served from ahead, 2 and 0. With one, the patients still
    // count as read ahead but the versions are read again at their step, 1 and 1.
    EXPECT_EQ(g_rows_read_ahead, c.commit_between ? 1 : 2);
    EXPECT_EQ(g_rows_read_at_step, c.commit_between ? 1 : 0) << "stale versions read again";

    store::VaultRepo repo(*db);
    // The expected values are read through the same connection the reader was given, after the
    // commit if there was one. Rows taken from an outdated snapshot would therefore differ from
    // these in number and in clock time.
    auto want_patients = repo.select_all_patients();
    auto want_versions = repo.select_all_record_versions();
    auto want_hlc = repo.select_max_hlc();
    ASSERT_TRUE(want_patients && want_versions && want_hlc);
    EXPECT_EQ(patients->listed.rows, want_patients->rows);
    EXPECT_EQ(patients->listed.skipped, want_patients->skipped);
    ASSERT_EQ(patients->commitments.size(), want_patients->rows.size());
    // Commitments and rows are matched by position, so entry i must belong to row i. One skipped
    // or reordered row would shift the rest, which the size check above and this comparison both
    // catch.
    for (std::size_t i = 0; i < want_patients->rows.size(); ++i) {
      const store::PatientRow& row = want_patients->rows[i];
      EXPECT_EQ(patients->commitments[i],
                demographics_commitment(hv::Uuid{row.patient_id}, row.demographics));
    }
    EXPECT_EQ(versions->digests, version_digests_of(want_versions->rows));
    EXPECT_EQ(versions->skipped, want_versions->skipped);
    // The row with the short signature is the one skipped. In the second case that same row, the
    // lowest id, also gets the late clock value, so the maximum must count rows that can't be read
    // as versions.
    EXPECT_EQ(versions->skipped, 1u);
    EXPECT_EQ(versions->max_hlc, *want_hlc);
    if (c.commit_between) {
      EXPECT_EQ(want_hlc->value_or(store::HlcValue{}).wall_ms, 9'000'000'000'000u);
    }
  }
}

// The versions are digested in chunks, by the reading thread and the
// unlock's workers: a version changed in a later chunk than the first is
// digested as the unlock's own connection reads it, and the unlock reports it
// as the step-by-step unlock did.
TEST(UnlockRowsReadAhead, AVersionChangedInALaterChunkIsReported) {
  constexpr std::size_t kChunk = 256;  // the reader's digest chunk
  SessionFixture f(60);
  const VaultAccess access = vault_access(f);
  std::vector<store::RecordVersionRow> listed;
  {
    auto db = store::open_existing_vault_db(f.paths().database, access.key);
    ASSERT_TRUE(db);
    auto all = store::VaultRepo(*db).select_all_record_versions();
    ASSERT_TRUE(all);
    listed = std::move(all->rows);
  }
  // More than 768 rows are needed so that the third chunk is a full one. It covers the positions
  // 512 to 767, and the row chosen is at 2 * 256 + 128 = 640, away from both edges.
  ASSERT_GT(listed.size(), 3 * kChunk) << "the fixture gives more than three chunks";
  // A row in the middle of the third chunk, in the order the rows are listed.
  const store::Bytes16 changed = listed[2 * kChunk + kChunk / 2].version_id;
  // The envelope keeps its length and the signature is left alone, so the row is still readable
  // and only its digest changes. The id goes into the statement as a SQLite blob literal made from
  // its hex text.
  run_sql(f, access,
          "UPDATE record_versions SET envelope = randomblob(length(envelope)) WHERE version_id = "
          "x'" +
              hv::to_hex(changed) + "'");
  wait_for_witness_writes(std::chrono::seconds(3));
  const Reported expected = reported_step_by_step(f, access);
  ASSERT_FALSE(expected.refusal);
  // Exactly one alert is expected, since the log is intact and no row is skipped. An error in a
  // later chunk can thus not hide behind another alert.
  ASSERT_EQ(expected.alerts.size(), 1u);
  EXPECT_EQ(expected.alerts.front().code, unlock_alert::kRecordsUnverified);

  {
    // The reader is tried on its own first, so a wrong digest shows up directly and not just as a
    // missing alert. The block closes this connection before the whole unlock is tried.
    auto db = store::open_existing_vault_db(f.paths().database, access.key);
    ASSERT_TRUE(db);
    auto want = store::VaultRepo(*db).select_all_record_versions();
    ASSERT_TRUE(want);
    detail::UnlockRowReader rows(*db);
    rows.start(f.paths().database, access.key);
    ASSERT_TRUE(rows.reading_ahead());
    ASSERT_TRUE(rows.patients());
    auto versions = rows.versions(2);
    ASSERT_TRUE(versions) << vault_testing::why(versions);
    EXPECT_EQ(versions->digests, version_digests_of(want->rows));
  }

  // The hook is installed only now and the counters are cleared, so the reader used above is not
  // counted and the 2 expected below comes from the sign-in alone.
  detail::set_row_source_hook(count_row_source);
  g_rows_read_ahead = 0;
  g_rows_read_at_step = 0;
  auto s = f.try_sign_in(f.doctor());
  detail::set_row_source_hook(nullptr);
  ASSERT_TRUE(s) << vault_testing::why(s);
  EXPECT_EQ(chain_and_version_alerts(session_state(*s).book.alerts.list()), expected.alerts);
  EXPECT_EQ(g_rows_read_ahead, 2) << "both bulk reads were done during the walk";
}

}  // namespace
}  // namespace hv::app
