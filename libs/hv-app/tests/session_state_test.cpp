// The session's state, its permissions, the role rule and the patient access
// rule with break glass, against a fake clock and an in-memory database.

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace hv::app {
namespace {

using domain::Department;
using domain::RecordKind;
using domain::Role;

using test_support::FakeClock;

using test_support::MemoryWitness;

// Builds an unlocked vault by hand, wraps it in a Session and checks what the session answers and
// what it leaves behind. Fixture::make supplies the signed-in member staff(1), fresh keys, an
// empty database and three patients. A test changes that UnlockedVault before moving it into the
// Session, and afterwards reads the same state through session_state. Break glass tests move the
// shared clock and compare the audit log with the grants held in memory. Ids are built from one
// small number in the last byte, so the same number gives the same id wherever it is used.
domain::StaffId staff(std::uint8_t n) {
  domain::StaffId id;
  id.uuid.bytes[15] = n;
  return id;
}
// The leading 0xA0 keeps patient ids apart from staff ids built from the same number, so a mix-up
// of the two can't match by accident.
hv::Uuid patient(std::uint8_t n) {
  hv::Uuid id;
  id.bytes[0] = 0xA0;
  id.bytes[15] = n;
  return id;
}

// A registry entry as a replay of the audit log would give it. The two numbers are log positions:
// no added position stands for a founder, and a set removed position marks a removed member who
// still has an entry. Names come from the id's last byte, so staff(9) is "user9" and "Member 9".
ReplayedStaff replayed(domain::StaffId id, Role role, std::optional<std::uint64_t> added,
                       std::optional<std::uint64_t> removed = std::nullopt) {
  ReplayedStaff s;
  s.profile.id = id;
  s.profile.username = "user" + std::to_string(id.uuid.bytes[15]);
  s.profile.display_name = "Member " + std::to_string(id.uuid.bytes[15]);
  s.profile.role = role;
  // An administrator belongs to no department, which matches the member that Fixture::make signs
  // in.
  if (role != Role::Admin) s.profile.department = Department::Surgery;
  s.added_at = added;
  s.removed_at = removed;
  return s;
}

// The clock and the witness are held by shared pointer here and in the vault, so a test can still
// move time or count saves after the vault has been moved into a Session.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(hv::Timestamp{1'700'000'000, 0});
  std::shared_ptr<MemoryWitness> witness = std::make_shared<MemoryWitness>();

  // The department applies to the signed-in member alone and is dropped for an administrator. The
  // registry entry for staff(1) gets its department from replayed() instead, so passing another
  // department here would make the two differ.
  UnlockedVault make(Role role, bool clinical,
                     std::optional<Department> dept = Department::Surgery) {
    auto db_key = store::generate_database_key();
    EXPECT_TRUE(db_key);
    auto db = store::open_memory_db(*db_key);
    EXPECT_TRUE(db);
    UnlockedVault v(std::move(*crypto::generate_secret_key()),
                    std::move(*crypto::generate_signing_key()),
                    std::move(*crypto::generate_secret_key()), std::move(*db));
    v.member.user = {"me", "Me", staff(1), role, role == Role::Admin ? std::nullopt : dept};
    v.member.vault_keys.vault = *crypto::generate_secret_key();
    // The clinical key is optional because a member may be signed in before getting it.
    // PermissionsFollowRoleAndClinicalKey uses this to show a doctor without the key.
    if (clinical) v.member.vault_keys.clinical = *crypto::generate_secret_key();
    v.vault.clock = clock;
    v.vault.witness_store = witness;
    // The signed-in member has to be in the registry too. Tests that count staff start from this
    // one entry.
    v.replayed.staff.emplace(staff(1), replayed(staff(1), role, std::nullopt));
    domain::Demographics own;
    own.family_name = "Own";
    own.given_name = "Patient";
    own.department = Department::Surgery;
    domain::Demographics other = own;
    other.family_name = "Other";
    other.department = Department::Neurology;
    // The three patients cover the outcomes of the access rule for a member of Surgery: patient 1
    // is open, patient 2 belongs to Neurology, and patient 3 is in Surgery but its demographics
    // are marked unverified.
    v.book.patients.push_back(build_patient_index_entry(patient(1), own, true, std::nullopt));
    v.book.patients.push_back(build_patient_index_entry(patient(2), other, true, std::nullopt));
    v.book.patients.push_back(build_patient_index_entry(patient(3), own, false, std::nullopt));
    return v;
  }
};

// Uses the sequence number of the newest entry as the count. This works because the first entry
// has number 1 and numbers go up by one; an empty log has no head and gives 0.
std::size_t audit_count(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  auto head = repo.select_audit_head();
  EXPECT_TRUE(head);
  return *head ? static_cast<std::size_t>((*head)->seq) : 0;
}

TEST(SessionState, SerialsCountUpWithinTheProcess) {
  Fixture f;
  Session a(f.make(Role::Doctor, true));
  Session b(f.make(Role::Doctor, true));
  // Holds because no other session is made between the two. One built in between would take the
  // number b expects.
  EXPECT_EQ(b.serial(), a.serial() + 1);
  // Taking the state out and wrapping it again makes a new session, not a continued one. If a has
  // serial 5, b has 6 and c gets 7, although c holds b's vault.
  UnlockedVault back = take_session_state(std::move(b));
  Session c(std::move(back));
  EXPECT_EQ(c.serial(), a.serial() + 2);
}

TEST(SessionState, PermissionsFollowRoleAndClinicalKey) {
  Fixture f;
  struct Case {
    Role role;
    bool clinical;
    bool read, exp, audit, grant;
    // Compared as a vector, so the order of the kinds is checked as well as their presence.
    std::vector<RecordKind> kinds;
  };
  // The third row shows that a doctor without the clinical key loses reading, export, granting and
  // writing alike. The last shows the reverse: holding the key gives an administrator no clinical
  // permission.
  const std::vector<Case> cases = {
      {Role::Doctor,
       true,
       true,
       true,
       false,
       true,
       {RecordKind::Condition, RecordKind::Allergy, RecordKind::Medication, RecordKind::Observation,
        RecordKind::Note, RecordKind::Encounter, RecordKind::Triage}},
      {Role::Nurse,
       true,
       true,
       false,
       false,
       false,
       {RecordKind::Allergy, RecordKind::Observation, RecordKind::Note, RecordKind::Triage}},
      {Role::Doctor, false, false, false, false, false, {}},
      {Role::Admin, true, false, false, true, false, {}},
  };
  for (const Case& c : cases) {
    Session s(f.make(c.role, c.clinical));
    const SessionInfo info = s.info();
    SCOPED_TRACE(static_cast<int>(c.role));
    EXPECT_EQ(info.permissions.read_clinical, c.read);
    EXPECT_EQ(info.permissions.export_records, c.exp);
    EXPECT_EQ(info.permissions.view_audit, c.audit);
    // One column serves two permissions, since viewing the audit log and managing the vault go
    // together in these rows.
    EXPECT_EQ(info.permissions.manage_vault, c.audit);
    EXPECT_EQ(info.permissions.grant_clinical_access, c.grant);
    EXPECT_EQ(info.permissions.writable_kinds, c.kinds);
    // The registry holds just the signed-in member, so nobody is waiting, even where the doctor's
    // row allows granting.
    EXPECT_EQ(info.pending_grants, 0u);
    EXPECT_EQ(info.user.key_fingerprint,
              crypto::format_key_fingerprint(s.signing_key().public_key()));
  }
}

TEST(SessionState, ClinicalAccessAndPendingGrants) {
  Fixture f;
  UnlockedVault v = f.make(Role::Doctor, true);
  v.replayed.staff.emplace(staff(2), replayed(staff(2), Role::Nurse, 5));  // awaiting a grant
  v.replayed.staff.emplace(staff(3),
                           replayed(staff(3), Role::Doctor, 6));  // granted, awaiting sign-in
  v.replayed.staff.emplace(staff(4), replayed(staff(4), Role::Doctor, 7));  // took up a grant
  v.replayed.staff.emplace(staff(5), replayed(staff(5), Role::Admin, 8));
  v.replayed.staff.emplace(staff(6), replayed(staff(6), Role::Nurse, 9, 10));  // removed
  v.replayed.staff.emplace(staff(7),
                           replayed(staff(7), Role::Nurse, std::nullopt, 11));  // removed founder
  // A pending sign-in needs two things to agree: a grant in the log and a header grant for the
  // clinical key set. Staff 3 gets both, here and in the header below.
  v.replayed.clinical_grants[staff(3)] = {};
  v.replayed
      .clinical_grants[staff(2)] = {};  // logged, but the header holds a grant with other keys
  v.vault.header.grants.push_back({domain::format_entity_id(staff(3)), kKeySetClinical, {}, {}});
  // The header grant for staff 2 carries a different key set, so the logged grant alone doesn't
  // count and the member is still awaiting one.
  v.vault.header.grants.push_back({domain::format_entity_id(staff(2)), 5, {}, {}});
  // A member who has taken up a grant counts as a holder and needs no grant left in the header.
  v.replayed.clinical_holders.insert(staff(4));
  Session s(std::move(v));
  const auto& reg = session_state(s).replayed.staff;
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(1))), ClinicalAccess::Granted);
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(2))), ClinicalAccess::AwaitingGrant);
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(3))), ClinicalAccess::AwaitingSignIn);
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(4))), ClinicalAccess::Granted);
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(5))), ClinicalAccess::NotClinical);
  // Removal doesn't change the reported access; it matters for the count of pending grants below.
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(6))), ClinicalAccess::AwaitingGrant);
  EXPECT_EQ(s.clinical_access_of(reg.at(staff(7))), ClinicalAccess::AwaitingGrant);
  // Only members not removed and awaiting a grant count.
  EXPECT_TRUE(s.info().permissions.grant_clinical_access);
  // Staff 2, 6 and 7 all report AwaitingGrant, but 6 and 7 have a removal position, which leaves
  // one.
  EXPECT_EQ(s.info().pending_grants, 1u);
}

