// unlock: closes any open session, signs the member in on the blocking pool and puts the new
// session in the slot; activity is recorded only once the sign-in succeeded.

#include <hv/app/vault/sign_in.hpp>

#include <memory>
#include <optional>

#include "session_slot.hpp"
#include "unlock_command.hpp"

namespace hv::shell {
namespace {

struct UnlockJob {
  AppState* state;
  std::shared_ptr<app::VaultService> service;
  std::string username;
  std::optional<crypto::WipingBuffer> passphrase;
};

app::AppResult<app::SessionInfo> unlock_blocking(UnlockJob& job) {
  // The earlier session is closed whatever the sign-in then does.
  (void)job.state->close_session();
  auto signed_in = app::sign_in(*job.service, job.username, job.passphrase->as_string_view());
  job.passphrase.reset();
  job.service.reset();
  if (!signed_in) return hv::fail(std::move(signed_in).error());
  // What a restore of this vault raised in its own session on the copy is shown here.
  job.state->hand_on_restore_alerts(*signed_in);
  app::SessionInfo info = signed_in->info();
  job.state->replace_session(std::make_unique<VaultSessionSlot>(std::move(*signed_in)));
  return info;
}

CommandOutcome unlock(CommandContext& ctx) {
  auto username = ctx.args.required("username", read_text_arg);
  if (!username) return CommandOutcome::message(std::move(username).error());
  auto passphrase = ctx.args.secret("passphrase");
  if (!passphrase) return CommandOutcome::message(std::move(passphrase).error());
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  auto job = std::make_shared<UnlockJob>(
      UnlockJob{&ctx.state, std::move(*service), std::move(*username), std::move(*passphrase)});
  // Held by this command's thread, not by the blocking pool, so a waiting sign-in never holds
  // a pool thread that the running one needs.
  const auto one_at_a_time = ctx.state.serialize_sign_in();
  auto outcome = ctx.runtime.run_blocking([job] { return unlock_blocking(*job); });
  if (!outcome) return answer_code(codes::kInternal);
  if (!*outcome) return answer_error(outcome->error());
  ctx.state.touch_activity();
  return answer(**outcome);
}

}  // namespace

void add_unlock_command_body(CommandBodies& bodies) { bodies.insert_or_assign("unlock", unlock); }

}  // namespace hv::shell
