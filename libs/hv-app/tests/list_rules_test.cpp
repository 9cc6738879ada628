/*
 * Checks the small pure rules behind the session code, with expected results worked out by hand.
 * The first group covers lists: which key slots, grants, members, witness records and failed
 * sign-ins are kept, and in what order. The second group rebuilds the hashed byte strings for
 * versions and demographics independently. The last group starts from a sound Ledger, changes one
 * thing at a time and checks which records verify_patient_versions reports. Small builders supply
 * ids and rows that are the same on each run, so whole values can be compared.
 */
#include "session/list_rules.hpp"
#include <hv/app/session/version_hashes.hpp>
#include <hv/crypto/hash.hpp>

#include "audit_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using testing::bytes32;
using testing::uuid_of;

// The same `n` gives the same id, so numbers stand for members throughout the tests.
domain::StaffId staff(std::uint8_t n) { return domain::StaffId{uuid_of(0x30, n)}; }
std::string text(const domain::StaffId& id) { return domain::format_entity_id(id); }

store::KeySlot slot(std::string slot_id, std::string staff_id) {
  store::KeySlot s;
  s.slotId = std::move(slot_id);
  s.staffId = std::move(staff_id);
  return s;
}
// `keys` is a bit mask: 1 | 2 | 4 is a grant of three keys, and 4 alone is the one kind that
// rotation keeps.
store::KeyGrant grant(std::string recipient, std::uint8_t keys) {
  store::KeyGrant g;
  g.recipient = std::move(recipient);
  g.keys = keys;
  return g;
}

TEST(ListRules, SlotsOfAMemberAreRemovedOthersKeepTheirOrder) {
  const std::vector<store::KeySlot> slots{slot("a", text(staff(1))), slot("b", text(staff(2))),
                                          slot("c", text(staff(1))), slot("d", "not-a-uuid")};
  // With no member named, the list comes back unchanged, including the slot whose staff id is not
  // a UUID.
  EXPECT_EQ(remove_key_slots_of_staff(slots, std::nullopt), slots);
  // Slots a and c belong to member 1 and go; b and d stay in their order. The unreadable id in d
  // matches nobody, so it is kept rather than dropped.
  const auto kept = remove_key_slots_of_staff(slots, staff(1));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].slotId, "b");
  EXPECT_EQ(kept[1].slotId, "d");
  // Byte equality with the lower-case text: an upper-case id is another text.
  std::string upper = text(staff(2));
  // The cast to unsigned char is required, as std::toupper is undefined for negative values. The
  // check also relies on the id containing a hex letter, or upper case would change nothing.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(remove_key_slots_of_staff(std::vector{slot("x", upper)}, staff(2)).size(), 1u);
}

TEST(ListRules, RotationKeepsOnlyClinicalOnlyGrantsOfOtherMembers) {
  const std::vector<store::KeyGrant> grants{
      grant(text(staff(1)), 4), grant(text(staff(2)), 1 | 2 | 4), grant(text(staff(2)), 4),
      grant(text(staff(3)), 2), grant(text(staff(3)), 1),         grant(text(staff(1)), 4)};
  // Without a member, the mask alone decides: entries 0, 2 and 5 have exactly 4. Entry 1 contains
  // 4 as well but is dropped, because its mask 7 also covers other keys.
  const auto none = drop_stale_key_grants(grants, std::nullopt);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], grants[0]);
  EXPECT_EQ(none[1], grants[2]);
  EXPECT_EQ(none[2], grants[5]);
  // Naming member 1 also drops entries 0 and 5, which leaves the grant of member 2 at index 2.
  const auto member = drop_stale_key_grants(grants, staff(1));
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0], grants[2]);
}

