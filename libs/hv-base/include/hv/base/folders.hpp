#pragma once
// Private folders: the one way the program creates a folder of its own (the
// vault folder, the data folders, work folders). Every folder it creates is
// readable by the user alone, whatever the process's umask.

#include <hv/base/durable_file.hpp>
#include <hv/base/result.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace hv {

struct FolderError {
  std::filesystem::path path;  // the folder that could not be made
  std::error_code error;
};

// Flushes the folder `dir` itself (its entries) to the disk (hv::sync_folder):
// 0, or the errno of the failure.
[[nodiscard]] inline int flush_folder_entries(const std::filesystem::path& dir) noexcept {
  const auto synced = sync_folder(dir);
  return synced ? 0 : synced.error().value();
}

// Creates `dir` and every missing parent, each new folder with mode 0700. A
// folder that exists already is fine and left as it is; anything else in the
// way fails (ENOTDIR). The folder holding each new one is flushed, so a new
// folder is still there after a power cut (a file later made durable inside
// it would otherwise be lost with it).
[[nodiscard]] inline Result<void, FolderError> create_private_dirs(
    const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    const std::filesystem::path parent = current;
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir leaves out what the umask masks; the folder is 0700 all the same.
      if (::chmod(current.c_str(), 0700) != 0)
        return fail(FolderError{current, std::error_code(errno, std::generic_category())});
      if (const int err = flush_folder_entries(parent); err != 0)
        return fail(FolderError{parent, std::error_code(err, std::generic_category())});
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
