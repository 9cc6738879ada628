#pragma once
// The integrity alerts that unlock raises: their codes, their texts and the
// small rules that decide the ones raised after the unlock transaction.
// Alerts raised before that transaction are also written to the audit log
// (an integrity.alert entry whose detail is the code); the later ones are
// only shown.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/replay.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

namespace unlock_alert {
inline constexpr std::string_view kHeaderFromBackup = "header_from_backup";
inline constexpr std::string_view kHeaderMismatch = "header_mismatch";
inline constexpr std::string_view kAuditChainBroken = "audit_chain_broken";
inline constexpr std::string_view kAuditTruncated = "audit_truncated";
inline constexpr std::string_view kAuditRewritten = "audit_rewritten";
inline constexpr std::string_view kWitnessUnavailable = "witness_unavailable";
inline constexpr std::string_view kWitnessInvalid = "witness_invalid";
inline constexpr std::string_view kVaultRolledBack = "vault_rolled_back";
inline constexpr std::string_view kVaultRestoreUnconfirmed = "vault_restore_unconfirmed";
inline constexpr std::string_view kBackupDatedAhead = "backup_dated_ahead";
inline constexpr std::string_view kClinicalGrantRefused = "clinical_grant_refused";
inline constexpr std::string_view kClinicalKeyChanged = "clinical_key_changed";
inline constexpr std::string_view kDemographicsUnverified = "demographics_unverified";
inline constexpr std::string_view kPatientsMissing = "patients_missing";
inline constexpr std::string_view kDataUnreadable = "data_unreadable";
inline constexpr std::string_view kRecordsUnverified = "records_unverified";
inline constexpr std::string_view kVaultRollbackAcknowledged = "vault_rollback_acknowledged";
inline constexpr std::string_view kVaultRestored = "vault_restored";
inline constexpr std::string_view kVaultRecoveryUsed = "vault_recovery_used";
inline constexpr std::string_view kRecoveryCodeSpent = "recovery_code_spent";
inline constexpr std::string_view kRecoveryCodeUnusable = "recovery_code_unusable";
// Raised by the clinical key rotation that follows sign-in.
inline constexpr std::string_view kClinicalRotationFailed = "clinical_rotation_failed";
inline constexpr std::string_view kClinicalRotationBlocked = "clinical_rotation_blocked";
// Raised by a session operation that meets a damaged vault file (a page that
// fails its authentication, or a structure that cannot be right), and by the
// administrator's verification when the cipher's page check finds damage.
// Kept in the session, never audited: the file it would be written to is the
// damaged one.
inline constexpr std::string_view kVaultFileDamaged = "vault_file_damaged";
// Raised by a restore over a live vault, and shown by the next session
// opened on the restored vault: members whose passphrase changed in the
// replaced vault after the backup (they sign in with the passphrase of
// then), and a replaced vault whose log could not be read (its file was
// damaged), so that nothing it recorded after the backup was carried over.
inline constexpr std::string_view kPassphraseNotRestored = "passphrase_not_restored";
inline constexpr std::string_view kRestoreLogUnread = "restore_log_unread";
}  // namespace unlock_alert

// The fixed detail texts.
namespace unlock_alert_text {
inline constexpr std::string_view kHeaderFromBackup =
    "The vault header was damaged; its backup copy was used.";
inline constexpr std::string_view kHeaderMismatch =
    "The vault header names another vault's first audit entry; it is corrected at the next lock.";
inline constexpr std::string_view kAuditTruncated =
    "Audit entries you saw at your last logout are missing: the log was truncated.";
inline constexpr std::string_view kAuditRewritten =
    "The audit log changed since your last logout: entries were rewritten.";
inline constexpr std::string_view kBackupDatedAhead =
    "A backup in the audit log is dated in the future (a wrong clock, or an entry written outside "
    "Halvorium): it is ignored, and daily backups go on.";
inline constexpr std::string_view kClinicalGrantRefused =
    "A grant of clinical access to you can't be used (the audit log doesn't authorise it, or its "
    "key isn't this vault's): ask a doctor to grant it again.";
inline constexpr std::string_view kClinicalKeyChanged =
    "The clinical key changed and no copy was left for you: ask an administrator to rotate the "
    "vault's keys again.";
inline constexpr std::string_view kVaultRecoveryUsed =
    "The recovery code was used to bring in an administrator (see the audit log).";
inline constexpr std::string_view kRecoveryCodeSpent =
    "The recovery code was used: set a new one (Settings \u2192 Staff).";
inline constexpr std::string_view kRecoveryCodeUnusable =
    "The recovery code no longer works: set a new one (Settings \u2192 Staff).";
inline constexpr std::string_view kVaultFileDamaged =
    "The vault file is damaged: some of its pages can't be read. Restore the latest backup.";
inline constexpr std::string_view kRestoreLogUnread =
    "The replaced vault's audit log couldn't be read (its file was damaged): members removed or "
    "recovery codes used after the backup was made may be back.";
}  // namespace unlock_alert_text

// A backup dated more than this after now raises backup_dated_ahead.
inline constexpr std::uint64_t kBackupAheadToleranceMs = 300'000;

IntegrityAlert make_integrity_alert(std::string_view code, std::string_view detail);

// The alerts with a formatted detail.
IntegrityAlert audit_chain_broken_alert(std::uint64_t seq, std::string_view reason);
IntegrityAlert demographics_unverified_alert(std::uint64_t rows);
IntegrityAlert patients_missing_alert(std::uint64_t missing);
IntegrityAlert data_unreadable_alert(std::uint64_t items);
IntegrityAlert records_unverified_alert(std::uint64_t patients, std::uint64_t missing_versions);

// "By {name} on {time}; the backup's log ends on {time}."
std::string describe_restore(const ReplayedRestore& restore, const StaffRegistry& registry);

// True when a configured, unused recovery principal has no matching grant in
// the header (none, or one for another recipient).
bool recovery_grant_mismatch(const std::optional<store::KeyGrant>& grant,
                             const std::optional<RecoveryPrincipal>& principal);

// The warnings a restore over a live vault handed on (restore_log_unread,
// passphrase_not_restored), as its own integrity.alert entries record them
// between the latest vault.restored and the restore's session.locked, while
// no administrator has signed in since: `rows` are the entries after that
// vault.restored up to the log's head (verified ones only), read in pages.
// A sign-in by a doctor or nurse leaves them for the next administrator.
struct HandedOnScan {
  std::uint64_t restore_seq = 0;  // the latest vault.restored
  domain::StaffId restorer;
  bool in_restore = true;  // before the restore's session.locked
  bool seen = false;       // an administrator signed in after it
  std::vector<std::string> codes;
  // Takes one entry; false once nothing later can change the outcome.
  bool take(const store::AuditRow& row, const StaffRegistry& staff);
  std::vector<IntegrityAlert> alerts() const;
};

// backup_dated_ahead, once however many backups are dated ahead.
std::optional<IntegrityAlert> backup_dated_ahead_alert(const std::vector<ReplayedBackup>& backups,
                                                       std::uint64_t now_ms);

// The alerts raised after the unlock transaction and never audited, in
// order: vault_restored, vault_recovery_used, recovery_code_spent,
// recovery_code_unusable. A checkpoint of 0 counts every restore and every
// recovery use as written after it. (The witness check's acknowledgement
// alert comes before these; the caller appends it.)
std::vector<IntegrityAlert> post_unlock_alerts(
    const AuditReplay& replay, std::uint64_t checkpoint_seq, bool member_is_admin,
    const std::optional<store::KeyGrant>& recovery_grant);

}  // namespace hv::app
