/*
 * Checks that secret memory is zero when handed out, wiped before it is released, left out of core
 * dumps and locked where possible, and that SecretText keeps this up as it grows, moves and
 * clears. The Watched fixture installs a release hook that records each block while its bytes can
 * still be read; the tests then inspect the records.
 */
#include <hv/base/secret_text.hpp>
#include <hv/base/secure_memory.hpp>

#include <hv/test_support/memory_map.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hv {
namespace {

// Every release seen through the hook: the block's address, its size and
// whether all of its bytes were zero at that moment.
struct Release {
  // Kept for comparing addresses; the block has been released by the time a test looks, so it must
  // not be read through this pointer.
  const void* block;
  std::size_t size;
  bool zero;
};
// The hook is a plain function without a context argument, so it finds the current test's list
// through this pointer.
std::vector<Release>* g_releases = nullptr;

void watch(const void* block, std::size_t size) {
  if (g_releases == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(block);
  g_releases->push_back(
      {block, size, std::all_of(p, p + size, [](unsigned char b) { return b == 0; })});
}

// The list is set before the hook goes in, and the hook is taken out before the pointer is
// cleared, so a release cannot be recorded into a list that is gone.
class Watched : public ::testing::Test {
 protected:
  void SetUp() override {
    g_releases = &m_releases;
    set_secure_release_hook(&watch);
  }
  void TearDown() override {
    set_secure_release_hook(nullptr);
    g_releases = nullptr;
  }
  std::vector<Release> m_releases;
};

TEST_F(Watched, BlocksAreZeroWhenObtainedAndWipedWhenReleased) {
  // Includes the empty block and both sides of 16384.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{100}, std::size_t{4096},
        std::size_t{16384}, std::size_t{16385}, std::size_t{200000}}) {
    auto* p = static_cast<unsigned char*>(secure_allocate(size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char b) { return b == 0; })) << size;
    // Filled with a nonzero byte so that zeros seen at the release prove a wipe, not memory that
    // was left untouched.
    std::memset(p, 0xAB, size);
    m_releases.clear();
    secure_release(p, size);
    ASSERT_EQ(m_releases.size(), 1u) << size;
    EXPECT_EQ(m_releases[0].block, p);
    EXPECT_TRUE(m_releases[0].zero) << size;
  }
  // A block handed out again is zero, its free-list link included.
  auto* a = static_cast<unsigned char*>(secure_allocate(48));
  std::memset(a, 0x11, 48);
  secure_release(a, 48);
  auto* b = static_cast<unsigned char*>(secure_allocate(48));
  EXPECT_TRUE(std::all_of(b, b + 48, [](unsigned char x) { return x == 0; }));
  secure_release(b, 48);
}

TEST(SecureMemory, BlocksAreLeftOutOfDumpsAndLockedWhenTheBudgetAllows) {
  for (std::size_t size : {std::size_t{32}, std::size_t{300000}}) {
    void* p = secure_allocate(size);
    const test_support::MappingInfo m = test_support::mapping_of(p);
    ASSERT_TRUE(m.found) << size;
    EXPECT_TRUE(m.has_flag("dd")) << m.flags;
    // lock_budget_allows itself asks for four times its argument: for 32 bytes the limit must be
    // at least 4 * (32 + 131072) = 524416. Below that the lock is not checked, but "dd", the mark
    // for memory kept out of dumps, is required either way.
    if (test_support::lock_budget_allows(size + 128 * 1024)) {
      EXPECT_TRUE(m.has_flag("lo")) << m.flags;
      EXPECT_GT(m.locked_kb, 0) << size;
    }
    secure_release(p, size);
  }
}

TEST_F(Watched, SecretTextWipesEveryBlockItLeaves) {
  SecretText text;
  // Grows from nothing through several blocks; each old block is wiped
  // before it goes back, and the text survives every move.
  std::string expected;
  // The pieces add up to 1990 bytes: 300 times 4 bytes of letters plus 790 digits.
  for (int i = 0; i < 300; ++i) {
    const std::string piece = "\xD0\x9F\xD0\xB0" + std::to_string(i);  // Cyrillic bytes
    text += piece;
    expected += piece;
  }
  text.push_back('!');
  text.append(3, '.');
  expected += "!...";
  EXPECT_EQ(text.view(), expected);
  ASSERT_GE(m_releases.size(), 3u);
  for (const Release& r : m_releases) EXPECT_TRUE(r.zero) << r.size;

  // Clearing wipes in place; release and move-assignment wipe the block.
  const char* block = text.data();
  // The whole capacity is checked after clear(), not just the former text, and the old pointer is
  // good for that because clear() keeps the block.
  const std::size_t cap = text.capacity();
  text.clear();
  EXPECT_TRUE(std::all_of(block, block + cap, [](char c) { return c == 0; }));
  text += std::string_view("again");
  // Emptied here so that the one release counted below is the block `other` held before the
  // assignment.
  m_releases.clear();
  SecretText other("other secret text that is long");
  other = std::move(text);
  EXPECT_EQ(other.view(), "again");
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(m_releases.size(), 1u);
  EXPECT_TRUE(m_releases[0].zero);
  m_releases.clear();
  { SecretText gone = std::move(other); }
  ASSERT_EQ(m_releases.size(), 1u);
  // The same address as before both moves: moving hands the block over instead of copying the
  // secret, and the single release shows that the emptied sources had nothing to give back.
  EXPECT_EQ(m_releases[0].block, block);
  EXPECT_TRUE(m_releases[0].zero);
}

}  // namespace
}  // namespace hv
