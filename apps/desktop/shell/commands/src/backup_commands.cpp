/*
 * Carries out the backup and restore commands: folder dialogs and session checks run on the
 * command's own thread, while backup runs, folder probes, inspections and restores go to the
 * blocking pool. The chosen backup folder links two commands: choose_backup stores it once the
 * inspection succeeds, and restore_backup refuses to start without it and clears it after a
 * success. A restore closes the open session first and signs nobody in itself, so its alerts are
 * left in the application state for a later sign-in.
 */
#include "backup_commands.hpp"

#include <hv/app/backup/names.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/restore_sessions.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/backup/settings.hpp>
#include <hv/app/backup/views.hpp>
#include <hv/base/utf8.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/writer.hpp>

#include <algorithm>

#include "command_frame.hpp"

namespace hv::shell {

// Has three results: a ready error reply when the location cannot be turned into a path, an empty
// optional when the user cancelled, and otherwise the path. Callers test them in that order and
// answer null for a cancel.
hv::Result<std::optional<std::filesystem::path>, CommandOutcome> pick_folder(AppHandle& app) {
  const DialogAnswer answer = app.dialogs().pick_folder();
  if (!answer) return std::optional<std::filesystem::path>{};
  auto path = location_to_path(*answer);
  if (!path) return hv::fail(answer_code(codes::kStorage));
  return path;
}

namespace {

// The blocking task of a manual backup: one run, with `destinations` in place of the configured
// ones when given.
app::BackupRunResult backup_blocking(AppState& state,
                                     std::optional<std::vector<std::string>> destinations) {
  // The caller must not hold the session slot: the run reaches it through this view, which locks
  // it.
  BackupAppView view(state);
  return app::run_backup(view, std::move(destinations), /*manual=*/true);
}

// The blocking task of adding a destination: the probe of the folder.
app::AppResult<bool> add_backup_destination_blocking(const std::filesystem::path& folder) {
  return app::probe_backup_destination(folder);
}

// Runs one manual backup on the blocking pool, with `destinations` in place of the configured
// ones when given.
CommandOutcome run_backup_command(CommandContext& ctx,
                                  std::optional<std::vector<std::string>> destinations) {
  AppState* state = &ctx.state;
  // The plain pointer is enough because run_blocking returns only once the job has ended or been
  // dropped.
  auto result = ctx.runtime.run_blocking(
      [state, destinations = std::move(destinations)]() mutable -> app::BackupRunResult {
        return backup_blocking(*state, std::move(destinations));
      });
  // There are two layers to test: an empty optional means the job threw or was cancelled, while
  // the inner result carries the run's own refusal, of which just the code is passed on.
  if (!result) return answer_code(codes::kInternal);
  if (!*result) return answer_code(result->error().code());
  return answer(**result);
}

CommandOutcome backup_now(CommandContext& ctx) {
  ctx.state.touch_activity();
  // No value means the configured destinations; an empty list would count as a replacement for
  // them.
  return run_backup_command(ctx, std::nullopt);
}

CommandOutcome backup_to_folder(CommandContext& ctx) {
  // Checked before the dialog opens, so a refused caller is not asked for a folder first.
  if (auto refused = require_manage_vault(ctx.state)) return std::move(*refused);
  auto folder = pick_folder(ctx.app);
  if (!folder) return std::move(folder).error();
  if (!*folder) return answer_null();
  // The one-entry list applies to this run alone; the configured destinations are not changed.
  return run_backup_command(ctx, std::vector<std::string>{(*folder)->native()});
}

// Appends the folder to the open session's destination list.
CommandOutcome add_destination_to_vault(AppState& state, const std::string& folder,
                                        bool append_only) {
  return with_open_session(state, [&](OpenSession& open) -> CommandOutcome {
    app::BackupSession* session = open.backup_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    // The list is read now, after the dialog and the probe, so that a change made to it while they
    // were running is kept.
    std::vector<std::string> list = app::compute_backup_settings(*session).destinations;
    list.push_back(folder);
    auto settings = app::set_backup_destinations(*session, std::move(list));
    if (!settings) return answer_error(settings.error());
    return answer(app::DestinationAddResult{std::move(*settings), append_only});
  });
}

CommandOutcome add_backup_destination(CommandContext& ctx) {
  if (auto refused = require_manage_vault(ctx.state)) return std::move(*refused);
  auto folder = pick_folder(ctx.app);
  if (!folder) return std::move(folder).error();
  if (!*folder) return answer_null();
  const std::string text = (*folder)->native();
  // A POSIX path may hold any bytes, but the destination list is text and goes to the page as
  // JSON, so such a name is refused before the probe.
  if (!hv::is_valid_utf8(text)) {
    return CommandOutcome::error(CommandError{std::string(codes::kInvalid),
                                              std::string("destination"),
                                              std::string("not valid text"),
                                              {}});
  }
  // The probe works on its own copy of the path, with no session slot held, so a slow disk does
  // not block other commands. The session may have ended by the time it returns, which is why the
  // slot is looked up afresh afterwards.
  auto probed =
      ctx.runtime.run_blocking([path = **folder] { return add_backup_destination_blocking(path); });
  if (!probed) return answer_code(codes::kInternal);
  if (!*probed) return answer_error(probed->error());
  // The flag is the reverse of the probe's answer: true from the probe gives append_only false.
  return add_destination_to_vault(ctx.state, text, /*append_only=*/!**probed);
}

CommandOutcome backup_status(CommandContext& ctx) {
  if (auto refused = require_manage_vault(ctx.state)) return std::move(*refused);
  std::optional<app::BackupSettings> settings;
  {
    ctx.state.touch_activity();
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    // The session can be closed between the check above and this lock, for instance by the
    // auto-lock, so the slot is tested again.
    if (!slot.session) return answer_code(codes::kLocked);
    app::BackupSession* session = slot.session->backup_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    settings = app::compute_backup_settings(*session);
  }
  app::BackupRunnerState& runner = ctx.state.backup_runner();
  const bool running = runner.running.load();
  return answer(app::BackupStatus{std::move(*settings), running, runner.last_attempt_copy()});
}

CommandOutcome remove_backup_destination(CommandContext& ctx) {
  auto destination = ctx.args.required("destination", read_text_arg);
  if (!destination) return CommandOutcome::message(std::move(destination).error());
  return with_open_session(ctx.state, [&](OpenSession& open) -> CommandOutcome {
    app::BackupSession* session = open.backup_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    std::vector<std::string> list = app::compute_backup_settings(*session).destinations;
    // Removes each entry whose text is exactly equal: "/a/b" does not match "/a/b/". When nothing
    // matches, the unchanged list is still stored and the settings are answered as usual.
    std::erase(list, *destination);
    auto settings = app::set_backup_destinations(*session, std::move(list));
    if (!settings) return answer_error(settings.error());
    return answer(*settings);
  });
}

CommandOutcome choose_backup(CommandContext& ctx) {
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  auto folder = pick_folder(ctx.app);
  if (!folder) return std::move(folder).error();
  if (!*folder) return answer_null();
  // Dropped before the inspection, so a folder that fails it leaves nothing chosen and
  // restore_backup cannot fall back on the earlier one. A cancelled dialog returned above and
  // keeps the earlier choice.
  ctx.state.set_chosen_backup_folder(std::nullopt);
  auto preview =
      ctx.runtime.run_blocking([job_service = std::move(*service), path = **folder]() mutable {
        auto inspected = app::inspect_backup_folder(*job_service, path);
        // Releases the service before the result is handed over; otherwise the job could still
        // hold it after the waiting command has gone on.
        job_service.reset();
        return inspected;
      });
  if (!preview) return answer_code(codes::kInternal);
  if (!*preview) return answer_error(preview->error());
  ctx.state.set_chosen_backup_folder(**folder);
  return answer(**preview);
}

// The reply of a restore: null, or, when members' passphrases changed in the replaced vault
// after the backup was made (the restored vault knows only their passphrases of then), or when
// the replaced vault's log could not be read (its file was damaged, so members removed or
// recovery codes used since may be back), the object
// {"passphrasesNotRestored":[{"id","username","displayName"}, ...],"liveLogUnread":bool}.
CommandOutcome answer_restore_outcome(const app::RestoreOutcome& outcome) {
  // One affected member and a readable log give an array of one with liveLogUnread false; an
  // unreadable log and no affected member give an empty array with true.
  if (outcome.passphrases_not_restored.empty() && !outcome.live_log_unread) return answer_null();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("passphrasesNotRestored");
  w.begin_array();
  for (const app::PassphraseNotRestored& member : outcome.passphrases_not_restored) {
    w.begin_object();
    w.key("id");
    w.string_value(domain::format_entity_id(member.id));
    w.key("username");
    w.string_value(member.username);
    w.key("displayName");
    w.string_value(member.display_name);
    w.end_object();
  }
  w.end_array();
  w.key("liveLogUnread");
  w.bool_value(outcome.live_log_unread);
  w.end_object();
  return CommandOutcome::ok(std::move(out));
}

// What the restore job owns; the passphrase is wiped when the restore returns.
struct RestoreJob {
  std::shared_ptr<app::VaultService> service;
  std::filesystem::path folder;
  std::string username;
  // Optional so that reset() can destroy the buffer, and thereby wipe it, while the job itself
  // lives on.
  std::optional<crypto::WipingBuffer> passphrase;
};

// A restore's outcome and the vault it put in place (none when its header could not be read).
struct RestoreDone {
  app::RestoreOutcome outcome;
  std::optional<domain::VaultId> vault;
};

app::AppResult<RestoreDone> restore_backup_blocking(RestoreJob& job) {
  app::VaultRestoreSessions sessions;
  auto restored = app::restore_from_backup(*job.service, sessions, job.folder, job.username,
                                           job.passphrase->as_string_view());
  // Done before the result is looked at, so success and failure alike leave no passphrase in the
  // job. It cannot come earlier, because the restore reads a view into this buffer.
  job.passphrase.reset();
  if (!restored) {
    // The waiting command also holds the job, so without this the service would stay referenced
    // until that command ends.
    job.service.reset();
    return hv::fail(std::move(restored).error());
  }
  RestoreDone done{std::move(*restored), std::nullopt};
  // Read after the restore, so the id is that of the vault now in place. A failed read does not
  // fail the restore; the id stays empty and the alerts then apply to whatever vault is opened.
  if (auto identity = app::read_local_vault_identity(*job.service); identity && *identity) {
    done.vault = (*identity)->vault_id;
  }
  job.service.reset();
  return done;
}

CommandOutcome restore_backup(CommandContext& ctx) {
  // Arguments, service and chosen folder are all checked before the session is closed, so a call
  // refused for one of them leaves the user signed in.
  auto username = ctx.args.required("username", read_text_arg);
  if (!username) return CommandOutcome::message(std::move(username).error());
  auto passphrase = ctx.args.secret("passphrase");
  if (!passphrase) return CommandOutcome::message(std::move(passphrase).error());
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  // This is a copy, so a choose_backup running meanwhile cannot change the folder under the
  // restore.
  std::optional<std::filesystem::path> folder = ctx.state.chosen_backup_folder();
  if (!folder) return answer_code(codes::kNotFound);
  // A running backup refuses the restore before anyone is signed out.
  if (ctx.state.backup_runner().running.load()) return answer_code(codes::kBusy);
  (void)ctx.state.close_session();
  // Shared with the pool: if the job is dropped unstarted, the passphrase is wiped when this last
  // pointer goes.
  auto job = std::make_shared<RestoreJob>(RestoreJob{std::move(*service), std::move(*folder),
                                                     std::move(*username), std::move(*passphrase)});
  auto restored = ctx.runtime.run_blocking([job] { return restore_backup_blocking(*job); });
  if (!restored) return answer_code(codes::kInternal);
  // After a failed restore the user stays signed out but the folder stays chosen, so another
  // passphrase can be tried without choosing again, unless a sign-in in between clears it.
  if (!*restored) return answer_error(restored->error());
  ctx.state.set_chosen_backup_folder(std::nullopt);
  RestoreDone& done = **restored;
  // Held before the reply goes out, so a sign-in that follows it finds them. The alerts are copied
  // because the outcome is still needed for the answer.
  ctx.state.hold_restore_alerts(done.vault, done.outcome.alerts);
  return answer_restore_outcome(done.outcome);
}

}  // namespace

// A body already registered under one of these names is replaced, so the last registration wins.
void add_backup_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("backup_now", backup_now);
  bodies.insert_or_assign("backup_to_folder", backup_to_folder);
  bodies.insert_or_assign("add_backup_destination", add_backup_destination);
  bodies.insert_or_assign("backup_status", backup_status);
  bodies.insert_or_assign("remove_backup_destination", remove_backup_destination);
  bodies.insert_or_assign("choose_backup", choose_backup);
  bodies.insert_or_assign("restore_backup", restore_backup);
}

}  // namespace hv::shell
