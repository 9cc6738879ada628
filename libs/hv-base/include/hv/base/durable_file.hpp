#pragma once
// Files that must survive a crash or a power cut: the one place the program
// opens, writes, flushes and renames the files it keeps (the vault header and
// journal, backups, settings, the program file of an update, an export).
//
// A descriptor that closes itself, a write that stores every byte (retrying
// interrupted and short writes), the flush of a file and of the folder that
// names it, a new file created exclusively and never through a link (under a
// path, under an opened folder, or with a random name beside a target), and
// the atomic replacement of a file: renamed over its target, then the folder
// flushed so that the rename itself lasts.
//
// Errors are the errno of the failed call as a std::error_code of the generic
// category. Steps that take fault point names reach them (hv/base/fault.hpp)
// at the places their comments give; an empty name is no point. A point armed
// to fail makes the step fail with that errno.

#include <hv/base/result.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace hv {

template <class T>
using FileResult = Result<T, std::error_code>;

// The errno `e` as an error code of the generic category.
[[nodiscard]] inline std::error_code errno_error(int e) noexcept {
  return {e, std::generic_category()};
}

// An open file descriptor, closed when the value is dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now: the error of close(2), nothing when already closed. The
  // descriptor is gone either way.
  FileResult<void> close() noexcept;

 private:
  int m_fd = -1;
};

// open(2) with O_CLOEXEC added to `flags`.
[[nodiscard]] FileResult<UniqueFd> open_file(const std::filesystem::path& path, int flags,
                                             unsigned mode = 0);
// openat(2) of `name` under the opened folder `folder`, with O_NOFOLLOW and
// O_CLOEXEC added to `flags`: a link at `name` is never followed.
[[nodiscard]] FileResult<UniqueFd> open_file_at(int folder, std::string_view name, int flags,
                                                unsigned mode = 0);
// Opens a folder itself, read-only (the base of open_file_at, or to flush
// it); with `no_follow`, a link at its last component is ELOOP or ENOTDIR.
[[nodiscard]] FileResult<UniqueFd> open_folder(const std::filesystem::path& path,
                                               bool no_follow = false);

// A new file for writing only, created exclusively (anything of that name,
// a link included, is EEXIST) with `mode` less the umask.
[[nodiscard]] FileResult<UniqueFd> create_exclusive(const std::filesystem::path& path,
                                                    unsigned mode);
[[nodiscard]] FileResult<UniqueFd> create_exclusive_at(int folder, std::string_view name,
                                                       unsigned mode);

// Fault points of a full write: `before_each` before every write(2) call
// (one interrupted by a signal included), `after_first` once, after the first
// call that stored bytes (or at once when there is nothing to write).
struct WriteSteps {
  std::string_view before_each;
  std::string_view after_first;
};

// Writes every byte at the descriptor's position, retrying interrupted and
// short writes; a write that stores nothing is EIO.
[[nodiscard]] FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                                         const WriteSteps& steps = {});
[[nodiscard]] inline FileResult<void> write_all(int fd, std::string_view text,
                                                const WriteSteps& steps = {}) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, steps);
}

// fsync(2) of a file.
[[nodiscard]] FileResult<void> sync_file(int fd);
// fsync(2) of an opened folder: its entries reach the disk.
[[nodiscard]] FileResult<void> sync_folder(int folder);
// Opens the folder `dir` ("." when empty, links followed) and flushes it.
[[nodiscard]] FileResult<void> sync_folder(const std::filesystem::path& dir);
// True for the errors with which a file system says it cannot flush a
// folder at all (a network share, say): EINVAL, ENOTSUP, EOPNOTSUPP.
[[nodiscard]] bool folder_sync_unsupported(std::error_code error) noexcept;

// rename(2) alone: nothing is flushed.
[[nodiscard]] FileResult<void> rename_entry(const std::filesystem::path& from,
                                            const std::filesystem::path& to);
// Flushes the folder that holds `to` after a rename and, when it differs,
// the folder that held `from`.
[[nodiscard]] FileResult<void> sync_rename(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// The steps of an atomic replacement: `renamed` is reached once the rename
// took effect, `folder_flushed` once the target's folder was flushed; with
// `flush_folder` false the folder is left as it is.
struct ReplaceSteps {
  std::string_view renamed;
  std::string_view folder_flushed;
  bool flush_folder = true;
};

// Renames the complete, flushed file `from` over `target` (readers see the
// old or the new content, never a mix), then flushes the target's folder so
// that a power cut cannot undo the rename after later writes reached the disk.
[[nodiscard]] FileResult<void> replace_atomically(const std::filesystem::path& from,
                                                  const std::filesystem::path& target,
                                                  const ReplaceSteps& steps = {});

// A new, empty file beside a target, named "." + the target's name (its first
// 200 bytes) + "." + 16 random hexadecimal digits + ".tmp", created
// exclusively and never through a link (a name taken is drawn again), with
// the owner's bits of `mode` only (0700 for a program, 0600 for data) until
// the caller gives it its final mode. The file is removed when the value is
// dropped, unless it replaced its target.
class TemporaryFile {
 public:
  [[nodiscard]] static FileResult<TemporaryFile> create_beside(const std::filesystem::path& target,
                                                               unsigned mode);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  [[nodiscard]] int fd() const noexcept { return m_fd.get(); }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  // Closes the descriptor; the error of close(2).
  FileResult<void> close() noexcept { return m_fd.close(); }
  // replace_atomically from this file (closed first by the caller); once the
  // rename took effect the file is no longer removed, whatever follows.
  [[nodiscard]] FileResult<void> replace(const std::filesystem::path& target,
                                         const ReplaceSteps& steps = {});

 private:
  TemporaryFile(UniqueFd fd, std::filesystem::path path) noexcept
      : m_fd(std::move(fd)), m_path(std::move(path)) {}
  UniqueFd m_fd;
  std::filesystem::path m_path;
  bool m_keep = false;
};

}  // namespace hv
