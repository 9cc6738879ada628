#pragma once
// Backup runs: the runner with its shared state and the back-off of
// automatic retries, the due test of the scheduler, the run's errors and its
// summary.

#include <hv/app/backup/settings.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/base/types.hpp>
#include <hv/json/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::app {

struct DestinationFailure {
  std::string destination;  // as displayed (invalid UTF-8 replaced by U+FFFD)
  std::string code;         // the code of the copy's error
  friend bool operator==(const DestinationFailure&, const DestinationFailure&) = default;
};

struct BackupRunSummary {
  hv::Timestamp at;  // wall clock when the copies began
  std::uint32_t stored = 0;
  std::vector<DestinationFailure> failed;
  friend bool operator==(const BackupRunSummary&, const BackupRunSummary&) = default;
};

enum class BackupRunErrorKind : std::uint8_t { Busy, Locked, Interrupted, NoDestinations, Failed };

struct BackupRunError {
  BackupRunErrorKind kind = BackupRunErrorKind::Failed;
  std::string_view failed_code;  // Failed: the application error's code
  // The code the commands report ("busy", "locked", "interrupted",
  // "no_destinations" or the carried code).
  std::string_view code() const noexcept;
  friend bool operator==(const BackupRunError&, const BackupRunError&) = default;
};

// Shared by all runs for the life of the process.
struct BackupRunnerState {
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> retry_counter{0};
  std::atomic<std::uint32_t> soft_counter{0};
  std::mutex retry_mutex;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::mutex last_attempt_mutex;
  std::optional<BackupRunSummary> last_attempt;
  std::mutex confirmed_mutex;
  std::optional<std::string> confirmed_last_backup_id;

  std::optional<std::chrono::steady_clock::time_point> retry_time();
  std::optional<BackupRunSummary> last_attempt_copy();
  // Called whenever a new session takes the slot.
  void clear_confirmed_backup();
};

// The application state as the runner sees it (the shell's state implements
// it).
class BackupApp {
 public:
  virtual ~BackupApp() = default;
  virtual BackupRunnerState& backup_runner() = 0;
  virtual bool update_installing() const = 0;
  virtual BackupSessionGuard lock_session_slot() = 0;
  virtual hv::Timestamp wall_clock_now() const = 0;
};

using BackupRunResult = hv::Result<BackupRunSummary, BackupRunError>;

// One run: with `destinations` those folders instead of the configured ones;
// `manual` for the commands (administrators only, no back-off).
BackupRunResult run_backup(BackupApp& app, std::optional<std::vector<std::string>> destinations,
                           bool manual);
// The scheduler's test, with no lock held.
bool is_backup_due(BackupApp& app, const BackupSettings& settings);
BackupRunError backup_error_code(const AppError& error);
// The wait after the back-off whose previous count was `n`.
std::chrono::minutes backup_retry_wait(std::uint32_t n) noexcept;

void serialize_destination_failure(json::Writer& w, const DestinationFailure& failure);
void serialize_backup_run_summary(json::Writer& w, const BackupRunSummary& summary);
std::string encode_backup_run_summary(const BackupRunSummary& summary);

// The display text of a destination path.
std::string display_destination(std::string_view path);

}  // namespace hv::app
