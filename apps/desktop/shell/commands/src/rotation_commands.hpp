#pragma once
// rotate_keys and remove_staff.

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

void add_rotation_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
