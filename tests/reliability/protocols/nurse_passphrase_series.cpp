// A nurse's series of passphrase changes in one session, on the staff vault
// (an administrator, a doctor and a nurse): 2 changes in the sample, the
// I/O-fault and power-loss runs; 2 x full_repeats in the full kill-point
// run. Its first step is the nurse's change (header_commit's is the doctor's
// on this vault, passphrase_series' the doctor's on the record vault), so
// none of its points is one of theirs. The check is the passphrase series'
// (series_world.hpp): the nurse signs in with the last acknowledged
// passphrase or the next, never an older one; one staff.passphrase_changed
// per change up to there but the staged one the next unlock completed; every
// member signs in.
#include "harness.hpp"
#include "series_world.hpp"
#include "world.hpp"

namespace hv::reliability {
namespace {

// The staff vault's nurse (see session_fixture.hpp).
const series_world::PassphraseSeries kSeries{
    .member = {"nurse", "Nurse passphrase 4 tests"},
    .phrase_text = "A ward carer's renewed phrase number ",
    .changes = 2,
};

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "nurse_passphrase_series",
    .steps = "session.header_commit.",
    .setup =
        [](const fs::path& dir) { series_world::setup_staff_vault(dir, "nurse", kSeries.member); },
    .run = [](const fs::path& dir, Run& r) { kSeries.run(dir, r); },
    .check = [](const fs::path& dir,
                const std::vector<std::string>& acks) { return kSeries.check(dir, acks); },
    .sample = 6,
    .full_repeats = 10,
});

}  // namespace
}  // namespace hv::reliability
