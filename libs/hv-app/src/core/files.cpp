/*
 * File operations that report failures as AppResult, built on POSIX calls and the hv file layer.
 * New files get mode 0600 and new folders 0700, so only the owner has access. copy_content is the
 * shared copy loop, and copy_failed_logins builds on it to replace a file in one step: write a
 * temporary file, flush it, rename it, then flush the folder. The point names are handed down so
 * that a fault can be injected at a chosen step.
 */
#include "core/files.hpp"

#include <hv/base/fault.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hv::app::file_detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// A failure of the file layer as the backup's Io error.
template <class T>
AppResult<T> checked(hv::FileResult<T> done) {
  return std::move(done).map_error([](std::error_code e) { return io_error(e); });
}

// A flush the file system cannot do at all is no failure of the copy (a
// network share, for one); a failed flush is.
AppResult<void> tolerant(hv::FileResult<void> flushed) {
  if (flushed || hv::folder_sync_unsupported(flushed.error())) return {};
  return hv::fail(io_error(flushed.error()));
}

}  // namespace

// Must directly follow the failed call, since any call in between may overwrite errno.
AppError last_io_error() { return io_error(errno); }

AppResult<void> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return hv::fail(last_io_error());
  return {};
}

// Creates missing parents first by calling itself on the parent, and stops at the first folder
// that exists. An existing folder is a success and keeps its mode; another kind of file at the
// path gives ENOTDIR.
AppResult<void> make_folders(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return hv::fail(io_error(ENOTDIR));
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) HV_TRY_VOID(make_folders(parent));
  // EEXIST is accepted because someone else may create the folder between the stat above and this
  // call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return hv::fail(last_io_error());
  return {};
}

// Errors are dropped, so a caller that needs the path gone has to find out by itself.
void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

AppResult<Fd> create_new(const fs::path& path) { return checked(hv::create_exclusive(path, 0600)); }

AppResult<Fd> open_read(const fs::path& path, bool no_follow) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link; links
  // earlier in the path are still followed.
  return checked(hv::open_file(path, O_RDONLY | (no_follow ? O_NOFOLLOW : 0)));
}

AppResult<Fd> open_folder(const fs::path& path) { return checked(hv::open_folder(path, true)); }

AppResult<Fd> create_new_at(int folder, std::string_view name) {
  return checked(hv::create_exclusive_at(folder, name, 0600));
}

AppResult<Fd> open_read_at(int folder, std::string_view name) {
  return checked(hv::open_file_at(folder, name, O_RDONLY));
}

AppResult<void> flush_folder_at(int folder) { return tolerant(hv::sync_folder(folder)); }

AppResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::string_view point) {
  return checked(hv::write_all(fd, bytes, {point, {}}));
}

AppResult<void> flush(int fd, std::string_view point) {
  // Runs before the sync, so an error from this point means the file was not flushed.
  HV_TRY_VOID(step(point));
  return checked(hv::sync_file(fd));
}

AppResult<void> flush_folder(const fs::path& path) { return tolerant(hv::sync_folder(path)); }

// Copies from the current offsets of both descriptors and returns the number of bytes copied.
// Without a limit it runs to the end of the input; with one it copies exactly that many bytes and
// ignores what follows.
AppResult<std::uint64_t> copy_content(int in, int out, std::optional<std::uint64_t> limit,
                                      std::string_view point) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t want = kChunk;
    if (limit) {
      if (total == *limit) break;
      // The last read is cut to what is left: with a limit of 100,000 the first read asks for
      // 65,536 bytes and, if that is filled, the second for 34,464.
      if (*limit - total < want) want = static_cast<std::size_t>(*limit - total);
    }
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(last_io_error());
    }
    if (n == 0) {
      // The input ended before the limit, so the copy would be short; that is an error and not a
      // smaller total.
      if (limit) return hv::fail(io_error(EIO));
      break;
    }
    HV_TRY_VOID(write_all(
        out, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), point));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

AppResult<void> copy_failed_logins(const fs::path& from, const fs::path& to,
                                   const CopyPoints& points) {
  auto in = hv::open_file(from, O_RDONLY);
  if (!in) {
    // No journal means there are no failed sign-ins to carry over; the target is left as it is.
    if (in.error() == std::errc::no_such_file_or_directory) return {};
    return hv::fail(io_error(in.error()));
  }
  HV_TRY(hv::TemporaryFile out, checked(hv::TemporaryFile::create_beside(to, 0600)));
  HV_TRY(const std::uint64_t copied, copy_content(in->get(), out.fd(), std::nullopt, points.write));
  (void)copied;
  // The content has to be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  HV_TRY_VOID(flush(out.fd(), points.flush));
  HV_TRY_VOID(checked(out.close()));
  HV_TRY_VOID(
      checked(out.replace(to, {.renamed = {}, .folder_flushed = {}, .flush_folder = false})));
  return flush_folder(to.parent_path());
}

// Reads until the limit or the end of the file, going on after short reads. A result of exactly
// limit bytes does not tell whether more follows, so a caller that must detect an oversized file
// has to ask for one byte more than it allows.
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

// Follows symbolic links, so a link to a missing target counts as absent, as does a path stat
// cannot reach.
bool exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace hv::app::file_detail
