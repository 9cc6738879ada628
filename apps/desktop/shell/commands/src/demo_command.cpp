/*
 * Creates a demo vault from a generated dataset. The seed and patient count are fixed and the time
 * comes from the service's clock; the work runs on the blocking pool while the command waits for
 * its result.
 */
#include "hv/shell/demo_command.hpp"

#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>

#include <optional>
#include <utility>

namespace hv::shell {

app::AppResult<void> create_demo_vault_blocking(std::shared_ptr<app::VaultService> service) {
  const mock::DemoConfig config{service->clock->now(), mock::kDemoSeed, mock::kDemoPatientCount};
  std::optional<mock::DemoDataset> dataset(mock::generate_demo_dataset(config));
  app::AppResult<void> outcome = mock::create_demo_vault_from_dataset(*service, *dataset);
  // The dataset and this function's hold on the service are both let go before the outcome is
  // returned.
  dataset.reset();
  service.reset();
  return outcome;
}

namespace {

CommandOutcome create_demo_vault(CommandContext& ctx) {
  auto service = obtain_command_service(ctx.app, ctx.state);
  if (!service) return answer_error(service.error());
  std::optional<app::AppResult<void>> outcome =
      ctx.runtime.run_blocking([job_service = std::move(*service)]() mutable {
        return create_demo_vault_blocking(std::move(job_service));
      });
  // Two levels: an empty optional means the job gave no result, while a failed inner result
  // carries the vault creation's own error.
  if (!outcome) return answer_code(codes::kInternal);
  if (!*outcome) return answer_error(outcome->error());
  return answer_null();
}

}  // namespace

void add_demo_command_body(CommandBodies& bodies) {
  bodies.insert_or_assign("create_demo_vault", create_demo_vault);
}

}  // namespace hv::shell
