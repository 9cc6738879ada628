#pragma once
// The session, patient, record and administration commands.

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

void add_session_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
