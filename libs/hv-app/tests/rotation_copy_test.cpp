// The rotated copy of the vault: built in a work folder under new keys,
// with the patients' keys re-wrapped, the header rebuilt and the rotation's
// entries appended, while the live vault stays as it was.

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/header.hpp>
#include <hv/store/snapshot.hpp>

#include <gtest/gtest.h>

#include "rotation_fixture.hpp"

namespace hv::app {
namespace {

using namespace rotation_testing;

// Whole-vault tests unlock a member's state, move it into rotate_vault_keys with a work folder
// beside the vault, and then open the result using only what the rotation returned. The opening
// helper finds the member's slot in the new header, unseals it with the returned slot key and
// derives the database key from the new vault key. Since the rotation consumes the state, whatever
// is compared afterwards, such as old keys, the genesis and the slot id, must be taken out before
// the call. The rewrapping test needs no vault and works on rows in memory.
struct Copy {
  RotatedVault rotated;
  store::VaultHeader header;
  KeySlotPlaintext own;  // the member's re-sealed slot, opened
  store::VaultDb db;
};

// Rotates `state`'s vault into `work` and opens what it built.
Copy open_copy(RotatedVault rotated, const fs::path& work, const std::string& slot_id_text) {
  const store::VaultPaths paths = store::resolve_vault_paths(work);
  auto loaded = store::read_vault_header(paths);
  EXPECT_TRUE(loaded) << why(loaded);
  store::VaultHeader header = loaded->header;
  // The slot id stays the same through a rotation, so the text noted before it still finds the
  // member's slot in the new header.
  auto pos = store::find_name_position(header.slots, slot_id_text);
  EXPECT_TRUE(pos.has_value());
  const store::KeySlot& slot = header.slots[*pos];
  auto vault_id = domain::parse_vault_id(header.vaultId);
  auto staff_id = domain::parse_staff_id(slot.staffId);
  // The slot id in the context is derived again from the vault id and the returned user name, not
  // taken from the header.
  const KeySlotContext context{*vault_id, *staff_id, derive_slot_id(*vault_id, rotated.user_name),
                               slot.kdf, header.demo};
  auto own = open_key_slot(rotated.slot_key, context, slot.sealed);
  EXPECT_TRUE(own);
  // The database is not opened with the vault key itself but with a key derived from it.
  auto key = derive_database_key(rotated.vault_key);
  auto db = store::open_vault_db(paths.database, *key);
  EXPECT_TRUE(db) << why(db);
  // The slot reference points into the header, so the header can be moved only now that the slot
  // has been used.
  return Copy{std::move(rotated), std::move(header), std::move(*own), std::move(*db)};
}

std::vector<store::AuditRow> audit_tail(store::VaultDb& db, std::uint32_t n) {
  store::VaultRepo repo(db);
  // Without a starting position the page begins at the newest entry and runs backwards. A log with
  // fewer than n entries gives a shorter result, so callers check the size first.
  auto rows = repo.select_audit_page_before(std::nullopt, n);
  EXPECT_TRUE(rows);
  std::vector<store::AuditRow> out(rows->rbegin(), rows->rend());  // oldest first
  return out;
}

// The folder lies beside the vault, not inside it, and starts out empty; one test relies on that
// to show that nothing was exported.
fs::path work_folder(const store::VaultPaths& paths) {
  const fs::path work = sibling_path(paths.dir, "restore");
  fs::create_directory(work);
  return work;
}

TEST(RotatedCopy, TheCopyHoldsTheVaultUnderNewKeysAndTheLiveVaultStaysAsItWas) {
  DemoVault v(6);
  // The other members' agreement secrets, to open their new grants.
  std::map<std::string, crypto::SecretKey32> secrets;
  // Taken from the live vault's slots by passphrase. They are stored under the formatted staff id
  // because a grant names its recipient in that form.
  for (Account a : {kDoctor, kDoctor2, kNurse}) {
    auto opened = open_key_slot_with_passphrase(*v.service, a.username, a.passphrase);
    ASSERT_TRUE(opened) << why(opened);
    secrets.emplace(domain::format_entity_id(opened->staff_id),
                    std::move(opened->slot.agreement_secret));
  }
  // Kept as raw bytes, so that even a rewrite of the live header with the same meaning would be
  // noticed.
  const std::string live_header = read_file(v.paths().header);
  auto state = unlock_by_hand(*v.service, kAdmin);
  ASSERT_TRUE(state) << why(state);
  const std::string slot_text = state->member.key_slot.slotId;
  const auto vault_id = state->vault.vault_id;
  const auto genesis = state->member.genesis_hash;
  const auto old_generation = state->vault.header.generation;
  const auto admin_id = state->member.user.staff_id;
  // The old key has to be cloned here: the rotation takes the state, and the old wrapped patient
  // keys are opened with this clone later.
  const auto old_demographics = crypto::clone_secret_key(*state->member.vault_keys.demographics);
  auto old_db_key = derive_database_key(*state->member.vault_keys.vault);
  store::ListedRows<store::PatientRow> live_patients;
  {
    // The repository refers to the store inside the state, so its scope ends before the state is
    // moved away.
    store::VaultRepo repo(state->vault.store);
    live_patients = *repo.select_all_patients();
  }
  ASSERT_EQ(live_patients.rows.size(), 6u);
  const std::uint64_t live_entries = [&] {
    store::VaultRepo repo(state->vault.store);
    return (*repo.select_audit_head())->seq;
  }();

  const fs::path work = work_folder(v.paths());
  // The added 5 ms give the rotation's entry a time that can be recognised in the log below.
  auto rotated = rotate_vault_keys(std::move(*state), std::nullopt, work, kDemoNowMs + 5);
  ASSERT_TRUE(rotated) << why(rotated);
  EXPECT_EQ(rotated->user_name, kAdmin.username);
  Copy c = open_copy(std::move(*rotated), work, slot_text);

  // The live vault is untouched.
  EXPECT_EQ(read_file(v.paths().header), live_header);
  // The live database still opens with its old key.
  EXPECT_TRUE(store::open_vault_db(v.paths().database, *old_db_key));

  // The old database key no longer opens the copy.
  auto wrong = store::open_vault_db(store::resolve_vault_paths(work).database, *old_db_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), store::StoreErrorKind::WrongKey);

