// The bodies of the commands that read or write through the open session, each in the session
// frame: activity first, then the session lock, `locked` without a session, the operation's
// error through the error mapping.

#include "session_commands.hpp"

#include <hv/app/session/audit_views.hpp>
#include <hv/app/session/chart_views.hpp>
#include <hv/app/session/patients.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/session/summary.hpp>

#include "command_frame.hpp"

#include <type_traits>

namespace hv::shell {

// The permission and the serial are read under one hold of the lock, so they belong to the same
// session. The lock is gone on return; a caller that acts later can compare the serial to notice
// that another session has taken the slot.
hv::Result<std::uint64_t, CommandOutcome> require_manage_vault_serial(AppState& state) {
  state.touch_activity();
  SessionSlotGuard slot = state.lock_session_slot();
  if (!slot.session) return hv::fail(answer_code(codes::kLocked));
  if (!slot.session->info().permissions.manage_vault)
    return hv::fail(answer_error(app::AppErrorKind::Forbidden));
  return slot.session->serial();
}

// Drops the serial, so the caller learns only that the check passed at that moment, not which
// session passed it.
std::optional<CommandOutcome> require_manage_vault(AppState& state) {
  auto serial = require_manage_vault_serial(state);
  if (!serial) return std::move(serial).error();
  return std::nullopt;
}

namespace {

// The reply of a session operation: its value, or its error through the mapping.
template <class T>
CommandOutcome reply(const app::AppResult<T>& result) {
  // The bodies call this inside the frame's lambda, so the answer is built while the session lock
  // is still held.
  if (!result) return answer_error(result.error());
  // A void result has no value to pass to answer, so that branch must be discarded at compile
  // time.
  if constexpr (std::is_void_v<T>) {
    return answer_null();
  } else {
    return answer(*result);
  }
}

// Reads one argument, or answers the dispatcher's refusal.
// NOLINTBEGIN(bugprone-macro-parentheses): `name` is a declaration, not an expression.
#define HV_ARG(name, expr) \
  auto name = (expr);      \
  if (!name) return CommandOutcome::message(std::move(name).error())
// NOLINTEND(bugprone-macro-parentheses)

CommandOutcome code_catalog(CommandContext& ctx) {
  // The catalog does not depend on the session, yet a signed-out caller still gets `locked`. A
  // slot without a vault session is enough, as this uses the open-session frame.
  return with_open_session(ctx.state, [](OpenSession&) { return answer(app::code_catalog()); });
}

CommandOutcome sync_status(CommandContext& ctx) {
  return with_open_session(ctx.state,
                           [](OpenSession&) { return answer(make_local_sync_status()); });
}

// As in the other bodies with arguments, HV_ARG returns at the first bad one, before the frame is
// entered. A malformed call is therefore answered with its refusal even when no session is open,
// and it records no activity.
CommandOutcome list_patients(CommandContext& ctx) {
  HV_ARG(query, ctx.args.required("query", read_patient_query_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    // Answered directly and not through `reply`: there is no error branch for this operation.
    return answer(app::list_patients(session, *query));
  });
}

// `breakGlass` is read as optional, so an ordinary opening can leave it out; what was read goes on
// to app::open_chart unchanged.
CommandOutcome open_chart(CommandContext& ctx) {
  HV_ARG(patient, ctx.args.required("patientId", read_uuid_arg));
  HV_ARG(glass, ctx.args.optional("breakGlass", read_break_glass_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::open_chart(session, *patient, *glass));
  });
}

CommandOutcome emergency_card(CommandContext& ctx) {
  HV_ARG(patient, ctx.args.required("patientId", read_uuid_arg));
  HV_ARG(glass, ctx.args.optional("breakGlass", read_break_glass_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::emergency_card(session, *patient, *glass));
  });
}

CommandOutcome patient_summary(CommandContext& ctx) {
  HV_ARG(patient, ctx.args.required("patientId", read_uuid_arg));
  HV_ARG(language, ctx.args.required("language", parse_language_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::patient_summary(session, *patient, *language));
  });
}

CommandOutcome record_history(CommandContext& ctx) {
  HV_ARG(record_id, ctx.args.required("recordId", read_uuid_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::record_history(session, *record_id));
  });
}

CommandOutcome log_print(CommandContext& ctx) {
  HV_ARG(patient, ctx.args.required("patientId", read_uuid_arg));
  return with_vault_session(
      ctx.state, [&](app::Session& session) { return reply(app::log_print(session, *patient)); });
}

// Arguments are read in the order written, which decides the refusal: if both `patientId` and
// `record` are bad, only `patientId` is reported. The whole record is decoded before the session
// lock is taken.
CommandOutcome add_record(CommandContext& ctx) {
  HV_ARG(patient, ctx.args.required("patientId", read_uuid_arg));
  HV_ARG(record, ctx.args.required("record", parse_clinical_record_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::add_record(session, *patient, *record));
  });
}

// Takes the record's own id and no patient id, together with the full new record and a required
// reason.
CommandOutcome amend_record(CommandContext& ctx) {
  HV_ARG(record_id, ctx.args.required("recordId", read_uuid_arg));
  HV_ARG(record, ctx.args.required("record", parse_clinical_record_arg));
  HV_ARG(reason, ctx.args.required("reason", read_text_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::amend_record(session, *record_id, *record, *reason));
  });
}

