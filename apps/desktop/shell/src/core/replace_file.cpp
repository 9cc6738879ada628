#include "core/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "hv/base/fault.hpp"
#include "hv/base/hex.hpp"
#include "hv/crypto/secret.hpp"

namespace hv::shell {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

int point(std::string_view prefix, std::string_view step) {
  std::string name(prefix);
  name += '.';
  name += step;
  return hv::fault_point(name);
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const noexcept { return m_fd; }
  int release_and_close() noexcept {
    const int r = ::close(m_fd);
    m_fd = -1;
    return r;
  }

 private:
  int m_fd;
};

// Longest part of the target's name kept in a temporary name, so that the name with its random
// part and extension stays within the 255 bytes of a file name.
constexpr std::size_t kNameKept = 200;

hv::Result<std::string, std::error_code> random_hex16() {
  std::uint8_t raw[8];
  if (!hv::crypto::fill_random_bytes(raw, sizeof raw)) {
    return hv::fail(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return hv::to_hex(raw);
}

hv::Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(errno_code(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Written, given its mode, flushed: the steps shared by both kinds of temporary file.
hv::Result<void, std::error_code> fill(int fd, std::string_view bytes,
                                       const ReplaceOptions& options) {
  if (const int e = point(options.fault_prefix, "created")) return hv::fail(errno_code(e));
  if (auto written = write_all(fd, bytes); !written) return written;
  if (const int e = point(options.fault_prefix, "written")) return hv::fail(errno_code(e));
  // The mode is set explicitly: the umask may have taken bits away at creation, and a new
  // temporary file holds the owner's bits only until it is complete.
  if (::fchmod(fd, options.mode) != 0) return hv::fail(errno_code(errno));
  if (::fsync(fd) != 0) return hv::fail(errno_code(errno));
  if (const int e = point(options.fault_prefix, "flushed")) return hv::fail(errno_code(e));
  return {};
}

hv::Result<void, std::error_code> after_rename(const std::filesystem::path& target,
                                               const ReplaceOptions& options) {
  if (const int e = point(options.fault_prefix, "renamed")) return hv::fail(errno_code(e));
  if (options.sync_folder) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return hv::fail(errno_code(errno));
    if (::fsync(dir.get()) != 0) return hv::fail(errno_code(errno));
    if (const int e = point(options.fault_prefix, "folder_synced")) return hv::fail(errno_code(e));
  }
  return {};
}

}  // namespace

hv::Result<TemporaryFile, std::error_code> TemporaryFile::create_beside(
    const std::filesystem::path& target, unsigned mode) {
  if (!target.has_filename()) return hv::fail(errno_code(EISDIR));
  std::string name = target.filename().native();
  if (name.size() > kNameKept) name.resize(kNameKept);
  const std::filesystem::path folder = target.parent_path();
  // A name already taken (by chance, or planted) is never opened: another one is drawn.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto hex = random_hex16();
    if (!hex) return hv::fail(hex.error());
    std::filesystem::path path = folder / ("." + name + "." + *hex + ".tmp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0700));
    if (fd >= 0) return TemporaryFile(fd, std::move(path));
    if (errno != EEXIST) return hv::fail(errno_code(errno));
  }
  return hv::fail(errno_code(EEXIST));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_keep(other.m_keep) {
  other.m_fd = -1;
  other.m_keep = true;
}

TemporaryFile::~TemporaryFile() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_keep && !m_path.empty()) ::unlink(m_path.c_str());
}

hv::Result<void, std::error_code> TemporaryFile::close() {
  const int fd = m_fd;
  m_fd = -1;
  if (fd >= 0 && ::close(fd) != 0) return hv::fail(errno_code(errno));
  return {};
}

hv::Result<void, std::error_code> replace_file(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               const ReplaceOptions& options) {
  if (options.temporary.empty()) {
    auto tmp = TemporaryFile::create_beside(target, options.mode);
    if (!tmp) return hv::fail(tmp.error());
    if (auto filled = fill(tmp->fd(), bytes, options); !filled) return filled;
    if (auto closed = tmp->close(); !closed) return closed;
    if (::rename(tmp->path().c_str(), target.c_str()) != 0) return hv::fail(errno_code(errno));
    tmp->kept();
    return after_rename(target, options);
  }
  // A fixed temporary name in a folder of the program's own (settings.json.tmp): truncated when a
  // crash left it behind, never opened through a link.
  const std::string tmp = options.temporary.string();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return hv::fail(errno_code(errno));
  if (auto filled = fill(fd.get(), bytes, options); !filled) return filled;
  if (fd.release_and_close() != 0) return hv::fail(errno_code(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return hv::fail(errno_code(errno));
  return after_rename(target, options);
}

}  // namespace hv::shell
