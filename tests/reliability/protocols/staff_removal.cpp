// Staff removal (remove_staff_member: a vault key rotation that leaves the
// member out). After a crash the vault is the old one, where every member
// signs in, or the rotated one, where the removed member is refused and the
// others sign in; staff.removed and vault.keys_rotated are in the log once
// exactly then (and always once the removal was acknowledged).
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/hex.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

// The removal needs the nurse's id, but run gets only the directory, so the id is left there as a
// hex note. The audit baseline comes last, so that the check adds to it only what the run logs.
void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f(12);
  world::adopt_fixture_with_roles(f, dir);
  world::put_note(dir, "nurse_id", hv::to_hex(f.nurse().id.uuid.bytes));
  world::put_audit_baseline(dir, *world::open(dir), world::account(dir, "admin"));
}

void run(const fs::path& dir, Run& r) {
  const world::Account admin = world::account(dir, "admin");
  domain::StaffId nurse{};
  if (!hv::parse_hex(world::note(dir, "nurse_id"), nurse.uuid.bytes))
    world::die("a note", "nurse_id");
  auto service = world::open(dir);
  // remove_staff_member takes a slot, not a session, so the session is moved into one. The sign-in
  // stays before begin(): the check expects its session.unlocked entry even when the removal never
  // got into the log.
  app::SessionSlot slot(std::move(
      *world::must(app::sign_in(*service, admin.username, admin.passphrase), "signing in")));
  r.begin();
  auto removed = app::remove_staff_member(*service, slot, nurse);
  if (!removed) return r.fail(app::describe(removed.error()));
  r.ack("removed");
}

// The audit log decides which vault this should be, the old or the rotated one; the sign-ins must
// then agree with it.
Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const world::Account admin = world::account(dir, "admin");
  const world::Account nurse = world::account(dir, "nurse");
  const bool acknowledged = std::find(acks.begin(), acks.end(), "removed") != acks.end();
  // Read before the sign-ins below, which would add session.unlocked entries of their own.
  auto counts = world::read_audit(*service, admin, &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  const std::string removal(app::audit_action::kStaffRemoved);
  const std::string rotation(app::audit_action::kVaultKeysRotated);
  auto expected = world::audit_baseline(dir);
  // Exactly one more than the baseline counts as removed. With a baseline of 0, a count of 2 gives
  // false, and the expected count stays 0.
  const bool removed = counts->of(removal) == expected[removal] + 1;
  if (acknowledged && !removed)
    v.violations.push_back("the acknowledged removal is not in the log");
  expected[removal] += removed ? 1 : 0;
  expected[rotation] += removed ? 1 : 0;
  // One unlock is the run's own sign-in; a logged removal brings a second. From a baseline of 4,
  // that makes 5 without the removal and 6 with it.
  expected[std::string(app::audit_action::kSessionUnlocked)] += removed ? 2 : 1;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  // The set-up's account list still names the nurse, whose sign-in may rightly fail, so the nurse
  // is tried separately.
  std::vector<world::Account> staying;
  for (const world::Account& a : world::accounts(dir)) {
    if (a.username != nurse.username) staying.push_back(a);
  }
  for (std::string& s : world::sign_in_all(*service, staying)) v.violations.push_back(s);
  auto gone = app::sign_in(*service, nurse.username, nurse.passphrase);
  if (removed && gone) v.violations.push_back("the removed member still signs in");
  if (!removed && !gone)
    v.violations.push_back("the member who was not removed cannot sign in: " +
                           app::describe(gone.error()));
  // sign_in_all did not cover the nurse, so the alerts are looked at here.
  if (gone) {
    for (const app::IntegrityAlert& a : session_state(*gone).book.alerts)
      v.violations.push_back(nurse.username + "'s sign-in raised " + a.code);
  }
  v.outcome = removed ? "removed" : "not removed";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "staff_removal",
    .steps = "vault.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
