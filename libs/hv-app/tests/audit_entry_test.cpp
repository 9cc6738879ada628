/*
 * Checks how audit entries are hashed, numbered, linked and signed. The hash tests rebuild the
 * hashed bytes by hand from one sample row, compare the digest with that and with a constant, then
 * change the row piece by piece to see what the digest depends on. The append tests run against a
 * real database through ChainVault, whose append opens a transaction, adds the entry and commits.
 * Two of them also call audit_append directly, because the append has to be rolled back or has to
 * fail.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/hash.hpp>

#include "audit_fixture.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

using testing::ChainVault;

// Fills each optional field, so all four presence flags in its transcript are 1. The entry hash
// and signature stay at their defaults, since the digest doesn't cover them.
store::AuditRow sample_row() {
  store::AuditRow r;
  // Eight different bytes, so a wrong byte order would change the digest.
  r.seq = 0x0102030405060708ULL;
  r.device_id = testing::uuid_of(0x20).bytes;
  r.at_ms = 1'700'000'000'123ULL;
  r.actor_id = testing::uuid_of(0x30, 1).bytes;
  r.action = "record.created";
  r.patient_id = testing::uuid_of(0x40).bytes;
  r.record_id = testing::uuid_of(0x50).bytes;
  r.detail = "{\"x\":1}";
  r.prev_hash = testing::bytes32(3);
  r.signer_key = testing::bytes32(4);
  return r;
}

// Big-endian: the shift runs from 56 down to 0, so 0x0102030405060708 comes out as 01 02 03 and so
// on to 08. The counter must be signed, or the test for >= 0 would hold for good.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// The length goes first, as eight bytes, so text can't slide between neighbours: "ab" then "c"
// differs from "a" then "bc".
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The transcript written out byte by byte, as a reader of the format would.
TEST(AuditEntryHash, IsBlake3OfTheTranscriptInItsOrder) {
  const store::AuditRow r = sample_row();
  std::vector<std::uint8_t> t;
  put_text(t, "hv/audit-entry/v1");
  put_u64(t, r.seq);
  put(t, r.device_id);
  put_u64(t, r.at_ms);
  // Presence flag: 1 and then the value for a filled optional, a lone 0 for an empty one.
  t.push_back(1);
  put(t, *r.actor_id);
  put_text(t, r.action);
  t.push_back(1);
  put(t, *r.patient_id);
  t.push_back(1);
  put(t, *r.record_id);
  t.push_back(1);
  put_text(t, *r.detail);
  put(t, r.prev_hash);
  put(t, r.signer_key);
  EXPECT_EQ(hash_audit_entry(r), crypto::hash_bytes(t));
  // The same bytes hashed outside this code base (b3sum): a fixed answer that
  // moves only with the format.
  ASSERT_EQ(t.size(), 210u);
  // The 210 bytes are 25 for the label with its length, 8 + 16 + 8 for seq, device and time, 17
  // each for actor, patient and record, 22 for the action, 16 for the detail and 64 for the last
  // two fields.
  EXPECT_EQ(hv::to_hex(hash_audit_entry(r)),
            "3a733443649461e0f182f317f528468ac3ac1bd84a166b83c80107ddeae37ce6");

  store::AuditRow bare = r;
  bare.actor_id.reset();
  bare.patient_id.reset();
  bare.record_id.reset();
  bare.detail.reset();
  std::vector<std::uint8_t> u;
  put_text(u, "hv/audit-entry/v1");
  put_u64(u, r.seq);
  put(u, r.device_id);
  put_u64(u, r.at_ms);
  u.push_back(0);
  put_text(u, r.action);
  u.push_back(0);
  u.push_back(0);
  u.push_back(0);
  put(u, r.prev_hash);
  put(u, r.signer_key);
  EXPECT_EQ(hash_audit_entry(bare), crypto::hash_bytes(u));
  // 63 bytes fewer than the full row: three ids of 16 bytes and the detail's 8 + 7 are gone, while
  // the four flags remain.
  ASSERT_EQ(u.size(), 147u);
  EXPECT_EQ(hv::to_hex(hash_audit_entry(bare)),
            "9c77ace9c40e41dc4144866a502d342d47f9bd9d85ba0af9c6e55ac39e4343e7");
}

TEST(AuditEntryHash, EveryTranscriptItemCountsAndNothingElse) {
  const store::AuditRow base = sample_row();
  const auto h = hash_audit_entry(base);
  using Change = void (*)(store::AuditRow&);
  // The lambdas capture nothing, so they convert to the plain function pointer type Change.
  const std::pair<const char*, Change> changes[] = {
      {"seq", [](store::AuditRow& r) { r.seq += 1; }},
      {"device_id", [](store::AuditRow& r) { r.device_id[15] ^= 1; }},
      {"at_ms", [](store::AuditRow& r) { r.at_ms += 1; }},
      {"actor_id", [](store::AuditRow& r) { (*r.actor_id)[0] ^= 1; }},
      {"actor absent", [](store::AuditRow& r) { r.actor_id.reset(); }},
      {"action", [](store::AuditRow& r) { r.action = "record.amended"; }},
      {"patient_id", [](store::AuditRow& r) { (*r.patient_id)[3] ^= 1; }},
      {"record_id", [](store::AuditRow& r) { (*r.record_id)[3] ^= 0x80; }},
      {"detail", [](store::AuditRow& r) { r.detail = "{\"x\":2}"; }},
      {"detail empty", [](store::AuditRow& r) { r.detail = ""; }},
      {"prev_hash", [](store::AuditRow& r) { r.prev_hash[31] ^= 1; }},
      {"signer_key one bit", [](store::AuditRow& r) { r.signer_key[31] ^= 0x01; }},
      // Fields moved between neighbours must not collide.
      {"patient as record", [](store::AuditRow& r) { std::swap(r.patient_id, r.record_id); }},
  };
  for (const auto& [what, change] : changes) {
    store::AuditRow r = base;
    change(r);
    EXPECT_NE(hash_audit_entry(r), h) << what;
  }
  // The signature is made over the entry hash, so neither of them can be an input to that hash.
  store::AuditRow r = base;
  r.entry_hash = testing::bytes32(9);
  r.signature[0] ^= 0xFF;
  EXPECT_EQ(hash_audit_entry(r), h) << "entry hash and signature are outside the transcript";

  store::AuditRow empty = base;
  store::AuditRow absent = base;
  // An empty detail gives the flag 1 and eight zero length bytes, an absent one just the flag 0.
  empty.detail = "";
  absent.detail.reset();
  EXPECT_NE(hash_audit_entry(empty), hash_audit_entry(absent));
}

TEST(AuditAppend, NumbersLinksHashesAndSignsEntries) {
  ChainVault v;
  const testing::Member admin = testing::make_member(1, domain::Role::Admin, "admin");
  const store::AuditRow first = v.create();
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.prev_hash, store::Bytes32{});
  EXPECT_FALSE(first.actor_id);
  const store::AuditRow second =
      v.by(admin, audit_action::kChartOpened, std::nullopt, testing::uuid_of(0x40));
  EXPECT_EQ(second.seq, 2u);
  // The link is the hash of the entry before, so a changed entry no longer fits the one that
  // follows it.
  EXPECT_EQ(second.prev_hash, first.entry_hash);
  EXPECT_EQ(second.device_id, v.device_id());
  EXPECT_EQ(second.actor_id, admin.id().uuid.bytes);
  EXPECT_EQ(second.patient_id, testing::uuid_of(0x40).bytes);
  EXPECT_FALSE(second.record_id);
  EXPECT_FALSE(second.detail);
  EXPECT_EQ(second.signer_key, admin.signer.public_key());
  EXPECT_EQ(second.entry_hash, hash_audit_entry(second));
  // The signature is over the 32 bytes of the entry hash, not the transcript.
  EXPECT_TRUE(crypto::verify_signature(second.signer_key, second.entry_hash, second.signature));
  EXPECT_EQ(v.rows(), (std::vector<store::AuditRow>{first, second})) << "stored as returned";
}

TEST(AuditAppend, RolledBackAppendLeavesTheHeadAndItsSeqIsReused) {
  ChainVault v;
  const store::AuditRow first = v.create();
  HV_ASSERT_OK(v.db().begin_immediate());
  // Called directly, because ChainVault::append would commit before the rollback could be tried.
  auto dropped = audit_append(v.db(), v.device_id(), v.device().key, 5,
                              {"vault.seeded", std::nullopt, std::nullopt, std::nullopt, "a"});
  HV_ASSERT_OK(dropped);
  EXPECT_EQ(dropped->seq, 2u);
  v.db().rollback_if_open();
  store::VaultRepo repo(v.db());
  auto head = repo.select_audit_head();
  HV_ASSERT_OK(head);
  EXPECT_EQ(*head, (store::AuditHead{1, first.entry_hash}));
  // Detail and time differ from the dropped entry, yet seq and link are the same: both follow from
  // the stored head, which the rollback left at entry 1.
  const store::AuditRow again = v.system(audit_action::kVaultSeeded, std::string("b"));
  EXPECT_EQ(again.seq, 2u);
  EXPECT_EQ(again.prev_hash, first.entry_hash);
}

TEST(AuditAppend, HeadReadAndInsertFailuresComeBackAsStoreErrors) {
  ChainVault v;
  v.create();
  v.exec("DROP TABLE audit_log");
  // ChainVault::append would abort the process on a failure, so the test calls audit_append itself
  // and looks at the returned error.
  auto r = audit_append(v.db(), v.device_id(), v.device().key, 5,
                        {"vault.seeded", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), store::StoreErrorKind::Sqlite);
}

}  // namespace
}  // namespace hv::app
