#include <hv/app/audit/details.hpp>
#include <hv/app/audit/entry.hpp>
#include <hv/app/session/settings_log.hpp>

#include <string>
#include <utility>

namespace hv::app {

namespace {

bool is_version_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > kUpdateVersionMaxBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_channel_name(std::string_view text) noexcept {
  return text == "stable" || text == "alpha" || text == "beta";
}

}  // namespace

AppResult<RecoveryStatus> recovery_status(const Session& session) {
  const UnlockedVault& v = session.state();
  if (v.user.role != domain::Role::Admin) return hv::fail(AppErrorKind::Forbidden);
  RecoveryStatus status;
  status.set = v.recovery.has_value();
  status.used = v.recovery.has_value() && v.recovery->used_at.has_value();
  return status;
}

AppResult<void> log_settings_changed(Session& session, std::optional<std::string_view> detail) {
  UnlockedVault& v = session.state();
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kSettingsChanged);
  draft.actor_id = v.user.staff_id;
  if (detail) draft.detail = std::string(*detail);
  auto row = append_audit_in_transaction(v.store, std::move(draft), v.device_id, v.signing_key,
                                         v.clock->now_ms());
  if (!row) return hv::fail(std::move(row).error());
  return {};
}

AppResult<void> log_update_started(Session& session, std::string_view from, std::string_view to,
                                   std::string_view channel) {
  if (session.state().user.role != domain::Role::Admin) return hv::fail(AppErrorKind::Forbidden);
  if (!is_version_text(from) || !is_version_text(to) || !is_channel_name(channel)) {
    return hv::fail(AppError::invalid(kUpdateField, kUpdateMalformed));
  }
  auto detail = encode_update_started_detail(
      UpdateStartedDetail{std::string(from), std::string(to), std::string(channel)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kAppUpdateStarted);
  draft.actor_id = session.state().user.staff_id;
  draft.detail = std::move(*detail);
  auto row = session.append_audit(std::move(draft));
  if (!row) return hv::fail(std::move(row).error());
  return {};
}

}  // namespace hv::app