TEST(ListRules, StaffIdsSkipSlotsThatAreNotUuidsAndTheMemberLeftOut) {
  const std::vector<store::KeySlot> slots{slot("a", text(staff(1))), slot("b", "garbage"),
                                          slot("c", text(staff(2))), slot("d", text(staff(3)))};
  // Here a slot with an unreadable id is skipped, unlike in removal, since there is no id to
  // return. The result follows slot order.
  EXPECT_EQ(collect_slot_staff_ids_except(slots, staff(2)),
            (std::vector<domain::StaffId>{staff(1), staff(3)}));
}

// `added` left empty marks a founding member, who has no entry that added them; `removed` is empty
// for a member who is still present.
ReplayedStaff replayed(std::uint8_t n, domain::Role role, std::optional<std::uint64_t> added,
                       std::optional<std::uint64_t> removed = {}) {
  ReplayedStaff m;
  m.profile.id = staff(n);
  m.profile.username = "user" + std::to_string(n);
  m.profile.role = role;
  m.signing_key = bytes32(n);
  m.added_at = added;
  m.removed_at = removed;
  return m;
}

TEST(ListRules, ClinicalStaffIdsAtUnlock) {
  AuditReplay replay;
  for (auto m : {replayed(1, domain::Role::Doctor, std::nullopt),         // founding doctor
                 replayed(2, domain::Role::Admin, std::nullopt),          // administrator
                 replayed(3, domain::Role::Nurse, 10),                    // added, nothing granted
                 replayed(4, domain::Role::Nurse, 11),                    // granted, not taken up
                 replayed(5, domain::Role::Doctor, 12),                   // took a key up
                 replayed(6, domain::Role::Doctor, std::nullopt, 20)}) {  // removed
    replay.staff_registry.emplace(m.profile.id, m);
  }
  // A pending grant is enough for member 4 to count, even though no receipt for it exists.
  replay.clinical_grants[staff(4)].push_back(bytes32(77));
  // operator[] creates the entry, so this covers a member who is present in the map with an empty
  // list.
  replay.clinical_grants[staff(3)];  // an empty list grants nothing
  replay.clinical_receipts.insert(staff(5));
  std::vector<store::KeySlot> slots;
  // Descending order shows that the result follows the slots and not the sorted registry. Member 9
  // has a slot but no registry entry.
  for (int n : {6, 5, 4, 3, 2, 1, 9})
    slots.push_back(slot("s", text(staff(static_cast<std::uint8_t>(n)))));
  slots.push_back(slot("s", "bad"));
  slots.push_back(slot("s", text(staff(1))));  // one per slot
  // Left out are 6 (removed), 3 (nothing granted), 2 (administrator), 9 (not in the registry) and
  // the unreadable id. Member 1 has two slots and appears twice, so the result must not be treated
  // as a set.
  EXPECT_EQ(collect_clinical_staff_ids(slots, replay),
            (std::vector<domain::StaffId>{staff(5), staff(4), staff(1), staff(1)}));
}

TEST(ListRules, OptionalKeysOfAnOpenedSlot) {
  std::vector<std::uint8_t> plain(64);
  // Each byte holds its own index, so the first byte of a key tells where it was read from: 0 for
  // the first key, 32 for the second.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  {
    // `rest` is passed by reference and moves past each key that is read. With no bits set nothing
    // is read, so all 64 bytes remain.
    std::span<const std::uint8_t> rest(plain);
    auto demo = read_optional_key32(0, rest, 1);
    ASSERT_TRUE(demo);
    EXPECT_FALSE(demo->has_value());
    auto clin = read_optional_key32(0, rest, 2);
    ASSERT_TRUE(clin);
    EXPECT_FALSE(clin->has_value());
    EXPECT_EQ(rest.size(), 64u);
  }
  {
    std::span<const std::uint8_t> rest(plain);
    // Mask 2 lacks bit 1, so the first call succeeds with no key and consumes nothing. The second
    // therefore reads bytes 0 to 31 and leaves 32. The outer result reports failure, the inner
    // optional reports absence.
    auto demo = read_optional_key32(2, rest, 1);
    ASSERT_TRUE(demo && !demo->has_value());
    auto clin = read_optional_key32(2, rest, 2);
    ASSERT_TRUE(clin && clin->has_value());
    EXPECT_EQ((*clin)->bytes()[0], 0);
    EXPECT_EQ(rest.size(), 32u);
  }
  {
    // The mask promises a key but one byte is missing. This must be an error and not an absent
    // key.
    std::span<const std::uint8_t> rest(plain.data(), 31);
    auto short_key = read_optional_key32(1, rest, 1);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error(), crypto::CryptoErrorKind::InvalidLength);
  }
}

