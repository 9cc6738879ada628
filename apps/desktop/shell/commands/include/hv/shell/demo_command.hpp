#pragma once
// create_demo_vault: generates the demo dataset and writes it as a demo vault, on the blocking
// pool. Signs nobody in.

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// The job on the blocking pool: reads the time from the service's clock, generates the dataset
// from the fixed demo seed and writes the vault. The service reference and the dataset are
// released before it returns.
[[nodiscard]] app::AppResult<void> create_demo_vault_blocking(
    std::shared_ptr<app::VaultService> service);

// Adds create_demo_vault to `bodies`.
void add_demo_command_body(CommandBodies& bodies);

}  // namespace hv::shell
