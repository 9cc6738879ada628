#pragma once
// The backup replies the shell puts together from the backup operations' own values (settings,
// run summary, preview). Plain values, header-only.

#include <hv/app/backup/restore.hpp>   // BackupPreview
#include <hv/app/backup/runner.hpp>    // BackupRunSummary, DestinationFailure
#include <hv/app/backup/settings.hpp>  // BackupSettings

#include <optional>

namespace hv::app {

struct BackupStatus {
  BackupSettings settings;
  bool running = false;
  std::optional<BackupRunSummary> last_attempt;  // none before the first run in this process
  friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

struct DestinationAddResult {
  BackupSettings settings;
  bool append_only = false;
  friend bool operator==(const DestinationAddResult&, const DestinationAddResult&) = default;
};

}  // namespace hv::app
