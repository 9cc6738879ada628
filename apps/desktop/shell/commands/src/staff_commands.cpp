// The staff commands: list_staff, grant_clinical_access and create_recovery_code in the session
// frame, and the two long ones, add_staff and change_passphrase, in the session-job frame: the
// session is noted first, then the job holds the session lock for the whole operation (the key
// derivation included) and answers `locked` when the slot no longer holds that session.

#include <hv/app/session/passphrase.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/session/staff.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "command_frame.hpp"
#include "staff_commands.hpp"
#include "vault_commands.hpp"

namespace hv::shell {
namespace {

CommandOutcome list_staff(CommandContext& ctx) {
  return with_vault_session(ctx.state, [](app::Session& session) -> CommandOutcome {
    auto staff = app::list_staff(session);
    if (!staff) return answer_error(staff.error());
    return answer(*staff);
  });
}

CommandOutcome grant_clinical_access(CommandContext& ctx) {
  auto staff_id = ctx.args.required("staffId", read_uuid_arg);
  if (!staff_id) return CommandOutcome::message(std::move(staff_id).error());
  domain::StaffId recipient;
  recipient.uuid = *staff_id;
  return with_vault_session(ctx.state, [&](app::Session& session) -> CommandOutcome {
    auto member = app::grant_clinical_access(session, recipient);
    if (!member) return answer_error(member.error());
    return answer(*member);
  });
}

CommandOutcome create_recovery_code(CommandContext& ctx) {
  return with_vault_session(ctx.state, [](app::Session& session) -> CommandOutcome {
    auto secret = app::create_recovery_code(session);
    if (!secret) return answer_error(secret.error());
    return answer_recovery_code(*secret);  // the secret wipes itself as it goes
  });
}

// The session-job frame. `work` runs on the blocking pool with the session lock held, on the
// session that was open when the call began; the job owns what `work` captured.
CommandOutcome run_session_job(CommandContext& ctx,
                               std::function<CommandOutcome(app::Session&)> work) {
  ctx.state.touch_activity();
  std::uint64_t serial = 0;
  {
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    if (!slot.session) return answer_code(codes::kLocked);
    serial = slot.session->serial();
  }
  AppState* state = &ctx.state;
  auto job = std::make_shared<std::function<CommandOutcome(app::Session&)>>(std::move(work));
  auto outcome = ctx.runtime.run_blocking([state, serial, job]() -> CommandOutcome {
    std::function<CommandOutcome(app::Session&)> owned = std::move(*job);
    SessionSlotGuard slot = state->lock_session_slot();
    if (!slot.session || slot.session->serial() != serial) return answer_code(codes::kLocked);
    app::Session* session = slot.session->vault_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    return owned(*session);
  });
  if (!outcome) return answer_code(codes::kInternal);
  return std::move(*outcome);
}

CommandOutcome add_staff(CommandContext& ctx) {
  auto member = ctx.args.required("member", read_new_member_arg);
  if (!member) return CommandOutcome::message(std::move(member).error());
  auto passphrase = ctx.args.secret("passphrase");
  if (!passphrase) return CommandOutcome::message(std::move(passphrase).error());
  auto held = std::make_shared<std::optional<crypto::WipingBuffer>>(std::move(*passphrase));
  return run_session_job(
      ctx, [member = std::move(*member), held](app::Session& session) -> CommandOutcome {
        auto added = app::add_staff(session, member, (*held)->as_string_view());
        held->reset();
        if (!added) return answer_error(added.error());
        return answer(*added);
      });
}

CommandOutcome change_passphrase(CommandContext& ctx) {
  auto current = ctx.args.secret("current");
  if (!current) return CommandOutcome::message(std::move(current).error());
  auto next = ctx.args.secret("new");
  if (!next) return CommandOutcome::message(std::move(next).error());
  struct Held {
    std::optional<crypto::WipingBuffer> current, next;
  };
  auto held = std::make_shared<Held>(Held{std::move(*current), std::move(*next)});
  return run_session_job(ctx, [held](app::Session& session) -> CommandOutcome {
    auto changed = app::change_passphrase(session, held->current->as_string_view(),
                                          held->next->as_string_view());
    held->current.reset();
    held->next.reset();
    if (!changed) return answer_error(changed.error());
    return answer_null();
  });
}

}  // namespace

void add_staff_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("list_staff", list_staff);
  bodies.insert_or_assign("grant_clinical_access", grant_clinical_access);
  bodies.insert_or_assign("create_recovery_code", create_recovery_code);
  bodies.insert_or_assign("add_staff", add_staff);
  bodies.insert_or_assign("change_passphrase", change_passphrase);
}

}  // namespace hv::shell
