// Recovery-code sign-in (recover_with_code: a new administrator enrolled
// through the vault's recovery grant). After a crash the founding members
// sign in without an alert; the new administrator was enrolled (the log
// holds vault.recovery_used and staff.added once) or not (neither), and then
// the code was not spent: running it again completes. An acknowledged
// recovery is always there.
#include "harness.hpp"
#include "world.hpp"

#include "rotation_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/crypto/recovery.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

using app::rotation_testing::SetupVault;

const world::Account kNewAdmin{"new.admin", "a brand new passphrase"};
const domain::NewMember kNewMember{kNewAdmin.username, "Нова Адміністраторка", domain::Role::Admin,
                                   std::nullopt};
const std::string kRecoveryUsed(app::audit_action::kVaultRecoveryUsed);
const std::string kStaffAdded(app::audit_action::kStaffAdded);
// What every sign-in after a recovery tells (not faults).
const std::vector<std::string> kAfterRecovery{"vault_recovery_used", "recovery_code_spent"};

void setup(const fs::path& dir) {
  SetupVault v;
  world::adopt_vault(v.paths().dir, dir);
  world::put_accounts(
      dir, {{SetupVault::kAdminAccount.username, SetupVault::kAdminAccount.passphrase},
            {SetupVault::kDoctorAccount.username, SetupVault::kDoctorAccount.passphrase}});
  world::put_note(dir, "code", crypto::format_recovery_code(*v.recovery));
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

void run(const fs::path& dir, Run& r) {
  const std::string code = world::note(dir, "code");
  auto service = world::open(dir);
  r.begin();
  auto recovered = app::recover_with_code(*service, code, kNewMember, kNewAdmin.passphrase);
  if (!recovered) return r.fail(app::describe(recovered.error()));
  r.ack("recovered");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const std::vector<world::Account> founders = world::accounts(dir);
  const bool acknowledged = std::find(acks.begin(), acks.end(), "recovered") != acks.end();
  auto counts = world::read_audit(*service, founders.front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  const bool enrolled = counts->of(kRecoveryUsed) == expected[kRecoveryUsed] + 1;
  if (acknowledged && !enrolled)
    v.violations.push_back("the acknowledged recovery is not in the log");
  expected[kRecoveryUsed] += enrolled ? 1 : 0;
  expected[kStaffAdded] += enrolled ? 1 : 0;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, founders, kAfterRecovery))
    v.violations.push_back(s);
  if (!enrolled) {
    auto again = app::recover_with_code(*service, world::note(dir, "code"), kNewMember,
                                        kNewAdmin.passphrase);
    if (!again) v.violations.push_back("recovering again: " + app::describe(again.error()));
  }
  for (std::string& s : world::sign_in_all(*service, {kNewAdmin}, kAfterRecovery))
    v.violations.push_back(s);
  // The code is spent now: it opens nothing more.
  auto spent = app::recover_with_code(*service, world::note(dir, "code"),
                                      {"other.admin", "Інша", domain::Role::Admin, std::nullopt},
                                      "another long passphrase");
  if (spent) v.violations.push_back("the recovery code worked twice");
  v.outcome = enrolled ? "enrolled" : "not enrolled, recovered again";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "recovery_sign_in",
    .steps = "vault.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
