// Slot staging (add_staff: a new member's slot staged with its hash pending,
// the header written, the registry row confirmed with staff.added). After a
// crash every member signs in; the new member either signs in (and the log
// holds one staff.added) or is not there (no staff.added) and adding the
// member again works. An acknowledged addition always signs in.
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

const world::Account kNewMember{"new.doc", "a good passphrase for the new doctor"};

domain::NewMember new_member() {
  return {kNewMember.username, "New Doctor", domain::Role::Doctor,
          domain::Department::InternalMedicine};
}

void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f;
  world::adopt_fixture(f, dir);
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

// The first account is the administrator.
void run(const fs::path& dir, Run& r) {
  const world::Account admin = world::accounts(dir).front();
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, admin.username, admin.passphrase), "signing in");
  r.begin();
  auto added = app::add_staff(*s, new_member(), kNewMember.passphrase);
  if (!added) return r.fail(app::describe(added.error()));
  r.ack("added");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const std::vector<world::Account> accounts = world::accounts(dir);
  const bool acknowledged = std::find(acks.begin(), acks.end(), "added") != acks.end();
  auto counts = world::read_audit(*service, accounts.front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  v.violations = world::sign_in_all(*service, accounts);
  auto newcomer = app::sign_in(*service, kNewMember.username, kNewMember.passphrase);
  const bool added = static_cast<bool>(newcomer);
  if (newcomer) {
    for (const app::IntegrityAlert& a : session_state(*newcomer).book.alerts)
      v.violations.push_back("the new member's sign-in raised " + a.code);
    (void)app::lock_session(std::move(*newcomer));
  }
  if (acknowledged && !added)
    v.violations.push_back("the acknowledged member cannot sign in: " +
                           app::describe(newcomer.error()));
  auto expected = world::audit_baseline(dir);
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[std::string(app::audit_action::kStaffAdded)] = added ? 1 : 0;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  if (!added) {
    // The administrator adds the member again.
    auto s = app::sign_in(*service, accounts.front().username, accounts.front().passphrase);
    if (!s) return v;
    auto again = app::add_staff(*s, new_member(), kNewMember.passphrase);
    if (!again) v.violations.push_back("adding the member again: " + app::describe(again.error()));
    (void)app::lock_session(std::move(*s));
    if (again && !app::sign_in(*service, kNewMember.username, kNewMember.passphrase))
      v.violations.push_back("the member added again cannot sign in");
  }
  v.outcome = added ? "member added" : "member not added, added again";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "slot_staging",
    .steps = "session.header_commit.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
