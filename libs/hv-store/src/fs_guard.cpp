#include <hv/base/folders.hpp>
#include <hv/store/fs_guard.hpp>

#include <hv/base/fault.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cerrno>

#include <string>
#include <string_view>
#include <system_error>

namespace hv::store {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

// Closes a descriptor on every way out of a scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() noexcept {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Creates every missing folder up to `dir`, private to the user.
Result<void> create_folders(const fs::path& dir) {
  auto made = hv::create_private_dirs(dir);
  if (!made) return hv::fail(StoreError::io(made.error().error));
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  bool reported = false;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(StoreError::io(last_error()));
    }
    done += static_cast<std::size_t>(n);
    if (!reported && done < bytes.size()) {
      reported = true;
      HV_TRY_VOID(fault_step("store.write.part_written"));
    }
  }
  if (!reported) HV_TRY_VOID(fault_step("store.write.part_written"));
  return {};
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

char lower_ascii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

// The number of characters (UTF-8 sequences) in `text`, counting stray bytes
// as characters of their own.
std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// File systems served over a network.
bool is_network_file_system(unsigned long long type) noexcept {
  switch (type & 0xFFFFFFFFULL) {
    case 0x6969ULL:      // NFS
    case 0x517BULL:      // SMB
    case 0xFF534D42ULL:  // CIFS
    case 0xFE534D42ULL:  // SMB2/3
    case 0x564CULL:      // NCP
    case 0x73757245ULL:  // Coda
    case 0x5346414FULL:  // AFS
    case 0x6B414653ULL:  // kAFS
    case 0x00C36400ULL:  // Ceph
    case 0x01021997ULL:  // 9P
    case 0x0BD00BD0ULL:  // Lustre
      return true;
    default:
      return false;
  }
}

}  // namespace

VaultPaths resolve_vault_paths(const fs::path& dir) {
  VaultPaths p;
  p.dir = dir;
  p.header = dir / "vault.header";
  p.header_backup = dir / "vault.header.bak";
  p.database = dir / "vault.db";
  p.failed_logins = dir / "failed-logins.jsonl";
  fs::path base = dir;
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  const fs::path name = base.filename();
  if (name.empty() || name == "." || name == "..") {
    p.lock = dir;
  } else {
    p.lock = base.replace_extension("lock");
  }
  return p;
}

bool vault_header_exists(const VaultPaths& paths) {
  struct stat st {};
  return ::stat(paths.header.c_str(), &st) == 0 || ::stat(paths.header_backup.c_str(), &st) == 0;
}

VaultLock& VaultLock::operator=(VaultLock&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

VaultLock::~VaultLock() {
  if (m_fd >= 0) ::close(m_fd);
}

Result<VaultLock> acquire_vault_lock(const VaultPaths& paths) {
  const fs::path parent = paths.lock.parent_path();
  if (!parent.empty()) HV_TRY_VOID(create_folders(parent));
  // The file is checked after locking to still be the one at the path; one
  // removed or replaced in between is opened again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.fd < 0) return hv::fail(StoreError::io(last_error()));
    int rc;
    do {
      rc = ::flock(fd.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return hv::fail(StoreError(StoreErrorKind::Locked));
      return hv::fail(StoreError::io(last_error()));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.fd, &held) != 0) return hv::fail(StoreError::io(last_error()));
    if (::stat(paths.lock.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return VaultLock(fd.release());
    }
  }
  return hv::fail(StoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
}

Result<void> write_file_atomic(const fs::path& dir, const fs::path& target,
                               std::span<const std::uint8_t> bytes) {
  const fs::path temp = dir / (target.filename().native() + ".tmp");
  // A leftover temporary file (or a link planted in its place) is removed,
  // never followed; the new one is created exclusively.
  Fd fd;
  for (int attempt = 0; attempt < 4 && fd.fd < 0; ++attempt) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return hv::fail(StoreError::io(last_error()));
    }
    fd.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd.fd < 0 && errno != EEXIST) return hv::fail(StoreError::io(last_error()));
  }
  if (fd.fd < 0) return hv::fail(StoreError::io(std::make_error_code(std::errc::file_exists)));
  HV_TRY_VOID(fault_step("store.write.temp_created"));
  HV_TRY_VOID(write_all(fd.fd, bytes));
  if (::fsync(fd.fd) != 0) return hv::fail(StoreError::io(last_error()));
  HV_TRY_VOID(fault_step("store.write.temp_flushed"));
  if (::close(fd.release()) != 0) return hv::fail(StoreError::io(last_error()));
  if (::rename(temp.c_str(), target.c_str()) != 0) return hv::fail(StoreError::io(last_error()));
  HV_TRY_VOID(fault_step("store.write.renamed"));
  // Without flushing the folder a power cut could undo the rename after
  // later writes (the database) already reached the disk.
  if (const int e = hv::flush_folder_entries(target.parent_path())) {
    return hv::fail(StoreError::io({e, std::generic_category()}));
  }
  HV_TRY_VOID(fault_step("store.write.folder_flushed"));
  return {};
}

namespace {

Result<void> flush_folder(const fs::path& folder) {
  if (const int e = hv::flush_folder_entries(folder)) {
    return hv::fail(StoreError::io({e, std::generic_category()}));
  }
  return {};
}

}  // namespace

Result<void> rename_entry(const fs::path& from, const fs::path& to) {
  HV_TRY_VOID(fault_step("store.rename"));
  if (::rename(from.c_str(), to.c_str()) != 0) return hv::fail(StoreError::io(last_error()));
  return {};
}

Result<void> flush_rename(const fs::path& from, const fs::path& to) {
  const fs::path to_folder = to.parent_path();
  const fs::path from_folder = from.parent_path();
  HV_TRY_VOID(flush_folder(to_folder));
  if (from_folder != to_folder) HV_TRY_VOID(flush_folder(from_folder));
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  HV_TRY_VOID(rename_entry(from, to));
  return flush_rename(from, to);
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return hv::fail(StoreError::io(last_error()));
  HV_TRY_VOID(write_all(fd.fd, bytes));
  if (::fsync(fd.fd) != 0) return hv::fail(StoreError::io(last_error()));
  if (::close(fd.release()) != 0) return hv::fail(StoreError::io(last_error()));
  return flush_folder(path.parent_path());
}

Result<void> fault_step(std::string_view point) {
  if (const int e = hv::fault_point(point)) {
    return hv::fail(StoreError::io({e, std::generic_category()}));
  }
  return {};
}

bool is_remote_location(const fs::path& path) {
  const std::string_view text = path.native();
  if (text.size() >= 5 && starts_with_nocase(text, "file:")) return true;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    const std::string_view rest = text.substr(2);
    if (char_count(rest) <= 1) return true;
    if ((rest[0] == '.' || rest[0] == '?') && is_separator(rest[1])) {
      const std::string_view tail = rest.substr(2);
      if (tail.size() >= 4 && starts_with_nocase(tail, "unc") && is_separator(tail[3])) {
        return true;
      }
      // Device and verbatim paths of other kinds: the file system decides.
    } else {
      return true;
    }
  }
  fs::path probe = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    probe = path.parent_path();
    if (probe.empty()) probe = ".";
  }
  Fd fd(::open(probe.c_str(), O_PATH | O_CLOEXEC));
  if (fd.fd < 0) return errno != ENOENT;
  struct statfs sfs {};
  if (::fstatfs(fd.fd, &sfs) != 0) return true;
  return is_network_file_system(static_cast<unsigned long long>(sfs.f_type));
}

}  // namespace hv::store
