#pragma once
// Replacing a file (settings.json, updates.json, the program file, an export) through a temporary
// file beside it: written whole, flushed to the disk, given its mode, renamed over the target and,
// when asked, the folder flushed after the rename.
//
// Each step is a fault point "<prefix>.<step>" with the steps created, written, flushed, renamed
// and folder_synced, so tests can stop the process or fail a step at any of them.

#include <hv/base/durable_file.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "hv/base/result.hpp"

namespace hv::shell {

struct ReplaceOptions {
  // The temporary file beside the target. Empty: a new file with a random name (see
  // hv::TemporaryFile), created exclusively and removed again when the replacement fails.
  std::filesystem::path temporary;
  unsigned mode = 0600;  // the mode of the file once it has replaced the target
  bool sync_folder = false;
  std::string_view fault_prefix;
};

[[nodiscard]] hv::Result<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             const ReplaceOptions& options);

}  // namespace hv::shell
