/*
 * Derives the backup settings from the session's recorded backups, and records new destinations
 * and finished backups. Both writers append an audit entry first and change the session only when
 * that succeeded, so the session does not show a change the audit log lacks.
 */
#include <hv/app/backup/names.hpp>
#include <hv/app/backup/settings.hpp>

#include <hv/app/forms/audit_details.hpp>
#include <hv/base/hex.hpp>

#include <limits>

namespace hv::app {

namespace {

hv::Timestamp from_ms(std::uint64_t ms) {
  // Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
  return {static_cast<std::int64_t>(ms / 1000),
          static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

}  // namespace

BackupSettings compute_backup_settings(const BackupSession& session) {
  const std::uint64_t now = session.clock().now_ms();
  // The latest time a record may carry and still count, held at the maximum so that the sum cannot
  // wrap.
  const std::uint64_t horizon = now > std::numeric_limits<std::uint64_t>::max() - kBackupClockSkewMs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + kBackupClockSkewMs;
  const BackupRecord* latest = nullptr;
  for (const BackupRecord& b : session.backups()) {
    // A record from further in the future would otherwise stay the latest and hold back new
    // backups until the clock caught up.
    if (b.at_ms > horizon) continue;
    // On equal times the later entry in the list wins.
    if (latest == nullptr || b.at_ms >= latest->at_ms) latest = &b;
  }
  BackupSettings s;
  s.destinations = session.backup_destinations();
  if (!s.destinations.empty()) {
    // A record slightly ahead of the clock counts as age 0, because the unsigned subtraction would
    // wrap to a huge age and make a backup due at once.
    s.due =
        latest == nullptr || (now > latest->at_ms ? now - latest->at_ms : 0) >= kBackupIntervalMs;
  }
  if (latest != nullptr) {
    s.last_backup_id = latest->name;
    // Above this limit the time is left out, while the id is still reported.
    if (latest->at_ms <= kLatestShownMs) s.last_backup_at = from_ms(latest->at_ms);
  }
  s.log_damaged = session.audit_failed();
  return s;
}

AppResult<BackupSettings> set_backup_destinations(BackupSession& session,
                                                  std::vector<std::string> destinations) {
  if (!session.member_is_admin()) return hv::fail(AppError(AppErrorKind::Forbidden));
  HV_TRY_VOID(validate_backup_destinations(destinations));
  // The detail takes a copy of the list, which is still needed for the session below.
  auto detail = encode_backup_configured_detail(BackupConfiguredDetail{destinations});
  if (!detail) return hv::fail(AppError::integrity("cannot encode audit detail"));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kBackupConfigured);
  draft.actor_id = session.member_id();
  draft.detail = std::move(*detail);
  HV_TRY_VOID(session.append_audit_in_transaction(std::move(draft)));
  session.replace_backup_destinations(std::move(destinations));
  return compute_backup_settings(session);
}

AppResult<void> record_backup_created(BackupSession& session, const SignedBackup& backup,
                                      std::uint64_t stored) {
  BackupCreatedDetail d;
  d.id = backup.manifest.id;
  d.audit_seq = backup.manifest.audit_seq;
  d.stored = stored;
  d.manifest = to_hex(hash_backup_manifest(backup.manifest));
  auto detail = encode_backup_created_detail(d);
  if (!detail) return hv::fail(AppError::integrity("cannot encode audit detail"));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kBackupCreated);
  draft.actor_id = session.member_id();
  draft.detail = std::move(*detail);
  HV_TRY(const store::AuditRow row, session.append_audit_in_transaction(std::move(draft)));
  // Uses the time of the audit row, so the session's list agrees with the log.
  session.add_backup({backup.manifest.id, row.at_ms});
  return {};
}

}  // namespace hv::app
