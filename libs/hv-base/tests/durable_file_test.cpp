/*
 * Checks that file writing and replacing leave a known state on disk whichever step fails. Each
 * test works in its own TempDir, calls the code under test, then compares the returned error with
 * errno_error of the expected errno and reads the folder back. The write and replacement tests
 * also pass in names for the fault points: counting starts before the call, a rule may be armed on
 * one of the names, and reached_points then tells which steps were passed and in what order. Fault
 * rules and counts are shared by the whole process, so those tests begin with a ScopedDisarm.
 */
#include <hv/base/durable_file.hpp>
#include <hv/base/fault.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hv {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

using ::hv::test_support::read_file;

using ::hv::test_support::write_file;

// Bare names of what the folder holds. directory_iterator leaves out "." and "..", so an empty
// result means an empty folder. Its order is unspecified, so compare the result directly only when
// at most one entry is expected.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The points of a full write, and what a step armed to fail leaves in the file.
TEST(DurableWrite, StepsAndTheirFailures) {
  // `error` serves twice: it is the errno the armed point fails with and the error write_all must
  // return; 0 means success. `reached` is the exact sequence of points, the failing one included.
  struct Case {
    const char* name;
    std::string bytes;
    const char* armed;  // nullptr: nothing armed
    std::vector<std::string> reached;
    int error;
    std::string stored;
  };
  // An empty write skips t.before, as there is no piece to write, yet still passes t.after.
  // Failing at t.before leaves the file empty, while failing at t.after comes too late to keep the
  // bytes out: the call reports ENOSPC and "content" is stored all the same.
  const std::vector<Case> cases = {
      {"whole write", "content", nullptr, {"t.before", "t.after"}, 0, "content"},
      {"nothing to write", "", nullptr, {"t.after"}, 0, ""},
      {"failed before the write", "content", "t.before", {"t.before"}, EIO, ""},
      {"failed after the first piece",
       "content",
       "t.after",
       {"t.before", "t.after"},
       ENOSPC,
       "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::ScopedDisarm disarm;
    TempDir dir;
    const fs::path file = dir / "f";
    auto fd = create_exclusive(file, 0600);
    ASSERT_TRUE(fd);
    // Counting starts once the file exists, so the list compared below covers write_all alone.
    fault::start_counting();
    if (c.armed) fault::arm_fail(c.armed, c.error);
    const auto written = write_all(fd->get(), c.bytes, {"t.before", "t.after"});
    EXPECT_EQ(fault::reached_points(), c.reached);
    if (c.error == 0) {
      EXPECT_TRUE(written);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), errno_error(c.error));
    }
    EXPECT_EQ(read_file(file), c.stored);
  }
}

// A write cut short (here by the file size limit) goes on with the rest; the next call's error
// is the answer, and the first piece was reported once.
TEST(DurableWrite, ShortWriteGoesOnAndReportsTheNextError) {
  fault::ScopedDisarm disarm;
  TempDir dir;
  const fs::path file = dir / "f";
  auto fd = create_exclusive(file, 0600);
  ASSERT_TRUE(fd);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing at the size limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write returns EFBIG instead, and that is the error the test needs to see.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering the soft limit alone lets an unprivileged process raise it again afterwards; a
  // lowered hard limit could not be undone.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  fault::start_counting();
  const auto written = write_all(fd->get(), "0123456789", {"t.before", "t.after"});
  // The points are copied, and the limit and signal handler put back, before the assertions on the
  // result: a failing ASSERT leaves the test at once and would pass the 4-byte limit on to later
  // tests.
  const auto reached = fault::reached_points();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), errno_error(EFBIG));
  // The first write stores 4 of the 10 bytes and passes both points. The second attempt, for
  // "456789", passes t.before and then gets EFBIG, so no second t.after follows.
  EXPECT_EQ(reached, (std::vector<std::string>{"t.before", "t.after", "t.before"}));
  EXPECT_EQ(read_file(file), "0123");
}

