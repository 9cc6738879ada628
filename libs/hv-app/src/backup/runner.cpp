/*
 * Runs a backup from start to recorded result and keeps the state that outlives a run. run_backup
 * starts a job under the session lock, takes the snapshot without it, locks again to sign the
 * manifest, copies to the destinations without the lock, and locks once more to record the backup.
 * The session can change between those steps, so its serial is compared before it is told of
 * damage or given the record. BackupRunnerState is shared between threads: atomics hold the
 * running flag and the counters, and separate mutexes guard the retry time, the last attempt and
 * the confirmed backup id.
 */
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/names.hpp>
#include <hv/app/backup/runner.hpp>

#include <hv/base/utf8.hpp>
#include <hv/domain/fhir.hpp>

#include <algorithm>
#include <limits>

namespace hv::app {

namespace {

constexpr std::string_view kHeaderChanged = "the vault header changed during the backup";

// Clears the running flag on every way out of a run that owns it.
struct RunningFlag {
  std::atomic<bool>& flag;
  ~RunningFlag() { flag.store(false); }
};

void back_off(BackupRunnerState& state) {
  // fetch_add returns the count before this failure, so the first failure gets n = 0 and the
  // shortest wait.
  std::uint32_t n = state.retry_counter.fetch_add(1);
  if (n == std::numeric_limits<std::uint32_t>::max()) n = 0;
  const auto at = std::chrono::steady_clock::now() + backup_retry_wait(n);
  std::lock_guard<std::mutex> lock(state.retry_mutex);
  state.retry_at = at;
}

void reset_back_off(BackupRunnerState& state) {
  state.retry_counter.store(0);
  state.soft_counter.store(0);
  std::lock_guard<std::mutex> lock(state.retry_mutex);
  state.retry_at.reset();
}

// Counts a run that ended with an error other than Busy toward the back-off: a locked vault or
// an interrupted run backs off an automatic run from the fourth in a row, any other error at
// once; a run started by hand never backs off.
BackupRunError account_error(BackupRunnerState& state, BackupRunError error, bool manual) {
  if (error.kind == BackupRunErrorKind::Locked || error.kind == BackupRunErrorKind::Interrupted) {
    // Runs started by hand are counted too, though they set no wait. For automatic runs the
    // earlier counts 0, 1 and 2 pass without a wait, and 3, the fourth in a row, sets one.
    const std::uint32_t before = state.soft_counter.fetch_add(1);
    if (!manual && before >= 3) back_off(state);
  } else if (!manual) {
    back_off(state);
  }
  return error;
}

BackupRunError run_error(BackupRunErrorKind kind) { return BackupRunError{kind, {}}; }

bool is_damaged_file(const AppError& error) {
  return error.kind() == AppErrorKind::Storage && error.store_error().is_damaged_file();
}

}  // namespace

std::string_view BackupRunError::code() const noexcept {
  switch (kind) {
    case BackupRunErrorKind::Busy:
      return "busy";
    case BackupRunErrorKind::Locked:
      return "locked";
    case BackupRunErrorKind::Interrupted:
      return "interrupted";
    case BackupRunErrorKind::NoDestinations:
      return "no_destinations";
    case BackupRunErrorKind::Failed:
      break;
  }
  // Only Failed gets here; its code was filled in from the AppError by backup_error_code.
  return failed_code;
}

std::optional<std::chrono::steady_clock::time_point> BackupRunnerState::retry_time() {
  std::lock_guard<std::mutex> lock(retry_mutex);
  return retry_at;
}

std::optional<BackupRunSummary> BackupRunnerState::last_attempt_copy() {
  std::lock_guard<std::mutex> lock(last_attempt_mutex);
  return last_attempt;
}

void BackupRunnerState::clear_confirmed_backup() {
  std::lock_guard<std::mutex> lock(confirmed_mutex);
  confirmed_last_backup_id.reset();
}

std::chrono::minutes backup_retry_wait(std::uint32_t n) noexcept {
  // The wait doubles from 30 minutes: n = 1 gives 60 and n = 5 gives 960. From n = 6 the shift
  // gives 1920, which the cap below turns into 1440, one day. Limiting n to 6 also keeps the shift
  // from overflowing.
  const std::uint64_t minutes = 30ull << std::min<std::uint32_t>(n, 6);
  return std::chrono::minutes(std::min<std::uint64_t>(minutes, 1440));
}

BackupRunError backup_error_code(const AppError& error) {
  if (error.kind() == AppErrorKind::Locked) return run_error(BackupRunErrorKind::Locked);
  // A damaged vault file is no passing storage fault: only a restore mends it.
  if (is_damaged_file(error)) {
    return BackupRunError{BackupRunErrorKind::Failed, error_code(AppErrorKind::Integrity)};
  }
  // This case is told apart by its message text, so the text of kHeaderChanged must stay equal to
  // the one the error is raised with; otherwise an interrupted run would be reported as an
  // integrity failure.
  if (error.kind() == AppErrorKind::Integrity && error.message() == kHeaderChanged) {
    return run_error(BackupRunErrorKind::Interrupted);
  }
  return BackupRunError{BackupRunErrorKind::Failed, error_code(error.kind())};
}

// Makes a path fit for display and JSON: well-formed code points are copied byte for byte, and a
// malformed sequence becomes U+FFFD. The loop needs next_code_point to advance pos on failure too,
// or it would not end.
std::string display_destination(std::string_view path) {
  std::string out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (hv::next_code_point(path, pos, c)) {
      out.append(path.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

BackupRunResult run_backup(BackupApp& app, std::optional<std::vector<std::string>> destinations,
                           bool manual) {
  BackupRunnerState& state = app.backup_runner();
  // exchange tests and sets in one step, so of two runs starting together just one goes on. The
  // guard comes after this check, because a refused run must not clear the flag of the run that
  // holds it.
  if (state.running.exchange(true)) return hv::fail(run_error(BackupRunErrorKind::Busy));
  RunningFlag running{state.running};
  if (app.update_installing()) return hv::fail(run_error(BackupRunErrorKind::Busy));

  // Errors from here on pass through account_error and count toward the back-off; the two Busy
  // returns above do not.
  const auto failed = [&](BackupRunError e) -> BackupRunResult {
    return hv::fail(account_error(state, e, manual));
  };

  std::optional<BackupJob> job;
  std::vector<std::string> targets;
  {
    BackupSessionGuard guard = app.lock_session_slot();
    if (guard.session == nullptr) return failed(run_error(BackupRunErrorKind::Locked));
    // Destinations given by the caller win over the configured ones, even when the given list is
    // empty; that then ends as NoDestinations.
    targets = destinations ? std::move(*destinations)
                           : compute_backup_settings(*guard.session).destinations;
    if (targets.empty()) return failed(run_error(BackupRunErrorKind::NoDestinations));
    auto started =
        manual ? start_manual_backup_job(*guard.session) : start_backup_job(*guard.session);
    if (!started) {
      if (is_damaged_file(started.error())) guard.session->raise_vault_file_damaged();
      return failed(backup_error_code(std::move(started).error()));
    }
    job.emplace(std::move(*started));
  }

  // Kept aside because the job is moved into the snapshot on the next line.
  const std::uint64_t serial = job->serial;
  auto snapshot = snapshot_vault(std::move(*job));
  job.reset();
  if (!snapshot) {
    // The snapshot met the damage without the session lock: the session that started it (if it
    // is still open) is told, as when one of its own reads meets it.
    if (is_damaged_file(snapshot.error())) {
      BackupSessionGuard guard = app.lock_session_slot();
      if (guard.session != nullptr && guard.session->serial() == serial) {
        guard.session->raise_vault_file_damaged();
      }
    }
    return failed(backup_error_code(std::move(snapshot).error()));
  }

  std::optional<SignedBackup> backup;
  {
    BackupSessionGuard guard = app.lock_session_slot();
    // The vault may have been locked while the snapshot was taken, so the session is looked up
    // again and not carried over from the first block.
    if (guard.session == nullptr) return failed(run_error(BackupRunErrorKind::Locked));
    auto signed_backup = sign_backup_manifest(*guard.session, std::move(*snapshot));
    if (!signed_backup) return failed(backup_error_code(std::move(signed_backup).error()));
    backup.emplace(std::move(*signed_backup));
  }

  BackupRunSummary summary;
  summary.at = app.wall_clock_now();
  // A failed destination does not stop the others; it is listed in the summary and the run still
  // counts as a success if one copy was stored.
  for (const std::string& destination : targets) {
    auto copied = copy_backup_to_destination(*backup, destination);
    if (copied) {
      ++summary.stored;
    } else {
      summary.failed.push_back(
          {display_destination(destination), std::string(error_code(copied.error().kind()))});
    }
  }

  if (summary.stored >= 1) {
    BackupSessionGuard guard = app.lock_session_slot();
    // If another session has taken the slot, the stored copies stay where they are, nothing is
    // recorded for them, and the run still returns its summary.
    if (guard.session != nullptr && guard.session->serial() == backup->serial) {
      auto recorded = record_backup_created(*guard.session, *backup, summary.stored);
      if (!recorded) {
        // The session lock is let go before the staging folder is deleted, so the deletion does
        // not hold up other users of the session.
        guard = {};
        backup.reset();
        return failed(backup_error_code(std::move(recorded).error()));
      }
    }
  }
  backup.reset();  // removes the staging folder

  // One stored copy is enough to end the back-off, for manual runs too. When no destination took
  // the backup, an automatic run backs off here, since this path does not go through
  // account_error.
  if (summary.stored >= 1) {
    reset_back_off(state);
  } else if (!manual) {
    back_off(state);
  }
  {
    // Reached only by runs that got through the copying and any recording; the early error returns
    // leave the previous attempt in place.
    std::lock_guard<std::mutex> lock(state.last_attempt_mutex);
    state.last_attempt = summary;
  }
  return summary;
}

// A backup is due when the interval has run out, or when the last recorded one can no longer be
// found in a destination. Without a recorded backup or a destination there is nothing to look for,
// and settings.due alone decides.
bool is_backup_due(BackupApp& app, const BackupSettings& settings) {
  if (settings.due) return true;
  if (!settings.last_backup_id || settings.destinations.empty()) return false;
  BackupRunnerState& state = app.backup_runner();
  std::lock_guard<std::mutex> lock(state.confirmed_mutex);
  // Only a successful search is remembered, so a missing backup is searched for again on each
  // call. A newer backup id differs from the remembered one and brings a new search.
  if (state.confirmed_last_backup_id == settings.last_backup_id) return false;
  if (find_backup_in_destinations(settings.destinations, *settings.last_backup_id)) {
    state.confirmed_last_backup_id = settings.last_backup_id;
    return false;
  }
  return true;
}

void serialize_destination_failure(json::Writer& w, const DestinationFailure& failure) {
  w.begin_object();
  w.key("destination");
  w.string_value(failure.destination);
  w.key("code");
  w.string_value(failure.code);
  w.end_object();
}

void serialize_backup_run_summary(json::Writer& w, const BackupRunSummary& summary) {
  w.begin_object();
  w.key("at");
  w.string_value(domain::format_fhir_timestamp(summary.at));
  w.key("stored");
  w.u64_value(summary.stored);
  w.key("failed");
  w.begin_array();
  for (const DestinationFailure& f : summary.failed) serialize_destination_failure(w, f);
  w.end_array();
  w.end_object();
}

std::string encode_backup_run_summary(const BackupRunSummary& summary) {
  std::string out;
  json::Writer w(out);
  serialize_backup_run_summary(w, summary);
  return out;
}

}  // namespace hv::app
