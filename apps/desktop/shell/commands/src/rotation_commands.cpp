// rotate_keys and remove_staff: the exclusive vault operations. Refused while a backup runs; the
// rotation runs on the blocking pool with the session slot held, on the session that was open
// when the call began, and consumes it once its checks passed; the page is reloaded whenever the
// slot ended empty.

#include <hv/app/vault/rotation.hpp>

#include <optional>

#include "rotation_commands.hpp"
#include "session_slot.hpp"

namespace hv::shell {
namespace {

struct ExclusiveOutcome {
  app::AppResult<void> result;
  bool slot_emptied = false;
};

CommandOutcome run_exclusive_vault_op(CommandContext& ctx, std::optional<domain::StaffId> staff) {
  ctx.state.touch_activity();
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  if (ctx.state.backup_runner().running.load()) return answer_code(codes::kBusy);
  std::uint64_t serial = 0;
  {
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    if (!slot.session) return answer_code(codes::kLocked);
    serial = slot.session->serial();
  }
  AppState* state = &ctx.state;
  auto outcome = ctx.runtime.run_blocking([state, job_service = std::move(*service), serial,
                                           staff]() mutable -> ExclusiveOutcome {
    ExclusiveOutcome out{app::AppResult<void>{}, false};
    {
      SessionSlotGuard slot = state->lock_session_slot();
      auto* held = dynamic_cast<VaultSessionSlot*>(slot.session.get());
      if (!slot.session || slot.session->serial() != serial || held == nullptr) {
        out.result = hv::fail(app::AppErrorKind::Locked);
      } else {
        out.result = staff ? app::remove_staff_member(*job_service, held->held_session(), *staff)
                           : app::rotate_keys_keeping_staff(*job_service, held->held_session());
        if (!held->held_session()) slot.session.reset();  // consumed by the rotation
        out.slot_emptied = !slot.session;
      }
    }
    job_service.reset();
    return out;
  });
  if (!outcome) return answer_code(codes::kInternal);
  if (outcome->slot_emptied) ctx.app.reload_main_window();
  if (!outcome->result) return answer_error(outcome->result.error());
  return answer_null();
}

CommandOutcome rotate_keys(CommandContext& ctx) {
  return run_exclusive_vault_op(ctx, std::nullopt);
}

CommandOutcome remove_staff(CommandContext& ctx) {
  auto staff_id = ctx.args.required("staffId", read_uuid_arg);
  if (!staff_id) return CommandOutcome::message(std::move(staff_id).error());
  domain::StaffId member;
  member.uuid = *staff_id;
  return run_exclusive_vault_op(ctx, member);
}

}  // namespace

void add_rotation_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("rotate_keys", rotate_keys);
  bodies.insert_or_assign("remove_staff", remove_staff);
}

}  // namespace hv::shell
