#pragma once
// The per-user data folders, named after the application identifier.

#include <filesystem>
#include <string>
#include <string_view>

#include "hv/base/result.hpp"

namespace hv::shell {

struct DataFolders {
  std::filesystem::path local;    // settings.json, the vault folder, updates.json
  std::filesystem::path roaming;  // the witness folder, apart from the vault
  [[nodiscard]] std::filesystem::path witness() const { return roaming / "witness"; }
};

// Where the folders are, from XDG_DATA_HOME and XDG_CONFIG_HOME (absolute values only) or HOME.
[[nodiscard]] hv::Result<DataFolders, std::string> resolve_data_folders(
    std::string_view identifier);

// Creates `dir` and any missing parents, new folders with mode 0700; an existing folder is fine.
[[nodiscard]] hv::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace hv::shell
