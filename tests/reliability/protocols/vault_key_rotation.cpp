// Vault key rotation (rotate_keys_keeping_staff by an administrator): a
// rotated copy of the vault built beside it, opened, locked and swapped in.
// After a crash every member signs in without an alert, the vault is the old
// one or the rotated one (vault.keys_rotated at most once, once when the
// rotation was acknowledged), and the records are all there.
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/vault/rotation.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f(12);
  world::adopt_fixture_with_roles(f, dir);
  world::put_audit_baseline(dir, *world::open(dir), world::account(dir, "admin"));
}

void run(const fs::path& dir, Run& r) {
  const world::Account admin = world::account(dir, "admin");
  auto service = world::open(dir);
  app::SessionSlot slot(std::move(
      *world::must(app::sign_in(*service, admin.username, admin.passphrase), "signing in")));
  r.begin();
  auto rotated = app::rotate_keys_keeping_staff(*service, slot);
  if (!rotated) return r.fail(app::describe(rotated.error()));
  r.ack("rotated");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const std::vector<world::Account> accounts = world::accounts(dir);
  const world::Account admin = world::account(dir, "admin");
  const bool acknowledged = std::find(acks.begin(), acks.end(), "rotated") != acks.end();
  auto counts = world::read_audit(*service, admin, &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  const std::string entry(app::audit_action::kVaultKeysRotated);
  auto expected = world::audit_baseline(dir);
  const bool rotated = counts->of(entry) == expected[entry] + 1;
  if (acknowledged && !rotated)
    v.violations.push_back("the acknowledged rotation is not in the log");
  expected[entry] += rotated ? 1 : 0;
  // The child's sign-in, and the sign-in of the rotated copy.
  expected[std::string(app::audit_action::kSessionUnlocked)] += rotated ? 2 : 1;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  v.outcome = rotated ? "rotated" : "not rotated";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "vault_key_rotation",
    .steps = "vault.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
