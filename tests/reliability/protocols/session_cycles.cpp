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
#include "series_world.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

namespace hv::reliability {
namespace {

using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

const series_world::SessionCycles kCycles{
    .member = {std::string(kDoctorName), std::string(kDoctorPass)},
    .cycles = 2,
};

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "session_cycles",
    .steps = "session.",
    .setup = series_world::setup_small_vault,
    .run = [](const fs::path& dir, Run& r) { kCycles.run(dir, r); },
    .check = series_world::SessionCycles::check,
    .sample = 6,
    .full_repeats = 6,
});

}  // namespace
}  // namespace hv::reliability
