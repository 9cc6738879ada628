// One test per registered protocol (KillPoints.<name>): the protocol's
// points are counted, run and checked; the figures are printed for
// RELIABILITY.md.
#include "harness.hpp"
#include "io_faults.hpp"
#include "power_replay.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace hv::reliability {
namespace {

// Runs one protocol as a gtest body. It holds a plain pointer and owns nothing, so the Protocol
// must stay alive until RUN_ALL_TESTS returns.
class ProtocolTest : public testing::Test {
 public:
  explicit ProtocolTest(const Protocol* protocol) : m_protocol(protocol) {}
  void TestBody() override {
    const Options options = options_from_environment();
    const Report r = run_protocol(*m_protocol, options);
    std::printf(
        "%s: %zu kill points (%zu steps, %zu write calls); %zu run, %zu killed, %zu write calls "
        "not reached; %zu violations; %.1f s\n",
        m_protocol->name.c_str(), r.steps + r.write_calls, r.steps, r.write_calls, r.tried,
        r.killed, r.missed, r.violations.size(), r.seconds);
    for (const auto& [outcome, n] : r.outcomes) std::printf("  %s: %zu\n", outcome.c_str(), n);
    std::fflush(stdout);
    EXPECT_GT(r.steps + r.write_calls, 0u) << "the protocol passed no kill point";
    // A sample of 0 may leave no point to run, so a tried point is demanded just when no sample is
    // set or it is above 0.
    if (!options.sample || *options.sample > 0) {
      EXPECT_GT(r.tried, 0u);
    }
    // Each violation becomes its own non-fatal failure, so one run reports them all.
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
  }

 private:
  const Protocol* m_protocol;
};

}  // namespace
}  // namespace hv::reliability

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const hv::reliability::Protocol* p : hv::reliability::protocols()) {
    // Registration has to come before RUN_ALL_TESTS. The factory runs later, when this loop is
    // over, so it captures p by value; gtest deletes the object it returns.
    testing::RegisterTest("KillPoints", p->name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [p]() -> testing::Test* { return new hv::reliability::ProtocolTest(p); });
    hv::reliability::register_io_fault_test(p);
  }
  hv::reliability::register_power_loss_tests();
  return RUN_ALL_TESTS();
}
