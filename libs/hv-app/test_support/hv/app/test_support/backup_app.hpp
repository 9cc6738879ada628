#pragma once

// The application state as the backup runner sees it, holding at most one
// session, for the tests that run backups and restores on a session of their
// own.

#include <hv/app/backup/runner.hpp>
#include <hv/app/session/session.hpp>

#include <mutex>
#include <optional>

namespace hv::app::test_support {

class OneSessionBackupApp final : public BackupApp {
 public:
  BackupRunnerState& backup_runner() override { return runner; }
  bool update_installing() const override { return false; }
  BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(mutex), session ? &*session : nullptr};
  }
  hv::Timestamp wall_clock_now() const override { return {1'750'000'000, 0}; }
  BackupRunnerState runner;
  std::mutex mutex;
  std::optional<Session> session;
};

}  // namespace hv::app::test_support
