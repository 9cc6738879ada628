#pragma once
// The application state as the backup runner sees it, with a real signed-in
// session in the slot and a fixed wall clock.

#include <hv/app/backup/runner.hpp>
#include <hv/app/session/session.hpp>

#include <cstdint>
#include <mutex>
#include <optional>

namespace hv::reliability {

class SessionBackupApp final : public app::BackupApp {
 public:
  explicit SessionBackupApp(hv::Timestamp wall_clock) : m_wall_clock(wall_clock) {}

  app::BackupRunnerState& backup_runner() override { return m_runner; }
  bool update_installing() const override { return false; }
  app::BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(m_mutex), session ? &*session : nullptr};
  }
  hv::Timestamp wall_clock_now() const override { return m_wall_clock; }

  std::optional<app::Session> session;

 private:
  hv::Timestamp m_wall_clock;
  app::BackupRunnerState m_runner;
  std::mutex m_mutex;
};

}  // namespace hv::reliability
