#include "hv/shell/process_hardening.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace hv::shell {
namespace {

// Changes the test process for good; ctest runs every test in a process of
// its own.
TEST(ProcessHardening, ProcessIsNotDumpableAndWritesNoCore) {
  ASSERT_TRUE(harden_process());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  EXPECT_EQ(core.rlim_max, 0u);
  // A second run (the limit can no longer be raised) still succeeds.
  EXPECT_TRUE(harden_process());
}

}  // namespace
}  // namespace hv::shell
