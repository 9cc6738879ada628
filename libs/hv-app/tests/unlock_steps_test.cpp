// Unlock's header-against-database check, the completion of a staged slot
// commit and the unlock transaction, on an in-memory vault database.

#include <hv/crypto/sign.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

// Checks the database side of unlocking against an in-memory database, with key slots and header
// generations passed in directly. A test starts from an empty database, stores only the registry
// row, generation or device id it needs, calls the step and reads the outcome back. The two slots
// differ only in their sealed bytes, so one plays the registered slot and the other its staged
// replacement. Staged commits and failed unlocks must also leave no transaction open.
struct Db {
  store::VaultDb db = std::move(*store::open_memory_db(*store::generate_database_key()));
  store::VaultRepo repo{db};
  SlotId slot_id{};
  store::KeySlot slot;
  store::KeySlot staged;
  Db() {
    slot_id.fill(0x5A);
    slot.slotId = std::string(64, 'a');
    slot.staffId = "00000000-0000-0000-0000-000000000001";
    slot.kdf = {19456, 2, 1};
    slot.salt.assign(16, 1);
    slot.sealed.assign(40, 2);
    staged = slot;
    staged.sealed.assign(40, 3);
  }
  // Registers `slot` as the current one. `pending` is the hash of a staged replacement, or nullopt
  // when no commit is waiting.
  void registry(std::optional<store::Bytes32> pending) {
    store::SlotRegistryRow row;
    row.slot_id.assign(slot_id.begin(), slot_id.end());
    row.slot_hash = hash_key_slot(slot);
    row.pending_hash = pending;
    ASSERT_TRUE(repo.upsert_slot_registry_row(row));
  }
  // Takes raw bytes, not a number, so a test can also store a value of the wrong length.
  void generation(store::ByteString v) {
    ASSERT_TRUE(repo.upsert_meta_value(store::kMetaHeaderGeneration, v));
  }
};

TEST(UnlockSteps, HeaderAgainstDatabase) {
  Db d;
  auto refused = [&](const store::KeySlot& s, std::uint64_t gen) -> std::string {
    auto r = check_header_against_database(d.db, d.slot_id, s, gen);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
    return std::string(r.error().message());
  };
  EXPECT_EQ(refused(d.slot, 5), "key slot is not registered in this vault");
  d.registry(hash_key_slot(d.staged));
  EXPECT_EQ(refused(d.slot, 5), "vault metadata missing");
  // Three bytes are no encoded generation, and such a value is refused just like an absent one.
  d.generation({1, 2, 3});
  EXPECT_EQ(refused(d.slot, 5), "vault metadata missing");
  d.generation(store::encode_header_generation(5));
  // Generation 4 is behind the stored 5, so the header is refused although its slot hash is the
  // registered one.
  EXPECT_EQ(refused(d.slot, 4),
            "vault header is older than the database (restored from a backup?)");

  auto current = check_header_against_database(d.db, d.slot_id, d.slot, 5);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, std::nullopt);
  auto newer = check_header_against_database(d.db, d.slot_id, d.slot, 9);  // ahead passes
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, std::nullopt);
  // The staged slot matches only the pending hash. The check passes and returns the header's
  // generation, 6, as the one to complete the commit with; nullopt means that nothing is waiting.
  auto pending = check_header_against_database(d.db, d.slot_id, d.staged, 6);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::optional<std::uint64_t>{6});
  store::KeySlot tampered = d.slot;
  tampered.sealed[0] ^= 1;
  EXPECT_EQ(refused(tampered, 5), "key slot is stale or was tampered with");

  // Completing the staged commit makes the staged slot the registered one.
  ASSERT_TRUE(complete_pending_slot_commit(d.db, d.slot_id, 6));
  auto after = check_header_against_database(d.db, d.slot_id, d.staged, 6);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
  // Completion also raised the stored generation from 5 to 6, so the same slot under generation 5
  // is now too old.
  EXPECT_EQ(refused(d.staged, 5),
            "vault header is older than the database (restored from a backup?)");
  EXPECT_FALSE(d.db.in_transaction());
}

TEST(UnlockSteps, PendingCommitWithoutStagedRowRollsBack) {
  Db d;
  d.generation(store::encode_header_generation(5));
  // No pending hash is staged here, so completion fails, and the generation must still read 5:
  // slot hash and generation change together or not at all.
  EXPECT_FALSE(complete_pending_slot_commit(d.db, d.slot_id, 6));
  EXPECT_FALSE(d.db.in_transaction());
  auto g = d.repo.select_meta_value(store::kMetaHeaderGeneration);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ(**g, store::encode_header_generation(5));
}

