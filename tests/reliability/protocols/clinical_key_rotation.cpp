// Clinical key rotation (rotate_clinical_key, left pending by a vault key
// rotation and carried out by a doctor's session): a new clinical key, every
// patient's clinical key re-wrapped, the versions re-tagged, grants for the
// listed members, all in one header commit. After a crash every member signs
// in without an alert; the rotation is done, or still pending and done by
// the next sign-in of a member who holds the key; either way the log then
// holds vault.clinical_key_rotated exactly once and the doctor and the nurse
// hold the clinical key.
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/rotation.hpp>
#include "vault/clinical_rotation.hpp"
#include "vault/unlock.hpp"
#include "vault/unlock_alerts.hpp"

#include <algorithm>
#include <mutex>

namespace hv::reliability {
namespace {

const std::string kRotated(app::audit_action::kVaultClinicalKeyRotated);

void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f(12);
  {
    app::SessionSlot slot(f.sign_in(f.admin()));
    (void)world::must(app::rotate_keys_keeping_staff(*f.service, slot), "rotating the vault keys");
  }
  world::adopt_fixture_with_roles(f, dir);
  world::put_audit_baseline(dir, *world::open(dir), world::account(dir, "admin"));
}

// The doctor's session straight from the unlock, without the rotation that
// sign-in runs after it: the rotation is pending in it.
void run(const fs::path& dir, Run& r) {
  const world::Account doctor = world::account(dir, "doctor");
  auto service = world::open(dir);
  std::optional<app::Session> s;
  {
    std::lock_guard<std::mutex> operation(service->operation_lock);
    auto opened = world::must(
        app::open_key_slot_with_passphrase(*service, doctor.username, doctor.passphrase),
        "opening the slot");
    s.emplace(
        std::move(*world::must(app::unlock_vault(*service, std::move(*opened)), "unlocking")));
  }
  if (!session_state(*s).book.clinical_rotation_holders)
    return r.fail("no clinical rotation pending");
  r.begin();
  auto rotated = app::rotate_clinical_key(*s);
  if (!rotated) return r.fail(app::describe(rotated.error()));
  for (const app::IntegrityAlert& a : session_state(*s).book.alerts) {
    if (a.code == app::unlock_alert::kClinicalRotationFailed ||
        a.code == app::unlock_alert::kClinicalRotationBlocked)
      return r.fail(a.code + ": " + a.detail);
  }
  r.ack("rotated");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const world::Account admin = world::account(dir, "admin");
  const bool acknowledged = std::find(acks.begin(), acks.end(), "rotated") != acks.end();
  auto counts = world::read_audit(*service, admin, &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  const bool rotated = counts->of(kRotated) == expected[kRotated] + 1;
  if (acknowledged && !rotated)
    v.violations.push_back("the acknowledged rotation is not in the log");
  expected[kRotated] += rotated ? 1 : 0;
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, world::accounts(dir)))
    v.violations.push_back(s);
  // Done now, once.
  auto after = world::read_audit(*service, admin, &why);
  if (!after) return {{"reading the audit log again: " + why}, "broken"};
  if (after->of(kRotated) != world::audit_baseline(dir)[kRotated] + 1)
    v.violations.push_back(std::to_string(after->of(kRotated)) +
                           " clinical key rotations in the log after the sign-ins");
  for (const char* who : {"doctor", "nurse"}) {
    const world::Account a = world::account(dir, who);
    auto s = app::sign_in(*service, a.username, a.passphrase);
    if (!s) continue;  // reported by sign_in_all
    if (!session_state(*s).member.vault_keys.clinical)
      v.violations.push_back(a.username + " lacks the clinical key");
    (void)app::lock_session(std::move(*s));
  }
  v.outcome = rotated ? "rotated" : "still pending, done at the next sign-in";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "clinical_key_rotation",
    .steps = "session.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