TEST(SessionState, AuthorOfUnknownAndRemovedMembers) {
  Fixture f;
  UnlockedVault v = f.make(Role::Doctor, true);
  v.replayed.staff.emplace(staff(9), replayed(staff(9), Role::Nurse, 3, 4));
  Session s(std::move(v));
  const Author unknown = s.author_of(staff(42));
  // An unknown author is no error: the placeholder name comes back with no role and with the id
  // that was asked for, so a view can still show the record.
  EXPECT_EQ(unknown.display_name, "?");
  EXPECT_EQ(unknown.role, std::nullopt);
  EXPECT_EQ(unknown.id, staff(42));
  const Author removed = s.author_of(staff(9));
  // A removed member keeps name and role, so what they wrote earlier still shows its author.
  EXPECT_EQ(removed.display_name, "Member 9");
  EXPECT_EQ(removed.role, Role::Nurse);
}

TEST(SessionState, ApplyAuditReplayReplacesOnlyTheRegistryState) {
  Fixture f;
  UnlockedVault v = f.make(Role::Doctor, true);
  // One entry here and one destination on the next line give the test something to lose if the
  // replay overwrote too much.
  v.replayed.logged_versions.add({});
  v.replayed.backup_destinations = {"/mnt/a"};
  Session s(std::move(v));
  // No replay means nothing to apply: the founder's entry from the fixture must survive.
  s.apply_audit_replay(std::nullopt);
  EXPECT_EQ(session_state(s).replayed.staff.size(), 1u);

  AuditReplay replay;
  replay.staff_registry.emplace(staff(1), replayed(staff(1), Role::Doctor, std::nullopt));
  replay.staff_registry.emplace(staff(2), replayed(staff(2), Role::Nurse, 4));
  replay.clinical_grants[staff(2)] = {Hash32{}};
  // Receipts end up in clinical_holders and recovery uses in retired_principals, so the names
  // differ between the replay and the session's state.
  replay.clinical_receipts.insert(staff(2));
  replay.recovery_uses.insert(staff(8));
  replay.recovery = RecoveryPrincipal{};
  // The replay names another destination on purpose. The session must go on holding /mnt/a, as
  // checked at the end.
  replay.backup_destinations = std::vector<std::string>{"/mnt/b"};
  s.apply_audit_replay(replay);
  EXPECT_EQ(session_state(s).replayed.staff.size(), 2u);
  EXPECT_TRUE(session_state(s).replayed.clinical_holders.contains(staff(2)));
  EXPECT_TRUE(session_state(s).replayed.retired_principals.contains(staff(8)));
  EXPECT_TRUE(session_state(s).replayed.recovery.has_value());
  EXPECT_EQ(session_state(s).replayed.clinical_grants.at(staff(2)).size(), 1u);
  // Fields outside the registry keep their values.
  EXPECT_EQ(session_state(s).replayed.logged_versions.size(), 1u);
  EXPECT_EQ(session_state(s).replayed.backup_destinations, std::vector<std::string>{"/mnt/a"});
}

