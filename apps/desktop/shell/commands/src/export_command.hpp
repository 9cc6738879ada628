#pragma once
// export_fhir, the long command that saves one patient's FHIR Bundle where the user chooses.

#include <filesystem>
#include <string_view>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// The whole content of `path`, through a new flushed temporary file beside it (random name,
// created exclusively) renamed over it; a replaced file keeps its permissions, a new one gets 0600.
// When the folder refuses new files but the existing file may be written, the file is written in
// place. `storage` on failure; nothing but the write's own temporary file is ever removed.
[[nodiscard]] hv::Result<void, CommandOutcome> write_export_file(const std::filesystem::path& path,
                                                                 std::string_view content);

void add_export_command_body(CommandBodies& bodies);

}  // namespace hv::shell
