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
#include "series_world.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

namespace hv::reliability {
namespace {

using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

const series_world::PassphraseSeries kSeries{
    .member = {std::string(kDoctorName), std::string(kDoctorPass)},
    .phrase_text = "Surgeon's renewed phrase number ",
    .changes = 2,
};

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "passphrase_series",
    .steps = "session.header_commit.",
    .setup = series_world::setup_small_vault,
    .run = [](const fs::path& dir, Run& r) { kSeries.run(dir, r); },
    .check = [](const fs::path& dir,
                const std::vector<std::string>& acks) { return kSeries.check(dir, acks); },
    .sample = 6,
    .full_repeats = 60,
});

}  // namespace
}  // namespace hv::reliability
