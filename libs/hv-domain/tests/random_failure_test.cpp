// A failing random source must never yield an identifier: a scripted
// getrandom(2) stands in for the kernel's.

#include <hv/domain/ids.hpp>

#include <gtest/gtest.h>

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {
int g_fail_with = 0;  // errno to fail with; 0 uses the kernel
}

extern "C" ssize_t getrandom(void* buf, std::size_t len, unsigned int flags) {
  if (g_fail_with != 0) {
    errno = g_fail_with;
    return -1;
  }
  return syscall(SYS_getrandom, buf, len, flags);
}

namespace hv::domain {
namespace {

TEST(IdentifiersWithoutRandomness, FailInsteadOfGuessing) {
  for (int err : {EIO, ENOSYS, EAGAIN}) {
    g_fail_with = err;
    auto random_id = generate_random_id();
    auto ordered_id = generate_time_ordered_id();
    g_fail_with = 0;
    ASSERT_FALSE(random_id);
    EXPECT_EQ(random_id.error(), IdGenerationError::RandomnessUnavailable);
    ASSERT_FALSE(ordered_id);
    EXPECT_EQ(ordered_id.error(), IdGenerationError::RandomnessUnavailable);
  }
  // The source recovered: both generators work again.
  EXPECT_TRUE(generate_random_id());
  EXPECT_TRUE(generate_time_ordered_id());
}

}  // namespace
}  // namespace hv::domain