TEST(RoleRule, Table) {
  const std::vector<RecordKind> nurse_kinds = {RecordKind::Allergy, RecordKind::Observation,
                                               RecordKind::Note, RecordKind::Triage};
  // Walks the seven record kinds by their numeric value. A kind added to the enum needs a higher
  // bound here, or this test passes without looking at it.
  for (int k = 0; k < 7; ++k) {
    const auto kind = static_cast<RecordKind>(k);
    const bool nurse = std::find(nurse_kinds.begin(), nurse_kinds.end(), kind) != nurse_kinds.end();
    EXPECT_TRUE(role_allows(Role::Doctor, Capability::write_record(kind)));
    EXPECT_EQ(role_allows(Role::Nurse, Capability::write_record(kind)).has_value(), nurse);
    EXPECT_FALSE(role_allows(Role::Admin, Capability::write_record(kind)));
  }
  // The three flags are for doctor, nurse and administrator, in that order.
  const std::vector<std::tuple<CapabilityKind, bool, bool, bool>> rows = {
      {CapabilityKind::ReadClinical, true, true, false},
      {CapabilityKind::Export, true, false, false},
      {CapabilityKind::ViewAudit, false, false, true},
      {CapabilityKind::ManageVault, false, false, true},
  };
  for (const auto& [cap, d, n, a] : rows) {
    // These capabilities concern no record kind, so the second member is left empty.
    EXPECT_EQ(role_allows(Role::Doctor, {cap, {}}).has_value(), d);
    EXPECT_EQ(role_allows(Role::Nurse, {cap, {}}).has_value(), n);
    EXPECT_EQ(role_allows(Role::Admin, {cap, {}}).has_value(), a);
    // Runs for the three capabilities a nurse lacks, to check that the refusal is Forbidden and
    // not some other error.
    if (auto r = role_allows(Role::Nurse, {cap, {}}); !r) {
      EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
    }
  }
}