TEST(ListRules, SaltsOnlyForMembersWithAPassphraseAndKeysInEntryOrder) {
  // The middle member has no passphrase, so the salts keep the original positions 0 and 2 rather
  // than being renumbered 0 and 1.
  const std::vector<std::optional<std::string_view>> passphrases{
      std::string_view("first long passphrase"), std::nullopt,
      std::string_view("third long passphrase")};
  auto salts = draw_member_salts(passphrases);
  ASSERT_TRUE(salts);
  ASSERT_EQ(salts->size(), 2u);
  EXPECT_EQ((*salts)[0].member, 0u);
  EXPECT_EQ((*salts)[1].member, 2u);
  EXPECT_NE((*salts)[0].salt, (*salts)[1].salt);

  // The lowest costs that the policy below admits, which keeps the derivations quick.
  const crypto::SlotKdf tiny{8, 1, 1};
  const crypto::SlotKdfPolicy policy{tiny, crypto::SlotKdf{1 << 20, 10, 8}, tiny};
  // The third entry repeats the first on purpose: equal keys at 0 and 2 with the separately
  // derived key at 1 show that results stay in entry order.
  std::vector<SaltedPassphrase> entries{{"first long passphrase", (*salts)[0].salt},
                                        {"third long passphrase", (*salts)[1].salt},
                                        {"first long passphrase", (*salts)[0].salt}};
  // Turns a list of separate results into either all the keys or one error.
  auto keys = try_collect_secret_keys(derive_member_slot_keys(entries, tiny, policy));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  auto single = crypto::derive_passphrase_key("third long passphrase", (*salts)[1].salt, tiny,
                                              policy.minimum, policy.maximum);
  ASSERT_TRUE(single);
  EXPECT_TRUE(
      std::equal((*keys)[1].bytes().begin(), (*keys)[1].bytes().end(), single->bytes().begin()));
  EXPECT_TRUE(
      std::equal((*keys)[0].bytes().begin(), (*keys)[0].bytes().end(), (*keys)[2].bytes().begin()));

  // A cost outside the policy fails that entry; the collection gives its error.
  const crypto::SlotKdf too_big{1 << 21, 1, 1};
  auto failed = try_collect_secret_keys(derive_member_slot_keys(entries, too_big, policy));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), crypto::CryptoErrorKind::KdfParameter);
}

TEST(ListRules, AcknowledgementsFromWitnessRecordsAndBack) {
  StoredRecord a;
  a.seq = 7;
  // 62 digits plus EF make the full 64, and the upper-case tail shows that the hash is put into
  // lower case on the way.
  a.entry_hash = std::string(62, 'a') + "EF";
  StoredRecord b;
  b.seq = 9;
  b.entry_hash = std::string(64, '0');
  const auto acks = acknowledged_records_from_witness(std::vector{a, b});
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], (AcknowledgedRecord{7, std::string(62, 'a') + "ef"}));
  EXPECT_EQ(acks[1].seq, 9u);

  // Decoding accepts upper-case digits: 64 times F gives 32 bytes of 0xFF, so index 31 is the last
  // one.
  auto decoded = decode_acknowledged_records(
      std::vector<AcknowledgedRecord>{{1, std::string(64, 'F')}, {2, std::string(64, '0')}});
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].seq, 1u);
  EXPECT_EQ((*decoded)[0].entry_hash[31], 0xFF);
  // One hash of 63 digits makes the whole list none.
  EXPECT_FALSE(decode_acknowledged_records(
      std::vector<AcknowledgedRecord>{{1, std::string(64, 'a')}, {2, std::string(63, 'a')}}));
  // The length is right here, but g is not a hex digit, so the content is checked as well as the
  // length.
  EXPECT_FALSE(
      decode_acknowledged_records(std::vector<AcknowledgedRecord>{{1, std::string(64, 'g')}}));
}

