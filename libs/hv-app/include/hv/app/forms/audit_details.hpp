#pragma once
// Audit detail records: the compact JSON texts stored (hashed and signed) as
// the detail of audit entries, their encoders and their readers. Encoders
// write the exact bytes; decoders give the record or none, never an error.

#include <hv/app/forms/witness_forms.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/staff.hpp>
#include <hv/json/json.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// Hex members (keys, key identifiers, hashes) are held as their texts; their
// users check them.
struct KeyIds {
  std::string vault, demographics, clinical;
  friend bool operator==(const KeyIds&, const KeyIds&) = default;
};
struct GenesisDetail {
  hv::Uuid vault_id, device_id;
  std::string device_key;
  bool demo = false;
  std::optional<KeyIds> keys;  // left out of the text when none
  friend bool operator==(const GenesisDetail&, const GenesisDetail&) = default;
};
struct EnrollmentDetail {
  domain::StaffProfile staff;
  std::string signing_key, agreement_key;
  friend bool operator==(const EnrollmentDetail&, const EnrollmentDetail&) = default;
};
struct RegistrationDetail {
  std::string demographics, versions;
  friend bool operator==(const RegistrationDetail&, const RegistrationDetail&) = default;
};
struct RemovedDetail {
  domain::StaffId staff;
  friend bool operator==(const RemovedDetail&, const RemovedDetail&) = default;
};
struct KeysRotatedDetail {
  std::string vault, demographics;
  bool clinical_pending = false;
  friend bool operator==(const KeysRotatedDetail&, const KeysRotatedDetail&) = default;
};
struct ClinicalRotatedDetail {
  std::string clinical;
  std::uint64_t unreadable = 0;
  friend bool operator==(const ClinicalRotatedDetail&, const ClinicalRotatedDetail&) = default;
};
struct RecoveryConfiguredDetail {
  hv::Uuid principal;
  std::string signing_key, agreement_key;
  friend bool operator==(const RecoveryConfiguredDetail&,
                         const RecoveryConfiguredDetail&) = default;
};
struct KeyGrantedDetail {
  domain::StaffId staff;
  std::string clinical;
  friend bool operator==(const KeyGrantedDetail&, const KeyGrantedDetail&) = default;
};
struct KeyReceivedDetail {
  std::string clinical;
  friend bool operator==(const KeyReceivedDetail&, const KeyReceivedDetail&) = default;
};
struct AcknowledgedRecord {
  std::uint64_t seq = 0;
  std::string entry_hash;
  friend bool operator==(const AcknowledgedRecord&, const AcknowledgedRecord&) = default;
};
struct AcknowledgementDetail {
  std::vector<AcknowledgedRecord> records;
  friend bool operator==(const AcknowledgementDetail&, const AcknowledgementDetail&) = default;
};
struct RestoredDetail {
  std::string from;
  std::uint64_t held_until_ms = 0;
  std::uint64_t audit_seq = 0;
  std::string manifest;
  std::vector<AcknowledgedRecord> records;
  friend bool operator==(const RestoredDetail&, const RestoredDetail&) = default;
};
struct BackupConfiguredDetail {
  std::vector<std::string> destinations;
  friend bool operator==(const BackupConfiguredDetail&, const BackupConfiguredDetail&) = default;
};
struct BackupCreatedDetail {
  std::string id;
  std::uint64_t audit_seq = 0;
  std::uint64_t stored = 0;
  std::string manifest;
  friend bool operator==(const BackupCreatedDetail&, const BackupCreatedDetail&) = default;
};
struct UpdateStartedDetail {
  std::string from, to, channel;
  friend bool operator==(const UpdateStartedDetail&, const UpdateStartedDetail&) = default;
};
struct ChangeDetail {
  hv::Uuid version;
  std::string content;
  friend bool operator==(const ChangeDetail&, const ChangeDetail&) = default;
};
// The detail of session.login_failed, written by the unlock that recorded the
// attempt: when it was made, and the key slot it was aimed at (the 64-hex
// slot id text), none when the attempt named no slot.
struct FailedSignInDetail {
  std::uint64_t at_ms = 0;
  std::optional<std::string> slot;
  friend bool operator==(const FailedSignInDetail&, const FailedSignInDetail&) = default;
};

// ---- Encoders ----------------------------------------------------------------------

