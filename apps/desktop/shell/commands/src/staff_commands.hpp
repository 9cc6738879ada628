#pragma once
// The staff and passphrase commands.

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

void add_staff_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