TEST(ListRules, WitnessRecordsEncodeInOrder) {
  StoredRecord a;
  a.seq = 3;
  StoredRecord b;
  b.seq = 4;
  // Each value must equal the encoding of that single record, so encoding a list adds nothing of
  // its own.
  const auto values = try_encode_witness_records(std::vector{a, b});
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], encode_witness_record(a));
  EXPECT_EQ((*values)[1], encode_witness_record(b));
}

TEST(ListRules, RecentFailedSignInsWindow) {
  const std::uint64_t now = 10'000'000;
  const std::vector<store::FailedLogin> all{
      {now - 900'000, "a"},                               // exactly 15 minutes old: outside
      {now - 899'999, "b"},                               // inside
      {now, std::nullopt},                                // now: inside
      {now + 1, "c"},                                     // in the future: outside
      {std::numeric_limits<std::uint64_t>::max(), "d"}};  // saturating sum, still future
  // An attempt counts if it is not later than now and its time plus 900000 ms is greater than now.
  // The first one reaches exactly 10000000 and is out; the second reaches 10000001 and is in.
  const auto recent = recent_failed_logins(all, now);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].slot_id, "b");
  // A failure that names no slot still counts.
  EXPECT_FALSE(recent[1].slot_id);
  // At the largest time the saturated end is never reached by now itself.
  EXPECT_TRUE(recent_failed_logins(all, std::numeric_limits<std::uint64_t>::max()).empty());
}

// ---- Version hashes -------------------------------------------------------------------------

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // Most significant byte first: 258 becomes six zero bytes, then 1 and 2. `shift` must be signed,
  // because the loop ends when it drops to -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Appends the bytes without a length, so content of variable size needs a put_u64 of its size in
