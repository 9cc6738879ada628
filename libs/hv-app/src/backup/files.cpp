/*
 * Wraps the POSIX file calls behind results that carry an AppError built from errno. The opening
 * functions return an Fd that owns its descriptor, while the read, write and flush functions
 * borrow a plain int and leave closing to the caller. Functions that take a point name pass it to
 * step before the system call and stop if step fails. The variants ending in _at work inside a
 * folder that is already open, so its path is not looked up again.
 */
#include "files.hpp"

#include <hv/base/fault.hpp>
#include <hv/base/folders.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hv::app::backup_detail {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

// Closes the descriptor held so far, then takes the other one and leaves -1 behind, so a single Fd
// closes it. Without the self check, an object assigned to itself would close its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (m_fd >= 0) ::close(m_fd);
}

// Must be called straight after the failed call, because a later library call may overwrite errno.
AppError last_io_error() { return io_error(errno); }

// Fails when the path already exists, unlike make_folders, so success means the folder is new.
AppResult<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return hv::fail(last_io_error());
  return {};
}

// An existing folder counts as success, and so does a link to one, since stat follows links. For
// /a/b/c with just /a present, the recursion stops at /a, then b and c are made in that order.
AppResult<void> make_folders(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return hv::fail(io_error(ENOTDIR));
  }
  const fs::path parent = path.parent_path();
  // The parent of "/" is "/" itself and a single relative name has an empty parent; both end the
  // recursion.
  if (!parent.empty() && parent != path) HV_TRY_VOID(make_folders(parent));
  // EEXIST is accepted because another process may make the folder after the stat above.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return hv::fail(last_io_error());
  return {};
}

// Errors end up in ec and are dropped, which lets destructors call this.
void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

AppResult<Fd> create_new(const fs::path& path) {
  // O_EXCL makes the call fail if the name exists, even as a dangling link, so no existing file is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return hv::fail(last_io_error());
  return Fd(fd);
}

AppResult<Fd> open_read(const fs::path& path, bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC;
  // This refuses a link as the last part of the path; links in earlier parts are still followed.
  if (no_follow) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return hv::fail(last_io_error());
  return Fd(fd);
}

AppResult<Fd> open_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return hv::fail(last_io_error());
  return Fd(fd);
}

AppResult<Fd> create_new_at(int folder, std::string_view name) {
  // A string_view need not end in a zero byte, which openat requires, hence the copy.
  const std::string n(name);
  const int fd =
      ::openat(folder, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return hv::fail(last_io_error());
  return Fd(fd);
}

AppResult<Fd> open_read_at(int folder, std::string_view name) {
  const std::string n(name);
  const int fd = ::openat(folder, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return hv::fail(last_io_error());
  return Fd(fd);
}

AppResult<void> flush_folder_at(int folder) {
  if (::fsync(folder) == 0) return {};
  const int e = errno;
  if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) return {};
  return hv::fail(io_error(e));
}

// A write may take fewer bytes than asked: if 60 of 100 are taken, the next round starts at offset
// 60 with 40 left. The step runs before each attempt, including a retry after EINTR, and not at
// all for empty input.
AppResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view point) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    HV_TRY_VOID(step(point));
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(last_io_error());
    }
    // Without this a write that makes no progress would repeat forever.
    if (n == 0) return hv::fail(io_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

AppResult<void> flush(int fd, std::string_view point) {
  HV_TRY_VOID(step(point));
  if (::fsync(fd) != 0) return hv::fail(last_io_error());
  return {};
}

AppResult<void> flush_folder(const fs::path& path) {
  const int e = hv::flush_folder_entries(path);
  // A file system that cannot flush a folder says so (a network share, for
  // one); that is not a failure of the copy, a failed flush is.
  if (e == 0 || e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) return {};
  return hv::fail(io_error(e));
}

// Copies from the current position of the input and returns the byte count. Without a limit it
// runs to the end of the file: 150000 bytes go as 65536, 65536 and 18928. With a limit it copies
// exactly that many bytes or fails.
AppResult<std::uint64_t> copy_content(int in, int out, std::optional<std::uint64_t> limit,
                                      std::string_view point) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t want = kChunk;
    if (limit) {
      if (total == *limit) break;
      // Trims the last request so that nothing past the limit is read: with a limit of 70000 the
      // second read asks for 4464.
      if (*limit - total < want) want = static_cast<std::size_t>(*limit - total);
    }
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(last_io_error());
    }
    if (n == 0) {
      // The input ended before the promised number of bytes, so the copy is incomplete.
      if (limit) return hv::fail(io_error(EIO));
      break;
    }
    HV_TRY_VOID(write_all(
        out, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), point));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

// A shorter file gives a shorter string, and a longer one is cut off without an error. A caller
// that must notice the excess asks for one byte more than it accepts.
AppResult<std::string> read_at_most(int fd, std::size_t limit) {
  std::string out;
  out.resize(limit);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::read(fd, out.data() + done, limit - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(last_io_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// False for a failed stat of whatever cause, such as a dangling link or a folder that may not be
// searched.
bool exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace hv::app::backup_detail