TEST(BreakGlass, Justification) {
  const std::string s500(500, 'x');
  struct Case {
    std::string text;
    std::string_view reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"   ninechars   ", kJustificationTooShort},
      {"abcdefghij\n", ""},
      {"\u00a0abcdefghij\u3000", ""},
      {"abcde\tfghij", kJustificationTooLong},
      {"abcde\nfghij", kJustificationTooLong},
      {"abcde\u0085fghij", kJustificationTooLong},
      {"abcdefghi\x7f", kJustificationTooLong},
      {s500, ""},
      {s500 + "y", kJustificationTooLong},
      {std::string(9, 'x') + "\u00e9", ""},  // counted in characters, not bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", kJustificationTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_justification({BreakGlassReason::Other, c.text});
    if (c.reason.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
      EXPECT_EQ(r.error().field(), "justification");
      EXPECT_EQ(r.error().reason(), c.reason);
    }
  }
}

TEST(BreakGlass, AccessRuleInOrder) {
  Fixture f;
  {
    Session admin(f.make(Role::Admin, true));
    auto r = admin.ensure_patient_access(patient(99), std::nullopt);  // not even looked up
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
  }
  Session s(f.make(Role::Doctor, true));
  // The doctor passes the role check, so the lookup is reached and an unknown patient is reported
  // before break glass comes up.
  auto missing = s.ensure_patient_access(patient(99), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppErrorKind::NotFound);

  auto own = s.ensure_patient_access(patient(1), std::nullopt);
  ASSERT_TRUE(own);
  // Success carries a flag that tells whether access rests on a break glass grant. Here the
  // department alone is enough, so it is false.
  EXPECT_FALSE(*own);

  // Another department, and the own department with unverified demographics.
  for (std::uint8_t p : {std::uint8_t{2}, std::uint8_t{3}}) {
    auto r = s.ensure_patient_access(patient(p), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::BreakGlassRequired);
  }
  auto bad =
      s.ensure_patient_access(patient(2), BreakGlassRequest{BreakGlassReason::Other, "short"});
  ASSERT_FALSE(bad);
  // "short" has 5 characters, below the minimum of 10. A bad request is reported as Invalid and
  // not as BreakGlassRequired, so the caller can tell what to correct.
  EXPECT_EQ(bad.error().kind(), AppErrorKind::Invalid);
  // Neither the refusals nor the ordinary access to patient 1 wrote an entry. Logging an opened
  // chart is left to the views.
  EXPECT_EQ(audit_count(s), 0u);
}

