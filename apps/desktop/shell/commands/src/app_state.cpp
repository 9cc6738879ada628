/*
 * Swaps, copies and replaces the shell's shared values, each under its own mutex and just for the
 * length of the copy or move. A session leaves the slot under the slot's mutex but is locked only
 * after that mutex is released, so a slow checkpoint holds up nobody waiting for the slot. The
 * vault service is built by the first caller who needs it and shared afterwards. Alerts from a
 * restore wait here until an administrator next signs in.
 */
#include "hv/shell/app_state.hpp"

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/mock/summary.hpp>

#include <cstdio>
#include <set>

namespace hv::shell {

// The lambda captures nothing, so the factory can be called again after a failed build; each call
// makes a new clock, summarizer and witness store.
VaultServiceFactory default_vault_service_factory() {
  return
      [](const std::filesystem::path& vault_folder, const std::filesystem::path& witness_folder) {
        return app::open_vault_service(vault_folder, crypto::kSlotKdfPolicy,
                                       std::make_shared<app::SystemClock>(),
                                       std::make_shared<mock::RuleSummarizer>(),
                                       std::make_shared<app::FileWitnessStore>(witness_folder));
      };
}

namespace {
ActivityStamp now_stamp() {
  return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}
}  // namespace

// Members are initialised in the order the class declares them: m_settings_file comes before
// m_settings, so the path is ready when load_settings uses it. The activity stamp starts at now,
// so idle time counts from construction and not from a clock's epoch.
AppState::AppState(const std::filesystem::path& local_data_folder,
                   const std::filesystem::path& witness_folder, VaultServiceFactory factory,
                   UpdateSite update_site)
    : m_vault(local_data_folder / "vault"),
      m_witness(witness_folder),
      m_settings_file(local_data_folder / "settings.json"),
      m_factory(std::move(factory)),
      m_updates(local_data_folder / "updates.json", std::move(update_site)),
      m_activity(now_stamp()),
      m_settings(load_settings(m_settings_file)) {}

void AppState::touch_activity() {
  const ActivityStamp stamp = now_stamp();
  const std::lock_guard lock(m_activity_mutex);
  m_activity = stamp;
}

ActivityStamp AppState::last_activity() const {
  const std::lock_guard lock(m_activity_mutex);
  return m_activity;
}

bool AppState::close_session() {
  std::unique_ptr<OpenSession> taken;
  {
    const std::lock_guard lock(m_session_mutex);
    // The move leaves the slot null, so a second caller finds no session and returns false; the
    // same session is never locked twice.
    taken = std::move(m_session);
  }
  // With an empty slot the recorded lock failure stays as it was; a real close overwrites it, with
  // none when the checkpoint was stored.
  if (!taken) return false;
  std::optional<std::string> failed = close_taken_session(std::move(taken));
  const std::lock_guard lock(m_lock_failure_mutex);
  m_lock_failure = std::move(failed);
  return true;
}

std::optional<std::string> AppState::last_lock_failure() const {
  const std::lock_guard lock(m_lock_failure_mutex);
  return m_lock_failure;
}

void AppState::replace_session(std::unique_ptr<OpenSession> session) {
  // Cleared before the new session is visible in the slot; done later, this could wipe a choice
  // made under the new session.
  set_chosen_backup_folder(std::nullopt);
  m_backup.clear_confirmed_backup();
  std::unique_ptr<OpenSession> previous;
  {
    const std::lock_guard lock(m_session_mutex);
    previous = std::exchange(m_session, std::move(session));
  }
  {
    const std::lock_guard lock(m_lock_failure_mutex);
    m_lock_failure.reset();
  }
  if (previous) close_taken_session(std::move(previous));
}

void AppState::hold_restore_alerts(std::optional<domain::VaultId> vault,
                                   std::vector<app::IntegrityAlert> alerts) {
  const std::lock_guard lock(m_restore_alerts_mutex);
  // Vault and alerts change under one lock, so a reader cannot pair one restore's alerts with
  // another's vault.
  m_restore_alerts_vault = vault;
  m_restore_alerts = std::move(alerts);
}

void AppState::hand_on_restore_alerts(app::Session& session) {
  // Only an administrator takes them (her sign-in is also the one after
  // which the restored vault's own log no longer raises its warnings); a
  // doctor or nurse signing in first leaves them for her.
  if (session.member().user.role != domain::Role::Admin) return;
  std::vector<app::IntegrityAlert> held;
  std::optional<domain::VaultId> vault;
  {
    const std::lock_guard lock(m_restore_alerts_mutex);
    held = std::exchange(m_restore_alerts, {});
    vault = std::exchange(m_restore_alerts_vault, std::nullopt);
  }
  // Both values were already taken out, so alerts held for a different vault are dropped here, not
  // kept for a later sign-in. Without a vault id they go to whichever vault this session has open.
  if (vault && *vault != session.vault_id()) return;
  // Each code once, with the first detail held for it; over an alert the unlock raised from
  // the log's own record (which names no one), the restore's detail, which does.
  std::set<std::string> handed;
  // Take two held alerts with code X and details a, then b. If the session has no X, the first is
  // raised and the second changes nothing. If the unlock already raised X, the first puts a in
  // place of its detail and the second is skipped because X is in `handed`.
  for (app::IntegrityAlert& alert : held) {
    const std::string code = alert.code;
    std::string detail = alert.detail;
    if (session.alerts().raise_once(std::move(alert))) {
      handed.insert(code);
    } else if (handed.insert(code).second && !detail.empty()) {
      session.alerts().replace_detail(code, std::move(detail));
    }
  }
}

std::optional<std::string> AppState::close_taken_session(std::unique_ptr<OpenSession> session) {
  if (!session) return std::nullopt;
  std::optional<std::string> failed;
  try {
    if (auto locked = session->lock_session(); !locked) {
      failed = app::lock_failure_reason(locked.error());
    }
  } catch (...) {
    // An exception counts as a failed checkpoint, so the session is still destroyed below and the
    // caller carries on.
    failed = "internal";
  }
  session.reset();
  if (failed) std::fprintf(stderr, "%s\n", kLockCheckpointFailed);
  return failed;
}

// The guard refers to the slot itself, so keep it alive while using the session. Calling
// close_session or replace_session on the same thread meanwhile would lock the mutex twice.
SessionSlotGuard AppState::lock_session_slot() {
  return SessionSlotGuard{std::unique_lock(m_session_mutex), m_session};
}

hv::Result<void, std::string> AppState::store_settings(const Settings& settings) {
  HV_TRY_VOID(write_settings(settings, m_settings_file));
  const std::lock_guard lock(m_settings_mutex);
  m_settings = settings;
  return {};
}

Settings AppState::read_current_settings() const {
  const std::lock_guard lock(m_settings_mutex);
  return m_settings;
}

app::AppResult<std::shared_ptr<app::VaultService>> AppState::app_service() {
  // Held through the whole build: a second first-time caller waits and gets the same service
  // instead of building another.
  const std::lock_guard lock(m_service_mutex);
  if (m_service) return m_service;
  HV_TRY(std::shared_ptr<app::VaultService> built, m_factory(m_vault, m_witness));
  const Settings reloaded = load_settings(m_settings_file);
  {
    const std::lock_guard settings_lock(m_settings_mutex);
    m_settings = reloaded;
  }
  m_service = std::move(built);
  return m_service;
}

void AppState::set_chosen_backup_folder(std::optional<std::filesystem::path> folder) {
  const std::lock_guard lock(m_chosen_mutex);
  m_chosen_backup = std::move(folder);
}

std::optional<std::filesystem::path> AppState::chosen_backup_folder() const {
  const std::lock_guard lock(m_chosen_mutex);
  return m_chosen_backup;
}

app::BackupSessionGuard BackupAppView::lock_session_slot() {
  SessionSlotGuard slot = m_state.lock_session_slot();
  app::BackupSession* session = slot.session ? slot.session->backup_session() : nullptr;
  // The lock moves into the guard, so the slot stays locked while the runner keeps it. A null
  // session means either an empty slot or a session that cannot back up.
  return app::BackupSessionGuard{std::move(slot.lock), session};
}

hv::Timestamp BackupAppView::wall_clock_now() const { return app::SystemClock().now(); }

}  // namespace hv::shell