// The detail text of each record: a fresh buffer with room for 128 bytes.
json::Result<std::string> encode_genesis_detail(const GenesisDetail& d);
json::Result<std::string> encode_enrollment_detail(const EnrollmentDetail& d);
json::Result<std::string> encode_registration_detail(const RegistrationDetail& d);
json::Result<std::string> encode_removed_detail(const RemovedDetail& d);
json::Result<std::string> encode_keys_rotated_detail(const KeysRotatedDetail& d);
json::Result<std::string> encode_clinical_rotated_detail(const ClinicalRotatedDetail& d);
json::Result<std::string> encode_recovery_configured_detail(const RecoveryConfiguredDetail& d);
json::Result<std::string> encode_key_granted_detail(const KeyGrantedDetail& d);
json::Result<std::string> encode_key_received_detail(const KeyReceivedDetail& d);
json::Result<std::string> encode_restored_detail(const RestoredDetail& d);
json::Result<std::string> encode_backup_configured_detail(const BackupConfiguredDetail& d);
json::Result<std::string> encode_backup_created_detail(const BackupCreatedDetail& d);
json::Result<std::string> encode_update_started_detail(const UpdateStartedDetail& d);
json::Result<std::string> encode_change_detail(const ChangeDetail& d);
// Each record's seq and entry hash (as 64 lower-case hex digits), in order.
std::vector<AcknowledgedRecord> acknowledged_records_from_witness(
    std::span<const StoredRecord> records);

// Each witness record becomes an AcknowledgedRecord (its seq and entry hash),
// in the order given.
json::Result<std::string> encode_acknowledgement_detail(std::span<const StoredRecord> records);

// ---- Record readers (one value at the reader's position) ------------------------------

json::Result<KeyIds> read_key_ids(json::Reader& r);
json::Result<std::optional<KeyIds>> read_optional_key_ids(json::Reader& r);
json::Result<domain::StaffProfile> read_staff_profile(json::Reader& r);
json::Result<AcknowledgementDetail> read_acknowledgement_detail(json::Reader& r);
json::Result<AcknowledgedRecord> read_acknowledged_record(json::Reader& r);
json::Result<std::vector<AcknowledgedRecord>> read_acknowledged_record_list(json::Reader& r);
json::Result<FailedSignInDetail> read_failed_sign_in_detail(json::Reader& r);

// ---- Decoders: a detail text (or an entry's detail) to the record, or none --------------

std::optional<GenesisDetail> decode_genesis_detail(std::optional<std::string_view> detail);
std::optional<EnrollmentDetail> decode_enrollment_detail(std::optional<std::string_view> detail);
std::optional<RegistrationDetail> decode_registration_detail(
    std::optional<std::string_view> detail);
std::optional<RemovedDetail> decode_removed_detail(std::optional<std::string_view> detail);
std::optional<KeysRotatedDetail> decode_keys_rotated_detail(std::optional<std::string_view> detail);
std::optional<ClinicalRotatedDetail> decode_clinical_rotated_detail(
    std::optional<std::string_view> detail);
std::optional<RecoveryConfiguredDetail> decode_recovery_configured_detail(
    std::optional<std::string_view> detail);
std::optional<KeyGrantedDetail> decode_key_granted_detail(std::optional<std::string_view> detail);
std::optional<KeyReceivedDetail> decode_key_received_detail(std::optional<std::string_view> detail);
std::optional<AcknowledgementDetail> decode_acknowledgement_detail(
    std::optional<std::string_view> detail);
std::optional<RestoredDetail> decode_restored_detail(std::optional<std::string_view> detail);
std::optional<BackupConfiguredDetail> decode_backup_configured_detail(
    std::optional<std::string_view> detail);
std::optional<BackupCreatedDetail> decode_backup_created_detail(
    std::optional<std::string_view> detail);
std::optional<ChangeDetail> decode_change_detail(std::optional<std::string_view> detail);
std::optional<FailedSignInDetail> decode_failed_sign_in_detail(
    std::optional<std::string_view> detail);

// The same decoders over an audit entry's optional detail.
inline std::optional<std::string_view> detail_of(const store::AuditRow& row) {
  if (!row.detail) return std::nullopt;
  return std::string_view(*row.detail);
}

}  // namespace hv::app
