#pragma once
// Replacing a file (settings.json, updates.json, the program file) through a temporary file beside
// it: written whole, flushed to the disk, given its mode, renamed over the target and, when asked,
// the folder flushed after the rename.
//
// Each step is a fault point "<prefix>.<step>" with the steps created, written, flushed, renamed
// and folder_synced, so tests can stop the process or fail a step at any of them.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "hv/base/result.hpp"

namespace hv::shell {

struct ReplaceOptions {
  std::filesystem::path temporary;  // beside the target
  unsigned mode = 0600;
  bool sync_folder = false;
  std::string_view fault_prefix;
};

[[nodiscard]] hv::Result<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             const ReplaceOptions& options);

}  // namespace hv::shell
