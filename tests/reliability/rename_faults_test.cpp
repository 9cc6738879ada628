// The rename retry loop of the vault replacement under a failed flush: the
// rename itself goes through and only the folder flush after it fails (EIO
// from the system call, through the hooks). Such a rename must not be tried
// again as if it had failed (it would then fail with "file not found" after
// ten seconds of pauses); the flush's failure is what is reported, and the
// replacement knows where each folder is.

#include "syscall_hooks.hpp"

#include <hv/app/vault/restore_journal.hpp>
#include <hv/store/fs_guard.hpp>

#include "vault_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace hv::reliability {
namespace {

namespace fs = std::filesystem;
using app::vault_testing::read_file;
using app::vault_testing::TempDir;
using app::vault_testing::write_file;

// Fails the fsync of one folder (the `nth` one, from 1) with EIO and counts
// the renames made.
class FailFolderFlush final : public Observer {
 public:
  FailFolderFlush(fs::path folder, int nth) : m_folder(std::move(folder)), m_nth(nth) {}
  Decision before(const Call& call) override {
    std::lock_guard<std::mutex> g(m_mutex);
    if (call.kind == CallKind::Rename) ++m_renames;
    if (call.kind == CallKind::Fsync && call.directory && fs::path(call.path) == m_folder &&
        ++m_seen == m_nth) {
      return Decision::fail(EIO);
    }
    return Decision::proceed();
  }
  int renames() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_renames;
  }
  bool fired() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_seen >= m_nth;
  }

 private:
  fs::path m_folder;
  int m_nth;
  mutable std::mutex m_mutex;
  int m_seen = 0;
  int m_renames = 0;
};

struct RenameFaults : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  fs::path restore = app::restore_folder_path(dir);
  fs::path journal = app::restore_journal_path(dir);
  hv::Timestamp now{1'740'824'100, 0};
  // A retry would show as a pause of at least this long.
  static constexpr std::chrono::milliseconds kPause{300};

  void SetUp() override {
    ASSERT_TRUE(hooks_active()) << "the system call hooks are not in this executable";
    app::set_rename_retry_pause(kPause);
    fs::create_directories(dir);
    write_file(dir / "marker", "old");
    fs::create_directories(restore);
    write_file(restore / "marker", "new");
  }
  void TearDown() override { app::set_rename_retry_pause(app::kRenameRetryPause); }

  std::vector<fs::path> replaced() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app::replaced_folder_path(dir), ec))
      out.push_back(e.path());
    return out;
  }
};

TEST_F(RenameFaults, AFlushFailureAfterTheRenameIsReportedNotRetried) {
  const fs::path from = tmp.path() / "a";
  const fs::path to = tmp.path() / "b";
  write_file(from, "x");
  FailFolderFlush fault(tmp.path(), 1);
  const auto started = std::chrono::steady_clock::now();
  hv::Result<void, app::RenameFailure> r = hv::fail(app::RenameFailure{});
  {
    ScopedObserver on(fault);
    r = app::rename_with_retries(from, to);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPause) << "the rename was tried again";
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error, std::errc::io_error) << "not the retry's \"file not found\"";
  EXPECT_TRUE(r.error().renamed);
  EXPECT_EQ(fault.renames(), 1);
  EXPECT_EQ(read_file(to), "x");
  EXPECT_FALSE(fs::exists(from));
}

TEST_F(RenameFaults, ACopyMovedInWhoseFlushFailsStaysInPlace) {
  // The folder flushes of the vault's parent: after the journal, after the
  // move aside, after the move in (the third).
  FailFolderFlush fault(tmp.path(), 3);
  app::RestoreCopy copy(restore);
  const auto started = std::chrono::steady_clock::now();
  app::AppResult<void> r;
  {
    ScopedObserver on(fault);
    r = app::replace_vault_with_copy(dir, copy, now, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPause) << "a rename was tried again";
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(r) << "the failed flush is reported";
  ASSERT_EQ(r.error().kind(), app::AppErrorKind::Storage);
  EXPECT_EQ(r.error().store_error().io_error(), std::errc::io_error);
  EXPECT_EQ(fault.renames(), 2) << "one rename aside, one in; none to undo or redo them";
  EXPECT_EQ(read_file(dir / "marker"), "new");
  EXPECT_FALSE(fs::exists(restore));
  ASSERT_EQ(replaced().size(), 1u);
  EXPECT_EQ(read_file(replaced().front() / "marker"), "old") << "the old vault is kept aside";
  // The journal stays for the next start, which finds the copy in place.
  EXPECT_TRUE(fs::exists(journal));
  ASSERT_TRUE(app::apply_restore_journal(store::resolve_vault_paths(dir), now));
  EXPECT_EQ(read_file(dir / "marker"), "new");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(replaced().size(), 1u);
}

TEST_F(RenameFaults, AVaultMovedAsideWhoseFlushFailsIsPutBack) {
  // The flush of the replaced folder after the vault moved into it.
  FailFolderFlush fault(app::replaced_folder_path(dir), 1);
  app::AppResult<void> r;
  {
    app::RestoreCopy copy(restore);
    ScopedObserver on(fault);
    r = app::replace_vault_with_copy(dir, copy, now, "");
  }
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().store_error().io_error(), std::errc::io_error);
  EXPECT_EQ(read_file(dir / "marker"), "old") << "the vault is where it was";
  EXPECT_TRUE(replaced().empty());
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(restore)) << "the copy is dropped";
}

TEST_F(RenameFaults, AFinishedRecoveryWhoseFlushFailsIsReportedOnce) {
  // A journal left by a crash after the move aside: the start moves the copy
  // in; that rename's flush fails. The start reports it (the service stays
  // closed) at once, and the next start finds the copy in place.
  const std::string name = "20250301T101500Z-0000000a";
  fs::create_directories(app::replaced_folder_path(dir));
  fs::rename(dir, app::replaced_folder_path(dir) / name);
  write_file(journal, "{\"replaced\":\"" + name + "\"}");
  FailFolderFlush fault(tmp.path(), 1);
  const auto started = std::chrono::steady_clock::now();
  app::AppResult<void> r;
  {
    ScopedObserver on(fault);
    r = app::apply_restore_journal(store::resolve_vault_paths(dir), now);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPause) << "the rename was tried again";
  ASSERT_TRUE(fault.fired());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().store_error().io_error(), std::errc::io_error);
  EXPECT_EQ(read_file(dir / "marker"), "new");
  ASSERT_TRUE(app::apply_restore_journal(store::resolve_vault_paths(dir), now));
  EXPECT_EQ(read_file(dir / "marker"), "new");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_file(app::replaced_folder_path(dir) / name / "marker"), "old");
}

}  // namespace
}  // namespace hv::reliability
