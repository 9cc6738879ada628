// The command bodies that need no open session, and touch.

#include <hv/app/vault/status.hpp>
#include <hv/store/db.hpp>
#include <hv/store/snapshot.hpp>

#include "backup_commands.hpp"
#include "export_command.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/version.hpp"
#include "rotation_commands.hpp"
#include "session_commands.hpp"
#include "staff_commands.hpp"
#include "unlock_command.hpp"
#include "vault_commands.hpp"

namespace hv::shell {
namespace {

// Needs no vault: a throwaway in-memory database under a fresh random key is opened only to ask
// the cipher library for its name and versions.
CommandOutcome app_info(CommandContext&) {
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

// Goes through obtain_command_service, so it is refused while an update is being installed.
CommandOutcome vault_status(CommandContext& ctx) {
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  auto status = app::read_vault_status(**service);
  if (!status) return answer_error(status.error());
  return answer(*status);
}

// An empty slot is a normal answer here, an empty optional and not `locked`. The info is taken
// under the lock and answered after its release, and no activity is recorded.
CommandOutcome session(CommandContext& ctx) {
  std::optional<app::SessionInfo> info;
  {
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    if (slot.session) info = slot.session->info();
  }
  return answer(info);
}

CommandOutcome lock(CommandContext& ctx) {
  (void)ctx.state.close_session();
  // Reloaded whether or not a session was open, since the result of close_session is ignored.
  ctx.app.reload_main_window();
  return answer_null();
}

CommandOutcome touch(CommandContext& ctx) {
  ctx.state.touch_activity();
  return answer_null();
}

CommandOutcome get_settings(CommandContext& ctx) {
  return answer(ctx.state.read_current_settings());
}

}  // namespace

// The keys must match the names in the command table, because the dispatcher looks a body up by
// its table name. The demo command is not added here; add_demo_command_body does that separately.
CommandBodies builtin_command_bodies() {
  CommandBodies bodies;
  bodies.emplace("app_info", app_info);
  bodies.emplace("vault_status", vault_status);
  bodies.emplace("session", session);
  bodies.emplace("lock", lock);
  bodies.emplace("touch", touch);
  bodies.emplace("get_settings", get_settings);
  add_session_command_bodies(bodies);
  add_backup_command_bodies(bodies);
  add_vault_command_bodies(bodies);
  add_export_command_body(bodies);
  add_staff_command_bodies(bodies);
  add_unlock_command_body(bodies);
  add_rotation_command_bodies(bodies);
  return bodies;
}

}  // namespace hv::shell