  // The member's slot: new vault and demographics keys, the rest as before.
  EXPECT_TRUE(std::ranges::equal(c.own.vault_key.bytes(), c.rotated.vault_key.bytes()));
  ASSERT_TRUE(c.own.demographics_key);
  EXPECT_FALSE(std::ranges::equal(c.own.demographics_key->bytes(), old_demographics.bytes()));
  EXPECT_FALSE(c.own.clinical_key);  // an administrator holds none
  EXPECT_EQ(c.own.genesis, genesis);

  // The header: generation + 1, genesis named, grants of keys 3 for the three
  // other members with slots that open to the new keys.
  EXPECT_EQ(c.header.generation, old_generation + 1);
  EXPECT_EQ(c.header.genesis, to_hex(genesis));
  EXPECT_FALSE(c.header.recovery);
  // The two doctors and the nurse. The administrator gets the new keys through the re-sealed slot
  // and needs no grant.
  ASSERT_EQ(c.header.grants.size(), 3u);
  for (const store::KeyGrant& g : c.header.grants) {
    // Opening the grant below shows what 3 covers: the vault and demographics keys, without the
    // clinical one.
    EXPECT_EQ(g.keys, 3);
    auto recipient = domain::parse_staff_id(g.recipient);
    ASSERT_TRUE(recipient);
    ASSERT_TRUE(secrets.count(g.recipient));
    // A member's agreement secret from before the rotation must still open the grant; it is the
    // way that member reaches the new keys.
    auto keys = open_key_grant(vault_id, genesis, recipient->uuid, secrets.at(g.recipient), g);
    ASSERT_TRUE(keys) << why(keys);
    EXPECT_TRUE(std::ranges::equal(keys->vault->bytes(), c.rotated.vault_key.bytes()));
    EXPECT_TRUE(std::ranges::equal(keys->demographics->bytes(), c.own.demographics_key->bytes()));
    EXPECT_FALSE(keys->clinical);
  }

