/*
 * Exercises named fault points: a rule is armed for a name or a prefix ending in "*", and
 * fault_point(name) then returns 0 to go on, returns the errno to fail with, or ends the process.
 * Rules, counts and the g_armed flag are shared by the whole process, so the tests start from or
 * return to a disarmed state.
 */
#include <hv/base/fault.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(FaultPointTest, DisarmedPointsLetEveryStepGoOn) {
  hv::fault::disarm_all();
  EXPECT_EQ(hv::fault_point("any.step"), 0);
  EXPECT_FALSE(hv::fault_detail::g_armed.load());
}

TEST(FaultPointTest, FailRulesMatchNamesAndPrefixesAndCountDown) {
  hv::fault::ScopedDisarm disarm;
  // The second "a.write" fails, twice; "b.*" fails once; others go on.
  hv::fault::arm_fail("a.write", EIO, /*skip=*/1, /*times=*/2);
  // Without skip and times a rule acts on the first match and is then spent.
  hv::fault::arm_fail("b.*", ENOSPC);
  EXPECT_EQ(hv::fault_point("a.write"), 0);
  EXPECT_EQ(hv::fault_point("a.writer"), 0) << "a name is matched whole";
  EXPECT_EQ(hv::fault_point("b.flush"), ENOSPC);
  EXPECT_EQ(hv::fault_point("b.flush"), 0) << "spent";
  EXPECT_EQ(hv::fault_point("a.write"), EIO);
  EXPECT_EQ(hv::fault_point("a.write"), EIO);
  EXPECT_EQ(hv::fault_point("a.write"), 0);
  EXPECT_FALSE(hv::fault_detail::g_armed.load()) << "every rule spent: back to the fast path";
}

TEST(FaultPointTest, FailForeverAndCounting) {
  hv::fault::ScopedDisarm disarm;
  hv::fault::start_counting();
  // Zero times means no limit, so the rule is not spent by the five hits below.
  hv::fault::arm_fail("x", EACCES, 0, /*times=*/0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hv::fault_point("x"), EACCES);
  EXPECT_EQ(hv::fault_point("y.one"), 0);
  EXPECT_EQ(hv::fault::count_reached("x"), 5u);
  EXPECT_EQ(hv::fault::count_reached("y.*"), 1u);
  // Five hits of "x" and one of "y.one": points are counted whether they failed or went on.
  EXPECT_EQ(hv::fault::count_reached("*"), 6u);
  EXPECT_EQ(hv::fault::reached_points().back(), "y.one");
  hv::fault::disarm_all();
  EXPECT_EQ(hv::fault_point("x"), 0);
  EXPECT_TRUE(hv::fault::reached_points().empty());
}

TEST(FaultPointTest, KillRuleEndsTheProcessWithSigkillAtTheChosenHit) {
  // SIGKILL cannot be caught, so the rule is tried in a child. The child leaves through _exit,
  // which skips the exit handlers it inherited from the test program; any such exit, with 0 or 3,
  // makes WIFSIGNALED false in the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    hv::fault::arm_kill("step.*", /*skip=*/2);
    for (int i = 0; i < 2; ++i) {
      if (hv::fault_point("step.one") != 0) ::_exit(3);
    }
    (void)hv::fault_point("other");
    (void)hv::fault_point("step.two");  // the third match
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
