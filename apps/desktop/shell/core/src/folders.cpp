/*
 * Finds the per-user data and configuration folders and creates private directories, with failures
 * given as readable text. Resolving only computes paths; creating them is a separate call.
 */
#include "hv/shell/folders.hpp"

#include "hv/base/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hv::shell {
namespace {

// An XDG base directory: the variable when it holds an absolute path, else HOME joined with the
// fallback.
hv::Result<std::filesystem::path, std::string> base_dir(const char* variable,
                                                        const char* fallback) {
  // An empty or relative value counts as unset. HOME is read only then, so it may be missing when
  // both variables hold absolute paths.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return hv::fail(std::string("cannot resolve the home folder (HOME is not an absolute path)"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

hv::Result<DataFolders, std::string> resolve_data_folders(std::string_view identifier) {
  HV_TRY(auto local, base_dir("XDG_DATA_HOME", ".local/share"));
  HV_TRY(auto roaming, base_dir("XDG_CONFIG_HOME", ".config"));
  return DataFolders{local / identifier, roaming / identifier};
}

// The hv:: prefix is needed: without it the call would find this function and recurse.
hv::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  auto made = hv::create_private_dirs(dir);
  if (!made)
    return hv::fail("cannot create " + made.error().path.string() + ": " +
                    made.error().error.message());
  return {};
}

}  // namespace hv::shell
