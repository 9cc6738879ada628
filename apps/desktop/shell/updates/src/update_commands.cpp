/*
 * Carries out the commands of the updates screen and the background check. Each command works
 * through callbacks in UpdateCommandHost and keeps its results in the shared UpdateState, from
 * which the status replies are taken. install_update is the long path: it claims the installing
 * flag, checks again, gets verified bytes, saves the settings, logs and closes the session, then
 * replaces the program and restarts it. update_check_loop runs apart from the commands and checks
 * only when the state says one is due.
 */
#include "hv/shell/updates/update_commands.hpp"

#include <hv/base/thread_pool.hpp>

#include <future>
#include <thread>

#include "hv/shell/updates/update_check.hpp"
#include "hv/shell/updates/update_install.hpp"

namespace hv::shell {
namespace {

UpdateCommandError code_error(std::string_view code) { return UpdateCommandError::of(code); }

}  // namespace

// Sets the host's run_blocking, restart and program; the other callbacks used in this code must be
// supplied elsewhere before the commands run.
void fill_platform_parts(UpdateCommandHost& host) {
  host.run_blocking = [](const std::function<void()>& job) {
    std::promise<bool> completed;
    std::future<bool> done = completed.get_future();
    // A worker of its own, which alone runs the job (and is joined before the promise goes).
    hv::ThreadPool worker(1);
    // No thread to be had: the install fails as one whose writing failed.
    if (!worker.running()) return false;
    // Capturing by reference works because the caller waits in done.get() until the promise is
    // set.
    worker.post([&job, &completed] {
      bool ran = false;
      // An exception becomes false. If it escaped here, set_value would be skipped and the waiting
      // caller would get no answer from this job.
      try {
        job();
        ran = true;
      } catch (...) {
        ran = false;
      }
      completed.set_value(ran);
    });
    return done.get();
  };
  host.restart = [](const std::filesystem::path& program) { restart_program(program, {}); };
  host.program = running_program_file().value_or(std::filesystem::path());
}

// Builds the log detail from the fields that differ, joined by a comma; turning only the checks
// off gives "updateChecks=off". None means nothing changed, which set_update_settings also uses to
// skip the write.
std::optional<std::string> describe_update_settings_change(const UpdateSettings& before,
                                                           const UpdateSettings& after) {
  std::string detail;
  if (before.channel != after.channel) {
    detail = "updateChannel=";
    detail += channel_name(after.channel);
  }
  if (before.auto_check != after.auto_check) {
    if (!detail.empty()) detail += ", ";
    detail += after.auto_check ? "updateChecks=on" : "updateChecks=off";
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

UpdateCommandResult<UpdateStatus> update_status(const UpdateCommandHost& host, UpdateState& state) {
  HV_TRY_VOID(host.require_manage_vault_serial());
  return state.status();
}

UpdateCommandResult<UpdateStatus> set_update_settings(const UpdateCommandHost& host,
                                                      UpdateState& state,
                                                      const UpdateSettings& next) {
  if (state.installing()) return hv::fail(code_error(codes::kUpdateInstalling));
  const auto detail = describe_update_settings_change(state.settings(), next);
  host.touch_activity();
  // Logged before it is applied, so a change that cannot be logged does not take effect. The call
  // is made even without a change, with an empty detail.
  HV_TRY_VOID(host.log_settings_changed(detail));
  if (detail && !state.apply_settings(next)) return hv::fail(code_error(codes::kStorage));
  return state.status();
}

// A failed check is not an error of the command: the outcome is recorded in the state, and the
// caller gets a status either way.
UpdateCommandResult<UpdateStatus> check_for_update(const UpdateCommandHost& host,
                                                   UpdateState& state) {
  HV_TRY_VOID(host.require_manage_vault_serial());
  (void)run_update_check(state);
  return state.status();
}

UpdateCommandResult<void> install_update(const UpdateCommandHost& host, UpdateState& state,
                                         std::string_view version) {
  HV_TRY(const std::uint64_t serial, host.require_manage_vault_serial());
  // Claimed only after the permission check, whose early return would otherwise leave the flag set
  // and block later installs.
  if (!state.claim_install()) return hv::fail(code_error(codes::kUpdateInstalling));
  // Clears the flag and passes the error on. Every return below the claim must go through it, or
  // later installs and settings changes are refused as update_installing.
  const auto give_up = [&state](UpdateCommandError e) -> UpdateCommandResult<void> {
    state.clear_installing();
    return hv::fail(std::move(e));
  };
  if (host.backup_running()) return give_up(code_error(codes::kBusy));
  // A program file that cannot be replaced (none found, or a packaged install in a folder the
  // user cannot write) fails here, before anything is downloaded, audited or signed out.
  if (auto replaceable = check_program_replaceable(host.program); !replaceable)
    return give_up(code_error(replaceable.error()));

  // The site is asked again: the release must still be the one the user accepted.
  const CheckAnswer answer = run_update_check(state);
  if (const auto* failed = std::get_if<CheckFailed>(&answer))
    return give_up(code_error(failed->code));
  if (std::holds_alternative<NoRelease>(answer)) return give_up(code_error(codes::kUpdateChanged));
  const Release& release = std::get<Release>(answer);
  if (release.version != version) return give_up(code_error(codes::kUpdateChanged));

  std::shared_ptr<const std::string> bytes;
  // A cached release was stored only after its signature and file name had passed, so a retry
  // after a later failure needs no second download.
  if (auto cached = state.downloaded_release(release.version)) {
    bytes = cached->bytes;
  } else {
    auto downloaded = download_release(state, release);
    if (!downloaded) return give_up(code_error(downloaded.error()));
    if ((*downloaded)->size() > state.max_download_bytes())
      return give_up(code_error(codes::kUpdateUnavailable));
    // The file name in the signature must be the one expected for this platform and version. This
    // catches a correctly signed file that was built for something else. It stands before
    // store_download, so a mismatch is not cached.
    const auto signed_name = read_signed_file_name(release.signature);
    const auto expected_name = lookup_release_file_name(kReleasePlatformKey, release.version);
    if (!signed_name || !expected_name || *signed_name != *expected_name)
      return give_up(code_error(codes::kUpdateSignature));
    bytes = *downloaded;
    state.store_download({release.version, bytes});
  }

  // The last steps that can fail before the session is closed are saving and logging; until then a
  // failure leaves the user signed in.
  if (!state.save_settings()) return give_up(code_error(codes::kStorage));
  const std::string channel(channel_name(state.settings().channel));
  if (auto logged = host.log_update_started_and_close_session(serial, kRunningVersion,
                                                              release.version, channel);
      !logged)
    return give_up(std::move(logged).error());

  host.wait_for_witness_writes();
  host.reload_main_window();

  // Stays empty if the job never stored a result, which is told apart from an install that ran and
  // failed with its own code.
  std::optional<hv::Result<void, std::string>> installed;
  const bool completed =
      host.run_blocking([&] { installed = install_update_blocking(host.program, *bytes); });
  std::string failure;
  if (!completed || !installed)
    failure = std::string(codes::kUpdateFailed);
  else if (!*installed)
    failure = installed->error();
  // An empty failure means the file was replaced. A successful restart does not come back, so
  // reaching the next line is itself the failure.
  if (failure.empty()) {
    host.restart(host.program);
    failure = std::string(codes::kUpdateFailed);  // the new program could not be started
  }
  // Kept in the state as well as returned, because the session is closed and the window reloaded
  // by now; a later status can still show it.
  state.set_install_error(failure);
  return give_up(code_error(failure));
}

// True means that a check was made, not that it succeeded.
bool run_due_update_check(UpdateState& state) {
  if (!state.auto_check_due()) return false;
  (void)run_update_check(state);
  return true;
}

// Never returns, so it needs a thread of its own and a state that outlives that thread. It waits
// two minutes before the first look and an hour between looks; waking hourly only asks whether a
// check is due and does not force one.
void update_check_loop(UpdateState& state) {
  std::this_thread::sleep_for(std::chrono::seconds(120));
  for (;;) {
    run_due_update_check(state);
    std::this_thread::sleep_for(std::chrono::seconds(3600));
  }
}

}  // namespace hv::shell
