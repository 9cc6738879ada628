#pragma once
// What the backup operations hand to the shell: plain values, no behaviour.
// The shell's payload writers turn each into its JSON reply. Header-only.

#include <hv/base/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::app {

// One destination that did not receive a verified copy.
struct DestinationFailure {
  std::string destination;  // display text of the folder
  std::string code;         // a command error code, e.g. "storage"
  friend bool operator==(const DestinationFailure&, const DestinationFailure&) = default;
};

// The outcome of a finished backup run.
struct BackupRunSummary {
  hv::Timestamp at;  // when copying to the destinations began
  std::uint32_t stored = 0;
  std::vector<DestinationFailure> failed;  // destination order
  friend bool operator==(const BackupRunSummary&, const BackupRunSummary&) = default;
};

struct BackupSettings {
  std::vector<std::string> destinations;
  std::optional<hv::Timestamp> last_backup_at;
  std::optional<std::string> last_backup_id;
  bool due = false;
  bool log_damaged = false;
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

struct BackupStatus {
  BackupSettings settings;
  bool running = false;
  std::optional<BackupRunSummary> last_attempt;
  friend bool operator==(const BackupStatus&, const BackupStatus&) = default;
};

struct DestinationAddResult {
  BackupSettings settings;
  bool append_only = false;
  friend bool operator==(const DestinationAddResult&, const DestinationAddResult&) = default;
};

struct BackupPreview {
  std::string id;  // the backup's name
  hv::Timestamp created_at;
  std::uint64_t audit_entries = 0;
  std::optional<bool> same_vault;  // none when no vault here can be read
  friend bool operator==(const BackupPreview&, const BackupPreview&) = default;
};

}  // namespace hv::app
