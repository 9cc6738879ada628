#pragma once
// The vault folder: its file names, the exclusive lock beside it, atomic
// file replacement and the refusal of network and URI locations.

#include <hv/base/durable_file.hpp>
#include <hv/store/error.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace hv::store {

// The six paths of one vault folder, computed without touching the disk.
struct VaultPaths {
  std::filesystem::path dir;            // the vault folder
  std::filesystem::path header;         // dir / "vault.header"
  std::filesystem::path header_backup;  // dir / "vault.header.bak"
  std::filesystem::path database;       // dir / "vault.db"
  std::filesystem::path failed_logins;  // dir / "failed-logins.jsonl"
  std::filesystem::path lock;           // the folder path with the extension "lock"
};

VaultPaths resolve_vault_paths(const std::filesystem::path& dir);

// True when metadata can be read for the header or, failing that, for its
// backup copy (following links; any entry counts). Errors count as absence.
bool vault_header_exists(const VaultPaths& paths);

// The exclusive lock on the vault's lock file, held while the value lives;
// dropping it releases the lock.
class VaultLock {
 private:
  friend Result<VaultLock> acquire_vault_lock(const VaultPaths& paths);
  explicit VaultLock(hv::UniqueFd fd) noexcept : m_fd(std::move(fd)) {}
  hv::UniqueFd m_fd;
};

// Takes the lock without waiting: Locked when another handle (of this or
// another process) holds it, Io for anything else. Creates the lock file and
// its missing parent folders; never writes or truncates it.
Result<VaultLock> acquire_vault_lock(const VaultPaths& paths);

// Replaces `target` with `bytes` so that readers see the old or the new
// content: a temporary file "<name>.tmp" in `dir`, flushed, renamed over the
// target, then the folder flushed. Io on any failure.
Result<void> write_file_atomic(const std::filesystem::path& dir,
                               const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes);

// Renames `from` to `to` (as one rename of the file system) and flushes the
// folder that now holds `to`, and the one that held `from` when it differs.
// The step is the fault point "store.rename" (reached before the rename):
// a test can fail it or stop the process there. Io on any failure.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// The two halves of rename_path, for a caller that tries a rename again when
// it fails: the rename alone (after the fault point "store.rename"), and the
// flush of the folders it changed. A rename that took effect is then never
// tried again when only the flush after it failed. Io on failure.
Result<void> rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> flush_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` with create-new semantics (an existing entry is EEXIST),
// writes `bytes`, and flushes the file and its folder. Io on any failure.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Reports that the step `point` was reached (see hv/base/fault.hpp): Io with
// the errno a test armed the point with, otherwise nothing.
Result<void> fault_step(std::string_view point);

// True when the path must be treated as a network or URI location.
bool is_remote_location(const std::filesystem::path& path);

}  // namespace hv::store
