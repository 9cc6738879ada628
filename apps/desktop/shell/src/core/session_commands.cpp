// The bodies of the commands that read or write through the open session, each in the session
// frame: activity first, then the session lock, `locked` without a session, the operation's
// error through the error mapping.

#include "core/command_frame.hpp"
#include "core/session_commands.hpp"

namespace hv::shell {

hv::Result<std::uint64_t, CommandOutcome> require_manage_vault_serial(AppState& state) {
  state.touch_activity();
  SessionSlotGuard slot = state.lock_session_slot();
  if (!slot.session) return hv::fail(answer_code("locked"));
  if (!slot.session->info().permissions.manage_vault)
    return hv::fail(answer_error(app::AppErrorKind::Forbidden));
  return slot.session->serial();
}

std::optional<CommandOutcome> require_manage_vault(AppState& state) {
  auto serial = require_manage_vault_serial(state);
  if (!serial) return std::move(serial).error();
  return std::nullopt;
}

namespace {

CommandOutcome code_catalog(CommandContext& ctx) {
  return with_open_session(ctx.state, [](OpenSession&) { return answer(builtin_code_catalog()); });
}

CommandOutcome sync_status(CommandContext& ctx) {
  return with_open_session(ctx.state, [](OpenSession&) { return answer(make_local_sync_status()); });
}

}  // namespace

void add_session_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("code_catalog", code_catalog);
  bodies.insert_or_assign("sync_status", sync_status);
}

}  // namespace hv::shell
