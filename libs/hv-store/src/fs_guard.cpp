#include <hv/base/folders.hpp>
#include <hv/store/fs_guard.hpp>

#include <hv/base/durable_file.hpp>
#include <hv/base/fault.hpp>

#include "file_io.hpp"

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

// Creates every missing folder up to `dir`, private to the user.
Result<void> create_folders(const fs::path& dir) {
  auto made = hv::create_private_dirs(dir);
  if (!made) return hv::fail(StoreError::io(made.error().error));
  return {};
}

// The store's one step inside a write: "store.write.part_written" once the
// first piece of the bytes is written.
constexpr hv::WriteSteps kWriteSteps{{}, "store.write.part_written"};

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

Result<VaultLock> acquire_vault_lock(const VaultPaths& paths) {
  const fs::path parent = paths.lock.parent_path();
  if (!parent.empty()) HV_TRY_VOID(create_folders(parent));
  // The file is checked after locking to still be the one at the path; one
  // removed or replaced in between is opened again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    HV_TRY(hv::UniqueFd fd, io(hv::open_file(paths.lock, O_RDWR | O_CREAT, 0600)));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return hv::fail(StoreError(StoreErrorKind::Locked));
      return hv::fail(StoreError::io(last_error()));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return hv::fail(StoreError::io(last_error()));
    if (::stat(paths.lock.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return VaultLock(std::move(fd));
    }
  }
  return hv::fail(StoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
}

Result<void> write_file_atomic(const fs::path& dir, const fs::path& target,
                               std::span<const std::uint8_t> bytes) {
  const fs::path temp = dir / (target.filename().native() + ".tmp");
  // A leftover temporary file (or a link planted in its place) is removed,
  // never followed; the new one is created exclusively.
  hv::UniqueFd fd;
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return hv::fail(StoreError::io(last_error()));
    }
    auto created = hv::create_exclusive(temp, 0600);
    if (created) {
      fd = std::move(*created);
    } else if (created.error().value() != EEXIST) {
      return hv::fail(StoreError::io(created.error()));
    }
  }
  if (!fd) return hv::fail(StoreError::io(std::make_error_code(std::errc::file_exists)));
  HV_TRY_VOID(fault_step("store.write.temp_created"));
  HV_TRY_VOID(io(hv::write_all(fd.get(), bytes, kWriteSteps)));
  HV_TRY_VOID(io(hv::sync_file(fd.get())));
  HV_TRY_VOID(fault_step("store.write.temp_flushed"));
  HV_TRY_VOID(io(fd.close()));
  // Without flushing the folder a power cut could undo the rename after
  // later writes (the database) already reached the disk.
  return io(
      hv::replace_atomically(temp, target, {"store.write.renamed", "store.write.folder_flushed"}));
}

Result<void> rename_entry(const fs::path& from, const fs::path& to) {
  HV_TRY_VOID(fault_step("store.rename"));
  return io(hv::rename_entry(from, to));
}

Result<void> flush_rename(const fs::path& from, const fs::path& to) {
  return io(hv::sync_rename(from, to));
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  HV_TRY_VOID(rename_entry(from, to));
  return flush_rename(from, to);
}

Result<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  HV_TRY(hv::UniqueFd fd, io(hv::create_exclusive(path, 0600)));
  HV_TRY_VOID(io(hv::write_all(fd.get(), bytes, kWriteSteps)));
  HV_TRY_VOID(io(hv::sync_file(fd.get())));
  HV_TRY_VOID(io(fd.close()));
  return io(hv::sync_folder(path.parent_path()));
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
  auto fd = hv::open_file(probe, O_PATH);
  if (!fd) return fd.error().value() != ENOENT;
  struct statfs sfs {};
  if (::fstatfs(fd->get(), &sfs) != 0) return true;
  return is_network_file_system(static_cast<unsigned long long>(sfs.f_type));
}

}  // namespace hv::store
