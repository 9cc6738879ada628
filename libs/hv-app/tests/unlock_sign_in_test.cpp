// Sign-in and the whole unlock on real vaults in temporary folders: what a
// session holds afterwards, what the unlock writes, and the two mends (a
// missing database is never created; a journal that cannot be removed is
// left to the lock).

#include "unlock_tamper.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/app/vault/unlock.hpp>
#include <hv/base/fault.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/repo.hpp>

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

TEST(SignIn, DamagedHeaderIsRecoveredFromItsCopyAndAudited) {
  SessionFixture f;
  ASSERT_FALSE(sign_in(*f.service, f.doctor().username, "not the passphrase at all"));
  vault_testing::write_file(f.paths().header, "{broken");
  Session s = f.sign_in(f.doctor());
  ASSERT_EQ(s.state().alerts.size(), 1u);
  EXPECT_EQ(s.state().alerts[0].code, "header_from_backup");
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
  auto header = store::read_vault_header_file(file);
  ASSERT_TRUE(header);
  for (const session_testing::Member* m : members) {
    const std::string staff = domain::format_entity_id(m->id);
    auto slot = std::find_if(header->slots.begin(), header->slots.end(),
                             [&](const store::KeySlot& k) { return k.staffId == staff; });
    ASSERT_NE(slot, header->slots.end());
    slot->sealed[slot->sealed.size() / 2] ^= 0x01;
  }
  auto bytes = store::encode_vault_header(*header);
  ASSERT_TRUE(bytes);
  vault_testing::write_file(file, std::string(bytes->begin(), bytes->end()));
}

std::vector<std::string> alert_codes(const Session& s) {
  std::vector<std::string> codes;
  for (const IntegrityAlert& a : s.state().alerts) codes.push_back(a.code);
  return codes;
}

// A damaged key slot in vault.header: the member signs in from the copy's
// slot (the same key: no second derivation), is told that the copy was used,
// and is not counted toward the lock-out. The lock writes both files back
// from the copy, so a second member's slot, damaged too, is sound again.
TEST(SignIn, DamagedKeySlotIsOpenedFromTheCopy) {
  SessionFixture f;
  const std::string sound = vault_testing::read_file(f.paths().header);
  damage_slots(f.paths().header, {&f.doctor(), &f.nurse()});
  hv::fault::ScopedDisarm disarm;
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
  EXPECT_EQ(s->state().header, *store::read_vault_header_file(f.paths().header_backup));

  ASSERT_TRUE(lock_session(std::move(*s)));
  const std::string written = vault_testing::read_file(f.paths().header);
  EXPECT_NE(written, sound);  // the doctor's slot re-sealed with the new checkpoint
  EXPECT_EQ(written, vault_testing::read_file(f.paths().header_backup));
  for (const session_testing::Member* m : {&f.doctor(), &f.nurse()}) {
    SCOPED_TRACE(m->username);
    Session again = f.sign_in(*m);
    EXPECT_TRUE(again.state().alerts.empty()) << again.state().alerts.front().code;
  }
}

TEST(SignIn, ASlotThatOpensInNeitherCopyIsAWrongPassphrase) {
  SessionFixture f;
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
  EXPECT_EQ(hv::fault::count_reached("vault.sign_in.derive"), 1u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::WrongCredentials);
  EXPECT_EQ(store::read_failed_logins(f.paths())->size(), 2u);
}

TEST(SignIn, WaitsForTheOperationLock) {
  SessionFixture f;
  std::atomic<bool> done{false};
  std::optional<AppResult<Session>> result;
  std::thread other;
  {
    // A creation, rotation or another sign-in holds the lock for a while.
    std::lock_guard<std::mutex> held(f.service->operation_lock);
    other = std::thread([&] {
      result.emplace(f.try_sign_in(f.doctor()));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "the sign-in did not wait";
  }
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

void copy_database(const SessionFixture& from, const SessionFixture& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path src = from.paths().database.string() + suffix;
    const fs::path dst = to.paths().database.string() + suffix;
    fs::remove(dst);
    if (fs::exists(src)) fs::copy_file(src, dst);
  }
}

struct RefusalCase {
  std::string_view name;
  std::string_view message;  // Integrity's text; empty for another kind
  AppErrorKind kind = AppErrorKind::Integrity;
  std::function<void(SessionFixture&)> tamper;
};

void set_meta(SessionFixture& f, const char* key, store::ByteString value) {
  with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
    ASSERT_TRUE(repo.upsert_meta_value(key, value));
  });
}

