/*
 * Covers the file handling around a vault: deriving its paths, holding the exclusive lock,
 * replacing a file atomically and telling remote locations from local ones. The replacement writes
 * a temporary file beside the target and renames it over the old one, passing named fault points
 * on the way. The last three tests share the list of these points and rely on its order, because
 * the index decides whether the old or the new content must be found. Lock tests use real child
 * processes, since a lock has to hold beyond this one.
 */
#include <hv/store/fs_guard.hpp>

#include <hv/base/fault.hpp>
#include <hv/test_support/kill_points.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(VaultPathsTest, NamesInsideAndBesideTheFolder) {
  struct Case {
    const char* dir;
    const char* lock;
  };
  // The lock lies beside the folder, with the folder's extension replaced: my.vault gives my.lock,
  // and vault gives vault.lock. A trailing slash is ignored for the lock but kept in dir. The root
  // has no name to extend and stays as it is.
  const Case cases[] = {
      {"/data/app/vault", "/data/app/vault.lock"},
      {"/data/app/my.vault", "/data/app/my.lock"},
      {"vault", "vault.lock"},
      {"/data/app/vault/", "/data/app/vault.lock"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    const VaultPaths p = resolve_vault_paths(c.dir);
    EXPECT_EQ(p.lock, fs::path(c.lock)) << c.dir;
    EXPECT_EQ(p.dir, fs::path(c.dir));
  }
  const VaultPaths p = resolve_vault_paths("/data/app/vault");
  EXPECT_EQ(p.header, fs::path("/data/app/vault/vault.header"));
  EXPECT_EQ(p.header_backup, fs::path("/data/app/vault/vault.header.bak"));
  EXPECT_EQ(p.database, fs::path("/data/app/vault/vault.db"));
  EXPECT_EQ(p.failed_logins, fs::path("/data/app/vault/failed-logins.jsonl"));
}

TEST(VaultPathsTest, HeaderExistsWhenEitherCopyIsThere) {
  TempDir dir;
  const VaultPaths p = resolve_vault_paths(dir.path() / "vault");
  fs::create_directory(p.dir);
  EXPECT_FALSE(vault_header_exists(p));
  testing::write_file(p.database, "x");
  EXPECT_FALSE(vault_header_exists(p)) << "the database alone is no vault";
  testing::write_file(p.header_backup, "x");
  EXPECT_TRUE(vault_header_exists(p));
  // With the backup gone, the main header alone has to give the answer. It is made as a folder to
  // show that existence is tested, not the type.
  fs::remove(p.header_backup);
  fs::create_directory(p.header);
  EXPECT_TRUE(vault_header_exists(p)) << "any entry counts";
}

