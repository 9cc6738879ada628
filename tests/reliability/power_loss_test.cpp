// One test per registered protocol (PowerLoss.<name>): the protocol runs once
// with its write calls recorded, and the folder is rebuilt and checked as a
// power cut after each chosen call would leave it; the figures are printed
// for RELIABILITY.md.
#include "power_replay.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace hv::reliability {
namespace {

class PowerLossTest : public testing::Test {
 public:
  explicit PowerLossTest(const Protocol* protocol) : m_protocol(protocol) {}
  void TestBody() override {
    if (!hooks_active()) GTEST_SKIP() << "the system call hooks are not in this executable";
    const Options options = options_from_environment();
    const PowerReport r = run_power_loss(*m_protocol, options);
    std::printf(
        "%s power loss: %zu write calls recorded (%zu not modelled), %zu acknowledged; %zu "
        "cuts%s, %zu rebuilt folders checked; %zu violations; %.1f s\n",
        m_protocol->name.c_str(), r.calls, r.unmodelled, r.acks, r.cuts,
        options.full ? "" : " (sample)", r.checked, r.violations.size(), r.seconds);
    if (!options.full) {
      std::printf("  replay the sample with HV_RELIABILITY_SEED=0x%llx\n",
                  static_cast<unsigned long long>(options.seed));
    }
    for (const auto& [outcome, n] : r.outcomes) std::printf("  %s: %zu\n", outcome.c_str(), n);
    for (const std::string& s : r.unseen)
      std::printf("  written unseen, taken as durable: %s\n", s.c_str());
    for (const std::string& s : r.retried)
      std::printf("  passed on a second copy: %s\n", s.c_str());
    std::fflush(stdout);
    EXPECT_GT(r.calls, 0u) << "the protocol made no write call";
    EXPECT_EQ(r.unmodelled, 0u) << "write calls the model cannot follow";
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
  }

 private:
  const Protocol* m_protocol;
};

}  // namespace

void register_power_loss_tests() {
  for (const Protocol* p : protocols()) {
    testing::RegisterTest("PowerLoss", p->name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [p]() -> testing::Test* { return new PowerLossTest(p); });
  }
}

}  // namespace hv::reliability