CommandOutcome mark_entered_in_error(CommandContext& ctx) {
  HV_ARG(record_id, ctx.args.required("recordId", read_uuid_arg));
  HV_ARG(reason, ctx.args.required("reason", read_text_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::mark_entered_in_error(session, *record_id, *reason));
  });
}

// `before` may be left out but `limit` may not; both are passed on as read, with no range applied
// here.
CommandOutcome audit_page(CommandContext& ctx) {
  HV_ARG(before, ctx.args.optional("before", read_u64_arg));
  HV_ARG(limit, ctx.args.required("limit", read_u32_arg));
  return with_vault_session(ctx.state, [&](app::Session& session) {
    return reply(app::audit_page(session, *before, *limit));
  });
}

// Reads no arguments, like the two bodies after it, but the dispatcher has already insisted on a
// JSON object, so such a call still sends `{}`.
CommandOutcome verify_audit(CommandContext& ctx) {
  return with_vault_session(
      ctx.state, [](app::Session& session) { return reply(app::verify_audit(session)); });
}

CommandOutcome acknowledge_rollback(CommandContext& ctx) {
  return with_vault_session(
      ctx.state, [](app::Session& session) { return reply(app::acknowledge_rollback(session)); });
}

CommandOutcome recovery_status(CommandContext& ctx) {
  return with_vault_session(
      ctx.state, [](app::Session& session) { return reply(app::recovery_status(session)); });
}

// The steps run from checks to effects: range, service, signed-out rule, audit entry, window
// protection, and the store last. Each failure returns at once, so a later step can rely on all
// the earlier ones having passed.
CommandOutcome save_settings(CommandContext& ctx) {
  HV_ARG(wanted, ctx.args.required("settings", read_settings_arg));
  const Settings next = *wanted;
  // Both ends are allowed: 1 and 60 pass, 0 and 61 are answered with `invalid` naming the field.
  // This comes before any state is read.
  if (next.auto_lock_minutes < 1 || next.auto_lock_minutes > 60) {
    return CommandOutcome::error(CommandError{std::string(codes::kInvalid),
                                              std::string("autoLockMinutes"),
                                              std::string("out of range"),
                                              {}});
  }
  // The service itself is not used below. The call is made for its refusals, such as the one
  // during an update's installation.
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  const Settings old = ctx.state.read_current_settings();
  bool open = false;
  {
    // The lock is held only for this look and released at the end of the block; the slot is locked
    // afresh below if there is a change to log.
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    open = slot.session != nullptr;
  }
  // Signed out, only the theme and the language may change.
  if (!open && (next.auto_lock_minutes != old.auto_lock_minutes ||
                next.content_protection != old.content_protection))
    return answer_code(codes::kLocked);
  // No description means nothing to log, and the block is skipped without recording activity. That
  // is the only way a signed-out save gets through, since the block itself requires an open
  // session.
  if (const std::optional<std::string> detail = describe_settings_change(old, next)) {
    ctx.state.touch_activity();
    SessionSlotGuard slot = ctx.state.lock_session_slot();
    // Checked again because the session may have been closed since the first look, when the lock
    // was released in between.
    if (!slot.session) return answer_code(codes::kLocked);
    app::Session* session = slot.session->vault_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    // Logged before anything is applied, so a change that cannot be written to the log does not
    // take effect.
    if (auto logged = app::log_settings_changed(*session, *detail); !logged)
      return answer_error(logged.error());
  }
  // Here, unlike in obtain_command_service, a failure counts: the command ends with `internal` and
  // the new settings are not stored. Without a main window the step is skipped.
  if (ctx.app.has_main_window() && !ctx.app.set_content_protection(next.content_protection))
    return answer_code(codes::kInternal);
  // Stored last, so a refusal in any step above leaves the stored settings as they were.
  if (!ctx.state.store_settings(next)) return answer_code(codes::kStorage);
  // Answers the requested settings themselves; they are not read back from the state.
  return answer(next);
}

#undef HV_ARG

}  // namespace

// Each name must equal its entry in the command table, or the dispatcher will not find the body. A
// body already registered under the same name is replaced.
void add_session_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("code_catalog", code_catalog);
  bodies.insert_or_assign("sync_status", sync_status);
  bodies.insert_or_assign("list_patients", list_patients);
  bodies.insert_or_assign("open_chart", open_chart);
  bodies.insert_or_assign("emergency_card", emergency_card);
  bodies.insert_or_assign("patient_summary", patient_summary);
  bodies.insert_or_assign("record_history", record_history);
  bodies.insert_or_assign("log_print", log_print);
  bodies.insert_or_assign("add_record", add_record);
  bodies.insert_or_assign("amend_record", amend_record);
  bodies.insert_or_assign("mark_entered_in_error", mark_entered_in_error);
  bodies.insert_or_assign("audit_page", audit_page);
  bodies.insert_or_assign("verify_audit", verify_audit);
  bodies.insert_or_assign("acknowledge_rollback", acknowledge_rollback);
  bodies.insert_or_assign("recovery_status", recovery_status);
  bodies.insert_or_assign("save_settings", save_settings);
}

}  // namespace hv::shell
