/*
 * Routes each call by name to its body and sends back one answer. A call needs both a table entry
 * and a registered body; synchronous commands then run on the calling thread and long ones as
 * tasks on the runtime. Both kinds pass through run_call, which decodes the arguments, runs the
 * body and turns anything thrown into `internal`. The helpers in between are what the bodies use
 * to build error answers and to obtain the vault service.
 */
#include "hv/shell/dispatcher.hpp"

#include "command_args.hpp"

#include <hv/app/vault/status.hpp>

#include <utility>

namespace hv::shell {
namespace {

CommandOutcome internal() { return CommandOutcome::error(command_error(codes::kInternal)); }

// Runs one call's frame: decode, body, answer. Nothing thrown leaves it.
void run_call(const CommandEntry& entry, const CommandBody& body, AppState& state, AppHandle& app,
              CommandRuntime& runtime, std::string args_text, Reply& reply) noexcept {
  CommandOutcome outcome = internal();
  try {
    // The arguments live only inside this try block, so a secret's text is wiped before the reply
    // is sent.
    CommandArgs args(entry.name, std::move(args_text), entry.carries_secret);
    if (auto parsed = args.parse(); !parsed) {
      outcome = CommandOutcome::message(std::move(parsed).error());
    } else {
      CommandContext ctx{entry.name, state, app, args, runtime};
      outcome = body(ctx);
    }
  } catch (...) {
    outcome = internal();
  }
  try {
    reply.answer(outcome);
  } catch (...) {
    // The page is gone; the reply counts as answered.
  }
}

}  // namespace

NativeDialogs& AppHandle::dialogs() {
  // One static instance is shared by all callers, so the returned reference stays valid after the
  // call.
  static NoDialogs none;
  return none;
}

// ---- helpers ---------------------------------------------------------------------------------

CommandOutcome answer_error(const app::AppError& error) {
  return CommandOutcome::error(to_command_error(error));
}

CommandOutcome answer_code(std::string_view code) {
  return CommandOutcome::error(command_error(code));
}

app::AppResult<std::shared_ptr<app::VaultService>> obtain_command_service(AppHandle& app,
                                                                          AppState& state) {
  // Checked before the service is asked for, so no command starts work on the vault during an
  // update's installation.
  if (state.updates().installing()) return hv::fail(app::AppErrorKind::InUse);
  HV_TRY(std::shared_ptr<app::VaultService> service, state.app_service());
  // The stored content protection is applied again on each call that has a window. Its result is
  // ignored: a failure here does not stop the command.
  if (app.has_main_window())
    (void)app.set_content_protection(state.read_current_settings().content_protection);
  return service;
}

// ---- the dispatcher --------------------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                       CommandBodies bodies, std::size_t workers, std::size_t blocking)
    : m_state(std::move(state)),
      m_app(std::move(app)),
      m_bodies(std::move(bodies)),
      m_runtime(std::make_unique<CommandRuntime>(workers, blocking)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::dispatch_command(CommandCall call, Reply reply) {
  const CommandEntry* entry = find_command(call.command);
  // An unknown name and a known one without a body both end up as end(), and so get the same "not
  // found" message.
  const auto body = entry != nullptr ? m_bodies.find(entry->name) : m_bodies.end();
  if (body == m_bodies.end()) {
    // The request text goes as it came; a secret in it is wiped first.
    if (entry != nullptr && entry->carries_secret) wipe_request_text(call.args_json);
    probe_released_buffer(call.args_json);
    reply.answer(CommandOutcome::message("Command " + call.command + " not found"));
    return;
  }
  // The reply is answered before dispatch_command returns, so a synchronous body holds up the
  // calling thread for as long as it runs.
  if (entry->mode == CommandMode::Sync) {
    run_call(*entry, body->second, *m_state, *m_app, *m_runtime, std::move(call.args_json), reply);
    return;
  }
  // A long command: its task owns the request until it answers. Dropped unstarted, the task's
  // reply answers `internal` as it is destroyed.
  struct Task {
    const CommandEntry* entry;
    CommandBody body;
    std::shared_ptr<AppState> state;
    std::shared_ptr<AppHandle> app;
    // Not owned: the runtime belongs to the dispatcher, whereas the state and the app are shared
    // and kept alive by the task.
    CommandRuntime* runtime;
    std::string args;
    Reply reply;
    Task(const CommandEntry* e, CommandBody b, std::shared_ptr<AppState> s,
         std::shared_ptr<AppHandle> a, CommandRuntime* r, std::string t, Reply p)
        : entry(e),
          body(std::move(b)),
          state(std::move(s)),
          app(std::move(a)),
          runtime(r),
          args(std::move(t)),
          reply(std::move(p)) {}
    // Covers a task dropped before it ran, whose text is still whole, and one that ran: moving a
    // short string copies its characters, and the old buffer may keep them.
    ~Task() {
      if (entry->carries_secret) wipe_request_text(args);
      probe_released_buffer(args);
    }
  };
  // Copies of the lambda share this one Task, so there is a single request text and a single
  // reply.
  auto task = std::make_shared<Task>(entry, body->second, m_state, m_app, m_runtime.get(),
                                     std::move(call.args_json), std::move(reply));
  m_runtime->spawn([task] {
    run_call(*task->entry, task->body, *task->state, *task->app, *task->runtime,
             std::move(task->args), task->reply);
  });
}

std::size_t Dispatcher::cancel_pending() { return m_runtime->cancel_pending(); }

}  // namespace hv::shell
