/*
 * Creates the vault's recovery code, reports its state, and writes the audit entries for settings
 * changes and started updates. The three writing calls each run a private steps function to its
 * end and pass the result, success or failure, through detail::told_damage with the session;
 * recovery_status only reads. Creating a code changes the vault header and the audit log through
 * one commit_header call, then brings the session in line: first the fresh replay, then the new
 * recovery principal, then the new audit head. The two log calls build a draft with the signed-in
 * member as actor and append it.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/settings_log.hpp>
#include "session/file_damage.hpp"
#include "session/header_commit.hpp"
#include "vault/recovery_grant.hpp"
#include "vault/unlock_alerts.hpp"

#include <string>
#include <utility>

namespace hv::app {

namespace {

// Accepts ASCII letters, digits, plus, minus and dot, from one to kUpdateVersionMaxBytes bytes.
// "1.4.0-beta+7" passes; an empty text, "1.4_0" and "1.4 0" do not. The character ranges are
// spelled out, so the locale has no say in the result.
bool is_version_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > kUpdateVersionMaxBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The match is exact, case included: "beta" passes, "Beta" and "" do not.
bool is_channel_name(std::string_view text) noexcept {
  return text == "stable" || text == "alpha" || text == "beta";
}

}  // namespace

namespace {

AppResult<crypto::RecoverySecret> create_recovery_code_steps(Session& session) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));
  HV_TRY(crypto::RecoverySecret secret, crypto::generate_recovery_secret());
  // The grant below is built from both the vault key and the demographics key, so a member without
  // the latter is refused before that optional is dereferenced.
  if (!session.member().vault_keys.demographics) return hv::fail(AppErrorKind::Forbidden);
  HV_TRY(RecoveryGrant made,
         build_recovery_grant(secret, session.vault().vault_id, session.member().genesis_hash,
                              *session.member().vault_keys.vault,
                              *session.member().vault_keys.demographics,
                              session.member().user.staff_id));

  // The edit below captures this copy by reference, so it must stay alive until commit_header has
  // returned.
  const store::KeyGrant grant = made.grant;
  // Replaces whatever recovery grant the header held, so a second code takes the place of the
  // first. The empty list tells the commit that no member's slot changes.
  const HeaderEdit edit =
      [&grant](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    header.recovery = grant;
    return std::vector<SlotChange>{};
  };
  std::optional<AuditReplay> fresh;
  auto committed = commit_header(session, edit, std::move(made.audit), &fresh);
  // Whenever the chain was verified, its replay is taken up, also when a
  // later step failed.
  session.apply_audit_replay(fresh);
  if (!committed) return hv::fail(std::move(committed).error());

  // Filled from the same grant that was just committed, with public keys only. This runs after the
  // replay is applied and only on success, so a failed commit leaves the session without a
  // principal for a code that was not stored.
  RecoveryPrincipal principal;
  principal.principal_id = domain::StaffId{made.principal};
  principal.signing_key = made.signing_public_key;
  principal.agreement_key = made.agreement_public_key;
  session.set_recovery(principal);
  // A commit can succeed without handing back an audit row; then there is no new head to witness.
  if (*committed) session.witness_audit_head(**committed);
  // The secret leaves the function only here, after the commit, so a caller cannot show a code
  // whose grant was refused.
  return secret;
}

}  // namespace

AppResult<crypto::RecoverySecret> create_recovery_code(Session& session) {
  return detail::told_damage(session, create_recovery_code_steps(session));
}

AppResult<RecoveryStatus> recovery_status(const Session& session) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));
  const std::optional<RecoveryPrincipal>& recovery = session.replayed().recovery;
  RecoveryStatus status;
  // A used code reports both used and set, whatever the header holds. An unused one whose grant
  // does not match the header reports neither, and so does a vault whose log names no code.
  status.used = recovery.has_value() && recovery->used_at.has_value();
  // A code the log still holds unused is set only while the header holds its
  // grant: one whose grant went (a restore dropped it, spent or replaced in
  // the vault it replaced) opens nothing.
  status.set = status.used || (recovery.has_value() &&
                               !recovery_grant_mismatch(session.vault().header.recovery, recovery));
  return status;
}

namespace {

AppResult<void> log_settings_changed_steps(Session& session,
                                           std::optional<std::string_view> detail) {
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kSettingsChanged);
  draft.actor_id = session.member().user.staff_id;
  // Without a detail the draft's field is left as constructed, which differs from passing an empty
  // text: that would be stored as a present, empty detail.
  if (detail) draft.detail = std::string(*detail);
  auto row =
      append_audit_in_transaction(session.db(), std::move(draft), session.vault().device_id,
                                  session.member().signing_key, session.vault().clock->now_ms());
  if (!row) return hv::fail(std::move(row).error());
  return {};
}

}  // namespace

AppResult<void> log_settings_changed(Session& session, std::optional<std::string_view> detail) {
  return detail::told_damage(session, log_settings_changed_steps(session, detail));
}

namespace {

AppResult<void> log_update_started_steps(Session& session, std::string_view from,
                                         std::string_view to, std::string_view channel) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));
  // Checked before encoding, so malformed text never reaches the audit log. A bad version and a
  // bad channel give the same field and message; the caller cannot tell which of the three was
  // wrong.
  if (!is_version_text(from) || !is_version_text(to) || !is_channel_name(channel)) {
    return hv::fail(AppError::invalid(kUpdateField, kUpdateMalformed));
  }
  auto detail = encode_update_started_detail(
      UpdateStartedDetail{std::string(from), std::string(to), std::string(channel)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kAppUpdateStarted);
  draft.actor_id = session.member().user.staff_id;
  draft.detail = std::move(*detail);
  auto row = session.append_audit(std::move(draft));
  if (!row) return hv::fail(std::move(row).error());
  return {};
}

}  // namespace

AppResult<void> log_update_started(Session& session, std::string_view from, std::string_view to,
                                   std::string_view channel) {
  return detail::told_damage(session, log_update_started_steps(session, from, to, channel));
}

}  // namespace hv::app
