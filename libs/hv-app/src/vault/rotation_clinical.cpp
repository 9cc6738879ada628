// The clinical key rotation that a vault key rotation leaves pending: run on
// the session of the next sign-in of a member who holds the clinical key. It
// never fails the sign-in; its outcome is an alert in the session.

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/store/repo.hpp>
#include "session/header_commit.hpp"
#include "vault/clinical_rotation.hpp"
#include "vault/unlock_alerts.hpp"

namespace hv::app {

namespace {

constexpr std::string_view kDamagedPatient = "a registered patient's clinical key doesn't open";

constexpr std::string_view kBlockedDetail =
    "The clinical key can't be changed while a patient's clinical key is damaged: it stays as it "
    "is until that patient is repaired (by restoring a backup).";
constexpr std::string_view kFailedDetail =
    "The clinical key couldn't be changed after the vault's keys were rotated; it is tried again "
    "at the next sign-in.";

// Everything up to the new key's tags taken up; the alert is the caller's.
AppResult<void> run_clinical_rotation(Session& session, const std::vector<hv::Uuid>& holders) {
  // The current key, the rows, and no damaged registered patient.
  if (!session.member().vault_keys.clinical) return hv::fail(AppErrorKind::Forbidden);
  const crypto::SecretKey32& current = *session.member().vault_keys.clinical;
  store::ListedRows<store::PatientRow> patients;
  {
    auto listed = store::VaultRepo(session.db()).select_all_patients();
    if (!listed) return hv::fail(AppError::storage(std::move(listed).error()));
    patients = std::move(*listed);
  }
  if (!session.replayed().registered_patients.empty()) {
    for (const store::PatientRow& row : patients.rows) {
      const hv::Uuid id{row.patient_id};
      const auto registered = session.replayed().registered_patients.find(id);
      if (registered == session.replayed().registered_patients.end()) continue;
      if (demographics_commitment(id, row.demographics) != registered->second.demographics) {
        continue;
      }
      auto opened =
          crypto::unwrap_patient_key(current, row.patient_id, crypto::PatientKeyKind::Clinical,
                                     row.key_epoch, row.wrapped_clinical_key);
      if (!opened) return hv::fail(AppError::integrity(kDamagedPatient));
    }
  }

  // The new key, both sets of kind tags, the re-wrapped keys.
  auto fresh = crypto::generate_patient_key();
  if (!fresh) return hv::fail(AppError(fresh.error()));
  crypto::SecretKey32 new_key = std::move(*fresh);
  HV_TRY(RecordKindTags old_tags, derive_record_kind_tags(current));
  HV_TRY(RecordKindTags new_tags, derive_record_kind_tags(new_key));
  HV_TRY(RewrappedKeys rewrapped,
         rewrap_patient_keys(patients.rows, crypto::PatientKeyKind::Clinical, current, new_key));

  // Grants of the new key alone to the listed members.
  std::vector<store::KeyGrant> grants;
  for (const hv::Uuid& holder : holders) {
    const auto it = session.replayed().staff.find(domain::StaffId{holder});
    if (it == session.replayed().staff.end() || !it->second.agreement_key) continue;
    HV_TRY(store::KeyGrant grant,
           seal_clinical_grant(session.vault().vault_id, session.member().genesis_hash, holder,
                               *it->second.agreement_key, new_key));
    grants.push_back(std::move(grant));
  }

  // The vault.clinical_key_rotated entry.
  HV_TRY(const crypto::Digest32 key_id, derive_key_id(new_key));
  auto detail =
      encode_clinical_rotated_detail(ClinicalRotatedDetail{to_hex(key_id), rewrapped.unreadable});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kVaultClinicalKeyRotated);
  draft.actor_id = session.member().user.staff_id;
  draft.detail = std::move(*detail);

  // The header commit.
  std::vector<PatientClinicalKey> patient_keys;
  patient_keys.reserve(rewrapped.keys.size());
  for (RewrappedKey& k : rewrapped.keys) {
    patient_keys.push_back({hv::Uuid{k.patient_id}, std::move(k.wrapped)});
  }
  HV_TRY(const std::optional<store::AuditRow> appended,
         commit_header_for_clinical_rotation(session, std::move(grants), std::move(draft),
                                             patient_keys, old_tags, new_tags));

  // The session takes up the new key; the new head is witnessed.
  session.adopt_clinical_key(std::move(new_key), new_tags);
  if (appended) session.witness_audit_head(*appended);
  return {};
}

}  // namespace

AppResult<void> rotate_clinical_key(Session& session) {
  // The pending rotation is taken out whatever the outcome.
  std::optional<std::vector<hv::Uuid>> holders = session.take_clinical_rotation_holders();
  if (!holders) return {};
  auto done = run_clinical_rotation(session, *holders);
  if (!done) {
    // Only an alert: the sign-in goes on with the current key.
    const AppError& e = done.error();
    const bool blocked = e.kind() == AppErrorKind::Integrity && e.message() == kDamagedPatient;
    session.alerts().raise_once(
        blocked ? make_integrity_alert(unlock_alert::kClinicalRotationBlocked, kBlockedDetail)
                : make_integrity_alert(unlock_alert::kClinicalRotationFailed, kFailedDetail));
  }
  return {};
}

}  // namespace hv::app