TEST(ExclusiveFiles, NeverOpenWhatIsThereNorFollowALink) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  write_file(victim, "precious");
  fs::create_symlink(victim, dir / "link");
  write_file(dir / "file", "old");
  // Exclusive creation counts a symbolic link as an existing entry, so "link" gives EEXIST just
  // like the plain file, both by path and relative to an open folder.
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    const auto made = create_exclusive(dir / name, 0600);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), errno_error(EEXIST));
    auto folder = open_folder(dir.path(), true);
    ASSERT_TRUE(folder);
    const auto made_at = create_exclusive_at(folder->get(), name, 0600);
    ASSERT_FALSE(made_at);
    EXPECT_EQ(made_at.error(), errno_error(EEXIST));
  }
  auto folder = open_folder(dir.path(), true);
  ASSERT_TRUE(folder);
  // Opening for reading has no exclusivity to stop it at the link; ELOOP is what open answers when
  // told not to follow a link in the last place.
  const auto read_link = open_file_at(folder->get(), "link", O_RDONLY);
  ASSERT_FALSE(read_link);
  EXPECT_EQ(read_link.error(), errno_error(ELOOP));
  fs::create_directory_symlink(dir.path(), dir / "folder-link");
  // With true a link in the last place of the path is refused, with false it is followed to the
  // folder.
  EXPECT_FALSE(open_folder(dir / "folder-link", true));
  EXPECT_TRUE(open_folder(dir / "folder-link", false));
  // Read back after all the attempts, so that a truncation or a write through the link by one of
  // them would show here.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(dir / "file"), "old");
}

TEST(ExclusiveFiles, OpenedDescriptorsAreNotInherited) {
  TempDir dir;
  auto made = create_exclusive(dir / "f", 0600);
  ASSERT_TRUE(made);
  auto opened = open_file(dir / "f", O_RDONLY);
  ASSERT_TRUE(opened);
  // FD_CLOEXEC makes the kernel close the descriptor at exec, so a program started from this
  // process does not receive it. Creating and opening are separate calls, and both must set the
  // flag.
  for (const int fd : {made->get(), opened->get()}) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UniqueFdTest, ClosesOnceWhateverHappensToIt) {
  TempDir dir;
  auto made = create_exclusive(dir / "f", 0600);
  ASSERT_TRUE(made);
  // The raw number is kept so that the kernel itself can be asked about the descriptor after the
  // close.
  const int raw = made->get();
  UniqueFd moved = std::move(*made);
  // Moving must empty the source; two owners of one number would close it twice, and the second
  // close could hit an unrelated file that had been given the same number.
  EXPECT_FALSE(*made);
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  EXPECT_TRUE(moved.close()) << "a second close is nothing";
  // fcntl fails on a number that is not open. The check holds because nothing is opened between
  // the close and this line, so the number cannot have been handed out again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(TemporaryFiles, RandomNameBesideTheTargetOwnersBitsRemovedUnlessReplaced) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  fs::path first;
  {
    auto tmp = TemporaryFile::create_beside(target, 0755);
    ASSERT_TRUE(tmp);
    first = tmp->path();
    const std::string name = first.filename().native();
    EXPECT_EQ(first.parent_path(), dir.path());
    // The prefix has 15 characters, then come 16 that vary and 4 for ".tmp", 35 in all. The
    // leading dot hides the file from plain listings.
    ASSERT_EQ(name.size(), std::string(".settings.json.").size() + 16 + 4) << name;
    EXPECT_EQ(name.rfind(".settings.json.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    struct stat st {};
    ASSERT_EQ(::fstat(tmp->fd(), &st), 0);
    // 0755 was asked for, yet the group and other bits (0055) must still be missing from the open
    // file.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner's bits until it is complete";
    // A second temporary file for the same target, while the first still exists, must get a name
    // of its own, or two writers would share one file.
    auto other = TemporaryFile::create_beside(target, 0600);
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), first);
  }
  EXPECT_TRUE(entries(dir.path()).empty()) << "dropped temporary files are removed";

  auto tmp = TemporaryFile::create_beside(target, 0600);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(write_all(tmp->fd(), "new"));
  ASSERT_TRUE(tmp->close());
  ASSERT_TRUE(tmp->replace(target));
  EXPECT_EQ(read_file(target), "new");
  // `tmp` is still in scope here: the replacement itself used up the temporary name, without
  // waiting for the destructor.
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"settings.json"});
}

