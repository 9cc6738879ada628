// Staff management on a real signed-in session: the staff list and who may
// read it, adding a member through the header commit, and granting the
// clinical key to a member who waits for it.

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using domain::Department;
using domain::NewMember;
using domain::Role;
using session_testing::SessionFixture;
using vault_testing::why;

// Long enough (24 characters against the minimum of 12) and free of every username used here, so a
// refusal in a test that passes it has another cause.
constexpr std::string_view kGoodPassphrase = "Correct horse battery 99";

// The result is checked twice because the read itself can fail and a log can also have no head.
// EXPECT is used since gtest's ASSERT macros need a void function; on failure the test is already
// marked failed and 0 is returned instead of dereferencing nothing.
std::uint64_t head_of(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  auto head = repo.select_audit_head();
  EXPECT_TRUE(head && *head);
  return head && *head ? (*head)->seq : 0;
}

// Returns a copy of the newest log row, read from the store rather than from the session's
// replayed state. An empty row stands in when there is none, so the caller's comparisons fail
// without a bad dereference.
store::AuditRow last_entry(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  auto last = repo.select_last_audit_entry();
  EXPECT_TRUE(last && *last);
  return last && *last ? **last : store::AuditRow{};
}

// Reads the file anew instead of using the session's cached header, so a test can compare the two
// and tell what was really committed.
store::VaultHeader header_on_disk(const SessionFixture& f) {
  auto loaded = store::read_vault_header(f.paths());
  EXPECT_TRUE(loaded);
  return loaded ? loaded->header : store::VaultHeader{};
}

NewMember new_member(std::string username, std::string display, Role role,
                     std::optional<Department> dept = Department::InternalMedicine) {
  return NewMember{std::move(username), std::move(display), role,
                   role == Role::Admin ? std::nullopt : dept};
}

// Turns the view returned by add_staff into the credentials the fixture signs in with. The view
// carries no passphrase, so the caller must give the same one that was used when adding. The
// username comes from the view because add_staff may have normalized it.
session_testing::Member as_member(const StaffMember& view, std::string_view passphrase) {
  session_testing::Member m;
  m.username = view.username;
  m.passphrase = std::string(passphrase);
  m.id = view.id;
  m.role = view.role;
  m.department = view.department;
  return m;
}

// ---- list_staff -----------------------------------------------------------------------

TEST(SessionListStaff, AdministratorsAndGrantingDoctorsOnly) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  session_state(admin).member.vault_keys.demographics.reset();  // not needed for the list
  auto listed = list_staff(admin);
  ASSERT_TRUE(listed) << why(listed);
  // The fixture enrolls one administrator, one doctor and one nurse.
  ASSERT_EQ(listed->size(), 3u);
  for (const StaffMember& m : *listed) {
    EXPECT_TRUE(m.can_sign_in);
    EXPECT_EQ(m.clinical_access,
              m.role == Role::Admin ? ClinicalAccess::NotClinical : ClinicalAccess::Granted);
  }

  Session doctor = f.sign_in(Role::Doctor);
  EXPECT_TRUE(list_staff(doctor));

  Session nurse = f.sign_in(Role::Nurse);
  // The nurse does hold the clinical key, so the refusal below is due to the role and not to a
  // missing key.
  ASSERT_TRUE(session_state(nurse).member.vault_keys.clinical);
  auto refused = list_staff(nurse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::Forbidden);

  // A member without a slot in the header cannot sign in.
  const std::string doctor_text = domain::format_entity_id(f.doctor().id);
  // Only this session's copy of the header changes; the file keeps the slot. Slots name their
  // member by the text form of the id, hence the formatted string.
  std::erase_if(session_state(admin).vault.header.slots,
                [&](const store::KeySlot& k) { return k.staffId == doctor_text; });
  auto without_slot = list_staff(admin);
  ASSERT_TRUE(without_slot);
  // Expects false for exactly the doctor and true for the other two, so the doctor stays listed
  // although the slot is gone.
  for (const StaffMember& m : *without_slot) EXPECT_EQ(m.can_sign_in, m.id != f.doctor().id);

  // A doctor without the clinical key may not list either.
  session_state(doctor).member.vault_keys.clinical.reset();
  EXPECT_FALSE(list_staff(doctor));
}

