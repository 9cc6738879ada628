#pragma once
// Private folders: the one way the program creates a folder of its own (the
// vault folder, the data folders, work folders). Every folder it creates is
// readable by the user alone, whatever the process's umask.

#include <hv/base/result.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace hv {

struct FolderError {
  std::filesystem::path path;  // the folder that could not be made
  std::error_code error;
};

// Creates `dir` and every missing parent, each new folder with mode 0700. A
// folder that exists already is fine and left as it is; anything else in the
// way fails (ENOTDIR).
[[nodiscard]] inline Result<void, FolderError> create_private_dirs(
    const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir leaves out what the umask masks; the folder is 0700 all the same.
      if (::chmod(current.c_str(), 0700) != 0)
        return fail(FolderError{current, std::error_code(errno, std::generic_category())});
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail(FolderError{current, std::error_code(err, std::generic_category())});
  }
  return {};
}

}  // namespace hv