  // Every patient's demographics key opens with the new key and is the same
  // key as before; the clinical keys are left alone.
  store::VaultRepo repo(c.db);
  auto patients = repo.select_all_patients();
  ASSERT_TRUE(patients);
  ASSERT_EQ(patients->rows.size(), live_patients.rows.size());
  for (std::size_t i = 0; i < patients->rows.size(); ++i) {
    const store::PatientRow& now = patients->rows[i];
    const store::PatientRow& before = live_patients.rows[i];
    // Rows are compared by position, which holds only while both lists have the same order.
    ASSERT_EQ(now.patient_id, before.patient_id);
    EXPECT_NE(now.wrapped_demographics_key, before.wrapped_demographics_key);
    // The administrator holds no clinical key and so can't re-wrap these; the log entry marks that
    // work as pending.
    EXPECT_EQ(now.wrapped_clinical_key, before.wrapped_clinical_key);
    auto k_new = crypto::unwrap_patient_key(*c.own.demographics_key, now.patient_id,
                                            crypto::PatientKeyKind::Demographics, now.key_epoch,
                                            now.wrapped_demographics_key);
    auto k_old = crypto::unwrap_patient_key(old_demographics, before.patient_id,
                                            crypto::PatientKeyKind::Demographics, before.key_epoch,
                                            before.wrapped_demographics_key);
    ASSERT_TRUE(k_new && k_old);
    // Only the wrapping changes. The patient's own key stays the same, so data encrypted under it
    // remains readable without being written again.
    EXPECT_TRUE(std::ranges::equal(k_new->bytes(), k_old->bytes()));
  }

  // One new entry, vault.keys_rotated, with the new key ids and a pending
  // clinical rotation; the chain still verifies.
  const auto tail = audit_tail(c.db, 1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].seq, live_entries + 1);
  EXPECT_EQ(tail[0].action, "vault.keys_rotated");
  EXPECT_EQ(tail[0].at_ms, kDemoNowMs + 5);
  EXPECT_EQ(tail[0].actor_id, admin_id.uuid.bytes);
  // Compared as text, so the order and spelling of the fields are checked along with the values.
  const std::string expected =
      R"({"vault":")" + to_hex(*derive_key_id(c.rotated.vault_key)) + R"(","demographics":")" +
      to_hex(*derive_key_id(*c.own.demographics_key)) + R"(","clinicalPending":true})";
  EXPECT_EQ(tail[0].detail, expected);
  auto replay = verify_audit_chain(c.db, genesis);
  ASSERT_TRUE(replay);
  // A broken chain can be reported inside a successful result, so the failure field needs its own
  // check.
  EXPECT_FALSE(replay->failure);
  EXPECT_TRUE(replay->clinical_rotation_pending);

  // The registry row of the member's slot holds the new slot hash; the
  // generation is stored.
  const store::KeySlot& own_slot =
      c.header.slots[*store::find_name_position(c.header.slots, slot_text)];
  // The registry is keyed by the raw bytes of the slot id, while the header stores it as text.
  const SlotId sid = derive_slot_id(vault_id, kAdmin.username);
  auto row = repo.select_slot_registry_row(store::ByteString(sid.begin(), sid.end()));
  ASSERT_TRUE(row && *row);
  // Re-sealing the slot changes its hash, so the registry in the database has to change along with
  // the header. No pending hash may remain once the rotation is done.
  EXPECT_EQ((*row)->slot_hash, hash_key_slot(own_slot));
  EXPECT_FALSE((*row)->pending_hash);
  auto gen = repo.select_meta_value(store::kMetaHeaderGeneration);
  ASSERT_TRUE(gen && *gen);
  // The database and the header each hold the generation, and the two must match.
  EXPECT_EQ(store::decode_header_generation(**gen), old_generation + 1);

  // Independently: the sqlcipher tool opens the copy with the new raw key and
  // refuses the old one.
  if (have_sqlcipher_tool()) {
    auto new_key = derive_database_key(c.rotated.vault_key);
    int status = 0;
    const fs::path db_file = store::resolve_vault_paths(work).database;
    const std::string ok = sqlcipher_count_audit(db_file, *new_key, v.tmp.path(), &status);
    EXPECT_EQ(status, 0) << ok;
    // The expected output is the word ok on one line and the number of entries on the next, here
    // the live count plus one.
    EXPECT_EQ(ok, "ok\n" + std::to_string(live_entries + 1) + "\n");
    const std::string bad = sqlcipher_count_audit(db_file, *old_db_key, v.tmp.path(), &status);
    EXPECT_EQ(bad.find(std::to_string(live_entries + 1) + "\n"), std::string::npos) << bad;
    EXPECT_NE(bad.find("file is not a database"), std::string::npos) << bad;
  }
}