TEST(SessionListStaff, SortedByDisplayNameBytesStableOverStaffIds) {
  SessionFixture f;
  Session s = f.sign_in(Role::Admin);
  // A reference into the session's own registry: members planted here are seen by list_staff
  // without any log entry.
  auto& registry = session_state(s).replayed.staff;
  ReplayedStaff base = registry.begin()->second;
  // Clones an existing member and changes only what the test needs. The ids differ just in their
  // last byte, so n alone decides their order, and the username is made unique from n as well.
  auto add = [&](std::uint8_t n, std::string name, bool removed = false) {
    ReplayedStaff e = base;
    e.profile.id.uuid.bytes = {};
    e.profile.id.uuid.bytes[0] = 0xF0;
    e.profile.id.uuid.bytes[15] = n;
    e.profile.display_name = std::move(name);
    e.profile.username = "extra" + std::to_string(n);
    if (removed) e.removed_at = 99;
    registry[e.profile.id] = e;
    return e.profile.id;
  };
  // The higher id is added first on purpose: the two equal names must come out in id order, 2
  // before 9, and not in the order of insertion.
  const auto second_same = add(9, "Same");
  const auto first_same = add(2, "Same");
  add(3, "same");
  add(4, "Sam");
  // The first byte, 0xC3, exceeds 'z' (0x7A) only when bytes compare as unsigned. The second hex
  // escape ends at 'm', which is not a hex digit.
  add(5, "\xc3\x89mile");  // É sorts after every ASCII letter
  add(6, "Gone", true);

  auto listed = list_staff(s);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const StaffMember& m : *listed) names.push_back(m.display_name);
  // Eight names: three from the fixture and five of the six extras, as the removed "Gone" is left
  // out. "Sam" precedes "Same" as its prefix, and the first bytes run 'S' 0x53, 'T' 0x54, 's'
  // 0x73, 0xC3, so upper case comes before lower case.
  const std::vector<std::string> expected = {"Sam",         "Same",       "Same", "Test admin",
                                             "Test doctor", "Test nurse", "same", "\xc3\x89mile"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ((*listed)[1].id, first_same);
  EXPECT_EQ((*listed)[2].id, second_same);
}

// ---- add_staff --------------------------------------------------------------------------

TEST(SessionAddStaff, ANewClinicianWaitsForAGrantAndCanSignIn) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  auto added =
      add_staff(admin, new_member("  New.Doc  ", "New Doctor", Role::Doctor), kGoodPassphrase);
  ASSERT_TRUE(added) << why(added);
  // The name was given as "  New.Doc  ": surrounding blanks are dropped and letters lowered before
  // it is stored.
  EXPECT_EQ(added->username, "new.doc");
  EXPECT_EQ(added->display_name, "New Doctor");
  EXPECT_TRUE(added->can_sign_in);
  // Adding a clinician does not hand over the clinical key; that takes a separate
  // grant_clinical_access call.
  EXPECT_EQ(added->clinical_access, ClinicalAccess::AwaitingGrant);

  // The header holds the slot, the log the entry, the session the member.
  const store::VaultHeader header = header_on_disk(f);
  const std::string id_text = domain::format_entity_id(added->id);
  EXPECT_TRUE(std::any_of(header.slots.begin(), header.slots.end(),
                          [&](const store::KeySlot& k) { return k.staffId == id_text; }));
  // The session must go on with the header just committed, or its next comparison against the file
  // would start from an old copy.
  EXPECT_EQ(session_state(admin).vault.header, header);
  const store::AuditRow last = last_entry(admin);
  EXPECT_EQ(last.action, audit_action::kStaffAdded);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(f.admin().id.uuid.bytes));
  auto detail = decode_enrollment_detail(detail_of(last));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->staff.id, added->id);
  EXPECT_EQ(detail->staff.username, "new.doc");
  const auto& entry = session_state(admin).replayed.staff.at(added->id);
  // The registry entry carries the sequence number of its own log entry, tying the session's state
  // to the log.
  EXPECT_EQ(entry.added_at, std::optional<std::uint64_t>(last.seq));
  // The returned fingerprint, the session's registry and the log detail must all describe the same
  // signing key; this line and the next link the three.
  EXPECT_EQ(added->key_fingerprint, crypto::format_key_fingerprint(entry.signing_key));
  EXPECT_EQ(detail->signing_key, to_hex(entry.signing_key));

  // The new member signs in with the vault and demographics keys only.
  Session newcomer = f.sign_in(as_member(*added, kGoodPassphrase));
  EXPECT_TRUE(session_state(newcomer).member.vault_keys.vault);
  EXPECT_TRUE(session_state(newcomer).member.vault_keys.demographics);
  EXPECT_FALSE(session_state(newcomer).member.vault_keys.clinical);
  EXPECT_FALSE(newcomer.info().permissions.read_clinical);
  // Not yet granted: may neither list staff nor grant.
  EXPECT_FALSE(list_staff(newcomer));

  auto admin2 =
      add_staff(admin, new_member("second.admin", "Second Admin", Role::Admin), kGoodPassphrase);
  ASSERT_TRUE(admin2) << why(admin2);
  EXPECT_EQ(admin2->clinical_access, ClinicalAccess::NotClinical);
  EXPECT_EQ(admin2->department, std::nullopt);
}

