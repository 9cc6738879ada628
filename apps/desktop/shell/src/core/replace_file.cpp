#include "core/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "hv/base/fault.hpp"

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

}  // namespace

hv::Result<void, std::error_code> replace_file(const std::filesystem::path& target,
                                               std::string_view bytes,
                                               const ReplaceOptions& options) {
  const std::string tmp = options.temporary.string();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return hv::fail(errno_code(errno));
  if (const int e = point(options.fault_prefix, "created")) return hv::fail(errno_code(e));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(errno_code(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int e = point(options.fault_prefix, "written")) return hv::fail(errno_code(e));
  // The mode is set explicitly: the umask may have taken bits away at creation.
  if (::fchmod(fd.get(), options.mode) != 0) return hv::fail(errno_code(errno));
  if (::fsync(fd.get()) != 0) return hv::fail(errno_code(errno));
  if (const int e = point(options.fault_prefix, "flushed")) return hv::fail(errno_code(e));
  if (fd.release_and_close() != 0) return hv::fail(errno_code(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return hv::fail(errno_code(errno));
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

}  // namespace hv::shell