TEST(RotatedCopy, RemovingAMemberDropsItsSlotsGrantsAndRegistryRows) {
  struct Case {
    const char* name;
    std::optional<Account> removed;  // none: an id no member has
    bool clinical_pending;
  };
  // Nurses and doctors hold the clinical key, so removing one leaves a clinical rotation pending.
  // Removing an id that nobody has does not, although a rotation without any removal does, as the
  // test above shows.
  const std::vector<Case> cases = {
      {"nurse", kNurse, true},
      {"doctor", kDoctor2, true},
      {"unknown", std::nullopt, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DemoVault v(2);
    // An otherwise zero id with one byte set stands for somebody who is not a member; the known
    // cases overwrite it.
    domain::StaffId gone;
    gone.uuid.bytes[0] = 0x42;
    if (k.removed) gone = v.id_of(k.removed->username);
    const std::string gone_text = domain::format_entity_id(gone);
    // A clinical-only grant to the member and one to another doctor; a stale
    // grant of the vault key to the other doctor.
    {
      // The grants are added on disk before the unlock, so that the state is loaded with them.
      // Their contents are filler, told apart by the byte that fills the first part: 1, 3 or 5.
      auto loaded = store::read_vault_header(v.paths());
      ASSERT_TRUE(loaded);
      store::VaultHeader h = loaded->header;
      const std::string other = domain::format_entity_id(v.id_of(kDoctor.username));
      h.grants.push_back({gone_text, kKeySetClinical, std::vector<std::uint8_t>(32, 1),
                          std::vector<std::uint8_t>(80, 2)});
      h.grants.push_back({other, kKeySetClinical, std::vector<std::uint8_t>(32, 3),
                          std::vector<std::uint8_t>(80, 4)});
      h.grants.push_back({other, kKeySetVault, std::vector<std::uint8_t>(32, 5),
                          std::vector<std::uint8_t>(80, 6)});
      ASSERT_TRUE(store::write_vault_header(v.paths(), h));
    }
    auto state = unlock_by_hand(*v.service, kAdmin);
    ASSERT_TRUE(state) << why(state);
    const std::string slot_text = state->member.key_slot.slotId;
    const fs::path work = work_folder(v.paths());
    auto rotated = rotate_vault_keys(std::move(*state), gone, work, kDemoNowMs + 9);
    ASSERT_TRUE(rotated) << why(rotated);
    Copy c = open_copy(std::move(*rotated), work, slot_text);

    for (const store::KeySlot& s : c.header.slots) EXPECT_NE(s.staffId, gone_text);
    // The vault has four slots, and only the removal of a real member takes one away.
    EXPECT_EQ(c.header.slots.size(), k.removed ? 3u : 4u);
    // Kept: the other doctor's clinical-only grant, first; then keys-3
    // grants for every other member with a slot.
    ASSERT_FALSE(c.header.grants.empty());
    EXPECT_EQ(c.header.grants[0].keys, kKeySetClinical);
    // Filler 3 is the other doctor's clinical grant. It survives because the clinical key hasn't
    // changed yet.
    EXPECT_EQ(c.header.grants[0].enc, std::vector<std::uint8_t>(32, 3));
    std::size_t keys3 = 0;
    for (const store::KeyGrant& g : c.header.grants) {
      EXPECT_NE(g.recipient, gone_text);
      if (g.keys == 3) ++keys3;
    }
    // Four members less the administrator make three; removing one of those leaves two.
    EXPECT_EQ(keys3, k.removed ? 2u : 3u);
    // One kept grant plus the new ones, so 3 or 4 in total. This also proves that the old
    // vault-key grant and the removed member's grant are gone.
    EXPECT_EQ(c.header.grants.size(), 1 + keys3);

    const auto tail = audit_tail(c.db, 2);
    ASSERT_EQ(tail.size(), 2u);
    if (k.removed) {
      EXPECT_EQ(tail[0].action, "staff.removed");
      EXPECT_EQ(tail[0].detail, R"({"staff":")" + gone_text + R"("})");
      // The removal is logged directly before the rotation, with no entry between them.
      EXPECT_EQ(tail[1].seq, tail[0].seq + 1);
    } else {
      EXPECT_EQ(tail[0].action, "staff.removed");  // the unknown id is still logged
    }
    EXPECT_EQ(tail[1].action, "vault.keys_rotated");
    auto detail = decode_keys_rotated_detail(tail[1].detail);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->clinical_pending, k.clinical_pending);

    // The unknown id is left out here: the case has no user name to derive a slot id from.
    if (k.removed) {
      auto replay = verify_audit_chain(c.db, c.own.genesis);
      ASSERT_TRUE(replay);
      EXPECT_FALSE(replay->failure) << replay->failure->reason;
      EXPECT_TRUE(replay->staff_registry.at(gone).removed_at);
      const SlotId sid =
          derive_slot_id(domain::parse_vault_id(c.header.vaultId).value(), k.removed->username);
      store::VaultRepo repo(c.db);
      auto row = repo.select_slot_registry_row(store::ByteString(sid.begin(), sid.end()));
      ASSERT_TRUE(row);
      // Two levels: the query succeeded, and it found no row.
      EXPECT_FALSE(*row);
    }
  }
}

