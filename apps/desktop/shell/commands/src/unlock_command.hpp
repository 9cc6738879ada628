#pragma once
// unlock, the sign-in command.

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

void add_unlock_command_body(CommandBodies& bodies);

}  // namespace hv::shell