TEST(SessionAddStaff, RefusalsWriteNothing) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  // Log head and header file are both recorded before any attempt, since a successful add changes
  // each of them.
  const std::uint64_t head = head_of(admin);
  const store::VaultHeader header = header_on_disk(f);
  struct Case {
    NewMember member;
    std::string passphrase;
    std::string_view field, reason;
  };
  // Each case breaks one rule and is otherwise acceptable. "weakling passphrase" has 19
  // characters, so length is no reason to refuse it, while "short" has 5. "DOCTOR" collides with
  // the fixture's lower-case username only after normalization.
  const std::vector<Case> cases = {
      {new_member("ab", "Short", Role::Nurse), std::string(kGoodPassphrase), "username",
       domain::kUsernameRule},
      {new_member("nodept", "No Dept", Role::Nurse, std::nullopt), std::string(kGoodPassphrase),
       "department", "required for clinical staff"},
      {new_member("weakling", "Weak", Role::Nurse), "weakling passphrase", "passphrase",
       "contains the username"},
      {new_member("fresh", "Fresh", Role::Nurse), "short", "passphrase",
       "fewer than 12 characters"},
      {new_member("DOCTOR", "Doppelganger", Role::Doctor), std::string(kGoodPassphrase), "username",
       "already taken"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the trace tells which one failed.
    SCOPED_TRACE(c.member.username);
    auto r = add_staff(admin, c.member, c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
    EXPECT_EQ(r.error().field(), c.field);
    EXPECT_EQ(r.error().reason(), c.reason);
  }
  EXPECT_EQ(head_of(admin), head);
  EXPECT_EQ(header_on_disk(f), header);

  Session doctor = f.sign_in(Role::Doctor);
  // The member and passphrase are valid and the doctor holds the clinical key, so only the
  // caller's role can cause this refusal.
  auto forbidden = add_staff(doctor, new_member("other", "Other", Role::Nurse), kGoodPassphrase);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().kind(), AppErrorKind::Forbidden);
}

TEST(SessionAddStaff, ARemovedMembersUserNameMayBeGivenAgain) {
  SessionFixture f;
  {
    // The log records the nurse's removal (the header still holds the slot).
    Session admin = f.sign_in(Role::Admin);
    auto detail = encode_removed_detail(f.nurse().id);
    ASSERT_TRUE(detail);
    AuditEntryDraft draft{std::string(audit_action::kStaffRemoved), f.admin().id, std::nullopt,
                          std::nullopt, *detail};
    // Appends to the log alone. The session is then closed, and the next sign-in replays the log
    // and learns of the removal.
    ASSERT_TRUE(admin.append_audit(draft));
  }
  Session admin = f.sign_in(Role::Admin);
  auto listed = list_staff(admin);
  ASSERT_TRUE(listed);
  // The administrator and the doctor remain of the original three.
  EXPECT_EQ(listed->size(), 2u);
  for (const StaffMember& m : *listed) EXPECT_NE(m.id, f.nurse().id);

  auto added = add_staff(admin, new_member("nurse", "Nurse Again", Role::Nurse), kGoodPassphrase);
  ASSERT_TRUE(added) << why(added);
  const store::VaultHeader header = header_on_disk(f);
  const std::string old_text = domain::format_entity_id(f.nurse().id);
  // The commit that adds the new nurse also drops the removed member's leftover slot from the
  // header.
  EXPECT_TRUE(std::none_of(header.slots.begin(), header.slots.end(),
                           [&](const store::KeySlot& k) { return k.staffId == old_text; }));
  Session again = f.sign_in(as_member(*added, kGoodPassphrase));
  // The reused username must lead to the new id, not to the removed member's.
  EXPECT_EQ(session_state(again).member.user.staff_id, added->id);
}

