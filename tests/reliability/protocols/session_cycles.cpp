// Sign-in and lock, over and over (the doctor of the small record vault signs
// in and locks again: 2 cycles in the sample, the I/O-fault and power-loss
// runs; 2 x full_repeats in the full kill-point run): every unlock
// transaction, witness write, logout checkpoint and header commit of the
// cycles is a kill point of its own. The series starts with a sign-in, so
// none of its points is one of the lock protocol's. After a crash the log
// holds a prefix of the cycles: session.unlocked and session.locked
// alternate (as many locks as unlocks, or one unlock more), each count the
// acknowledged one or one more; the chain verifies and every member signs in
// without an alert.
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/sign_in.hpp>

#include <algorithm>
#include <chrono>

namespace hv::reliability {
namespace {

using app::commit_testing::kAdminName;
using app::commit_testing::kAdminPass;
using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

constexpr std::size_t kCycles = 2;  // per repeat
const std::string kUnlocked(app::audit_action::kSessionUnlocked);
const std::string kLocked(app::audit_action::kSessionLocked);

void setup(const fs::path& dir) {
  app::commit_testing::CommitVault v;
  world::adopt_vault(v.dir, dir);
  world::put_accounts(dir, {{std::string(kAdminName), std::string(kAdminPass)},
                            {std::string(kDoctorName), std::string(kDoctorPass)}});
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

void run(const fs::path& dir, Run& r) {
  auto service = world::open(dir);
  r.begin();
  const std::size_t cycles = kCycles * r.repeats();
  for (std::size_t n = 1; n <= cycles; ++n) {
    auto s = app::sign_in(*service, kDoctorName, kDoctorPass);
    if (!s) return r.fail(app::describe(s.error()));
    r.ack("unlocked " + std::to_string(n));
    app::wait_for_witness_writes(std::chrono::seconds(5));
    auto locked = app::lock_session(std::move(*s));
    if (!locked) return r.fail(app::describe(locked.error()));
    r.ack("locked " + std::to_string(n));
    // The lock's witness write runs in the background; the next sign-in
    // waits for it, so the cycles' steps come in the same order every run.
    app::wait_for_witness_writes(std::chrono::seconds(5));
  }
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  std::size_t unlocks_acknowledged = 0, locks_acknowledged = 0;
  for (const std::string& a : acks) {
    if (a.rfind("unlocked ", 0) == 0)
      unlocks_acknowledged = std::max<std::size_t>(unlocks_acknowledged, std::stoul(a.substr(9)));
    if (a.rfind("locked ", 0) == 0)
      locks_acknowledged = std::max<std::size_t>(locks_acknowledged, std::stoul(a.substr(7)));
  }
  const std::vector<world::Account> accounts = world::accounts(dir);
  auto counts = world::read_audit(*service, accounts.front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  const std::size_t unlocks = counts->of(kUnlocked) - expected[kUnlocked];
  const std::size_t locks = counts->of(kLocked) - expected[kLocked];
  if (unlocks < unlocks_acknowledged || unlocks > unlocks_acknowledged + 1)
    v.violations.push_back(std::to_string(unlocks) + " unlocks logged, " +
                           std::to_string(unlocks_acknowledged) + " acknowledged");
  if (locks < locks_acknowledged || locks > locks_acknowledged + 1)
    v.violations.push_back(std::to_string(locks) + " locks logged, " +
                           std::to_string(locks_acknowledged) + " acknowledged");
  if (locks > unlocks || unlocks > locks + 1)
    v.violations.push_back(std::to_string(unlocks) + " unlocks and " + std::to_string(locks) +
                           " locks logged: not a prefix of the cycles");
  expected[kUnlocked] += unlocks;
  expected[kLocked] += locks;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  v.outcome = unlocks == locks ? "cut while locked" : "cut while signed in";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "session_cycles",
    .steps = "session.",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 6,
    .full_repeats = 6,
});

}  // namespace
}  // namespace hv::reliability