// front.
template <class B>
void put(std::vector<std::uint8_t>& out, const B& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// The length comes first, so the 21 characters of hv/version-content/v1 follow an eight-byte 21
// and a label cannot run into the data after it.
void put_label(std::vector<std::uint8_t>& out, std::string_view label) {
  put_u64(out, label.size());
  put(out, label);
}

// `n` goes into the version id, the envelope and the signature, so rows with different numbers
// have different content hashes. A parent is given by id alone.
store::RecordVersionRow version_row(std::uint8_t n, const hv::Uuid& record, const hv::Uuid& patient,
                                    std::optional<hv::Uuid> parent = {}) {
  store::RecordVersionRow r;
  r.version_id = uuid_of(0x60, n).bytes;
  r.record_id = record.bytes;
  r.patient_id = patient.bytes;
  if (parent) r.parent_version_id = parent->bytes;
  r.kind_tag = bytes32(5);
  r.author_id = staff(1).uuid.bytes;
  r.envelope = {1, 2, 3, n};
  r.signature.fill(n);
  return r;
}

TEST(VersionHashes, TranscriptsAreTheDocumentedBytes) {
  const auto row = version_row(4, uuid_of(0x50), uuid_of(0x40));
  // Written out by hand rather than with the code under test. A change in order or encoding would
  // alter the hashes, and those already recorded in audit entries would no longer match.
  std::vector<std::uint8_t> t;
  put_label(t, "hv/version-content/v1");
  put(t, row.version_id);
  // The envelope varies in size and so carries its length; the version id and the signature have
  // fixed sizes and do not.
  put_u64(t, row.envelope.size());
  put(t, row.envelope);
  put(t, row.signature);
  EXPECT_EQ(version_content_hash(row), crypto::hash_bytes(t));

  const hv::Uuid patient = uuid_of(0x40);
  const std::vector<std::uint8_t> sealed{9, 8, 7};
  std::vector<std::uint8_t> d;
  put_label(d, "hv/demographics-commitment/v1");
  put(d, patient.bytes);
  put_u64(d, sealed.size());
  put(d, sealed);
  EXPECT_EQ(demographics_commitment(patient, sealed), crypto::hash_bytes(d));

  // Sorted by version id read as a big-endian number, then by hash.
  hv::Uuid low = uuid_of(0x01), high = uuid_of(0x01);
  low.bytes[0] = 0x01;
  // 0x80 would be negative as a signed byte and sort before 0x01, so this pair shows that the
  // comparison is unsigned.
  high.bytes[0] = 0x80;
  const std::vector<VersionContent> pairs{{high, bytes32(1)}, {low, bytes32(3)}, {low, bytes32(2)}};
  std::vector<std::uint8_t> p;
  put_label(p, "hv/patient-versions/v1");
  put(p, patient.bytes);
  // The number of pairs precedes them. The input order was high, low with 3, low with 2; the
  // digest takes low with 2, low with 3, then high.
  put_u64(p, 3);
  put(p, low.bytes);
  put(p, bytes32(2));
  put(p, low.bytes);
  put(p, bytes32(3));
  put(p, high.bytes);
  put(p, bytes32(1));
  EXPECT_EQ(patient_versions_digest(patient, pairs), crypto::hash_bytes(p));
  const std::vector<VersionContent> reversed(pairs.rbegin(), pairs.rend());
  EXPECT_EQ(patient_versions_digest(patient, reversed), patient_versions_digest(patient, pairs));
}

// Builds the log entry that matches a digest exactly, so a check of the two against each other
// finds no difference.
LoggedVersion logged_of(const VersionDigest& d) {
  return LoggedVersion{LoggedChange::Created, d.patient_id, d.record_id,
                       d.version_id,          d.author_id,  d.content_hash};
}

// A sound starting state for the version checks. Record A has version 1 and its child, version 2;
// record B has version 3 alone. Tests edit `rows` directly, and the digests are computed from the
// rows at the time of the call.
struct Ledger {
  hv::Uuid patient = uuid_of(0x40), other_patient = uuid_of(0x41);
  hv::Uuid record_a = uuid_of(0x50, 1), record_b = uuid_of(0x50, 2);
  std::vector<store::RecordVersionRow> rows;
  Ledger() {
    rows.push_back(version_row(1, record_a, patient));
    rows.push_back(version_row(2, record_a, patient, hv::Uuid{rows[0].version_id}));
    rows.push_back(version_row(3, record_b, patient));
  }
  std::vector<VersionDigest> digests() const { return version_digests_of(rows); }
  // A snapshot: a list taken before an edit to `rows` keeps the old hashes, which is how the tests
  // make log and rows disagree.
  std::vector<LoggedVersion> all_logged() const {
    std::vector<LoggedVersion> out;
    for (const auto& d : digests()) out.push_back(logged_of(d));
    return out;
  }
  // The digest covers the rows as they are now, so call this on an unedited Ledger to describe the
  // state before tampering.
  std::map<hv::Uuid, RegisteredPatient> registration() const {
    return {{patient, RegisteredPatient{bytes32(0), patient_versions_digest(
                                                        patient, version_content_list(rows))}}};
  }
};

TEST(VersionCheck, EveryVersionLoggedNothingTamperedNothingVouched) {
  Ledger l;
  // No registration is given, so the log alone has to account for the three versions.
  const auto check = verify_patient_versions(l.digests(), {}, l.all_logged());
  EXPECT_EQ(check, VersionCheck{});
  EXPECT_EQ(logged_version_set(l.digests(), l.all_logged()).size(), 3u);
}

TEST(VersionCheck, SeededVersionsVouchedByTheRegistration) {
  Ledger l;
  // The reverse case: nothing is logged, and the matching digest vouches for all three versions.
  const auto check = verify_patient_versions(l.digests(), l.registration(), {});
  EXPECT_TRUE(check.tampered_records.empty());
  EXPECT_TRUE(check.affected_patients.empty());
  EXPECT_EQ(check.vouched_versions.size(), 3u);
  // A registered patient without versions and a digest over nothing is fine.
  std::map<hv::Uuid, RegisteredPatient> empty{
      {l.other_patient, RegisteredPatient{{}, patient_versions_digest(l.other_patient, {})}}};
  EXPECT_EQ(verify_patient_versions({}, empty, {}), VersionCheck{});
}

TEST(VersionCheck, Tampering) {
  struct Case {
    const char* name;
    // The edit gets the ledger, the log and a flag that says whether the patient's registration is
    // passed to the check.
    std::function<void(Ledger&, std::vector<LoggedVersion>&, bool&)> change;
    std::set<hv::Uuid> (*tampered)(const Ledger&);
    std::uint64_t missing;
  };
  const std::vector<Case> cases{
      {"a seeded version deleted",
       [](Ledger& l, std::vector<LoggedVersion>& logged, bool& registered) {
         // With the log cleared, only the registered digest can show the loss of version 3. It
         // does not say which version is gone, so the record that still has rows, A, is reported
         // and nothing counts as missing.
         registered = true;
         logged.clear();
         l.rows.erase(l.rows.begin() + 2);
       },
       [](const Ledger& l) { return std::set{l.record_a}; }, 0},
      {"a logged version deleted",
       [](Ledger& l, std::vector<LoggedVersion>&, bool&) { l.rows.erase(l.rows.begin() + 2); },
       [](const Ledger& l) { return std::set{l.record_b}; }, 1},
      {"an envelope byte changed",
       [](Ledger& l, std::vector<LoggedVersion>&, bool&) { l.rows[2].envelope[0] ^= 1; },
       [](const Ledger& l) { return std::set{l.record_b}; }, 0},
      {"two versions with one parent",
       [](Ledger& l, std::vector<LoggedVersion>& logged, bool&) {
         // Version 2 already descends from version 1, so this second child makes a fork.
         l.rows.push_back(version_row(4, l.record_a, l.patient, hv::Uuid{l.rows[0].version_id}));
         // Logged correctly, so the fork is the fault that is found and not an unlogged version.
         logged.push_back(logged_of(version_digests_of(l.rows).back()));
       },
       [](const Ledger& l) { return std::set{l.record_a}; }, 0},
      {"a parent of another record",
       [](Ledger& l, std::vector<LoggedVersion>& logged, bool&) {
         // Version 3 of record B now points at version 1 of record A. The log is rebuilt
         // afterwards so that it agrees with the rows.
         l.rows[2].parent_version_id = l.rows[0].version_id;
         logged = l.all_logged();
       },
       [](const Ledger& l) { return std::set{l.record_b}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    // Taken before the edit, so unless a case replaces it, the log describes the untouched rows.
    std::vector<LoggedVersion> logged = l.all_logged();
    bool registered = false;
    c.change(l, logged, registered);
    // The registration comes from a fresh Ledger. Taken from `l`, its digest would cover the
    // edited rows and match them, hiding the deletion.
    const auto check = verify_patient_versions(
        l.digests(), registered ? Ledger().registration() : std::map<hv::Uuid, RegisteredPatient>{},
        logged);
    EXPECT_EQ(check.tampered_records, c.tampered(l));
    EXPECT_EQ(check.affected_patients, std::set{l.patient});
    // Counts logged versions whose row is gone. An altered envelope leaves its row in place and
    // gives 0.
    EXPECT_EQ(check.missing_count, c.missing);
  }
}

}  // namespace
}  // namespace hv::app