TEST(RotatedCopy, AnUnusedRecoveryCodeOpensTheNewGrantAndAUsedOneGetsNone) {
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "used" : "unused");
    SetupVault v;
    auto state = unlock_by_hand(*v.service, SetupVault::kAdminAccount);
    ASSERT_TRUE(state) << why(state);
    // Both the log and the header must know the recovery code at the start; otherwise a missing
    // grant at the end would prove nothing.
    ASSERT_TRUE(state->replayed.recovery);
    ASSERT_TRUE(state->vault.header.recovery);
    // Set only in the unlocked state, not in the log on disk: the rotation goes by the replayed
    // state it is given.
    if (used) state->replayed.recovery->used_at = 7;
    const std::string slot_text = state->member.key_slot.slotId;
    const auto vault_id = state->vault.vault_id;
    const auto genesis = state->member.genesis_hash;
    const auto principal = state->replayed.recovery->principal_id;
    const fs::path work = work_folder(v.paths());
    // A vault without patients rotates too.
    auto rotated = rotate_vault_keys(std::move(*state), std::nullopt, work, kDemoNowMs + 1);
    ASSERT_TRUE(rotated) << why(rotated);
    Copy c = open_copy(std::move(*rotated), work, slot_text);
    if (used) {
      // The old grant is not carried over either, so the header ends up with no recovery entry.
      EXPECT_FALSE(c.header.recovery);
      continue;
    }
    ASSERT_TRUE(c.header.recovery);
    EXPECT_EQ(c.header.recovery->keys, 3);
    EXPECT_EQ(c.header.recovery->recipient, domain::format_entity_id(principal));
    // The agreement key comes from the recovery code alone, as it would for somebody who has
    // nothing else.
    auto keys = crypto::derive_recovery_keys(*v.recovery);
    ASSERT_TRUE(keys);
    auto opened =
        open_key_grant(vault_id, genesis, principal.uuid, keys->agreement, *c.header.recovery);
    ASSERT_TRUE(opened) << why(opened);
    EXPECT_TRUE(std::ranges::equal(opened->vault->bytes(), c.rotated.vault_key.bytes()));
    EXPECT_TRUE(std::ranges::equal(opened->demographics->bytes(), c.own.demographics_key->bytes()));
  }
}

