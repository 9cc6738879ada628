/*
 * Connects the four update commands to the update logic. Each body builds a new UpdateCommandHost,
 * a set of callbacks over the state, the window and the runtime, passes it on with the state's
 * update object and turns the result into a reply. The callbacks hold plain pointers, so a host
 * must not outlive the three objects it was made from. For an install, the serial from the
 * permission check ties the later log entry and session close to the same session.
 */
#include "hv/shell/update_bodies.hpp"

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/settings_log.hpp>

#include "hv/shell/command_error.hpp"

namespace hv::shell {
namespace {

UpdateCommandError from_command_error(const CommandError& e) {
  return UpdateCommandError{e.code, e.field, e.reason, e.retry_after_secs};
}

// Goes through to_command_error so that an application error gets its code and fields from the
// shell's common mapping.
UpdateCommandError from_app_error(const app::AppError& e) {
  return from_command_error(to_command_error(e));
}

CommandOutcome answer_update_error(const UpdateCommandError& e) {
  return CommandOutcome::error(CommandError{e.code, e.field, e.reason, e.retry_after_secs});
}

CommandOutcome answer_status(const UpdateCommandResult<UpdateStatus>& status) {
  if (!status) return answer_update_error(status.error());
  return CommandOutcome::ok(update_status_json(*status));
}

CommandOutcome update_status_body(CommandContext& ctx) {
  const UpdateCommandHost host = make_update_command_host(ctx.state, ctx.app, ctx.runtime);
  return answer_status(update_status(host, ctx.state.updates()));
}

// The settings are read before the host is built, so a malformed argument is answered without
// reaching the update logic.
CommandOutcome set_update_settings_body(CommandContext& ctx) {
  auto settings = ctx.args.required("settings", update_settings_from_value);
  if (!settings) return CommandOutcome::message(std::move(settings).error());
  const UpdateCommandHost host = make_update_command_host(ctx.state, ctx.app, ctx.runtime);
  return answer_status(set_update_settings(host, ctx.state.updates(), *settings));
}

CommandOutcome check_for_update_body(CommandContext& ctx) {
  const UpdateCommandHost host = make_update_command_host(ctx.state, ctx.app, ctx.runtime);
  return answer_status(check_for_update(host, ctx.state.updates()));
}

CommandOutcome install_update_body(CommandContext& ctx) {
  auto version = ctx.args.required("version", read_text_arg);
  if (!version) return CommandOutcome::message(std::move(version).error());
  const UpdateCommandHost host = make_update_command_host(ctx.state, ctx.app, ctx.runtime);
  auto installed = install_update(host, ctx.state.updates(), *version);
  if (!installed) return answer_update_error(installed.error());
  return answer_null();
}

}  // namespace

UpdateCommandHost make_update_command_host(AppState& state, AppHandle& app,
                                           CommandRuntime& runtime) {
  UpdateCommandHost host;
  // Runs first, so if it fills a member that is also assigned below, the assignment below stands.
  fill_platform_parts(host);
  AppState* s = &state;
  // Activity is recorded before the checks, so a refused call counts as use too. The serial
  // identifies the session that was allowed, for comparison after the lock on the slot has been
  // released.
  host.require_manage_vault_serial = [s]() -> UpdateCommandResult<std::uint64_t> {
    s->touch_activity();
    SessionSlotGuard slot = s->lock_session_slot();
    if (!slot.session) return hv::fail(UpdateCommandError::of(codes::kLocked));
    if (!slot.session->info().permissions.manage_vault)
      return hv::fail(from_app_error(app::AppErrorKind::Forbidden));
    return slot.session->serial();
  };
  host.touch_activity = [s] { s->touch_activity(); };
  host.log_settings_changed =
      [s](const std::optional<std::string>& detail) -> UpdateCommandResult<void> {
    SessionSlotGuard slot = s->lock_session_slot();
    if (!slot.session) return hv::fail(UpdateCommandError::of(codes::kLocked));
    if (!slot.session->info().permissions.manage_vault)
      return hv::fail(from_app_error(app::AppErrorKind::Forbidden));
    // Without a detail nothing is logged, but the session and permission checks above have still
    // been made.
    if (!detail) return {};
    app::AppResult<void> logged{};
    // The entry goes through the real vault session if the holder has one, otherwise through the
    // holder itself if it implements UpdateAuditLog. A holder that offers neither is answered as
    // an internal error, not as a success without an entry.
    if (app::Session* session = slot.session->vault_session()) {
      logged = app::log_settings_changed(*session, *detail);
    } else if (auto* audit = dynamic_cast<UpdateAuditLog*>(slot.session.get())) {
      logged = audit->log_settings_changed(*detail);
    } else {
      return hv::fail(UpdateCommandError::of(codes::kInternal));
    }
    if (!logged) return hv::fail(from_app_error(logged.error()));
    return {};
  };
  // A momentary value read without the slot lock; the close step below reads it again under that
  // lock.
  host.backup_running = [s] { return s->backup_runner().running.load(); };
  host.log_update_started_and_close_session =
      [s](std::uint64_t serial, std::string_view from, std::string_view to,
          std::string_view channel) -> UpdateCommandResult<void> {
    // Declared outside the block so that the session outlives the slot guard and is closed only
    // after the slot is released.
    std::unique_ptr<OpenSession> taken;
    {
      SessionSlotGuard slot = s->lock_session_slot();
      // If serial 7 was allowed and the slot now holds session 8, the call answers locked and
      // leaves session 8 alone.
      if (!slot.session || slot.session->serial() != serial)
        return hv::fail(UpdateCommandError::of(codes::kLocked));
      if (s->backup_runner().running.load()) return hv::fail(UpdateCommandError::of(codes::kBusy));
      app::AppResult<void> logged{};
      if (app::Session* session = slot.session->vault_session()) {
        logged = app::log_update_started(*session, from, to, channel);
      } else if (auto* audit = dynamic_cast<UpdateAuditLog*>(slot.session.get())) {
        logged = audit->log_update_started(from, to, channel);
      } else {
        return hv::fail(UpdateCommandError::of(codes::kInternal));
      }
      if (!logged) return hv::fail(from_app_error(logged.error()));
      // The session is taken only after its entry was logged, so a failed entry leaves it open in
      // the slot. Both steps share one slot lock, so no other user of the slot can act on the
      // session between them.
      taken = std::move(slot.session);
    }
    AppState::close_taken_session(std::move(taken));
    return {};
  };
  host.wait_for_witness_writes = [] { app::wait_for_witness_writes(std::chrono::seconds(3)); };
  AppHandle* a = &app;
  host.reload_main_window = [a] { a->reload_main_window(); };
  CommandRuntime* r = &runtime;
  // The job returns nothing, so the wrapper gives true as its value; the callback then answers
  // false exactly when the runtime hands back no result. The wrapper holds its own copy of the
  // job, not a reference to the caller's.
  host.run_blocking = [r](const std::function<void()>& job) {
    return r
        ->run_blocking([job] {
          job();
          return true;
        })
        .has_value();
  };
  return host;
}

// insert_or_assign replaces a body already entered under the same name, so the last registration
// counts.
void add_update_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("update_status", update_status_body);
  bodies.insert_or_assign("set_update_settings", set_update_settings_body);
  bodies.insert_or_assign("check_for_update", check_for_update_body);
  bodies.insert_or_assign("install_update", install_update_body);
}

}  // namespace hv::shell
