#pragma once
// The bodies of the four update commands (update_status, set_update_settings, check_for_update,
// install_update), the audit detail of a change of the update preferences and the daily check.
//
// What the bodies need of the rest of the application (the session and its guard, the audit log,
// the backup flag, the window, the blocking pool) comes in through `UpdateCommandHost`, so the
// dispatcher fills it from the application state and tests from a script.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hv/shell/contract.hpp"
#include "hv/shell/updates/update_state.hpp"

namespace hv::shell {

// A command error as the updates answer it: the code, and field, reason and retry time where the
// application's own error conversion gave them.
struct UpdateCommandError {
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_after_secs;

  [[nodiscard]] static UpdateCommandError of(std::string_view code) {
    return UpdateCommandError{std::string(code), std::nullopt, std::nullopt, std::nullopt};
  }
  friend bool operator==(const UpdateCommandError&, const UpdateCommandError&) = default;
};

template <class T>
using UpdateCommandResult = hv::Result<T, UpdateCommandError>;

struct UpdateCommandHost {
  // Records activity, then answers the open session's serial; `locked` without one, `forbidden`
  // without the manageVault permission.
  std::function<UpdateCommandResult<std::uint64_t>()> require_manage_vault_serial;
  // Records user activity.
  std::function<void()> touch_activity;
  // Under the session lock: `locked` without a session, `forbidden` without manageVault; with a
  // detail, appends settings.changed with it (its failure converted as every application error).
  std::function<UpdateCommandResult<void>(const std::optional<std::string>& detail)>
      log_settings_changed;
  // The application state's backup running flag.
  std::function<bool()> backup_running;
  // Under the session-slot lock: `locked` unless the slot holds the session of `serial`, `busy`
  // while a backup runs, then app.update_started (from, to, channel); on success the session is
  // taken out of the slot and closed after the lock is released.
  std::function<UpdateCommandResult<void>(std::uint64_t serial, std::string_view from,
                                          std::string_view to, std::string_view channel)>
      log_update_started_and_close_session;
  std::function<void()> wait_for_witness_writes;
  std::function<void()> reload_main_window;
  // Runs a job on the blocking pool and waits; false when it did not run to its end.
  std::function<bool(const std::function<void()>&)> run_blocking;
  // Starts the replaced program; returns only when that failed.
  std::function<void(const std::filesystem::path&)> restart;
  // The program file the install replaces.
  std::filesystem::path program;
};

// Fills the parts of a host that need nothing of the application state: the blocking job on a
// thread of its own (false when it ended by an exception), the restart by execv of the program
// file, and that file (the running program).
void fill_platform_parts(UpdateCommandHost& host);

// "updateChannel={name}" and "updateChecks=on|off", joined by ", "; none when nothing changed.
[[nodiscard]] std::optional<std::string> describe_update_settings_change(
    const UpdateSettings& before, const UpdateSettings& after);

[[nodiscard]] UpdateCommandResult<UpdateStatus> update_status(const UpdateCommandHost& host,
                                                              UpdateState& state);
[[nodiscard]] UpdateCommandResult<UpdateStatus> set_update_settings(const UpdateCommandHost& host,
                                                                    UpdateState& state,
                                                                    const UpdateSettings& next);
[[nodiscard]] UpdateCommandResult<UpdateStatus> check_for_update(const UpdateCommandHost& host,
                                                                 UpdateState& state);
// Ends in a restart of the new program; any answer is a failure.
[[nodiscard]] UpdateCommandResult<void> install_update(const UpdateCommandHost& host,
                                                       UpdateState& state,
                                                       std::string_view version);

// One turn of the daily check thread: a check when one is due. True when it ran one.
bool run_due_update_check(UpdateState& state);
// The daily check thread's body: 120 s, then a turn every hour. Never returns.
[[noreturn]] void update_check_loop(UpdateState& state);

}  // namespace hv::shell