TEST(SessionAddStaff, AFailedCommitStillTakesUpTheFreshReplay) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  // Another session adds a member the first one has not replayed.
  {
    Session other = f.sign_in(Role::Admin);
    // The first session's registry still lacks "late" after this, because it signed in earlier.
    ASSERT_TRUE(add_staff(other, new_member("late", "Late", Role::Nurse), kGoodPassphrase));
  }
  auto r = add_staff(admin, new_member("late", "Late Again", Role::Nurse), kGoodPassphrase);
  ASSERT_FALSE(r);
  // The first session can only know this from a replay made during the call, as its own registry
  // did not contain the name.
  EXPECT_EQ(r.error().reason(), "already taken");
  const auto& registry = session_state(admin).replayed.staff;
  // The refused call added nothing of its own, yet the replayed state is kept, so the session now
  // knows the other session's member.
  EXPECT_TRUE(std::any_of(registry.begin(), registry.end(),
                          [](const auto& e) { return e.second.profile.username == "late"; }));
}

// ---- grant_clinical_access --------------------------------------------------------------

TEST(SessionGrantClinicalAccess, SealsTheClinicalKeyToTheWaitingMember) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  auto added =
      add_staff(admin, new_member("waiting", "Waiting Nurse", Role::Nurse), kGoodPassphrase);
  ASSERT_TRUE(added) << why(added);

  // The doctor signs in after the add, so this session's replay already includes the waiting nurse
  // and counts one pending grant.
  Session doctor = f.sign_in(Role::Doctor);
  ASSERT_EQ(doctor.info().pending_grants, 1u);
  auto granted = grant_clinical_access(doctor, added->id);
  ASSERT_TRUE(granted) << why(granted);
  // The grant lies in the header, but the member has not opened it yet; that happens at the
  // member's next sign-in.
  EXPECT_EQ(granted->clinical_access, ClinicalAccess::AwaitingSignIn);
  EXPECT_EQ(doctor.info().pending_grants, 0u);

  const store::VaultHeader header = header_on_disk(f);
  const std::string id_text = domain::format_entity_id(added->id);
  // Exactly one grant must match, so a duplicate for the same recipient and key set would fail
  // too.
  ASSERT_EQ(std::count_if(header.grants.begin(), header.grants.end(),
                          [&](const store::KeyGrant& g) {
                            return g.recipient == id_text && g.keys == kKeySetClinical;
                          }),
            1);
  const store::AuditRow last = last_entry(doctor);
  EXPECT_EQ(last.action, audit_action::kStaffKeyGranted);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(f.doctor().id.uuid.bytes));
  auto detail = decode_key_granted_detail(detail_of(last));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->staff, added->id);
  // The log names the key by an id derived from it, not by the key itself. Deriving the id from
  // the doctor's own key shows that the granted key is the one the doctor holds.
  auto key_id = derive_key_id(*session_state(doctor).member.vault_keys.clinical);
  ASSERT_TRUE(key_id);
  EXPECT_EQ(detail->clinical, to_hex(*key_id));
  EXPECT_EQ(session_state(doctor).replayed.clinical_grants.at(added->id).back(), *key_id);

  // Already granted: not awaiting any more.
  auto again = grant_clinical_access(doctor, added->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppErrorKind::Invalid);

  // When the header's grant goes before it is taken up, the member waits again.
  auto& grants = session_state(doctor).vault.header.grants;
  // Erased only from the doctor's in-memory header. The log still records the grant, so the state
  // must depend on the header too. The file keeps its grant, which the nurse's sign-in below
  // relies on.
  std::erase_if(grants, [&](const store::KeyGrant& g) { return g.recipient == id_text; });
  EXPECT_EQ(doctor.clinical_access_of(session_state(doctor).replayed.staff.at(added->id)),
            ClinicalAccess::AwaitingGrant);

  // The member's next sign-in opens the grant.
  Session nurse = f.sign_in(as_member(*added, kGoodPassphrase));
  EXPECT_TRUE(session_state(nurse).member.vault_keys.clinical);
}

