// The guards a key rotation or staff removal passes before it starts: who
// may remove whom, and whether the session still matches the vault on disk.

#include <hv/app/test_support/session_access.hpp>
#include "session/staff_removal.hpp"

#include <gtest/gtest.h>

#include "rotation_fixture.hpp"

namespace hv::app {
namespace {

using namespace rotation_testing;
using domain::Role;

// Only the last byte carries n. The session, its registry and the holder set each build their ids
// separately, so two calls with the same n have to give equal ids.
domain::StaffId member(std::uint8_t n) {
  domain::StaffId id;
  id.uuid.bytes[15] = n;
  return id;
}

// Builds a registry record for member n. With `added` left empty, the cases below expect a doctor
// to count as a clinician outright; with it set, the doctor counts only if the id is also among
// the holders.
ReplayedStaff entry(std::uint8_t n, Role role, std::optional<std::uint64_t> added = std::nullopt,
                    std::optional<std::uint64_t> removed = std::nullopt) {
  ReplayedStaff s;
  s.profile.id = member(n);
  s.profile.username = "user" + std::to_string(n);
  s.profile.role = role;
  if (role != Role::Admin) s.profile.department = domain::Department::Surgery;
  s.added_at = added;
  s.removed_at = removed;
  return s;
}

// A session of member 1 over an empty in-memory database; only the fields
// the guard reads are filled.
Session session_of(Role role, std::vector<ReplayedStaff> others,
                   std::set<domain::StaffId> holders = {}) {
  auto key = store::generate_database_key();
  auto db = store::open_memory_db(*key);
  UnlockedVault v(std::move(*crypto::generate_secret_key()),
                  std::move(*crypto::generate_signing_key()),
                  std::move(*crypto::generate_secret_key()), std::move(*db));
  v.member.user.staff_id = member(1);
  v.member.user.role = role;
  v.replayed.staff.emplace(member(1), entry(1, role));
  // emplace keeps an existing key, and member 1 is already in, so a case that listed its own entry
  // 1 would have it silently dropped in favour of the signed-in role.
  for (ReplayedStaff& s : others) v.replayed.staff.emplace(s.profile.id, std::move(s));
  v.replayed.clinical_holders = std::move(holders);
  return Session(std::move(v));
}

// Each case gets a fresh session, so no outcome depends on the case before it. The guard is called
// directly and nothing is rotated.
TEST(StaffRemovalCheck, RolesAuditStateAndTheRemovalRules) {
  struct Case {
    const char* name;
    Role role;
    std::vector<ReplayedStaff> staff;
    std::set<domain::StaffId> holders;
    // Empty asks for a plain rotation that keeps all staff; a number names the member to remove.
    std::optional<std::uint8_t> remove;
    std::optional<AppErrorKind> kind;  // none: passes
    // Left empty where only the error kind matters; the field and reason are then not compared.
    std::string_view reason = {};
  };
  // The last cases turn on who still counts. Doctor 3 was added at 5: with no holders, removing
  // doctor 2 leaves nobody and gives "last clinician"; with member 3 among the holders the same
  // removal passes. If only a nurse remains, the reason is "last doctor" instead.
  const std::vector<Case> cases = {
      {"plain rotation", Role::Admin, {entry(2, Role::Doctor)}, {}, std::nullopt, std::nullopt},
      {"doctor rotates", Role::Doctor, {}, {}, std::nullopt, AppErrorKind::Forbidden},
      {"nurse removes", Role::Nurse, {entry(2, Role::Nurse)}, {}, 2, AppErrorKind::Forbidden},
      {"unknown member", Role::Admin, {}, {}, 9, AppErrorKind::NotFound},
      {"removed member", Role::Admin, {entry(2, Role::Nurse, 4, 6)}, {}, 2, AppErrorKind::NotFound},
      {"yourself", Role::Admin, {}, {}, 1, AppErrorKind::Invalid, "yourself"},
      {"another admin", Role::Admin, {entry(2, Role::Admin)}, {}, 2, std::nullopt},
      {"last clinician",
       Role::Admin,
       {entry(2, Role::Doctor)},
       {},
       2,
       AppErrorKind::Invalid,
       "last clinician"},
      {"last doctor, a nurse remains",
       Role::Admin,
       {entry(2, Role::Doctor), entry(3, Role::Nurse)},
       {},
       2,
       AppErrorKind::Invalid,
       "last doctor"},
      {"a nurse beside the only doctor",
       Role::Admin,
       {entry(2, Role::Doctor), entry(3, Role::Nurse)},
       {},
       3,
       std::nullopt},
      {"clinician who never took up a grant",
       Role::Admin,
       {entry(2, Role::Doctor, 5)},
       {},
       2,
       std::nullopt},
      {"the other doctor has not taken up the grant",
       Role::Admin,
       {entry(2, Role::Doctor), entry(3, Role::Doctor, 5)},
       {},
       2,
       AppErrorKind::Invalid,
       "last clinician"},
      {"the other doctor took up a grant",
       Role::Admin,
       {entry(2, Role::Doctor), entry(3, Role::Doctor, 5)},
       {member(3)},
       2,
       std::nullopt},
      {"a removed doctor does not count",
       Role::Admin,
       {entry(2, Role::Doctor), entry(3, Role::Doctor, std::nullopt, 8), entry(4, Role::Nurse)},
       {},
       2,
       AppErrorKind::Invalid,
       "last doctor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = session_of(c.role, c.staff, c.holders);
    std::optional<domain::StaffId> target;
    if (c.remove) target = member(*c.remove);
    auto r = check_staff_removal(s, target);
    if (!c.kind) {
      EXPECT_TRUE(r) << why(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().field(), "staff");
      EXPECT_EQ(r.error().reason(), c.reason);
    }
  }
  // A broken log stops every rotation, before the member is looked at.
  Session broken = session_of(Role::Admin, {});
  session_state(broken).vault.audit_failure = 3;
  // Member 9 is not in the registry and would give NotFound on a healthy log, so getting Integrity
  // for it too proves the log is checked first.
  for (std::optional<domain::StaffId> target :
       {std::optional<domain::StaffId>(), std::optional(member(9))}) {
    auto r = check_staff_removal(broken, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(r.error().message(), "the audit log is broken");
  }
}

// One session lives through the whole test while the vault on disk changes under it. Each header
// failure is undone before the next step, so that every error has a single cause; the damaged log
// comes last because it is not repaired.
TEST(RefreshFromVault, TakesTheNewReplayWhileTheMembersSlotIsTheSame) {
  SetupVault v;
  auto state = unlock_by_hand(*v.service, SetupVault::kAdminAccount);
  ASSERT_TRUE(state) << why(state);
  Session s(std::move(*state));
  // A stale registry entry is replaced by the log's registry.
  session_state(s).replayed.staff.emplace(member(77), entry(77, Role::Nurse));
  // The count without the planted entry: three real members become four with number 77, and `real`
  // is three. A refresh that merged the registries instead of replacing them would leave four.
  const std::size_t real = session_state(s).replayed.staff.size() - 1;
  ASSERT_TRUE(refresh_from_vault(s));
  EXPECT_EQ(session_state(s).replayed.staff.size(), real);

  // Only the sealed bytes changed (as after a lock checkpoint): passes.
  auto loaded = store::read_vault_header(v.paths());
  ASSERT_TRUE(loaded);
  store::VaultHeader h = loaded->header;
  auto pos = store::find_name_position(h.slots, session_state(s).member.key_slot.slotId);
  ASSERT_TRUE(pos);
  // Salt and costs stay as they were, so this passes only if the refresh neither compares nor
  // opens the sealed bytes. h keeps the flipped bit and serves as the good header from here on.
  h.slots[*pos].sealed.back() ^= 1;
  ASSERT_TRUE(store::write_vault_header(v.paths(), h));
  EXPECT_TRUE(refresh_from_vault(s));

  // Another salt, other costs, or no slot at all: InUse.
  for (int change = 0; change < 3; ++change) {
    // Starts from h each round, so the changes do not add up and `pos` still points at the
    // member's slot when it is erased.
    store::VaultHeader other = h;
    if (change == 0) other.slots[*pos].salt[0] ^= 1;
    if (change == 1) other.slots[*pos].kdf.iterations += 1;
    if (change == 2) other.slots.erase(other.slots.begin() + static_cast<std::ptrdiff_t>(*pos));
    ASSERT_TRUE(store::write_vault_header(v.paths(), other));
    auto r = refresh_from_vault(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::InUse);
  }
  ASSERT_TRUE(store::write_vault_header(v.paths(), h));

  // A header that cannot be read: its store error.
  fs::remove(v.paths().header);
  // Both copies have to go, so that no readable header is left to fall back on.
  fs::remove(v.paths().header_backup);
  auto gone = refresh_from_vault(s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), AppErrorKind::Storage);
  // Without a matching header the next refresh could fail on the header and never show the broken
  // chain.
  ASSERT_TRUE(store::write_vault_header(v.paths(), h));

  // A changed entry breaks the chain.
  ASSERT_TRUE(
      session_state(s).vault.store.execute("UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = 2"));
  // The edit moves the time of entry 2 but leaves its stored hash alone, so the replay no longer
  // agrees with it. This needs a log of at least two entries: on a shorter one the UPDATE would
  // match no row and still succeed.
  auto broken = refresh_from_vault(s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(broken.error().message(), "the audit log is broken");
}

}  // namespace
}  // namespace hv::app
