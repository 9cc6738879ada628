#pragma once
// File operations of the backups, the restore and the folder swap: created new, written in
// full, flushed, copied in 64 KiB pieces. Every step that writes names a
// fault point, so crash and I/O-fault tests can stop or fail it.

#include <hv/app/core/error.hpp>
#include <hv/base/durable_file.hpp>

#include "core/io_errors.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace hv::app::file_detail {

namespace fs = std::filesystem;

// Closes a descriptor on every way out of a scope.
using Fd = hv::UniqueFd;

using detail::io_error;
using detail::step;
AppError last_io_error();

// mkdir without parents (0700); Io when it exists or the parent is missing.
AppResult<void> make_folder(const fs::path& path);
// Creates every missing folder up to `path` (0700).
AppResult<void> make_folders(const fs::path& path);
// Removes the path with everything in it; errors ignored.
void remove_tree(const fs::path& path) noexcept;

// Creates a new file for writing only (fails when it exists).
AppResult<Fd> create_new(const fs::path& path);
// Opens for reading, following no link at the last component when
// `no_follow`.
AppResult<Fd> open_read(const fs::path& path, bool no_follow = false);

// Opens a folder itself for use as the base of the calls below, following
// no link at its last component (a link there is Io ELOOP or ENOTDIR).
AppResult<Fd> open_folder(const fs::path& path);
// Creates `name` new inside the opened folder for writing only; fails when
// anything of that name exists there, a link included.
AppResult<Fd> create_new_at(int folder, std::string_view name);
// Opens `name` inside the opened folder for reading, following no link.
AppResult<Fd> open_read_at(int folder, std::string_view name);
// Flushes the opened folder's entries, with the tolerance of flush_folder.
AppResult<void> flush_folder_at(int folder);

// Writes everything, retrying short writes; a write that stores nothing is
// an error. `point` is reached before every write.
AppResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view point);
inline AppResult<void> write_all(int fd, std::string_view text, std::string_view point) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, point);
}
// fsync, reaching `point` first.
AppResult<void> flush(int fd, std::string_view point);
// Flushes a folder's entries; Io when the flush fails, nothing when the file
// system cannot flush a folder at all (EINVAL, ENOTSUP).
AppResult<void> flush_folder(const fs::path& path);

// Copies from `in` to `out` in 64 KiB pieces, reaching `point` before every
// write; with `limit`, exactly that many bytes (a shorter source is Io
// EIO). Returns the number of bytes copied.
AppResult<std::uint64_t> copy_content(int in, int out, std::optional<std::uint64_t> limit,
                                      std::string_view point);

// The fault points of a journal copy: `write` before every write, `flush`
// before the new file is flushed.
struct CopyPoints {
  std::string_view write;
  std::string_view flush;
};

// Puts a copy of the failed sign-in journal `from` in place of `to`: written
// in full to a new file beside `to`, flushed, renamed over `to`, then the
// folder flushed. Nothing when `from` is missing.
AppResult<void> copy_failed_logins(const fs::path& from, const fs::path& to,
                                   const CopyPoints& points);

// Reads at most `limit` bytes.
AppResult<std::string> read_at_most(int fd, std::size_t limit);

// True when the path names something (links followed).
bool exists(const fs::path& path) noexcept;

}  // namespace hv::app::file_detail