TEST(BreakGlass, GrantLastsOneHourAndIsLogged) {
  Fixture f;
  Session s(f.make(Role::Nurse, true));
  // Unicode white space around the text is left out of the detail.
  const BreakGlassRequest req{BreakGlassReason::ContinuityOfCare,
                              "\u00a0 transferred from ward 3 \u3000"};
  auto first = s.ensure_patient_access(patient(2), req);
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_TRUE(*first);
  ASSERT_EQ(audit_count(s), 1u);
  store::VaultRepo repo(session_state(s).vault.store);
  auto row = repo.select_audit_entry_by_seq(1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->action, "chart.break_glass");
  // The detail is the reason's code, a colon and the trimmed text.
  EXPECT_EQ((*row)->detail, "continuity_of_care: transferred from ward 3");
  EXPECT_EQ((*row)->patient_id, patient(2).bytes);
  EXPECT_EQ((*row)->actor_id, staff(1).uuid.bytes);
  EXPECT_EQ((*row)->at_ms, 1'700'000'000'000u);
  // The start, 1,700,000,000, plus 3,600 seconds.
  EXPECT_EQ(s.break_glass().at(patient(2)), (hv::Timestamp{1'700'003'600, 0}));
  // The head was handed to the witness and is carried into the next write.
  ASSERT_EQ(session_state(s).book.witness_carry.size(), 1u);
  // Witness writes finish in the background, so the wait has to come before the count is read.
  wait_for_witness_writes(std::chrono::seconds(10));
  EXPECT_EQ(f.witness->save_count(), 1);

  // While live: nothing recorded, a given request ignored (even a bad one).
  f.clock->set({1'700'003'599, 999'999'999});
  auto again = s.ensure_patient_access(patient(2), BreakGlassRequest{BreakGlassReason::Other, "x"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(audit_count(s), 1u);
  // Other patients are not covered.
  EXPECT_FALSE(s.ensure_patient_access(patient(3), std::nullopt));

  // At the expiry to the nanosecond the grant no longer holds.
  f.clock->set({1'700'003'600, 0});
  auto expired = s.ensure_patient_access(patient(2), std::nullopt);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), AppErrorKind::BreakGlassRequired);
  auto renewed = s.ensure_patient_access(patient(2), req);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(audit_count(s), 2u);
  // A renewal runs a full hour from the moment it is given, 1,700,003,600 + 3,600, and leaves its
  // own audit entry.
  EXPECT_EQ(s.break_glass().at(patient(2)), (hv::Timestamp{1'700'007'200, 0}));
  // Lets the renewal's witness write finish before the test ends.
  wait_for_witness_writes(std::chrono::seconds(10));
}

TEST(BreakGlass, ClockOutOfRangeAndFailedAppendGrantNothing) {
  Fixture f;
  Session s(f.make(Role::Doctor, true));
  const BreakGlassRequest req{BreakGlassReason::EmergencyCare, "unconscious on arrival"};
  // This is 23:46:40 on the last day of the year 9999, so a grant of one hour would end in the
  // year 10000.
  f.clock->set({253'402'300'000, 0});
  auto late = s.ensure_patient_access(patient(2), req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(late.error().message(), "clock out of range");
  EXPECT_TRUE(s.break_glass().empty());

  // Back to a usable time, so that the append is the one thing left to fail.
  f.clock->set({1'700'000'000, 0});
  // Without its table the audit entry can't be written, while the rest of the store still works.
  ASSERT_TRUE(session_state(s).vault.store.execute("DROP TABLE audit_log"));
  auto failed = s.ensure_patient_access(patient(2), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
  // No grant may exist without its audit entry, or the chart would be open with no trace of why.
  EXPECT_TRUE(s.break_glass().empty());
  // The failed append must also close its transaction, or later writes on this connection couldn't
  // begin their own.
  EXPECT_FALSE(session_state(s).vault.store.in_transaction());
}

}  // namespace
}  // namespace hv::app