TEST(SessionGrantClinicalAccess, AFailedCommitLeavesTheSessionUnchanged) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  auto added =
      add_staff(admin, new_member("waiting", "Waiting Nurse", Role::Nurse), kGoodPassphrase);
  ASSERT_TRUE(added) << why(added);
  Session doctor = f.sign_in(Role::Doctor);
  // This and the next line take copies, not references, so they still hold the earlier state when
  // compared after the failed grant.
  const store::VaultHeader session_header = session_state(doctor).vault.header;
  const auto grants = session_state(doctor).replayed.clinical_grants;
  // The header on disk now names another genesis: the commit refuses it.
  store::VaultHeader other = header_on_disk(f);
  // Only the genesis changes; caller and recipient are both valid, so the refusal must come from
  // comparing the header on disk with the session's.
  other.genesis = std::string(64, 'a');
  ASSERT_TRUE(store::write_vault_header(f.paths(), other));
  auto r = grant_clinical_access(doctor, added->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(r.error().message(), "vault header changed during the session");
  EXPECT_EQ(session_state(doctor).vault.header, session_header);
  EXPECT_EQ(session_state(doctor).replayed.clinical_grants, grants);
  // The member still counts as waiting, so the failed attempt left no half-made grant in the
  // session.
  EXPECT_EQ(doctor.clinical_access_of(session_state(doctor).replayed.staff.at(added->id)),
            ClinicalAccess::AwaitingGrant);
}

TEST(SessionGrantClinicalAccess, RefusesWhoMayNotGrantAndWhoIsNotWaiting) {
  SessionFixture f;
  Session admin = f.sign_in(Role::Admin);
  auto added =
      add_staff(admin, new_member("late.doc", "Late Doctor", Role::Doctor), kGoodPassphrase);
  ASSERT_TRUE(added) << why(added);
  Session doctor = f.sign_in(Role::Doctor);
  const std::uint64_t head = head_of(doctor);

  struct Case {
    domain::StaffId recipient;
    AppErrorKind kind;
  };
  domain::StaffId unknown;
  // An id no enrolled member has, so the answer is NotFound, unlike known members who are merely
  // not waiting.
  unknown.uuid.bytes[0] = 0x77;
  const std::vector<Case> cases = {
      {f.doctor().id, AppErrorKind::Invalid},  // oneself
      {f.admin().id, AppErrorKind::Invalid},   // an administrator
      {f.nurse().id, AppErrorKind::Invalid},   // enrolled at creation
      {unknown, AppErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto r = grant_clinical_access(doctor, c.recipient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == AppErrorKind::Invalid) {
      EXPECT_EQ(r.error().field(), "staff");
      EXPECT_EQ(r.error().reason(), "not awaiting clinical access");
    }
  }
  // A removed recipient is not found.
  session_state(doctor).replayed.staff.at(added->id).removed_at = 1;
  auto removed = grant_clinical_access(doctor, added->id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), AppErrorKind::NotFound);
  // The removal was set only in this session's registry, never in the log, so it is taken back
  // here.
  session_state(doctor).replayed.staff.at(added->id).removed_at.reset();
  // Covers all the refusals above: none of them appended to the log.
  EXPECT_EQ(head_of(doctor), head);

  // The recipient is really waiting, so both refusals concern the caller. The nurse is refused
  // despite holding the clinical key.
  for (Role role : {Role::Nurse, Role::Admin}) {
    Session other = f.sign_in(role);
    auto r = grant_clinical_access(other, added->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
  }
  // The new doctor holds no clinical access yet and may not grant.
  Session late = f.sign_in(as_member(*added, kGoodPassphrase));
  // The new doctor tries to grant to themselves. As a waiting member they would be a valid
  // recipient, so Forbidden here, against Invalid for the enrolled doctor above, comes from the
  // caller's lack of clinical access.
  auto r = grant_clinical_access(late, added->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
}

}  // namespace
}  // namespace hv::app
