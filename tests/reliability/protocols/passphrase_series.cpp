// A series of passphrase changes in one session (the doctor of the small
// record vault changes her passphrase again and again: 2 changes in the
// sample, the I/O-fault and power-loss runs; 2 x full_repeats in the full
// kill-point run): every header commit of the series, each with its labelled
// steps and write calls, is a kill point of its own. After a crash the doctor
// signs in with the last acknowledged passphrase or the one after it (the
// one after it once its change was under way), never with an older one, and
// staff.passphrase_changed is in the log once per change up to there, except
// the interrupted change whose staged slot the next unlock completed (by
// design without an entry, see header_commit); every member signs in.
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/vault/sign_in.hpp>

#include <algorithm>
#include <chrono>

namespace hv::reliability {
namespace {

using app::commit_testing::kAdminName;
using app::commit_testing::kAdminPass;
using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

constexpr std::size_t kChanges = 2;  // per repeat
const std::string kChanged(app::audit_action::kStaffPassphraseChanged);

// The doctor's passphrase after `n` changes.
std::string passphrase(std::size_t n) {
  if (n == 0) return std::string(kDoctorPass);
  return "Surgeon's renewed phrase number " + std::to_string(n) + " of the series";
}

void setup(const fs::path& dir) {
  app::commit_testing::CommitVault v;
  world::adopt_vault(v.dir, dir);
  world::put_accounts(dir, {{std::string(kAdminName), std::string(kAdminPass)},
                            {std::string(kDoctorName), std::string(kDoctorPass)}});
  world::put_audit_baseline(dir, *world::open(dir), world::accounts(dir).front());
}

void run(const fs::path& dir, Run& r) {
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, kDoctorName, passphrase(0)), "signing in");
  r.begin();
  const std::size_t changes = kChanges * r.repeats();
  for (std::size_t n = 1; n <= changes; ++n) {
    auto changed = app::change_passphrase(*s, passphrase(n - 1), passphrase(n));
    if (!changed) return r.fail(app::describe(changed.error()));
    r.ack("changed " + std::to_string(n));
    // The change's witness write runs in the background; the next change
    // waits for it, so the series' steps come in the same order every run
    // (two witness writes at once fold into one, and the run's points would
    // move).
    app::wait_for_witness_writes(std::chrono::seconds(5));
  }
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  std::size_t acknowledged = 0;
  for (const std::string& a : acks) {
    if (a.rfind("changed ", 0) == 0)
      acknowledged = std::max<std::size_t>(acknowledged, std::stoul(a.substr(8)));
  }
  // The passphrase that opens the doctor's slot now: the acknowledged one or
  // the next.
  std::optional<std::size_t> now;
  for (const std::size_t n : {acknowledged, acknowledged + 1}) {
    if (app::open_key_slot_with_passphrase(*service, kDoctorName, passphrase(n))) now = n;
  }
  if (!now) {
    return {{"the doctor's slot opens with neither passphrase " + std::to_string(acknowledged) +
             " (acknowledged) nor the next"},
            "broken"};
  }
  auto counts = world::read_audit(*service, world::accounts(dir).front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  // Every change up to the one in force is logged, but the interrupted one
  // whose staged slot the next unlock completes has no entry.
  auto expected = world::audit_baseline(dir);
  const std::size_t logged = counts->of(kChanged) - expected[kChanged];
  const bool staged = *now == acknowledged + 1 && logged == acknowledged;
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[kChanged] += staged ? acknowledged : *now;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  std::vector<world::Account> accounts = world::accounts(dir);
  for (world::Account& a : accounts) {
    if (a.username == kDoctorName) a.passphrase = passphrase(*now);
  }
  for (std::string& s : world::sign_in_all(*service, accounts)) v.violations.push_back(s);
  v.outcome = *now == acknowledged ? "the acknowledged passphrase"
              : staged ? "the next passphrase, staged commit completed at unlock (no entry)"
                       : "the next passphrase";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "passphrase_series",
    .steps = "session.header_commit.",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 6,
    .full_repeats = 60,
});

}  // namespace
}  // namespace hv::reliability
