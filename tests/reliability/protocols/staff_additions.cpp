// A series of staff additions in one session: the administrator of the small
// record vault (an administrator and a doctor) enrols new members one after
// the other, nurses and doctors in turn (2 additions in the sample, the
// I/O-fault and power-loss runs; 2 x full_repeats in the full kill-point
// run). slot_staging adds one member on the staff vault; this series starts
// with an addition on the record vault, so none of its points is one of
// slot_staging's. After a crash: staff.added is in the log once per member
// stored, the acknowledged ones and at most the one interrupted (a prefix of
// the series); every member stored signs in without an alert, the next one of
// the series does not; every founding member signs in; and the administrator
// adds that next one, who then signs in.
#include "harness.hpp"
#include "series_world.hpp"
#include "world.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/vault/sign_in.hpp>

namespace hv::reliability {
namespace {

constexpr std::size_t kAdditions = 2;  // per repeat
const std::string kStaffAdded(app::audit_action::kStaffAdded);

// The n-th member of the series (from 1): nurses and doctors in turn.
world::Account account(std::size_t n) {
  return {"staff." + std::to_string(n),
          "the passphrase of new staff member number " + std::to_string(n)};
}

domain::NewMember new_member(std::size_t n) {
  const bool nurse = n % 2 == 1;
  return {account(n).username, "Staff member " + std::to_string(n),
          nurse ? domain::Role::Nurse : domain::Role::Doctor,
          nurse ? domain::Department::InternalMedicine : domain::Department::Surgery};
}

app::AppResult<app::StaffMember> add(app::Session& s, std::size_t n) {
  return app::add_staff(s, new_member(n), account(n).passphrase);
}

// The first account is the administrator.
void run(const fs::path& dir, Run& r) {
  const world::Account admin = world::accounts(dir).front();
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, admin.username, admin.passphrase), "signing in");
  r.begin();
  const std::size_t additions = kAdditions * r.repeats();
  for (std::size_t n = 1; n <= additions; ++n) {
    auto added = add(*s, n);
    if (!added) return r.fail(app::describe(added.error()));
    r.ack("added " + std::to_string(n));
    series_world::wait_for_witness();
  }
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const std::size_t acknowledged = series_world::last_acknowledged(acks, "added ");
  std::vector<world::Account> accounts = world::accounts(dir);
  const world::Account admin = accounts.front();
  auto counts = world::read_audit(*service, admin, &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  const std::size_t stored = counts->of(kStaffAdded) - expected[kStaffAdded];
  if (stored < acknowledged || stored > acknowledged + 1)
    v.violations.push_back(std::to_string(stored) + " additions logged, " +
                           std::to_string(acknowledged) + " acknowledged");
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[kStaffAdded] += stored;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::size_t n = 1; n <= stored; ++n) accounts.push_back(account(n));
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  const world::Account next = account(stored + 1);
  if (app::sign_in(*service, next.username, next.passphrase))
    v.violations.push_back(next.username + " signs in without staff.added in the log");
  // The series goes on: the administrator adds the next member.
  auto s = app::sign_in(*service, admin.username, admin.passphrase);
  if (!s) {
    v.violations.push_back("the administrator cannot sign in again: " + app::describe(s.error()));
  } else {
    auto again = add(*s, stored + 1);
    if (!again)
      v.violations.push_back("adding " + next.username + ": " + app::describe(again.error()));
    (void)app::lock_session(std::move(*s));
    if (again) {
      for (std::string& e : world::sign_in_all(*service, {next})) v.violations.push_back(e);
    }
  }
  v.outcome = stored > acknowledged ? "the interrupted addition kept"
                                    : "no addition beyond the acknowledged ones";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "staff_additions",
    .steps = "session.header_commit.",
    .setup = series_world::setup_small_vault,
    .run = run,
    .check = check,
    .sample = 6,
    .full_repeats = 10,
});

}  // namespace
}  // namespace hv::reliability
