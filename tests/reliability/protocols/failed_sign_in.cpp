// Failed sign-in (a wrong passphrase): the attempt is recorded in the
// failed-login journal beside the vault, which the next unlock shows and
// logs. After a crash or power cut an attempt that was refused and found in
// the journal is still there.
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/vault/sign_in.hpp>
#include <hv/store/failed_logins.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

using app::commit_testing::kDoctorName;

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open after the crash: " + why}, "broken"};
  auto entries = store::read_failed_logins(service->paths);
  if (!entries)
    return {{"reading the failed-login journal: " + store::describe(entries.error())}, "broken"};
  const bool refused = std::find(acks.begin(), acks.end(), "refused") != acks.end();
  if (refused && entries->empty()) v.violations.push_back("the refused attempt's record is lost");
  v.outcome = entries->empty() ? "not recorded" : "recorded";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "failed_sign_in",
    .steps = "store.failed_logins",
    .setup =
        [](const fs::path& dir) {
          app::commit_testing::CommitVault v;
          world::adopt_vault(v.dir, dir);
        },
    .run =
        [](const fs::path& dir, Run& run) {
          auto service = world::open(dir);
          run.begin();
          auto s = app::sign_in(*service, kDoctorName, "not the doctor's passphrase at all");
          if (s) {
            run.fail("a wrong passphrase signed in");
            return;
          }
          // Acknowledged once the journal holds it (an I/O fault may keep
          // it out; the answer to the user is the refusal all the same).
          auto entries = store::read_failed_logins(service->paths);
          if (entries && !entries->empty()) run.ack("refused");
        },
    .check = check,
    .sample = 8,
});

}  // namespace
}  // namespace hv::reliability
