#pragma once
// What the dispatcher and the argument holder share: the wipe of a request text that carries a
// secret. CommandArgs, the command table and find_command (dispatcher.hpp) live in
// command_args.cpp, apart from the dispatcher, so that the fuzz build links the real decoding of
// a call's arguments without the application state.

#include <string>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// Overwrites the whole buffer of `s` (its capacity, not only its size).
void wipe_request_text(std::string& s) noexcept;

}  // namespace hv::shell
