#pragma once
// Backup names, the rules of a destination list, the probe of a destination
// folder and the lookup of a backup by name.

#include <hv/app/core/error.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/ids.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

inline constexpr std::string_view kBackupNamePrefix = "halvorium-";
inline constexpr std::size_t kBackupNameLength = 44;
inline constexpr std::size_t kMaxBackupDestinations = 8;
inline constexpr std::size_t kMaxDestinationChars = 1024;
inline constexpr std::string_view kProbeFolderPrefix = "halvorium-probe-";
inline constexpr std::string_view kProbeFileName = "probe";
inline constexpr std::string_view kProbeFileText =
    "Halvorium checks whether backups here can be deleted.\n";

// "halvorium-" + the vault id's first 8 hex digits + "-" + the UTC time as
// "%Y%m%dT%H%M%SZ" + "-" + 4 random bytes in hex. Crypto when no random bytes
// are available.
AppResult<std::string> make_backup_name(const domain::VaultId& vault_id, hv::Timestamp now);

// The rule for names read back from the disk: 10 to 64 bytes, the prefix,
// only ASCII letters, digits and '-'.
bool is_valid_backup_name(std::string_view name) noexcept;

// At most 8 entries; each non-empty, at most 1,024 characters, no control
// character, an absolute path, not equal to an earlier entry. The first
// failure is Invalid ("destination", reason).
AppResult<void> validate_backup_destinations(const std::vector<std::string>& destinations);

// An absolute path: on Linux, one that starts with '/'.
bool is_absolute_destination(std::string_view path) noexcept;

// Writes a probe folder with its file into `folder` and deletes both again:
// true when the file could be deleted, false when it could not (the folder
// and its file then stay). Crypto without random bytes, Storage (Io) when the
// folder or the file cannot be created or written.
AppResult<bool> probe_backup_destination(const std::filesystem::path& folder);

// True when at least one destination holds a well-formed manifest of that
// name (a regular file, not a link); never fails.
bool find_backup_in_destinations(const std::vector<std::string>& destinations,
                                 std::string_view name);

}  // namespace hv::app
