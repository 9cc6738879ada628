#pragma once
// The shell's one piece of shared state: the paths, the settings, the update state, the vault
// service once built, the session slot, the record of user activity and the backup runner's
// state. Every part that changes has its own mutex or is an atomic; no operation here holds two
// at once, except the first build of the vault service (service slot, then settings).

#include <hv/app/backup/runner.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/app/vault/service.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/shell/settings.hpp"
#include "hv/shell/updates/update_state.hpp"  // the update state the updater keeps

namespace hv::shell {

// The open session as the slot holds it: what the shell itself asks of a session.
class OpenSession {
 public:
  virtual ~OpenSession() = default;
  // Unique in the process; callers copy it to see later whether the slot still holds this one.
  [[nodiscard]] virtual std::uint64_t serial() const = 0;
  [[nodiscard]] virtual app::SessionInfo info() const = 0;
  // Appends `session.locked` and stores the lock checkpoint; the session is gone afterwards,
  // whatever the outcome.
  [[nodiscard]] virtual app::AppResult<void> lock_session() = 0;
  // The session as the backup runner uses it; none for a session that cannot back up.
  [[nodiscard]] virtual app::BackupSession* backup_session() noexcept { return nullptr; }
  // The vault's session itself, for the session operations; none for a stand-in.
  [[nodiscard]] virtual app::Session* vault_session() noexcept { return nullptr; }
};

// The session slot while its mutex is held.
struct SessionSlotGuard {
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<OpenSession>& session;
};

struct ActivityStamp {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

// Builds the vault service for the vault folder and the witness folder (tests pass their own).
using VaultServiceFactory = std::function<app::AppResult<std::shared_ptr<app::VaultService>>(
    const std::filesystem::path& vault_folder, const std::filesystem::path& witness_folder)>;

// The program's factory: the fixed key-slot policy, the system clock, the rule-based summarizer
// and the witness files in the witness folder.
[[nodiscard]] VaultServiceFactory default_vault_service_factory();

inline constexpr const char* kLockCheckpointFailed =
    "Halvorium: storing the lock checkpoint failed; session closed anyway";

class AppState {
 public:
  AppState(const std::filesystem::path& local_data_folder,
           const std::filesystem::path& witness_folder,
           VaultServiceFactory factory = default_vault_service_factory(),
           UpdateSite update_site = UpdateSite::built_in());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  [[nodiscard]] const std::filesystem::path& vault_folder() const noexcept { return m_vault; }
  [[nodiscard]] const std::filesystem::path& witness_folder() const noexcept { return m_witness; }
  [[nodiscard]] const std::filesystem::path& settings_file() const noexcept {
    return m_settings_file;
  }
  [[nodiscard]] UpdateState& updates() noexcept { return m_updates; }
  [[nodiscard]] app::BackupRunnerState& backup_runner() noexcept { return m_backup; }

  // Both clocks are read first, then stored under the activity mutex.
  void touch_activity();
  [[nodiscard]] ActivityStamp last_activity() const;

  // Takes the session out of the slot and closes it after the slot's mutex is released; a
  // failed checkpoint is reported on standard error only. True when a session was open.
  bool close_session();
  // Forgets the chosen backup folder, puts `session` in, then closes the one it replaced.
  void replace_session(std::unique_ptr<OpenSession> session);
  // Sign-ins and recovery enrolments run one at a time, each from closing the open session to
  // putting its own in: otherwise one that loaded the vault early could replace a session that
  // has written since, and answer from a vault it no longer matches.
  [[nodiscard]] std::unique_lock<std::mutex> serialize_sign_in() {
    return std::unique_lock<std::mutex>(m_sign_in_mutex);
  }
  // Closes a session already taken out of the slot.
  static void close_taken_session(std::unique_ptr<OpenSession> session);
  [[nodiscard]] SessionSlotGuard lock_session_slot();

  // The file first; only when it was written, the settings in memory.
  [[nodiscard]] hv::Result<void, std::string> store_settings(const Settings& settings);
  [[nodiscard]] Settings read_current_settings() const;

  // The vault service: built on first use under the service-slot mutex (and the settings reloaded
  // from the file), then kept; a failed build is tried again by the next call.
  [[nodiscard]] app::AppResult<std::shared_ptr<app::VaultService>> app_service();

  void set_chosen_backup_folder(std::optional<std::filesystem::path> folder);
  [[nodiscard]] std::optional<std::filesystem::path> chosen_backup_folder() const;

  // The integrity alerts a restore raised for the vault it put in place (none: whatever vault is
  // here); they replace those of an earlier restore. The restore's own session on the copy ended
  // inside the restore, so they are held for the next session opened on that vault.
  void hold_restore_alerts(std::optional<domain::VaultId> vault,
                           std::vector<app::IntegrityAlert> alerts);
  // Called with the session of a successful sign-in, before it is shown: adds the held alerts to
  // it when it is of their vault (a code it raised itself is not repeated), then forgets them.
  void hand_on_restore_alerts(app::Session& session);

 private:
  const std::filesystem::path m_vault;
  const std::filesystem::path m_witness;
  const std::filesystem::path m_settings_file;
  VaultServiceFactory m_factory;
  UpdateState m_updates;

  std::mutex m_service_mutex;
  std::shared_ptr<app::VaultService> m_service;

  std::mutex m_sign_in_mutex;  // taken before the session slot's, never after

  std::mutex m_session_mutex;
  std::unique_ptr<OpenSession> m_session;

  mutable std::mutex m_activity_mutex;
  ActivityStamp m_activity;

  mutable std::mutex m_chosen_mutex;
  std::optional<std::filesystem::path> m_chosen_backup;

  std::mutex m_restore_alerts_mutex;
  std::optional<domain::VaultId> m_restore_alerts_vault;
  std::vector<app::IntegrityAlert> m_restore_alerts;

  mutable std::mutex m_settings_mutex;
  Settings m_settings;

  app::BackupRunnerState m_backup;
};

// The application state as the backup runner sees it.
class BackupAppView final : public app::BackupApp {
 public:
  explicit BackupAppView(AppState& state) : m_state(state) {}
  app::BackupRunnerState& backup_runner() override { return m_state.backup_runner(); }
  bool update_installing() const override { return m_state.updates().installing(); }
  app::BackupSessionGuard lock_session_slot() override;
  hv::Timestamp wall_clock_now() const override;

 private:
  AppState& m_state;
};

}  // namespace hv::shell
