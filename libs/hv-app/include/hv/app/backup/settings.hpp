#pragma once
// The backup view of the open session, the change of the destination list
// (`backup.configured`) and the record of a finished backup
// (`backup.created`). Both live in the audit log only.

#include <hv/app/backup/job.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/base/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::app {

// Backups dated further ahead of the clock than this are ignored.
inline constexpr std::uint64_t kBackupClockSkewMs = 300'000;
inline constexpr std::uint64_t kBackupIntervalMs = 86'400'000;
// 9999-12-30 22:00:00 UTC: later times are not shown.
inline constexpr std::uint64_t kLatestShownMs = 253'402'207'200'000;

struct BackupSettings {
  std::vector<std::string> destinations;
  std::optional<hv::Timestamp> last_backup_at;
  std::optional<std::string> last_backup_id;
  bool due = false;
  bool log_damaged = false;
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

BackupSettings compute_backup_settings(const BackupSession& session);
// Administrators only (Forbidden); the list's rules (Invalid "destination");
// appends `backup.configured` with the whole list.
AppResult<BackupSettings> set_backup_destinations(BackupSession& session,
                                                  std::vector<std::string> destinations);
// Appends `backup.created` (any role) and adds the backup to the session's
// list.
AppResult<void> record_backup_created(BackupSession& session, const SignedBackup& backup,
                                      std::uint64_t stored);

}  // namespace hv::app