TEST(UnlockRefusals, EachRefusalAndItsText) {
  using domain::Role;
  const std::vector<RefusalCase> cases = {
      {"unregistered slot", unlock_refusal::kSlotNotRegistered, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         with_database(f, Role::Admin, [&](UnlockedVault& v, store::VaultRepo& repo) {
           for (const store::KeySlot& slot : v.header.slots) {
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
         set_meta(f, store::kMetaHeaderGeneration, store::encode_header_generation(5));
       }},
      {"slot not the registered one", unlock_refusal::kSlotStale, AppErrorKind::Integrity,
       [](SessionFixture& f) {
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
         ASSERT_TRUE(detail);
         append_entry(f, Role::Admin, draft_of(audit_action::kStaffRemoved, *detail));
       }},
      {"another agreement key", unlock_refusal::kAgreementKeyMismatch, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         reseal_slot(f, f.doctor(), [](KeySlotPlaintext& p) { p.agreement_secret = random_key(); });
       }},
      {"another vault's database", unlock_refusal::kForeignDatabase, AppErrorKind::Integrity,
       [](SessionFixture& f) {
         SessionFixture other;
         copy_database(other, f);
       }},
      {"database keys changed", "", AppErrorKind::KeysChanged,
       [](SessionFixture& f) {
         SessionFixture other;
         copy_database(other, f);
         store::VaultHeader h = unlock_testing::header_on_disk(f);
         h.grants.push_back(store::KeyGrant{domain::format_entity_id(f.admin().id),
                                            kKeySetVault | kKeySetDemographics, random_bytes(32),
                                            random_bytes(120)});
         unlock_testing::write_header(f, h);
       }},
  };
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
  auto slot_db_key = derive_database_key(opened->slot.vault_key);
  ASSERT_TRUE(slot_db_key);
  auto refused = store::open_existing_vault_db(f.paths().database, *slot_db_key);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), store::StoreErrorKind::WrongKey);
  const Hash32 slot_vault_key_id = *derive_key_id(opened->slot.vault_key);

  std::lock_guard<std::mutex> g(f.service->operation_lock);
  auto s = unlock_vault(*f.service, std::move(*opened));
  ASSERT_TRUE(s) << vault_testing::why(s);
  const UnlockedVault& v = s->state();
  // The granted keys replace the slot's, for the session too.
  ASSERT_TRUE(v.vault_keys.vault && v.vault_keys.demographics);
  const Hash32 vault_key_id = *derive_key_id(*v.vault_keys.vault);
  EXPECT_NE(vault_key_id, slot_vault_key_id);
  // ... and they are the keys the log's latest rotation declared.
  store::VaultRepo repo(s->state().store);
  auto log = repo.select_audit_page_from(1, 10'000);
  ASSERT_TRUE(log);
  std::optional<KeysRotatedDetail> rotated;
  for (const store::AuditRow& e : log->rows) {
    if (e.action == audit_action::kVaultKeysRotated) {
      rotated = *decode_keys_rotated_detail(detail_of(e));
    }
  }
  ASSERT_TRUE(rotated);
  EXPECT_EQ(to_hex(vault_key_id), rotated->vault);
  EXPECT_EQ(to_hex(*derive_key_id(*v.vault_keys.demographics)), rotated->demographics);
  // The grant that opened the database is the first taken up; the doctor
  // kept their clinical key.
  ASSERT_FALSE(v.examined_grants.empty());
  EXPECT_EQ(v.examined_grants.front(), grants.front().enc);
  EXPECT_TRUE(v.vault_keys.clinical.has_value());
  EXPECT_TRUE(v.alerts.empty()) << v.alerts.front().code;
  EXPECT_EQ(audit_actions(*s).back(), "session.unlocked");
}

TEST(UnlockGrants, WhatTheFallbackRefuses) {
  {
    SCOPED_TRACE("a grant of keys 7 is never tried");
    RotatedVault rv;
    SessionFixture& f = rv.f;
    store::VaultHeader h = unlock_testing::header_on_disk(f);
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
  SessionFixture f;
  reseal_slot(
      f, f.nurse(), [](KeySlotPlaintext&) {}, Reseal::Staged, 1);
  std::size_t entries_before = 0;
  with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
    auto head = repo.select_audit_head();
    entries_before = (*head)->seq;
  });
  Session s = f.sign_in(domain::Role::Nurse);
  store::VaultRepo repo(s.state().store);
  auto generation = repo.select_meta_value(store::kMetaHeaderGeneration);
  ASSERT_TRUE(generation && *generation);
  EXPECT_EQ(store::decode_header_generation(**generation), 2u);
  const auto slot_id = decode_hex32(s.state().key_slot.slotId);
  auto row = repo.select_slot_registry_row(store::ByteString(slot_id->begin(), slot_id->end()));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->slot_hash, hash_key_slot(s.state().key_slot));
  // The unlock's own entries only: session.unlocked right after the head.
  EXPECT_EQ((*repo.select_audit_head())->seq, entries_before + 1);
}

TEST(UnlockHeader, HeaderCommittedAfterTheSlotWasOpenedIsReadAgain) {
  SessionFixture f;
  {
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.doctor().username, f.doctor().passphrase);
    ASSERT_TRUE(opened);
    // Another writer re-seals the doctor's slot and commits a newer header.
    reseal_slot(
        f, f.doctor(), [](KeySlotPlaintext&) {}, Reseal::Registered, 1);
    std::lock_guard<std::mutex> g(f.service->operation_lock);
    auto s = unlock_vault(*f.service, std::move(*opened));
    ASSERT_TRUE(s) << vault_testing::why(s);
    EXPECT_EQ(s->state().header.generation, 2u);
    EXPECT_EQ(s->state().key_slot, unlock_testing::header_on_disk(f).slots[1]);
  }
  {
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.doctor().username, f.doctor().passphrase);
    ASSERT_TRUE(opened);
    // ... or removes it, with its registration.
    store::VaultHeader h = unlock_testing::header_on_disk(f);
    const std::string doctor = domain::format_entity_id(f.doctor().id);
    const auto slot_id = decode_hex32(opened->slot_id_text);
    with_database(f, domain::Role::Admin, [&](UnlockedVault&, store::VaultRepo& repo) {
      ASSERT_TRUE(
          repo.delete_slot_registry_row(store::ByteString(slot_id->begin(), slot_id->end())));
    });
    std::erase_if(h.slots, [&](const store::KeySlot& s) { return s.staffId == doctor; });
    h.generation += 1;
    unlock_testing::write_header(f, h);
    std::lock_guard<std::mutex> g(f.service->operation_lock);
    auto s = unlock_vault(*f.service, std::move(*opened));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), unlock_refusal::kSlotMissing);
  }
}

}  // namespace
}  // namespace hv::app
