/*
 * Checks how stored audit rows are turned into the entries to be shown, and when an entry counts
 * as verified. Page holds the replayed state of an invented vault in memory, makes rows and hands
 * both to build_audit_rows, so no database and no real signature takes part. A test adjusts the
 * fields of a Page first and then calls rows or verified, which read the state as it is at that
 * moment. The last test pins the exact text of a change detail.
 */
#include "session/audit_rows.hpp"
#include <hv/crypto/sign.hpp>

#include "audit_fixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace hv::app {
namespace {

using testing::bytes32;
using testing::uuid_of;
namespace act = audit_action;

// Gives the same ids as make_member, with n in the last byte.
domain::StaffId staff(std::uint8_t n) { return domain::StaffId{uuid_of(0x30, n)}; }

struct Page {
  StaffRegistry registry;
  std::set<domain::StaffId> receipts, recovery_uses;
  std::optional<RecoveryPrincipal> recovery;
  std::map<hv::Uuid, domain::Demographics> patients;
  // Entries with this seq or a higher one are not verified; empty sets no such limit.
  std::optional<std::uint64_t> failed_at;
  testing::Signer signer = testing::make_signer(5);

  Page() {
    // The last argument is the seq at which the member was added; std::nullopt marks a founding
    // member.
    add(1, domain::Role::Admin, "Admin", std::nullopt);
    add(2, domain::Role::Doctor, "Doctor", std::nullopt);  // founding doctor
    add(3, domain::Role::Nurse, "Nurse", std::nullopt);
    add(4, domain::Role::Doctor, "Later doctor", 30);    // added, took up a key
    add(5, domain::Role::Doctor, "Waiting doctor", 31);  // added, no key
    // Members 4 and 5 are both added doctors, and this receipt is what lets only member 4 grant
    // keys.
    receipts.insert(staff(4));
    domain::Demographics d;
    d.family_name = "Kovalenko";
    d.given_name = "Iryna";
    patients.emplace(uuid_of(0x40), d);
  }
  void add(std::uint8_t n, domain::Role role, std::string name,
           std::optional<std::uint64_t> added) {
    ReplayedStaff m;
    m.profile.id = staff(n);
    m.profile.display_name = std::move(name);
    m.profile.role = role;
    m.added_at = added;
    registry.emplace(m.profile.id, m);
  }
  // Entry hash and signature keep their defaults: the verdict tested here comes from seq, action,
  // actor and page state, not from cryptography.
  store::AuditRow entry(std::uint64_t seq, std::string_view action,
                        std::optional<domain::StaffId> actor) const {
    store::AuditRow r;
    r.seq = seq;
    r.at_ms = 1'700'000'000'123;
    r.action = std::string(action);
    if (actor) r.actor_id = actor->uuid.bytes;
    r.signer_key = signer.public_key();
    return r;
  }
  std::vector<AuditEntryView> rows(std::vector<store::AuditRow> entries) const {
    // Filled by position, so the order must match the struct. The lambda holds this and returns a
    // pointer into patients, so the state is used only within this call.
    const AuditPageState state{failed_at,
                               registry,
                               receipts,
                               recovery_uses,
                               recovery,
                               [this](const hv::Uuid& id) -> const domain::Demographics* {
                                 const auto it = patients.find(id);
                                 return it == patients.end() ? nullptr : &it->second;
                               }};
    return build_audit_rows(std::move(entries), state);
  }
  // Uses seq 10, which lies below the added marks 30 and 31. Member 4 still passes, so here the
  // mark counts by being set, not by its number.
  bool verified(std::string_view action, std::optional<domain::StaffId> actor) const {
    return rows({entry(10, action, actor)})[0].verified;
  }
};

TEST(AuditRows, SignerRulesByAction) {
  const Page p;
  struct Case {
    std::string_view action;
    std::optional<std::uint8_t> actor;
    bool verified;
  };
  // Staff changes, app updates and rollback acknowledgements need an administrator. Key grants and
  // clinical key rotations need a clinical member who holds the key, and a key receipt needs a
  // recorded receipt. Other actions pass even for the unknown member 9.
  const std::vector<Case> cases{
      {act::kStaffRemoved, 3, false},  // a nurse removing staff
      {act::kStaffRemoved, 1, true},
      {act::kStaffAdded, std::nullopt, false},  // restricted and without an actor
      {act::kAppUpdateStarted, 2, false},
      {act::kVaultRollbackAcknowledged, 1, true},
      {act::kStaffKeyGranted, 2, true},   // founding doctor
      {act::kStaffKeyGranted, 4, true},   // took up a key
      {act::kStaffKeyGranted, 5, false},  // waiting for one
      {act::kStaffKeyGranted, 1, false},
      {act::kVaultClinicalKeyRotated, 3, true},
      {act::kVaultClinicalKeyRotated, 1, false},
      {act::kStaffKeyReceived, 4, true},
      {act::kStaffKeyReceived, 2, false},  // founding doctor never took a grant up
      {act::kStaffKeyReceived, 9, false},  // unknown
      {act::kChartOpened, 9, true},        // other actions: allowed
      {act::kVaultSeeded, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " by " + (c.actor ? std::to_string(*c.actor) : "none"));
    EXPECT_EQ(p.verified(c.action, c.actor ? std::optional(staff(*c.actor)) : std::nullopt),
              c.verified);
  }
}

TEST(AuditRows, FieldsAndTheFailurePoint) {
  Page p;
  p.failed_at = 40;
  store::AuditRow known = p.entry(39, act::kChartOpened, staff(2));
  known.patient_id = uuid_of(0x40).bytes;
  known.record_id = uuid_of(0x50).bytes;
  known.detail = "text";
  // The signer rules let an unknown actor open a chart, so this row fails only because its seq
  // equals the failure point.
  store::AuditRow missing = p.entry(40, act::kChartOpened, staff(9));
  missing.patient_id = uuid_of(0x41).bytes;
  missing.at_ms = 253'402'300'800'000;  // 10000-01-01T00:00Z: past the last time shown
  missing.signer_key = {};
  store::AuditRow last_ms = p.entry(41, act::kSessionLocked, std::nullopt);
  last_ms.at_ms = 253'402'207'200'000;  // 9999-12-30T22:00Z, the last time shown
  store::AuditRow past_last = p.entry(42, act::kSessionLocked, std::nullopt);
  past_last.at_ms = 253'402'207'200'001;
  const auto rows = p.rows({known, missing, last_ms, past_last});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].verified);
  EXPECT_FALSE(rows[1].verified);
  EXPECT_FALSE(rows[2].verified);
  // The 123 ms beyond the whole seconds become 123'000'000 ns.
  EXPECT_EQ(rows[0].at, (hv::Timestamp{1'700'000'000, 123'000'000}));
  EXPECT_EQ(rows[0].actor, (Author{staff(2), "Doctor", domain::Role::Doctor}));
  EXPECT_EQ(rows[0].patient_name, "Kovalenko Iryna");
  EXPECT_EQ(rows[0].record_id, uuid_of(0x50));
  EXPECT_EQ(rows[0].detail, "text");
  EXPECT_EQ(rows[0].action, "chart.opened");
  EXPECT_EQ(rows[0].signer_fingerprint, crypto::format_key_fingerprint(p.signer.public_key()));
  // An unknown actor keeps the id and gets the name "?" with no role; an unknown patient keeps the
  // id and gets no name at all.
  EXPECT_EQ(rows[1].actor, (Author{staff(9), "?", std::nullopt}));
  EXPECT_EQ(rows[1].patient_id, uuid_of(0x41));
  EXPECT_FALSE(rows[1].patient_name);
  EXPECT_EQ(rows[1].at, hv::Timestamp{});
  EXPECT_EQ(rows[1].signer_fingerprint, "invalid");
  EXPECT_EQ(rows[2].at, (hv::Timestamp{253'402'207'200, 0}));
  EXPECT_FALSE(rows[2].actor);
  // One millisecond past the limit, the time falls back to the default Timestamp.
  EXPECT_EQ(rows[3].at, hv::Timestamp{});
}

TEST(AuditRows, RecoveryPrincipalRowsHaveNoActor) {
  Page p;
  const domain::StaffId principal{uuid_of(0x90)};
  p.recovery_uses.insert(principal);
  // The principal is not in the registry. Only the recovery state makes staff.added pass the
  // administrator rule and leaves the actor empty, where an unknown member would show as "?".
  const auto rows = p.rows(
      {p.entry(50, act::kVaultRecoveryUsed, principal), p.entry(51, act::kStaffAdded, principal)});
  for (const auto& r : rows) {
    EXPECT_FALSE(r.actor);
    EXPECT_TRUE(r.verified);
  }
  // A configured, not yet used principal counts too.
  Page q;
  q.recovery = RecoveryPrincipal{std::nullopt, principal, {}, {}};
  EXPECT_TRUE(q.verified(act::kStaffAdded, principal));
}

}  // namespace
}  // namespace hv::app

namespace hv::app {
namespace {

TEST(AuditChangeDetail, CompactVersionFirstAndZeroHash) {
  // Setting the first and the last byte makes a reversed or shifted id visible. The whole text is
  // compared, so an added space or swapped keys would fail too.
  hv::Uuid version;
  version.bytes[0] = 0x01;
  version.bytes[15] = 0xff;
  auto text = encode_change_detail(version, crypto::Digest32{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":"01000000-0000-0000-0000-0000000000ff","content":")" +
                       std::string(64, '0') + "\"}");
}

}  // namespace
}  // namespace hv::app
