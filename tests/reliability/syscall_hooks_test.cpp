// The system call hooks see what the store, the standard library and
// SQLite's unix VFS write, in order, and their decisions take effect.
#include "syscall_hooks.hpp"
#include "vault_fixture.hpp"

#include <hv/store/db.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/test_support/files.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hv::reliability {
namespace {

namespace fs = std::filesystem;
using app::vault_testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

using ::hv::test_support::read_file;

std::string root_of(const TempDir& temp) { return fs::canonical(temp.path()).string(); }

std::size_t count_of(const std::vector<Event>& events, CallKind kind, std::string_view suffix) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return e.kind == kind && e.path.size() >= suffix.size() &&
           e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }));
}

TEST(SyscallHooks, AreInTheTestExecutable) { EXPECT_TRUE(hooks_active()); }

// An atomic replacement, call by call: the temporary file created, written,
// flushed and closed, renamed over the target, and the folder flushed. The
// folder's read-only open is no write-class call and is not recorded.
TEST(SyscallHooks, SeeTheStoreReplaceAFile) {
  TempDir temp;
  const std::string root = root_of(temp);
  const fs::path target = fs::path(root) / "vault.header";
  Recorder recorder(CallFilter{root});
  {
    ScopedObserver scoped(recorder);
    ASSERT_TRUE(store::write_file_atomic(root, target, bytes_of("new header")));
  }
  const std::vector<Event> events = recorder.events();
  const std::string tmp = target.string() + ".tmp";
  struct Expected {
    CallKind kind;
    std::string path;
  };
  const std::vector<Expected> expected = {
      {CallKind::Unlink, tmp}, {CallKind::Open, tmp},  {CallKind::Write, tmp},
      {CallKind::Fsync, tmp},  {CallKind::Close, tmp}, {CallKind::Rename, tmp},
      {CallKind::Fsync, root},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, expected[i].kind);
    EXPECT_EQ(events[i].path, expected[i].path);
  }
  EXPECT_EQ(events[5].path2, target.string());
  EXPECT_EQ(std::string(events[2].data.begin(), events[2].data.end()), "new header");
  EXPECT_EQ(events[2].offset, 0);
  EXPECT_TRUE(events[6].directory);
  EXPECT_FALSE(events[3].directory);
}

// SQLCipher's unix VFS goes through the hooks too: the database and its WAL
// are opened with create flags, pages are written with pwrite and the WAL is
// flushed at each commit (fdatasync in this build of the engine).
TEST(SyscallHooks, SeeSqliteWritesAndFlushes) {
  TempDir temp;
  const std::string root = root_of(temp);
  const fs::path path = fs::path(root) / "vault.db";
  auto key = store::generate_database_key();
  ASSERT_TRUE(key);
  Recorder recorder(CallFilter{root});
  {
    ScopedObserver scoped(recorder);
    auto db = store::open_vault_db(path, *key);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE t(x BLOB)"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db->execute("INSERT INTO t VALUES (randomblob(3000))"));
    }
  }  // closing checkpoints the WAL into the database
  const std::vector<Event> events = recorder.events();
  EXPECT_GE(count_of(events, CallKind::Open, "/vault.db"), 1u);
  EXPECT_GE(count_of(events, CallKind::Open, "/vault.db-wal"), 1u);
  EXPECT_GE(count_of(events, CallKind::Pwrite, "/vault.db-wal"), 4u);
  EXPECT_GE(count_of(events, CallKind::Pwrite, "/vault.db"), 1u);
  const std::size_t wal_flushes = count_of(events, CallKind::Fdatasync, "/vault.db-wal") +
                                  count_of(events, CallKind::Fsync, "/vault.db-wal");
  EXPECT_GE(wal_flushes, 4u) << "one flush per commit at synchronous = FULL";
  const std::size_t db_flushes = count_of(events, CallKind::Fdatasync, "/vault.db") +
                                 count_of(events, CallKind::Fsync, "/vault.db");
  EXPECT_GE(db_flushes, 1u) << "the checkpoint flushes the database";
  for (const Event& e : events) {
    if (e.kind == CallKind::Pwrite) {
      EXPECT_GE(e.offset, 0);
      EXPECT_EQ(e.data.size(), static_cast<std::size_t>(e.result));
    }
  }
}

