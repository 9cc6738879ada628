// The Linux implementation of the durable file layer (hv/base/durable_file.hpp).
#include <hv/base/durable_file.hpp>

#include <hv/base/fault.hpp>
#include <hv/base/hex.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace hv {
namespace {

namespace fs = std::filesystem;

constexpr int kExclusive = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Longest part of the target's name kept in a temporary name, so that the name with its random
// part and extension stays within the 255 bytes of a file name.
constexpr std::size_t kNameKept = 200;

std::error_code last_error() noexcept { return errno_error(errno); }

// The errno a step armed to fail hands back; 0 for no point.
int reach(std::string_view point) noexcept { return point.empty() ? 0 : fault_point(point); }

FileResult<UniqueFd> opened(int fd) {
  if (fd < 0) return fail(last_error());
  return UniqueFd(fd);
}

// Every open(2) and openat(2) here passes a mode: with flags known only at run time, the
// fortified two-argument form is __open_2, which the reliability tests' system-call hooks
// (they interpose open and openat) would not see.

// 16 hexadecimal digits from the kernel's random source (blocking until it is initialised).
FileResult<std::string> random_name_part() {
  std::uint8_t raw[8];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return fail(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
  return to_hex(raw);
}

// What follows the rename of a replacement.
FileResult<void> after_rename(const fs::path& target, const ReplaceSteps& steps) {
  if (const int e = reach(steps.renamed)) return fail(errno_error(e));
  if (!steps.flush_folder) return {};
  HV_TRY_VOID(sync_folder(target.parent_path()));
  if (const int e = reach(steps.folder_flushed)) return fail(errno_error(e));
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)close();
    m_fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

FileResult<void> UniqueFd::close() noexcept {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail(last_error());
  return {};
}

FileResult<UniqueFd> open_file(const fs::path& path, int flags, unsigned mode) {
  return opened(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

FileResult<UniqueFd> open_file_at(int folder, std::string_view name, int flags, unsigned mode) {
  const std::string n(name);
  return opened(
      ::openat(folder, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

FileResult<UniqueFd> open_folder(const fs::path& path, bool no_follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  return opened(::open(path.c_str(), flags, mode_t{0}));
}

FileResult<UniqueFd> create_exclusive(const fs::path& path, unsigned mode) {
  return opened(::open(path.c_str(), kExclusive, static_cast<mode_t>(mode)));
}

FileResult<UniqueFd> create_exclusive_at(int folder, std::string_view name, unsigned mode) {
  return open_file_at(folder, name, kExclusive, mode);
}

FileResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, const WriteSteps& steps) {
  std::size_t done = 0;
  bool first = true;
  while (done < bytes.size()) {
    if (const int e = reach(steps.before_each)) return fail(errno_error(e));
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(errno_error(EIO));
    done += static_cast<std::size_t>(n);
    if (first) {
      first = false;
      if (const int e = reach(steps.after_first)) return fail(errno_error(e));
    }
  }
  if (first) {
    if (const int e = reach(steps.after_first)) return fail(errno_error(e));
  }
  return {};
}

FileResult<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return fail(last_error());
  return {};
}

FileResult<void> sync_folder(int folder) { return sync_file(folder); }

FileResult<void> sync_folder(const fs::path& dir) {
  HV_TRY(UniqueFd folder, open_folder(dir.empty() ? fs::path(".") : dir));
  return sync_folder(folder.get());
}

bool folder_sync_unsupported(std::error_code error) noexcept {
  if (error.category() != std::generic_category()) return false;
  const int e = error.value();
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

FileResult<void> rename_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return {};
}

FileResult<void> sync_rename(const fs::path& from, const fs::path& to) {
  const fs::path to_folder = to.parent_path();
  const fs::path from_folder = from.parent_path();
  HV_TRY_VOID(sync_folder(to_folder));
  if (from_folder != to_folder) HV_TRY_VOID(sync_folder(from_folder));
  return {};
}

FileResult<void> replace_atomically(const fs::path& from, const fs::path& target,
                                    const ReplaceSteps& steps) {
  HV_TRY_VOID(rename_entry(from, target));
  return after_rename(target, steps);
}

FileResult<TemporaryFile> TemporaryFile::create_beside(const fs::path& target, unsigned mode) {
  if (!target.has_filename()) return fail(errno_error(EISDIR));
  std::string name = target.filename().native();
  if (name.size() > kNameKept) name.resize(kNameKept);
  const fs::path folder = target.parent_path();
  // A name already taken (by chance, or planted) is never opened: another one is drawn.
  for (int attempt = 0; attempt < 8; ++attempt) {
    HV_TRY(const std::string part, random_name_part());
    std::string entry = ".";
    entry.append(name).append(".").append(part).append(".tmp");
    fs::path path = folder / entry;
    auto fd = create_exclusive(path, mode & 0700);
    if (fd) return TemporaryFile(std::move(*fd), std::move(path));
    if (fd.error().value() != EEXIST) return fail(fd.error());
  }
  return fail(errno_error(EEXIST));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)), m_keep(other.m_keep) {
  other.m_keep = true;
}

TemporaryFile::~TemporaryFile() {
  (void)m_fd.close();
  if (!m_keep && !m_path.empty()) ::unlink(m_path.c_str());
}

FileResult<void> TemporaryFile::replace(const fs::path& target, const ReplaceSteps& steps) {
  HV_TRY_VOID(rename_entry(m_path, target));
  m_keep = true;
  return after_rename(target, steps);
}

}  // namespace hv
