// An administrator's sign-ins and locks, over and over, on the staff vault
// (an administrator, a doctor and a nurse; session_cycles is the doctor's on
// the record vault, nurse_session_cycles the nurse's on this one): 2 cycles
// in the sample, the I/O-fault and power-loss runs; 2 x full_repeats in the
// full kill-point run. It starts with the administrator's sign-in, which no
// other protocol starts with, so none of its points is one of another
// protocol's. The check is the cycles'
// (series_world.hpp): session.unlocked and session.locked alternate in the
// log, each count the acknowledged one or one more; the chain verifies and
// every member signs in without an alert.
#include "harness.hpp"
#include "series_world.hpp"
#include "world.hpp"

namespace hv::reliability {
namespace {

// The staff vault's administrator (see session_fixture.hpp).
const series_world::SessionCycles kCycles{
    .member = {"admin", "Admin passphrase 4 tests"},
    .cycles = 2,
};

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "admin_session_cycles",
    .steps = "session.",
    .setup =
        [](const fs::path& dir) { series_world::setup_staff_vault(dir, "admin", kCycles.member); },
    .run = [](const fs::path& dir, Run& r) { kCycles.run(dir, r); },
    .check = series_world::SessionCycles::check,
    .sample = 6,
    .full_repeats = 5,
});

}  // namespace
}  // namespace hv::reliability