// The standard library's file-system calls the product uses (create, copy,
// remove a tree) are seen as the calls they make.
TEST(SyscallHooks, SeeTheStandardLibrarysFileSystemCalls) {
  TempDir temp;
  const fs::path root = root_of(temp);
  Recorder recorder(CallFilter{root.string()});
  {
    ScopedObserver scoped(recorder);
    std::error_code ec;
    fs::create_directories(root / "a" / "b", ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(store::write_new_file(root / "a" / "b" / "f", bytes_of("content")));
    fs::copy_file(root / "a" / "b" / "f", root / "a" / "g", ec);
    ASSERT_FALSE(ec);
    fs::remove_all(root / "a", ec);
    ASSERT_FALSE(ec);
  }
  const std::vector<Event> events = recorder.events();
  EXPECT_EQ(count_of(events, CallKind::Mkdir, "/a"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Mkdir, "/a/b"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Open, "/a/g"), 1u);
  EXPECT_GE(
      count_of(events, CallKind::Sendfile, "/a/g") + count_of(events, CallKind::Write, "/a/g"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Unlink, "/a/b/f"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Unlink, "/a/g"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Rmdir, "/a/b"), 1u);
  EXPECT_EQ(count_of(events, CallKind::Rmdir, "/a"), 1u);
}

// Decisions: a failed flush fails the replacement and leaves the old
// content; a short write is written on by the store's own loop; a failed
// WAL write fails the statement and the database keeps what it had.
TEST(SyscallHooks, DecisionsTakeEffect) {
  TempDir temp;
  const std::string root = root_of(temp);
  const fs::path target = fs::path(root) / "file";
  ASSERT_TRUE(store::write_file_atomic(root, target, bytes_of("old")));

  CallCounter counter(CallFilter{root});
  {
    ScopedObserver scoped(counter);
    ASSERT_TRUE(store::write_file_atomic(root, target, bytes_of("old")));
  }
  const std::vector<std::string> labels = counter.labels();
  const auto fsync_at = std::find(labels.begin(), labels.end(), "fsync /file.tmp");
  ASSERT_NE(fsync_at, labels.end());
  {
    KthCall eio(CallFilter{root, "fsync /file.tmp"}, 1, Decision::fail(EIO));
    ScopedObserver scoped(eio);
    auto replaced = store::write_file_atomic(root, target, bytes_of("new"));
    ASSERT_TRUE(eio.fired());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind(), store::StoreErrorKind::Io);
    EXPECT_EQ(replaced.error().io_error().value(), EIO);
  }
  EXPECT_EQ(read_file(target), "old");
  {
    KthCall cut(CallFilter{root}, 3, Decision::short_write(2));  // unlink, open, write
    ScopedObserver scoped(cut);
    ASSERT_TRUE(store::write_file_atomic(root, target, bytes_of("newer")));
    EXPECT_EQ(cut.label(), "write /file.tmp");
  }
  EXPECT_EQ(read_file(target), "newer");

  auto key = store::generate_database_key();
  ASSERT_TRUE(key);
  const fs::path db_path = fs::path(root) / "vault.db";
  auto db = store::open_vault_db(db_path, *key);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t(x INTEGER)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  struct WalFull final : Observer {
    Decision before(const Call& call) override {
      const bool wal =
          call.path.size() > 4 && call.path.compare(call.path.size() - 4, 4, "-wal") == 0;
      return call.kind == CallKind::Pwrite && wal ? Decision::fail(ENOSPC) : Decision::proceed();
    }
  } wal_full;
  {
    ScopedObserver scoped(wal_full);
    EXPECT_FALSE(db->execute("INSERT INTO t VALUES (2)"));
  }
  db->rollback_if_open();
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (3)"));
}

// Labels show paths under the root without it, and ids or random name parts
// (8 or more hex digits) as '*'.
TEST(SyscallHooks, LabelsAreTheSameForTheSameCallOfTwoRuns) {
  Call call;
  call.kind = CallKind::Rename;
  call.path = "/tmp/run-1/w/backup/halvorium-779b19e0-20251206T064640Z-afcf2e22.tmp";
  call.path2 = "/tmp/run-1/w/backup/halvorium-779b19e0-20251206T064640Z-afcf2e22";
  EXPECT_EQ(CallFilter("/tmp/run-1/w").label_of(call),
            "rename /backup/halvorium-*-*T064640Z-*.tmp -> /backup/halvorium-*-*T064640Z-*");
  call.kind = CallKind::Fsync;
  call.path = "/elsewhere/f";
  call.path2.clear();
  EXPECT_EQ(CallFilter("/tmp/run-1/w").label_of(call), "fsync /elsewhere/f");
  EXPECT_EQ(CallFilter().label_of(call), "fsync /elsewhere/f");
}

// A kill decision ends the process with SIGKILL at the call.
TEST(SyscallHooks, KillEndsTheProcessAtTheCall) {
  TempDir temp;
  const std::string root = root_of(temp);
  const fs::path target = fs::path(root) / "file";
  ASSERT_TRUE(store::write_file_atomic(root, target, bytes_of("old")));
  for (const Decision decision : {Decision::kill_before(), Decision::kill_after()}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The rename is the 6th write-class call: killed before it, the old
      // content stays; killed after it, the new one is in place.
      KthCall kill(CallFilter{root}, 6, decision);
      set_observer(&kill);
      (void)store::write_file_atomic(root, target, bytes_of("new"));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(target), decision.kind == Decision::Kind::KillBefore ? std::string("old")
                                                                             : std::string("new"));
  }
}

}  // namespace
}  // namespace hv::reliability
