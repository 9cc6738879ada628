/*
 * Creates a vault with its first two staff members and enrols a member by recovery code. Both
 * commands read their arguments in order, stop at the first bad one, obtain the vault service and
 * move everything into a shared job that runs on the blocking pool while the command waits for its
 * result. Secrets stay in wiping buffers inside the job. A creation replies with the new recovery
 * code, an enrolment with null.
 */
#include "vault_commands.hpp"

#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/recovery.hpp>

#include <memory>
#include <optional>

namespace hv::shell {

CommandOutcome answer_recovery_code(const crypto::RecoverySecret& secret) {
  std::string code = crypto::format_recovery_code(secret);
  std::string reply;
  // Room for the code and its two quotes, so 10 characters reserve 12. Without it an append could
  // move the text and leave a part of the code behind in freed memory.
  reply.reserve(code.size() + 2);
  reply.push_back('"');
  reply.append(code);  // Crockford symbols and hyphens: nothing to escape
  reply.push_back('"');
  // Covers the whole capacity, not just the length, so that bytes beyond the end of the text are
  // overwritten too.
  if (code.capacity() != 0) crypto::secure_wipe(code.data(), code.capacity());
  return CommandOutcome::ok(std::move(reply));
}

namespace {

// What the creation job owns; the passphrases are wiped as soon as the creation returns.
struct CreateVaultJob {
  std::shared_ptr<app::VaultService> service;
  domain::NewMember admin;
  // Optional so that the buffer can be destroyed while the job lives on: the waiting command still
  // shares the job after the work is done.
  std::optional<crypto::WipingBuffer> admin_passphrase;
  domain::NewMember doctor;
  std::optional<crypto::WipingBuffer> doctor_passphrase;
};

// The string views point into the job's buffers, so these must stay until the call returns.
// Keeping the result first lets the resets run on success and on failure alike. A job can run only
// once, as its service and passphrases are gone afterwards.
app::AppResult<crypto::RecoverySecret> create_vault_blocking(CreateVaultJob& job) {
  auto outcome =
      app::create_vault_with_staff(*job.service, job.admin, job.admin_passphrase->as_string_view(),
                                   job.doctor, job.doctor_passphrase->as_string_view());
  job.admin_passphrase.reset();
  job.doctor_passphrase.reset();
  job.service.reset();
  return outcome;
}

CommandOutcome create_vault(CommandContext& ctx) {
  auto admin = ctx.args.required("admin", read_new_member_arg);
  if (!admin) return CommandOutcome::message(std::move(admin).error());
  auto admin_passphrase = ctx.args.secret("adminPassphrase");
  if (!admin_passphrase) return CommandOutcome::message(std::move(admin_passphrase).error());
  auto doctor = ctx.args.required("doctor", read_new_member_arg);
  if (!doctor) return CommandOutcome::message(std::move(doctor).error());
  auto doctor_passphrase = ctx.args.secret("doctorPassphrase");
  if (!doctor_passphrase) return CommandOutcome::message(std::move(doctor_passphrase).error());

  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  // Shared so that the lambda can be copied without copying the passphrases.
  auto job = std::make_shared<CreateVaultJob>(
      CreateVaultJob{std::move(*service), std::move(*admin), std::move(*admin_passphrase),
                     std::move(*doctor), std::move(*doctor_passphrase)});
  auto created = ctx.runtime.run_blocking([job] { return create_vault_blocking(*job); });
  // Two layers of failure: an empty outer result means the runtime gave none back and is answered
  // as internal, while an inner error comes from the creation itself.
  if (!created) return answer_code(codes::kInternal);
  if (!*created) return answer_error(created->error());
  return answer_recovery_code(**created);
}

// What the recovery job owns; the code and the passphrase are wiped as soon as the enrolment
// returns.
struct RecoveryJob {
  std::shared_ptr<app::VaultService> service;
  std::optional<crypto::WipingBuffer> code;
  domain::NewMember member;
  std::optional<crypto::WipingBuffer> passphrase;
};

// Like the creation job, it works once: the views need the buffers until the call returns, and
// then the code, the passphrase and the service are let go whatever the outcome.
app::AppResult<void> use_recovery_code_blocking(RecoveryJob& job) {
  auto outcome = app::recover_with_code(*job.service, job.code->as_string_view(), job.member,
                                        job.passphrase->as_string_view());
  job.code.reset();
  job.passphrase.reset();
  job.service.reset();
  return outcome;
}

CommandOutcome use_recovery_code(CommandContext& ctx) {
  auto code = ctx.args.secret("code");
  if (!code) return CommandOutcome::message(std::move(code).error());
  auto member = ctx.args.required("member", read_new_member_arg);
  if (!member) return CommandOutcome::message(std::move(member).error());
  auto passphrase = ctx.args.secret("passphrase");
  if (!passphrase) return CommandOutcome::message(std::move(passphrase).error());

  // Comes before the session is closed, so a bad argument or an unavailable service leaves an open
  // session as it was.
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  // The enrolment needs the vault to itself: an open session is locked first, whatever follows.
  const auto one_at_a_time = ctx.state.serialize_sign_in();
  (void)ctx.state.close_session();
  // The sign-in guard taken above lasts until this function returns. As unlock takes the same
  // guard, it cannot put a new session in the slot while the enrolment runs.
  auto job = std::make_shared<RecoveryJob>(RecoveryJob{std::move(*service), std::move(*code),
                                                       std::move(*member), std::move(*passphrase)});
  auto recovered = ctx.runtime.run_blocking([job] { return use_recovery_code_blocking(*job); });
  if (!recovered) return answer_code(codes::kInternal);
  if (!*recovered) return answer_error(recovered->error());
  // Success puts no session in the slot; the enrolled member still has to sign in through unlock.
  return answer_null();
}

}  // namespace

void add_vault_command_bodies(CommandBodies& bodies) {
  bodies.insert_or_assign("create_vault", create_vault);
  bodies.insert_or_assign("use_recovery_code", use_recovery_code);
}

}  // namespace hv::shell
