#pragma once
// Replacing a file (settings.json, updates.json, the program file, an export) through a temporary
// file beside it: written whole, flushed to the disk, given its mode, renamed over the target and,
// when asked, the folder flushed after the rename.
//
// Each step is a fault point "<prefix>.<step>" with the steps created, written, flushed, renamed
// and folder_synced, so tests can stop the process or fail a step at any of them.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "hv/base/result.hpp"

namespace hv::shell {

struct ReplaceOptions {
  // The temporary file beside the target. Empty: a new file with a random name (see
  // TemporaryFile), created exclusively and removed again when the replacement fails.
  std::filesystem::path temporary;
  unsigned mode = 0600;  // the mode of the file once it has replaced the target
  bool sync_folder = false;
  std::string_view fault_prefix;
};

[[nodiscard]] hv::Result<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                             std::string_view bytes,
                                                             const ReplaceOptions& options);

// A new, empty file beside a target, named "." + the target's name + "." + 16 random hexadecimal
// digits + ".tmp", created exclusively and never through a link, with the owner's bits of `mode`
// only (0700 for a program, 0600 for data) until it is given its final mode. The file is removed
// when the value is dropped, unless `kept()` was called after it was renamed into place.
class TemporaryFile {
 public:
  [[nodiscard]] static hv::Result<TemporaryFile, std::error_code> create_beside(
      const std::filesystem::path& target, unsigned mode);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  [[nodiscard]] int fd() const noexcept { return m_fd; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  // Closes the descriptor; the error of close(2).
  [[nodiscard]] hv::Result<void, std::error_code> close();
  // The file now lives under another name: it is no longer removed.
  void kept() noexcept { m_keep = true; }

 private:
  TemporaryFile(int fd, std::filesystem::path path) noexcept : m_fd(fd), m_path(std::move(path)) {}
  int m_fd;
  std::filesystem::path m_path;
  bool m_keep = false;
};

}  // namespace hv::shell
