#pragma once
// The backup and restore commands: backup_status and remove_backup_destination (synchronous),
// backup_now, backup_to_folder, add_backup_destination and choose_backup (long), and the folder
// picker they share.

#include <filesystem>
#include <optional>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// The user's folder: none when the picker was cancelled; `storage` for a URL without a local
// path. Waits on the calling thread.
[[nodiscard]] hv::Result<std::optional<std::filesystem::path>, CommandOutcome> pick_folder(
    AppHandle& app);

void add_backup_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
