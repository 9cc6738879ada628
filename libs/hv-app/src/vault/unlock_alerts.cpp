/*
 * Turns the findings of an unlock into alerts: the builders pair a code with a text, and the rules
 * after them decide from the replayed audit log, the clock and the recovery grant whether an alert
 * is due. Nothing here reads the database or the header; callers pass in what they have read.
 * HandedOnScan is the one part that keeps state between calls: its restorer must be set first,
 * then take is fed the entries in log order until it returns false, and only then does alerts give
 * the result.
 */
#include "vault/unlock_alerts.hpp"
#include <hv/app/audit/witness.hpp>
#include <hv/domain/ids.hpp>

#include <algorithm>
#include <limits>

namespace hv::app {

namespace {

// Caps at the largest signed value, because a plain cast would turn a huge logged time into a
// negative one: 2^64 - 1 would become -1.
std::int64_t signed_ms(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

}  // namespace

IntegrityAlert make_integrity_alert(std::string_view code, std::string_view detail) {
  return IntegrityAlert{std::string(code), std::string(detail)};
}

IntegrityAlert audit_chain_broken_alert(std::uint64_t seq, std::string_view reason) {
  std::string detail = "Audit entry " + std::to_string(seq) + ": ";
  detail.append(reason);
  detail.push_back('.');
  return make_integrity_alert(unlock_alert::kAuditChainBroken, detail);
}

IntegrityAlert demographics_unverified_alert(std::uint64_t rows) {
  return make_integrity_alert(unlock_alert::kDemographicsUnverified,
                              std::to_string(rows) +
                                  " patient(s) have demographics that don't match their "
                                  "registration: their department and blood type aren't trusted.");
}

IntegrityAlert patients_missing_alert(std::uint64_t missing) {
  return make_integrity_alert(
      unlock_alert::kPatientsMissing,
      std::to_string(missing) + " registered patient(s) are missing from the vault.");
}

IntegrityAlert data_unreadable_alert(std::uint64_t items) {
  return make_integrity_alert(
      unlock_alert::kDataUnreadable,
      std::to_string(items) +
          " stored item(s) can't be read: damaged or written outside Halvorium. Patients whose "
          "details can't be read are left out of the list.");
}

IntegrityAlert records_unverified_alert(std::uint64_t patients, std::uint64_t missing_versions) {
  return make_integrity_alert(unlock_alert::kRecordsUnverified,
                              "Records of " + std::to_string(patients) +
                                  " patient(s) were changed outside Halvorium (" +
                                  std::to_string(missing_versions) +
                                  " logged version(s) missing): their charts are flagged and "
                                  "can't be exported.");
}

std::string describe_restore(const ReplayedRestore& restore, const StaffRegistry& registry) {
  return "By " + lookup_staff_display_name(registry, restore.by) + " on " +
         format_alert_time(signed_ms(restore.at_ms)) + "; the backup's log ends on " +
         format_alert_time(signed_ms(restore.held_until_ms)) + ".";
}

// With no principal, or a spent one, the answer is false even when a grant is present, since there
// is no usable code to check it against. The recipient is compared in its text form, so the
// principal's id is formatted first.
bool recovery_grant_mismatch(const std::optional<store::KeyGrant>& grant,
                             const std::optional<RecoveryPrincipal>& principal) {
  if (!principal || principal->used_at) return false;
  if (!grant) return true;
  return grant->recipient != domain::format_entity_id(principal->principal_id);
}

std::optional<IntegrityAlert> backup_dated_ahead_alert(const std::vector<ReplayedBackup>& backups,
                                                       std::uint64_t now_ms) {
  // The sum is capped because a wrapped one would give a tiny limit and make ordinary backups look
  // dated ahead. The limit itself still passes: at now_ms 1,000,000 it is 1,300,000, and a backup
  // at 1,300,001 is the first to raise the alert.
  const std::uint64_t limit =
      now_ms > std::numeric_limits<std::uint64_t>::max() - kBackupAheadToleranceMs
          ? std::numeric_limits<std::uint64_t>::max()
          : now_ms + kBackupAheadToleranceMs;
  for (const ReplayedBackup& backup : backups) {
    if (backup.at_ms > limit) {
      return make_integrity_alert(unlock_alert::kBackupDatedAhead,
                                  unlock_alert_text::kBackupDatedAhead);
    }
  }
  return std::nullopt;
}

// Works in two phases: it first collects codes until the restorer's session.locked, then looks for
// an administrator's sign-in. An entry that matches neither rule only keeps the scan going.
bool HandedOnScan::take(const store::AuditRow& row, const StaffRegistry& staff) {
  const bool by_restorer = row.actor_id && *row.actor_id == restorer.uuid.bytes;
  if (in_restore) {
    // Entries by another actor, or with no actor, are passed over, and a code logged twice is kept
    // once, so alerts gives one alert per code.
    if (row.action == audit_action::kIntegrityAlert && by_restorer && row.detail &&
        (*row.detail == unlock_alert::kRestoreLogUnread ||
         *row.detail == unlock_alert::kPassphraseNotRestored) &&
        std::find(codes.begin(), codes.end(), *row.detail) == codes.end()) {
      codes.push_back(*row.detail);
    }
    // The lock ends the collecting phase. If no code was found by then the scan stops here, as a
    // later sign-in would have nothing to clear.
    if (row.action == audit_action::kSessionLocked && by_restorer) in_restore = false;
    return in_restore || !codes.empty();
  }
  if (row.action == audit_action::kSessionUnlocked && row.actor_id) {
    domain::StaffId actor;
    actor.uuid.bytes = *row.actor_id;
    const auto it = staff.find(actor);
    // The role comes from the registry passed in, not from the entry, and an actor the registry
    // doesn't hold leaves the warnings standing.
    if (it != staff.end() && it->second.profile.role == domain::Role::Admin) {
      seen = true;
      return false;
    }
  }
  return true;
}

std::vector<IntegrityAlert> HandedOnScan::alerts() const {
  std::vector<IntegrityAlert> out;
  if (seen) return out;
  for (const std::string& code : codes) {
    // The scan keeps only codes, so the text is chosen again here; passphrase_not_restored gets an
    // empty detail.
    out.push_back(make_integrity_alert(code, code == unlock_alert::kRestoreLogUnread
                                                 ? unlock_alert_text::kRestoreLogUnread
                                                 : std::string_view()));
  }
  return out;
}

std::vector<IntegrityAlert> post_unlock_alerts(
    const AuditReplay& replay, std::uint64_t checkpoint_seq, bool member_is_admin,
    const std::optional<store::KeyGrant>& recovery_grant) {
  std::vector<IntegrityAlert> alerts;
  // A restore still pending suppresses vault_restored altogether, whatever other restores the log
  // holds.
  if (!replay.pending_restore) {
    const ReplayedRestore* latest = nullptr;
    for (const ReplayedRestore& restore : replay.restores) {
      // Picks the highest seq, so the order of the list doesn't matter. With a checkpoint of 40
      // and restores at 30, 90 and 55, only the one at 90 is described; one at exactly 40 counts
      // as already seen.
      if (restore.seq > checkpoint_seq && (latest == nullptr || restore.seq > latest->seq)) {
        latest = &restore;
      }
    }
    if (latest != nullptr) {
      alerts.push_back(make_integrity_alert(unlock_alert::kVaultRestored,
                                            describe_restore(*latest, replay.staff_registry)));
    }
  }
  if (replay.last_recovery_use && *replay.last_recovery_use > checkpoint_seq) {
    alerts.push_back(make_integrity_alert(unlock_alert::kVaultRecoveryUsed,
                                          unlock_alert_text::kVaultRecoveryUsed));
  }
  // Spent and unusable exclude each other: a used code is reported as spent whatever the grant
  // looks like, and the grant is compared only for an unused one.
  if (member_is_admin && replay.recovery) {
    if (replay.recovery->used_at) {
      alerts.push_back(make_integrity_alert(unlock_alert::kRecoveryCodeSpent,
                                            unlock_alert_text::kRecoveryCodeSpent));
    } else if (recovery_grant_mismatch(recovery_grant, replay.recovery)) {
      alerts.push_back(make_integrity_alert(unlock_alert::kRecoveryCodeUnusable,
                                            unlock_alert_text::kRecoveryCodeUnusable));
    }
  }
  return alerts;
}

}  // namespace hv::app
