#pragma once
// Audit entries: the draft a writer hands over, the entry hash over its
// canonical transcript, and the append that numbers, links, hashes and signs
// an entry inside the caller's transaction.

#include <hv/app/core/error.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

// What a writer decides of an entry; the rest comes from the log and the
// signer.
struct AuditEntryDraft {
  std::string action;                       // one name of the catalogue below
  std::optional<domain::StaffId> actor_id;  // the member (or recovery principal)
  std::optional<hv::Uuid> patient_id;
  std::optional<hv::Uuid> record_id;
  std::optional<std::string> detail;  // compact JSON of a detail record, or a short text
  friend bool operator==(const AuditEntryDraft&, const AuditEntryDraft&) = default;
};

// The action catalogue.
namespace audit_action {
inline constexpr std::string_view kVaultCreated = "vault.created";
inline constexpr std::string_view kStaffEnrolled = "staff.enrolled";
inline constexpr std::string_view kPatientRegistered = "patient.registered";
inline constexpr std::string_view kVaultSeeded = "vault.seeded";
inline constexpr std::string_view kVaultRecoveryUsed = "vault.recovery_used";
inline constexpr std::string_view kStaffAdded = "staff.added";
inline constexpr std::string_view kStaffRemoved = "staff.removed";
inline constexpr std::string_view kVaultKeysRotated = "vault.keys_rotated";
inline constexpr std::string_view kVaultClinicalKeyRotated = "vault.clinical_key_rotated";
inline constexpr std::string_view kVaultRecoveryConfigured = "vault.recovery_configured";
inline constexpr std::string_view kVaultRestored = "vault.restored";
inline constexpr std::string_view kVaultRollbackAcknowledged = "vault.rollback_acknowledged";
inline constexpr std::string_view kVaultHeaderRecovered = "vault.header_recovered";
inline constexpr std::string_view kStaffKeyGranted = "staff.key_granted";
inline constexpr std::string_view kStaffKeyReceived = "staff.key_received";
inline constexpr std::string_view kStaffPassphraseChanged = "staff.passphrase_changed";
inline constexpr std::string_view kRecordCreated = "record.created";
inline constexpr std::string_view kRecordAmended = "record.amended";
inline constexpr std::string_view kRecordEnteredInError = "record.entered_in_error";
inline constexpr std::string_view kRecordHistoryViewed = "record.history_viewed";
inline constexpr std::string_view kChartOpened = "chart.opened";
inline constexpr std::string_view kChartBreakGlass = "chart.break_glass";
inline constexpr std::string_view kEmergencyViewed = "emergency.viewed";
inline constexpr std::string_view kSummaryViewed = "summary.viewed";
inline constexpr std::string_view kExportFhir = "export.fhir";
inline constexpr std::string_view kExportPrint = "export.print";
inline constexpr std::string_view kSessionUnlocked = "session.unlocked";
inline constexpr std::string_view kSessionLoginFailed = "session.login_failed";
inline constexpr std::string_view kIntegrityAlert = "integrity.alert";
inline constexpr std::string_view kSessionLocked = "session.locked";
inline constexpr std::string_view kAuditVerified = "audit.verified";
inline constexpr std::string_view kSettingsChanged = "settings.changed";
inline constexpr std::string_view kBackupConfigured = "backup.configured";
inline constexpr std::string_view kBackupCreated = "backup.created";
inline constexpr std::string_view kAppUpdateStarted = "app.update_started";
}  // namespace audit_action

// BLAKE3-256 of the entry's transcript "hv/audit-entry/v1": seq, device id,
// time, actor, action, patient, record, detail, previous hash and signer key.
// The entry hash and the signature are not part of it.
crypto::Digest32 hash_audit_entry(const store::AuditRow& entry);

// Appends the next entry of the log: seq = head + 1 (1 on an empty log, with
// 32 zero bytes as the previous hash), the signer's public key, the entry
// hash and the Ed25519 signature over exactly those 32 bytes. Must run inside
// the caller's open BEGIN IMMEDIATE transaction; neither begins nor commits.
// A failed head read or insert is returned as it is and nothing is written.
store::Result<store::AuditRow> audit_append(store::VaultDb& db, const store::Bytes16& device_id,
                                            const crypto::SigningKey& signer, std::uint64_t at_ms,
                                            AuditEntryDraft draft);

// The detail of record.created, record.amended and record.entered_in_error:
// {"version":"<uuid>","content":"<64 hex>"}, compact. An encoder failure is
// Integrity "cannot encode audit detail".
inline constexpr std::string_view kCannotEncodeAuditDetail = "cannot encode audit detail";
hv::Result<std::string, AppError> encode_change_detail(const hv::Uuid& version_id,
                                                       const crypto::Digest32& content_hash);

}  // namespace hv::app