TEST(RotatedCopy, APatientWhoseKeyDoesNotOpenKeepsItsWrappedKey) {
  DemoVault v(3);
  auto state = unlock_by_hand(*v.service, kAdmin);
  ASSERT_TRUE(state) << why(state);
  store::PatientRow damaged;
  {
    store::VaultRepo repo(state->vault.store);
    // The middle of three rows, so that a patient on either side shows whether the rotation
    // carries on past the damage.
    damaged = repo.select_all_patients()->rows[1];
    // One flipped bit is enough to make the unwrapping fail.
    damaged.wrapped_demographics_key[30] ^= 1;
    ASSERT_TRUE(state->vault.store.begin_immediate());
    // Committed to the live database before the rotation, so the copy is made from the damaged
    // row.
    ASSERT_TRUE(
        repo.update_patient_demographics_key(damaged.patient_id, damaged.wrapped_demographics_key));
    ASSERT_TRUE(state->vault.store.commit());
  }
  const std::string slot_text = state->member.key_slot.slotId;
  const fs::path work = work_folder(v.paths());
  auto rotated = rotate_vault_keys(std::move(*state), std::nullopt, work, kDemoNowMs);
  ASSERT_TRUE(rotated) << why(rotated);
  Copy c = open_copy(std::move(*rotated), work, slot_text);
  store::VaultRepo repo(c.db);
  auto rows = repo.select_all_patients();
  ASSERT_TRUE(rows);
  // The wrapped key is carried over byte for byte, damage included, and the rotation as a whole
  // still succeeds.
  EXPECT_EQ(rows->rows[1].wrapped_demographics_key, damaged.wrapped_demographics_key);
  for (std::size_t i : {0u, 2u}) {
    const auto& r = rows->rows[i];
    EXPECT_TRUE(crypto::unwrap_patient_key(*c.own.demographics_key, r.patient_id,
                                           crypto::PatientKeyKind::Demographics, r.key_epoch,
                                           r.wrapped_demographics_key));
  }
}

TEST(RotatedCopy, RewrappingCountsUnreadableKeysAndKeepsRowOrderOnThePool) {
  auto old_key = crypto::generate_secret_key();
  auto new_key = crypto::generate_secret_key();
  ASSERT_TRUE(old_key && new_key);
  for (std::size_t n : {5u, 1300u}) {  // on the calling thread, and on the pool
    SCOPED_TRACE(n);
    std::vector<store::PatientRow> rows(n);
    std::vector<std::vector<std::uint8_t>> plain(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Two bytes of the index keep the ids distinct beyond 256 rows: row 1299 gets 5 and 19,
      // since 5 * 256 + 19 = 1299.
      rows[i].patient_id[0] = static_cast<std::uint8_t>(i >> 8);
      rows[i].patient_id[1] = static_cast<std::uint8_t>(i);
      // Epochs run 1, 2, 3 and repeat, so a re-wrap under a neighbour's epoch would mostly fail to
      // open below.
      rows[i].key_epoch = static_cast<std::uint32_t>(1 + i % 3);
      auto k = crypto::generate_secret_key();
      plain[i].assign(k->bytes().begin(), k->bytes().end());
      rows[i].wrapped_clinical_key = *crypto::wrap_patient_key(
          *old_key, rows[i].patient_id, crypto::PatientKeyKind::Clinical, rows[i].key_epoch, *k);
    }
    // Unreadable: a changed byte, a key wrapped as the other kind, a wrong epoch.
    rows[1].wrapped_clinical_key[40] ^= 0x80;
    // Raised only after wrapping. With five rows, the last key was wrapped for epoch 2 and its row
    // now says 3, so it doesn't open.
    rows[n - 1].key_epoch += 1;
    auto r = rewrap_patient_keys(rows, crypto::PatientKeyKind::Clinical, *old_key, *new_key);
    ASSERT_TRUE(r) << why(r);
    EXPECT_EQ(r->unreadable, 2u);
    // A key that can't be opened is counted and is not an error: the call succeeds even when no
    // row is readable.
    auto other =
        rewrap_patient_keys(rows, crypto::PatientKeyKind::Demographics, *old_key, *new_key);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->unreadable, n);  // the demographics column is empty
    // Unreadable rows leave no gap in the result, which has 3 or 1298 keys. A position in it is
    // therefore not a row number.
    ASSERT_EQ(r->keys.size(), n - 2);
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Skipping the two bad rows keeps both lists in step: with five rows, keys 0, 1 and 2 belong
      // to rows 0, 2 and 3.
      if (i == 1 || i == n - 1) continue;
      const RewrappedKey& k = r->keys[j++];
      ASSERT_EQ(k.patient_id, rows[i].patient_id);
      auto back = crypto::unwrap_patient_key(
          *new_key, k.patient_id, crypto::PatientKeyKind::Clinical, rows[i].key_epoch, k.wrapped);
      ASSERT_TRUE(back);
      EXPECT_TRUE(std::ranges::equal(back->bytes(), plain[i]));
    }
  }
}

