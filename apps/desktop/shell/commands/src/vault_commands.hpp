#pragma once
// The commands that work on the vault while nobody is signed in: create_vault (and, as the
// vault service offers them, the sign-in and the recovery-code enrolment).

#include <hv/crypto/recovery.hpp>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// The recovery code as the JSON string of the reply; the formatting buffer is wiped.
[[nodiscard]] CommandOutcome answer_recovery_code(const crypto::RecoverySecret& secret);

void add_vault_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