TEST(TemporaryFiles, LongNamesAreCutAndAFolderIsNoTarget) {
  TempDir dir;
  // Undecorated, 250 characters fit the usual limit of 255 bytes for a name, but the dots, the 16
  // varying characters and ".tmp" would make 272, so the target's part has to be shortened.
  auto tmp = TemporaryFile::create_beside(dir / std::string(250, 'n'), 0600);
  ASSERT_TRUE(tmp);
  EXPECT_LE(tmp->path().filename().native().size(), 255u);
  // Joining with "" adds a trailing slash, which leaves the path without a file name; that is
  // answered with EISDIR.
  const auto folder = TemporaryFile::create_beside(dir.path() / "", 0600);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), errno_error(EISDIR));
}

// The steps of a replacement, and where each failure leaves the target.
TEST(AtomicReplace, StepsAndTheTargetAfterEachFailure) {
  struct Case {
    const char* name;
    bool flush_folder;
    const char* armed;
    std::vector<std::string> reached;
    std::string target_after;
  };
  // Both points lie after the rename. A failure at either one therefore reports an error although
  // the target already holds "new": an error from here does not mean that the old content is still
  // in place.
  const std::vector<Case> cases = {
      {"whole", true, nullptr, {"r.renamed", "r.flushed"}, "new"},
      {"without the folder", false, nullptr, {"r.renamed"}, "new"},
      {"failed once renamed", true, "r.renamed", {"r.renamed"}, "new"},
      {"failed once flushed", true, "r.flushed", {"r.renamed", "r.flushed"}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::ScopedDisarm disarm;
    TempDir dir;
    write_file(dir / "target", "old");
    write_file(dir / "target.tmp", "new");
    fault::start_counting();
    if (c.armed) fault::arm_fail(c.armed, EIO);
    const auto replaced = replace_atomically(dir / "target.tmp", dir / "target",
                                             {"r.renamed", "r.flushed", c.flush_folder});
    EXPECT_EQ(fault::reached_points(), c.reached);
    EXPECT_EQ(static_cast<bool>(replaced), c.armed == nullptr);
    EXPECT_EQ(read_file(dir / "target"), c.target_after);
    EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  }
}

TEST(AtomicReplace, AMissingSourceChangesNothing) {
  fault::ScopedDisarm disarm;
  TempDir dir;
  write_file(dir / "target", "old");
  fault::start_counting();
  // The rename fails before r.renamed is passed, which is why the list of reached points stays
  // empty.
  const auto replaced = replace_atomically(dir / "missing", dir / "target", {"r.renamed", {}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), errno_error(ENOENT));
  EXPECT_TRUE(fault::reached_points().empty());
  EXPECT_EQ(read_file(dir / "target"), "old");
}

TEST(FolderFlush, OfAPathAndOfAnOpenedFolder) {
  TempDir dir;
  EXPECT_TRUE(sync_folder(dir.path()));
  // The parent path of a bare file name such as "f" is empty, so an empty path has to stand for
  // the working folder.
  EXPECT_TRUE(sync_folder(fs::path())) << "the working folder";
  const auto missing = sync_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errno_error(ENOENT));
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "a", "a");
  // The move goes from one folder into another, so the entries of two folders change; sync_rename
  // is given both paths.
  ASSERT_TRUE(rename_entry(dir / "sub" / "a", dir / "b"));
  EXPECT_TRUE(sync_rename(dir / "sub" / "a", dir / "b"));
  // These errors say that the file system cannot flush a folder, whereas EIO, ENOSPC and EROFS
  // below are real failures and must not be taken for that.
  for (const int e : {EINVAL, ENOTSUP, EOPNOTSUPP})
    EXPECT_TRUE(folder_sync_unsupported(errno_error(e))) << e;
  for (const int e : {EIO, ENOSPC, EROFS})
    EXPECT_FALSE(folder_sync_unsupported(errno_error(e))) << e;
}

}  // namespace
}  // namespace hv
