#pragma once
// export_fhir, the long command that saves one patient's FHIR Bundle where the user chooses.

#include <filesystem>
#include <string_view>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// The whole content of `path`, through a flushed temporary file beside it renamed over it;
// `storage` on failure.
[[nodiscard]] hv::Result<void, CommandOutcome> write_export_file(const std::filesystem::path& path,
                                                                 std::string_view content);

void add_export_command_body(CommandBodies& bodies);

}  // namespace hv::shell