TEST(RotatedCopy, FailuresLeaveTheCopyWithoutTheRotationAndTheLiveVaultAlone) {
  {
    // Without the demographics key: Forbidden, nothing exported.
    DemoVault v(1);
    auto state = unlock_by_hand(*v.service, kAdmin);
    ASSERT_TRUE(state);
    // Removed from the unlocked state only, which is enough, since the rotation uses the keys it
    // finds there.
    state->member.vault_keys.demographics.reset();
    const fs::path work = work_folder(v.paths());
    auto r = rotate_vault_keys(std::move(*state), std::nullopt, work, kDemoNowMs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
    // The check comes before the export, so not even a partial database is left in the work
    // folder.
    EXPECT_TRUE(fs::is_empty(work));
  }
  {
    // A slot that is not in the header any more: "key slot missing".
    DemoVault v(1);
    auto state = unlock_by_hand(*v.service, kAdmin);
    ASSERT_TRUE(state);
    state->member.key_slot.slotId = std::string(64, 'a');
    auto r = rotate_vault_keys(std::move(*state), std::nullopt, work_folder(v.paths()), kDemoNowMs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(r.error().message(), "key slot missing");
  }
  {
    // The transaction fails at its end: rolled back, no header in the copy.
    DemoVault v(2);
    auto state = unlock_by_hand(*v.service, kAdmin);
    ASSERT_TRUE(state);
    // Derived before the state is moved away, to open the live database again at the end.
    auto db_key = derive_database_key(*state->member.vault_keys.vault);
    const std::string live_header = read_file(v.paths().header);
    const fs::path work = work_folder(v.paths());
    hv::fault::arm_fail("vault.rotation.commit", EIO);
    auto r = rotate_vault_keys(std::move(*state), std::nullopt, work, kDemoNowMs);
    // Disarmed before the first assertion, so that a failing check can't leave the fault active
    // for later tests.
    hv::fault::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
    // The header is not written until the database transaction has been committed, so a failed
    // commit leaves a folder without one.
    EXPECT_FALSE(fs::exists(work / "vault.header"));
    EXPECT_EQ(read_file(v.paths().header), live_header);
    auto live = store::open_vault_db(v.paths().database, *db_key);
    ASSERT_TRUE(live);
    store::VaultRepo repo(*live);
    // The rotation's entry belongs to the copy alone and must not show up in the live log.
    EXPECT_NE((*repo.select_last_audit_entry())->action, "vault.keys_rotated");
  }
}

}  // namespace
}  // namespace hv::app
