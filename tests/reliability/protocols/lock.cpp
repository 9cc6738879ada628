// Lock (lock_session): session.locked appended and witnessed, the logout
// checkpoint sealed into the member's slot through the header commit. After
// a crash every member signs in without an alert (the checkpoint in the slot
// matches the log whether or not the lock got through), and the log holds
// session.locked at most once, once when the lock was acknowledged.
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f;
  world::adopt_fixture(f, dir);
  world::put_note(dir, "doctor", f.doctor().username);
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

void run(const fs::path& dir, Run& r) {
  world::Account who;
  for (const world::Account& a : world::accounts(dir)) {
    if (a.username == world::note(dir, "doctor")) who = a;
  }
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, who.username, who.passphrase), "signing in");
  r.begin();
  auto locked = app::lock_session(std::move(*s));
  if (!locked) return r.fail(app::describe(locked.error()));
  r.ack("locked");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const std::vector<world::Account> accounts = world::accounts(dir);
  const bool acknowledged = std::find(acks.begin(), acks.end(), "locked") != acks.end();
  auto counts = world::read_audit(*service, accounts.front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto baseline = world::audit_baseline(dir);
  const std::string locked(app::audit_action::kSessionLocked);
  const std::size_t before = baseline[locked];
  const bool logged = counts->of(locked) == before + 1;
  auto expected = baseline;
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[locked] = before + (logged ? 1 : 0);
  v.violations = world::audit_as_expected(*counts, expected);
  if (acknowledged && !logged) v.violations.push_back("the acknowledged lock is not in the log");
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  v.outcome = logged ? "lock logged" : "lock not logged";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "lock",
    .steps = "session.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
