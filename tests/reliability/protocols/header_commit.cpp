// Header commit (commit_header, through a member's passphrase change): stage
// the slot hash, write vault.header and vault.header.bak, confirm with the
// audit entry. After a crash every member signs in, the doctor with the old
// passphrase or the new one (the new one once the change was acknowledged),
// and the log holds staff.passphrase_changed once when the change was
// acknowledged (see check for the one case without it).
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/vault/sign_in.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

constexpr std::string_view kNewPassphrase = "A brand new Physician phrase 2468";

void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f;
  world::adopt_fixture(f, dir);
  world::put_note(dir, "doctor", f.doctor().username);
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

world::Account doctor(const fs::path& dir) {
  const std::string name = world::note(dir, "doctor");
  for (world::Account& a : world::accounts(dir)) {
    if (a.username == name) return a;
  }
  world::die("no doctor", name);
}

void run(const fs::path& dir, Run& r) {
  const world::Account who = doctor(dir);
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, who.username, who.passphrase), "signing in");
  r.begin();
  auto changed = app::change_passphrase(*s, who.passphrase, kNewPassphrase);
  if (!changed) return r.fail(app::describe(changed.error()));
  r.ack("changed");
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  std::vector<world::Account> accounts = world::accounts(dir);
  world::Account& who = *std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) {
    return a.username == world::note(dir, "doctor");
  });
  const bool acknowledged = std::find(acks.begin(), acks.end(), "changed") != acks.end();
  const bool changed =
      static_cast<bool>(app::open_key_slot_with_passphrase(*service, who.username, kNewPassphrase));
  if (changed) who.passphrase = std::string(kNewPassphrase);
  if (acknowledged && !changed) v.violations.push_back("the acknowledged new passphrase fails");
  auto counts = world::read_audit(*service, accounts.front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  // A crash after vault.header was replaced and before the confirmation
  // leaves the new slot staged; the next unlock completes the staged commit
  // and, by design, writes no audit entry for it. So the entry is there once
  // the change was acknowledged, never without the new passphrase, never
  // twice.
  const std::string entry(app::audit_action::kStaffPassphraseChanged);
  const std::size_t logged = counts->of(entry);
  auto expected = world::audit_baseline(dir);
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[entry] = acknowledged || (changed && logged == 1) ? 1 : 0;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  v.outcome = !changed      ? "old passphrase"
              : logged == 1 ? "new passphrase"
                            : "new passphrase, staged commit completed at unlock (no entry)";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "header_commit",
    .steps = "session.header_commit.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
