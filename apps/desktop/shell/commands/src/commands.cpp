// The command bodies that need no open session, and touch.

#include <hv/app/vault/status.hpp>
#include <hv/store/db.hpp>
#include <hv/store/snapshot.hpp>

#include "hv/shell/command_bodies.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/version.hpp"

namespace hv::shell {

CommandOutcome command_bodies::app_info(CommandContext&) {
  auto key = store::generate_database_key();
  if (!key) return answer_code(codes::kRngUnavailable);
  std::optional<store::CipherInfo> info;
  {
    auto db = store::open_memory_db(*key);
    if (!db) return answer_code(codes::kStorageUnavailable);
    auto read = store::read_cipher_info(*db);
    if (read) info = std::move(*read);
  }  // the in-memory database is closed here, read or not
  if (!info) return answer_code(codes::kStorageUnavailable);
  return answer(AppInfo{std::string(kAppVersion), info->cipher_version,
                        info->cipher_provider + " " + info->cipher_provider_version});
}

CommandOutcome command_bodies::vault_status(CommandContext& ctx) {
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  auto status = app::read_vault_status(**service);
  if (!status) return answer_error(status.error());
  status->lock_failure = ctx.state.last_lock_failure();
  return answer(*status);
}

CommandOutcome command_bodies::session(CommandContext& ctx) {
  std::optional<app::SessionInfo> info;
  {
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    if (slot.session) info = slot.session->info();
  }
  return answer(info);
}

// The session is closed whatever its lock stored; a lock that could not store
// its checkpoint answers `lock_failed` with the reason, which the sign-in
// screen shows too (vault_status).
CommandOutcome command_bodies::lock(CommandContext& ctx) {
  const bool closed = ctx.state.close_session();
  const std::optional<std::string> failure = closed ? ctx.state.last_lock_failure() : std::nullopt;
  ctx.app.reload_main_window();
  if (failure) {
    CommandError error = command_error(codes::kLockFailed);
    error.reason = *failure;
    return CommandOutcome::error(error);
  }
  return answer_null();
}

CommandOutcome command_bodies::touch(CommandContext& ctx) {
  ctx.state.touch_activity();
  return answer_null();
}

CommandOutcome command_bodies::get_settings(CommandContext& ctx) {
  return answer(ctx.state.read_current_settings());
}

}  // namespace hv::shell