TEST(VaultLockTest, ExclusiveWithinAndAcrossProcesses) {
  TempDir dir;
  // The folders "deep" and "er" do not exist yet, so taking the lock has to create them.
  const VaultPaths p = resolve_vault_paths(dir.path() / "deep" / "er" / "vault");
  {
    auto first = acquire_vault_lock(p);
    HV_ASSERT_OK(first);
    EXPECT_TRUE(fs::exists(p.lock));
    // The mask drops the set-id and sticky bits. What remains must be 0700, with no access for
    // group or others.
    EXPECT_EQ(fs::status(p.lock.parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Classic POSIX record locks do not conflict within one process, so this attempt checks for
    // more than they would give.
    auto second = acquire_vault_lock(p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), StoreErrorKind::Locked);

    const pid_t child = ::fork();
    if (child == 0) {
      // The child leaves through _exit, which runs no destructors. A normal return would take it
      // through the rest of the tests and the cleanup of objects that belong to the parent.
      auto other = acquire_vault_lock(p);
      ::_exit(!other && other.error().kind() == StoreErrorKind::Locked ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process must see Locked";
  }
  // The block has released the first lock, so it can be taken again.
  HV_ASSERT_OK(acquire_vault_lock(p));
}

TEST(VaultLockTest, ExistingLockFileKeepsItsContent) {
  TempDir dir;
  const VaultPaths p = resolve_vault_paths(dir.path() / "vault");
  // A file left from earlier is not a held lock. Its content has to survive, which rules out
  // opening with truncation.
  testing::write_file(p.lock, "pid 42");
  HV_ASSERT_OK(acquire_vault_lock(p));
  EXPECT_EQ(testing::read_file(p.lock), "pid 42");
}

TEST(VaultLockTest, DescriptorIsNotInherited) {
  TempDir dir;
  const VaultPaths p = resolve_vault_paths(dir.path() / "vault");
  auto lock = acquire_vault_lock(p);
  HV_ASSERT_OK(lock);
  // A program started from this process must not keep the lock alive.
  int status = 0;
  // The listing shows the descriptors that the started program received. The lock's path would
  // appear there if the descriptor stayed open across exec.
  const std::string out = testing::run_command("ls -l /proc/self/fd 2>/dev/null", &status);
  EXPECT_EQ(out.find(p.lock.string()), std::string::npos) << out;
}

TEST(AtomicWriteTest, ReplacesTargetAndReusesLeftoverTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "vault.header";
  testing::write_file(target, "old");
  // The leftover has 31 bytes and the new content 11. Without truncation or a fresh file, the old
  // tail would end up in the target.
  testing::write_file(dir.path() / "vault.header.tmp", "leftover garbage that is longer");
  const std::string content = "new content";
  HV_ASSERT_OK(write_file_atomic(
      dir.path(), target, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  EXPECT_EQ(testing::read_file(target), content);
  EXPECT_FALSE(fs::exists(dir.path() / "vault.header.tmp"));
}

TEST(AtomicWriteTest, NeverFollowsALinkAtTheTemporaryName) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  testing::write_file(victim, "precious");
  // Opening this name in the ordinary way would write through the link into the victim. The checks
  // below also make sure that the link itself was not renamed onto the target.
  fs::create_symlink(victim, dir.path() / "vault.header.tmp");
  const std::string content = "header";
  HV_ASSERT_OK(
      write_file_atomic(dir.path(), dir.path() / "vault.header",
                        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  EXPECT_EQ(testing::read_file(victim), "precious");
  EXPECT_EQ(testing::read_file(dir.path() / "vault.header"), "header");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "vault.header"));
}

TEST(AtomicWriteTest, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const std::uint8_t byte = 1;
  auto r = write_file_atomic(missing, missing / "vault.header", {&byte, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreErrorKind::Io);
  // The system's own reason is passed on beside the general kind, so a caller can tell a missing
  // folder from other failures.
  EXPECT_EQ(r.error().io_error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(RemoteLocationTest, TextRules) {
  struct Case {
    const char* path;
    bool remote;
  };
  const Case cases[] = {
      {"file:vault.db", true},
      {"FILE:///C:/x", true},
      {"File:", true},
      {"file", false},
      {"\\\\server\\share\\vault\\vault.db", true},
      {"//server/share/x", true},
      {"\\\\?\\UNC\\server\\share\\x", true},
      {"\\\\.\\UNC\\server\\share\\x", true},
      {"\\\\?\\unc\\server\\share\\x", true},
      {"\\\\", true},
      {"\\\\x", true},
      {"//", true},
      // Not decided by the text; on this machine these do not exist.
      {"\\\\?\\C:\\data\\vault.db", false},
      {"\\\\?\\UNC", false},
      {"/nonexistent-hv-dir/and-parent/vault.db", false},
      {"relative-nonexistent/vault.db", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_location(c.path), c.remote) << c.path;
}

TEST(RemoteLocationTest, LocalFoldersAreLocalAndUnresolvableOnesAreNot) {
  TempDir dir;
  EXPECT_FALSE(is_remote_location(dir.path()));
  EXPECT_FALSE(is_remote_location(dir.path() / "vault.db"));
  // A parent that cannot be resolved for a reason other than absence.
  fs::create_symlink("loop", dir.path() / "loop");
  // A link to itself cannot be resolved, and this is a different error from absence. Absent
  // parents count as local, as the table above shows, but this one has to count as remote.
  EXPECT_TRUE(is_remote_location(dir.path() / "loop" / "vault.db"));
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // With mode 0 the lookup of "inner" is denied although it exists. The mode is set back at the
  // end so that the folder can be removed.
  const fs::path closed = dir.path() / "closed";
  fs::create_directory(closed);
  fs::create_directory(closed / "inner");
  ::chmod(closed.c_str(), 0);
  EXPECT_TRUE(is_remote_location(closed / "inner" / "vault.db"))
      << "a path that cannot be resolved is treated as remote";
  ::chmod(closed.c_str(), 0700);
}

// The steps of one replacement, in order.
constexpr const char* kWriteSteps[] = {"store.write.temp_created", "store.write.part_written",
                                       "store.write.temp_flushed", "store.write.renamed",
                                       "store.write.folder_flushed"};

TEST(AtomicWriteTest, ReachesEachStepOnce) {
  hv::fault::ScopedDisarm disarm;
  TempDir dir;
  const std::string content(20000, 'n');
  hv::fault::start_counting();
  HV_ASSERT_OK(
      write_file_atomic(dir.path(), dir.path() / "vault.header",
                        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  // The comparison covers order and number, so a point that is missed, repeated or moved fails the
  // test.
  EXPECT_EQ(hv::fault::reached_points(),
            std::vector<std::string>(std::begin(kWriteSteps), std::end(kWriteSteps)));
}

// A child process writes through the atomic writer and is killed at each
// step; the target always holds the old or the new content in full.
TEST(AtomicWriteTest, KilledWriterLeavesOldOrNewContent) {
  // Old and new content differ in both letter and length, so a mixed or cut file cannot pass for
  // either.
  const std::string old_content(10000, 'o');
  const std::string new_content(20000, 'n');
  for (std::size_t step = 0; step < std::size(kWriteSteps); ++step) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.header";
    testing::write_file(target, old_content);
    const int status = ::hv::test_support::killed_at(kWriteSteps[step], 0, [&] {
      (void)write_file_atomic(
          dir.path(), target,
          {reinterpret_cast<const std::uint8_t*>(new_content.data()), new_content.size()});
    });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    // Death by signal proves that the step was reached. A child that ran past it would have exited
    // normally.
    ASSERT_TRUE(WIFSIGNALED(status)) << kWriteSteps[step];
    const std::string now = testing::read_file(target);
    // Index 3 is the first point after the rename. A kill at 0, 1 or 2 leaves the 10000 old bytes,
    // and at 3 or 4 the 20000 new ones.
    const bool renamed = step >= 3;
    EXPECT_EQ(now, renamed ? new_content : old_content) << kWriteSteps[step];
  }
}

// A step that fails reports the errno and, before the rename, leaves the old
// content; the next write succeeds over the leftover temporary file.
TEST(AtomicWriteTest, FailedStepReportsItsErrorAndKeepsTheOldContent) {
  hv::fault::ScopedDisarm disarm;
  const std::string old_content(100, 'o');
  const std::string new_content(200, 'n');
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(new_content.data()), new_content.size());
  // Only the first three steps come before the rename, where the old content is still in place.
  for (std::size_t step = 0; step < 3; ++step) {
    TempDir dir;
    const fs::path target = dir.path() / "vault.header";
    testing::write_file(target, old_content);
    hv::fault::arm_fail(kWriteSteps[step], EIO);
    auto r = write_file_atomic(dir.path(), target, bytes);
    ASSERT_FALSE(r) << kWriteSteps[step];
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Io);
    EXPECT_EQ(r.error().io_error().value(), EIO);
    EXPECT_EQ(testing::read_file(target), old_content);
    // Nothing is disarmed between the two writes, so the test counts on an armed failure being
    // used up by one hit.
    HV_ASSERT_OK(write_file_atomic(dir.path(), target, bytes));
    EXPECT_EQ(testing::read_file(target), new_content);
  }
}

}  // namespace
}  // namespace hv::store
