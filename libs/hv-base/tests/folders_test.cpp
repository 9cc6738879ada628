/*
 * Checks that missing folders are created with mode 0700 at every level, that folders already
 * there keep their mode, and that a file in the way is reported by its path. Roots carry the
 * process id, so test programs running side by side do not collide.
 */
#include <hv/base/folders.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hv {
namespace {

namespace fs = std::filesystem;

// The mask keeps the set-id and sticky bits too, so a stray one fails the comparison. A failed
// stat gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFolders, EveryNewFolderIs0700WhateverTheUmask) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("hv-base-dirs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The mask 0277 would turn a plain mkdir with 0700 into 0500, a folder its owner cannot write
  // to, so the mode must be set apart from the umask.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    // The umask belongs to the whole process; it is put back before the assertions, which may
    // leave the test early.
    const mode_t old = ::umask(mask);
    const fs::path deep = root / "a" / "b" / "c";
    const auto made = create_private_dirs(deep);
    ::umask(old);
    ASSERT_TRUE(made) << made.error().error.message();
    for (const fs::path& p : {root, root / "a", root / "a" / "b", deep})
      EXPECT_EQ(mode_of(p), 0700u) << p << " under umask " << mask;
    EXPECT_TRUE(create_private_dirs(deep)) << "an existing folder is fine";
    fs::remove_all(root);
  }
}

TEST(PrivateFolders, AnExistingFolderKeepsItsModeAndAFileBlocks) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("hv-base-dirs2-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(root / "x"));
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "x"), 0700u);

  std::ofstream(root / "file") << "x";
  const auto blocked = create_private_dirs(root / "file" / "sub");
  ASSERT_FALSE(blocked);
  // The error names the entry that blocked the way, not the deeper path that was asked for.
  EXPECT_EQ(blocked.error().path, root / "file");
  EXPECT_EQ(blocked.error().error, std::errc::not_a_directory);
  fs::remove_all(root);
}

}  // namespace
}  // namespace hv
