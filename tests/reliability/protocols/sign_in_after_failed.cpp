// Sign-in after failed attempts: three wrong passphrases are in the
// failed-login journal; the doctor's sign-in writes one session.login_failed
// entry per attempt in the unlock transaction, then removes the journal.
// After a crash: the unlock is in the log whole (session.unlocked with the
// three attempts) or not at all, and then the journal still holds the three
// attempts (none is lost); once the unlock is logged the attempts are in the
// log exactly once, unless the crash fell between the unlock's commit and
// the journal's removal: the journal is removed after the transaction, so the
// next sign-in logs those attempts a second time (kept by design, counted as
// an outcome). Every member signs in, and afterwards the journal is gone.
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/store/failed_logins.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

using app::commit_testing::kAdminName;
using app::commit_testing::kAdminPass;
using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

constexpr std::size_t kAttempts = 3;  // below the lock-out's five
const std::string kFailed(app::audit_action::kSessionLoginFailed);
const std::string kUnlocked(app::audit_action::kSessionUnlocked);

std::vector<world::Account> accounts() {
  return {{std::string(kAdminName), std::string(kAdminPass)},
          {std::string(kDoctorName), std::string(kDoctorPass)}};
}

void setup(const fs::path& dir) {
  app::commit_testing::CommitVault v;
  world::adopt_vault(v.dir, dir);
  world::put_accounts(dir, accounts());
  {
    auto service = world::open(dir);
    for (std::size_t i = 0; i < kAttempts; ++i) {
      if (app::sign_in(*service, kDoctorName, "not the doctor's passphrase at all"))
        world::die("setting up", "a wrong passphrase signed in");
    }
    auto journal = store::read_failed_logins(service->paths);
    if (!journal || journal->size() != kAttempts) world::die("setting up", "the journal");
  }
  world::put_audit_baseline(dir, *world::open(dir), accounts().front());
}

void run(const fs::path& dir, Run& r) {
  auto service = world::open(dir);
  r.begin();
  auto s = app::sign_in(*service, kDoctorName, kDoctorPass);
  if (!s) return r.fail(app::describe(s.error()));
  r.ack("signed in");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  auto journal = store::read_failed_logins(service->paths);
  if (!journal)
    return {{"reading the failed-login journal: " + store::describe(journal.error())}, "broken"};
  auto counts = world::read_audit(*service, accounts().front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  const bool unlocked = counts->of(kUnlocked) == expected[kUnlocked] + 1;
  const bool acknowledged = std::find(acks.begin(), acks.end(), "signed in") != acks.end();
  if (acknowledged && !unlocked)
    v.violations.push_back("the acknowledged sign-in is not in the log");
  const bool journal_left = !journal->empty();
  if (!journal->empty() && journal->size() != kAttempts)
    v.violations.push_back("the journal holds " + std::to_string(journal->size()) + " attempts, " +
                           std::to_string(kAttempts) + " expected");
  if (!unlocked && !journal_left) v.violations.push_back("the failed attempts are lost");
  expected[kUnlocked] += unlocked ? 1 : 0;
  expected[kFailed] += unlocked ? kAttempts : 0;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);

  // Every member signs in; the journal is then gone and the attempts are
  // logged (twice when the unlock was logged and the journal left).
  for (std::string& s : world::sign_in_all(*service, accounts())) v.violations.push_back(s);
  auto after = world::read_audit(*service, accounts().front(), &why);
  if (!after) return {{"reading the audit log again: " + why}, "broken"};
  const std::size_t logged = after->of(kFailed) - world::audit_baseline(dir)[kFailed];
  const std::size_t logged_expected = (unlocked && journal_left ? 2 : 1) * kAttempts;
  if (logged != logged_expected)
    v.violations.push_back(std::to_string(logged) + " failed attempts logged after the sign-ins, " +
                           std::to_string(logged_expected) + " expected");
  auto cleared = store::read_failed_logins(service->paths);
  if (!cleared || !cleared->empty())
    v.violations.push_back("the journal is still there after the sign-ins");
  v.outcome = !unlocked      ? "not signed in, attempts kept in the journal"
              : journal_left ? "signed in, journal left: attempts logged again at the next sign-in"
                             : "signed in, attempts logged, journal removed";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "sign_in_after_failed_attempts",
    .steps = "store.failed_logins",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 8,
});

}  // namespace
}  // namespace hv::reliability