TEST(UnlockSteps, DeviceId) {
  Db d;
  auto missing = read_device_id(d.db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vault metadata missing");
  // A device id is exactly 16 bytes: 15 are refused, 16 are accepted.
  ASSERT_TRUE(d.repo.upsert_meta_value(store::kMetaDeviceId, store::ByteString(15, 7)));
  EXPECT_FALSE(read_device_id(d.db));
  ASSERT_TRUE(d.repo.upsert_meta_value(store::kMetaDeviceId, store::ByteString(16, 7)));
  auto id = read_device_id(d.db);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[15], 7);
}

TEST(UnlockSteps, UnlockTransaction) {
  Db d;
  auto signer = crypto::generate_signing_key();
  ASSERT_TRUE(signer);
  // Only the first slot id reaches the log. The upper-case one is not accepted as an id and is
  // written as null, like a failure without a slot.
  const std::vector<store::FailedLogin> failed = {
      {100, std::string(64, 'b')}, {200, std::string(64, 'B')}, {300, std::nullopt}};
  const std::vector<IntegrityAlert> alerts = {{"audit_truncated", "x"},
                                              {"backup_dated_ahead", "y"}};
  domain::StaffId member;
  member.uuid.bytes[15] = 1;
  const UnlockEntriesContext ctx{*signer, false, store::Bytes16{9}, 1'234'567, member,
                                 failed,  alerts};
  auto row = append_unlock_entries(d.db, ctx);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->seq, 6u);
  EXPECT_EQ(row->action, "session.unlocked");
  auto page = d.repo.select_audit_page_from(1, 10);
  ASSERT_TRUE(page);
  const std::vector<std::string> actions = {"session.login_failed", "session.login_failed",
                                            "session.login_failed", "integrity.alert",
                                            "integrity.alert",      "session.unlocked"};
  ASSERT_EQ(page->rows.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(page->rows[i].action, actions[i]);
    // Entries carry the time of the unlock, 1'234'567; the time of a failed attempt survives only
    // as atMs in the detail.
    EXPECT_EQ(page->rows[i].at_ms, 1'234'567u);
    EXPECT_EQ(page->rows[i].actor_id, member.uuid.bytes);
    EXPECT_EQ(page->rows[i].seq, i + 1);
  }
  EXPECT_EQ(page->rows[0].detail, "{\"atMs\":100,\"slot\":\"" + std::string(64, 'b') + "\"}");
  EXPECT_EQ(page->rows[1].detail, "{\"atMs\":200,\"slot\":null}");
  EXPECT_EQ(page->rows[2].detail, "{\"atMs\":300,\"slot\":null}");
  EXPECT_EQ(page->rows[3].detail, "audit_truncated");
  EXPECT_EQ(page->rows[5].detail, std::nullopt);

  // From the header's copy: vault.header_recovered comes first.
  Db e;
  const std::vector<store::FailedLogin> none;
  const UnlockEntriesContext from_copy{*signer, true, store::Bytes16{9}, 5, member, none, alerts};
  ASSERT_TRUE(append_unlock_entries(e.db, from_copy));
  auto rows = e.repo.select_audit_page_from(1, 10);
  ASSERT_TRUE(rows);
  // One recovery entry, no failed sign-ins, two alerts and the unlock make four.
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_EQ(rows->rows[0].action, "vault.header_recovered");
}

TEST(UnlockSteps, FailedUnlockTransactionLeavesNothing) {
  Db d;
  auto signer = crypto::generate_signing_key();
  ASSERT_TRUE(signer);
  // session.unlocked is appended last, so the trigger strikes after the recovery, failed sign-in
  // and alert entries went in. An empty log afterwards shows that they were rolled back with it.
  ASSERT_TRUE(d.db.execute(
      "CREATE TRIGGER no_unlock BEFORE INSERT ON audit_log WHEN NEW.action = 'session.unlocked' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const std::vector<store::FailedLogin> failed = {{100, std::nullopt}};
  const std::vector<IntegrityAlert> alerts = {{"audit_truncated", "x"}};
  const UnlockEntriesContext ctx{*signer, true,  store::Bytes16{}, 1, domain::StaffId{},
                                 failed,  alerts};
  EXPECT_FALSE(append_unlock_entries(d.db, ctx));
  EXPECT_FALSE(d.db.in_transaction());
  auto head = d.repo.select_audit_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::nullopt);
}

TEST(UnlockSteps, HeaderLockSurvivesAFailedHolder) {
  try {
    // The exception unwinds through the guard, which must release the lock for the next holder.
    std::lock_guard guard(header_lock());
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(header_lock().try_lock());
  header_lock().unlock();
}

}  // namespace
}  // namespace hv::app
