/*
 * Converts the details of audit entries between structs and JSON text. One constexpr form per
 * struct lists its keys, codecs and members, and the public functions are thin wrappers that hand
 * that form to the JSON library. Encoding runs through encode_form into a compact string and
 * reports failure as an error; decoding from text runs through decode_with, which turns failure
 * into nullopt. The serialize and read functions work on a caller's writer or reader, so a detail
 * can also be part of a larger document. Nothing here keeps state between calls.
 */
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/forms/json_fields.hpp>
#include "forms/staff_forms.hpp"

#include "form_util.hpp"

namespace hv::app {

using json::Reader;
using json::Writer;

namespace {

using json::field;
using json::Presence;
using json::TextCodec;
using json::U64Codec;
// The rule each form applies to a key it does not list. Under kReject a new key in a detail makes
// readers with the older form refuse it; under kSkip they read the rest.
constexpr auto kReject = json::UnknownKeys::Reject;
constexpr auto kSkip = json::UnknownKeys::Skip;

// Lets one form serve as the codec of a field in another. The parameter is a reference to the form
// object itself, so the nested object keeps its own unknown-key rule whatever the outer form says.
template <const auto& kForm>
using Nested = json::FormCodec<kForm>;

// Gives the staff profile functions the static write and read pair that a field's codec needs. The
// profile's keys and its treatment of unknown ones are therefore decided by those functions and
// not by the enrollment form.
struct StaffProfileCodec {
  static json::Result<void> write(Writer& w, const domain::StaffProfile& p) {
    return encode_staff_profile(w, p);
  }
  static json::Result<domain::StaffProfile> read(Reader& r) { return decode_staff_profile(r); }
};

// The quoted names are the stored format and the member pointers are only where the values go. A
// member can be renamed freely, but changing a quoted name stops entries already written from
// being read as before.
constexpr json::Form kKeyIdsForm{"KeyIds", kReject, field<TextCodec>("vault", &KeyIds::vault),
                                 field<TextCodec>("demographics", &KeyIds::demographics),
                                 field<TextCodec>("clinical", &KeyIds::clinical)};

// Skips unknown keys at its own level only. An extra key beside "demo" is passed over, while an
// extra key inside "keys" is refused by kKeyIdsForm and fails the whole detail. "keys" is optional
// in the struct, so callers must check it before use.
constexpr json::Form kGenesisForm{"GenesisDetail",
                                  kSkip,
                                  field<UuidCodec>("vaultId", &GenesisDetail::vault_id),
                                  field<UuidCodec>("deviceId", &GenesisDetail::device_id),
                                  field<TextCodec>("deviceKey", &GenesisDetail::device_key),
                                  field<json::BoolCodec>("demo", &GenesisDetail::demo),
                                  field<json::OptionalCodec<Nested<kKeyIdsForm>>>(
                                      "keys", &GenesisDetail::keys, Presence::Omitted)};

// Skips unknown keys like the genesis form, so an enrollment with an additional key beside "staff"
// still decodes.
constexpr json::Form kEnrollmentForm{
    "EnrollmentDetail", kSkip, field<StaffProfileCodec>("staff", &EnrollmentDetail::staff),
    field<TextCodec>("signingKey", &EnrollmentDetail::signing_key),
    field<TextCodec>("agreementKey", &EnrollmentDetail::agreement_key)};

constexpr json::Form kRegistrationForm{
    "RegistrationDetail", kReject,
    field<TextCodec>("demographics", &RegistrationDetail::demographics),
    field<TextCodec>("versions", &RegistrationDetail::versions)};

// The staff member is held as a typed id, so the codec is chosen by the id type and not the plain
// UUID codec used for the vault and device.
constexpr json::Form kRemovedForm{"RemovedDetail", kReject,
                                  field<IdCodec<domain::StaffId>>("staff", &RemovedDetail::staff)};

constexpr json::Form kKeysRotatedForm{
    "KeysRotatedDetail", kReject, field<TextCodec>("vault", &KeysRotatedDetail::vault),
    field<TextCodec>("demographics", &KeysRotatedDetail::demographics),
    field<json::BoolCodec>("clinicalPending", &KeysRotatedDetail::clinical_pending)};

// "unreadable" is a number and "clinical" a text, so a detail with the two kinds of value
// exchanged does not decode.
constexpr json::Form kClinicalRotatedForm{
    "ClinicalRotatedDetail", kReject,
    field<TextCodec>("clinical", &ClinicalRotatedDetail::clinical),
    field<U64Codec>("unreadable", &ClinicalRotatedDetail::unreadable)};

constexpr json::Form kRecoveryConfiguredForm{
    "RecoveryConfiguredDetail", kReject,
    field<UuidCodec>("principal", &RecoveryConfiguredDetail::principal),
    field<TextCodec>("signingKey", &RecoveryConfiguredDetail::signing_key),
    field<TextCodec>("agreementKey", &RecoveryConfiguredDetail::agreement_key)};

constexpr json::Form kKeyGrantedForm{
    "KeyGrantedDetail", kReject, field<IdCodec<domain::StaffId>>("staff", &KeyGrantedDetail::staff),
    field<TextCodec>("clinical", &KeyGrantedDetail::clinical)};

constexpr json::Form kKeyReceivedForm{"KeyReceivedDetail", kReject,
                                      field<TextCodec>("clinical", &KeyReceivedDetail::clinical)};

// The shape of one list element. The acknowledgement and the restored details both use it through
// AcknowledgedList, so a change here alters the stored format of both.
constexpr json::Form kAcknowledgedForm{
    "AcknowledgedRecord", kReject, field<U64Codec>("seq", &AcknowledgedRecord::seq),
    field<TextCodec>("entryHash", &AcknowledgedRecord::entry_hash)};
using AcknowledgedList = json::ListCodec<Nested<kAcknowledgedForm>>;

constexpr json::Form kAcknowledgementForm{
    "AcknowledgementDetail", kReject,
    field<AcknowledgedList>("records", &AcknowledgementDetail::records)};

// Carries the same record list as an acknowledgement next to the restore's own values. Its records
// are written just as the struct holds them, with no change to the case of their hashes.
constexpr json::Form kRestoredForm{"RestoredDetail",
                                   kReject,
                                   field<TextCodec>("from", &RestoredDetail::from),
                                   field<U64Codec>("heldUntilMs", &RestoredDetail::held_until_ms),
                                   field<U64Codec>("auditSeq", &RestoredDetail::audit_seq),
                                   field<TextCodec>("manifest", &RestoredDetail::manifest),
                                   field<AcknowledgedList>("records", &RestoredDetail::records)};

// The destinations are a plain list of texts, kept in the order of the struct's list.
constexpr json::Form kBackupConfiguredForm{
    "BackupConfiguredDetail", kReject,
    field<json::ListCodec<TextCodec>>("destinations", &BackupConfiguredDetail::destinations)};

// "stored" goes through the count codec and not the 64-bit one used for "auditSeq", because the
// codec has to fit the type of the member it fills.
constexpr json::Form kBackupCreatedForm{
    "BackupCreatedDetail",
    kReject,
    field<TextCodec>("id", &BackupCreatedDetail::id),
    field<U64Codec>("auditSeq", &BackupCreatedDetail::audit_seq),
    field<json::CountCodec>("stored", &BackupCreatedDetail::stored),
    field<TextCodec>("manifest", &BackupCreatedDetail::manifest)};

constexpr json::Form kUpdateStartedForm{"UpdateStartedDetail", kReject,
                                        field<TextCodec>("from", &UpdateStartedDetail::from),
                                        field<TextCodec>("to", &UpdateStartedDetail::to),
                                        field<TextCodec>("channel", &UpdateStartedDetail::channel)};

// "version" must parse as a UUID here, whereas "versions" in the registration form is free text.
// The two similar names do not share a format.
constexpr json::Form kChangeForm{"ChangeDetail", kReject,
                                 field<UuidCodec>("version", &ChangeDetail::version),
                                 field<TextCodec>("content", &ChangeDetail::content)};

// Read only: the unlock writes this detail by hand. "slot" is null (or, in a
// hand-edited log, missing) when the attempt named no slot.
constexpr json::Form kFailedSignInForm{
    "FailedSignInDetail", kReject, field<U64Codec>("atMs", &FailedSignInDetail::at_ms),
    field<json::OptionalCodec<TextCodec>>("slot", &FailedSignInDetail::slot, Presence::Optional)};

// T and the form are both given explicitly by the callers, and must belong together: the form's
// member pointers only apply to its own struct. write_compact supplies the buffer and returns
// either the finished text or the error, so no half-written text reaches the caller.
template <class T, const auto& kForm>
json::Result<std::string> encode_form(const T& d) {
  return detail::write_compact([&](Writer& w) { return json::write_form(w, kForm, d); });
}

// The return type is worked out from the reader passed in: a reader that returns a Result of
// GenesisDetail makes this return an optional GenesisDetail. One template thus serves every decode
// function below.
template <class F>
auto decode_with(std::optional<std::string_view> detail, F&& read)
    -> std::optional<typename decltype(read(std::declval<Reader&>()))::value_type> {
  // Absent and empty details are settled before parsing. The emptiness test dereferences the
  // optional, so the check for a value has to come first.
  if (!detail || detail->empty()) return std::nullopt;
  auto v = json::read_document(*detail, read);
  // The parse error is dropped here. A caller sees the same nullopt for no detail, malformed JSON
  // and a refused key; one that needs the reason has to use the matching read function.
  if (!v) return std::nullopt;
  // The value is moved out of the local result, which is valid only after the failure check above.
  return std::move(*v);
}

}  // namespace

// Each detail's writer, text encoder, reader and text decoder, all from its one table.
json::Result<void> serialize_key_ids(Writer& w, const KeyIds& d) {
  return json::write_form(w, kKeyIdsForm, d);
}

// Leaves the caller's reader in use after the object, so key ids can be read in the middle of a
// larger document. The text decoders instead go through read_document with a complete text.
json::Result<KeyIds> read_key_ids(Reader& r) { return json::read_form(r, kKeyIdsForm); }

json::Result<void> serialize_genesis_detail(Writer& w, const GenesisDetail& d) {
  return json::write_form(w, kGenesisForm, d);
}
json::Result<GenesisDetail> read_genesis_detail(Reader& r) {
  return json::read_form(r, kGenesisForm);
}
// Writes the same members as serialize_genesis_detail, but into its own string. Use the serialize
// function when the detail has to go inside an object that is already being written.
json::Result<std::string> encode_genesis_detail(const GenesisDetail& d) {
  return encode_form<GenesisDetail, kGenesisForm>(d);
}
std::optional<GenesisDetail> decode_genesis_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_genesis_detail);
}

json::Result<void> serialize_enrollment_detail(Writer& w, const EnrollmentDetail& d) {
  return json::write_form(w, kEnrollmentForm, d);
}
json::Result<EnrollmentDetail> read_enrollment_detail(Reader& r) {
  return json::read_form(r, kEnrollmentForm);
}
json::Result<std::string> encode_enrollment_detail(const EnrollmentDetail& d) {
  return encode_form<EnrollmentDetail, kEnrollmentForm>(d);
}
// A profile that decode_staff_profile refuses makes the whole enrollment nullopt; the two keys are
// not returned on their own.
std::optional<EnrollmentDetail> decode_enrollment_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_enrollment_detail);
}

json::Result<void> serialize_registration_detail(Writer& w, const RegistrationDetail& d) {
  return json::write_form(w, kRegistrationForm, d);
}
json::Result<RegistrationDetail> read_registration_detail(Reader& r) {
  return json::read_form(r, kRegistrationForm);
}
json::Result<std::string> encode_registration_detail(const RegistrationDetail& d) {
  return encode_form<RegistrationDetail, kRegistrationForm>(d);
}
std::optional<RegistrationDetail> decode_registration_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_registration_detail);
}

json::Result<void> serialize_removed_detail(Writer& w, const RemovedDetail& d) {
  return json::write_form(w, kRemovedForm, d);
}
json::Result<RemovedDetail> read_removed_detail(Reader& r) {
  return json::read_form(r, kRemovedForm);
}
json::Result<std::string> encode_removed_detail(const RemovedDetail& d) {
  return encode_form<RemovedDetail, kRemovedForm>(d);
}
std::optional<RemovedDetail> decode_removed_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_removed_detail);
}

json::Result<void> serialize_keys_rotated_detail(Writer& w, const KeysRotatedDetail& d) {
  return json::write_form(w, kKeysRotatedForm, d);
}
json::Result<KeysRotatedDetail> read_keys_rotated_detail(Reader& r) {
  return json::read_form(r, kKeysRotatedForm);
}
json::Result<std::string> encode_keys_rotated_detail(const KeysRotatedDetail& d) {
  return encode_form<KeysRotatedDetail, kKeysRotatedForm>(d);
}
// The result is all or nothing: with a good "vault" but a "clinicalPending" that is not a boolean,
// the caller gets nullopt and no partly filled struct.
std::optional<KeysRotatedDetail> decode_keys_rotated_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_keys_rotated_detail);
}

json::Result<void> serialize_clinical_rotated_detail(Writer& w, const ClinicalRotatedDetail& d) {
  return json::write_form(w, kClinicalRotatedForm, d);
}
json::Result<ClinicalRotatedDetail> read_clinical_rotated_detail(Reader& r) {
  return json::read_form(r, kClinicalRotatedForm);
}
json::Result<std::string> encode_clinical_rotated_detail(const ClinicalRotatedDetail& d) {
  return encode_form<ClinicalRotatedDetail, kClinicalRotatedForm>(d);
}
std::optional<ClinicalRotatedDetail> decode_clinical_rotated_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_clinical_rotated_detail);
}

json::Result<void> serialize_recovery_configured_detail(Writer& w,
                                                        const RecoveryConfiguredDetail& d) {
  return json::write_form(w, kRecoveryConfiguredForm, d);
}
json::Result<RecoveryConfiguredDetail> read_recovery_configured_detail(Reader& r) {
  return json::read_form(r, kRecoveryConfiguredForm);
}
json::Result<std::string> encode_recovery_configured_detail(const RecoveryConfiguredDetail& d) {
  return encode_form<RecoveryConfiguredDetail, kRecoveryConfiguredForm>(d);
}
std::optional<RecoveryConfiguredDetail> decode_recovery_configured_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_recovery_configured_detail);
}

json::Result<void> serialize_key_granted_detail(Writer& w, const KeyGrantedDetail& d) {
  return json::write_form(w, kKeyGrantedForm, d);
}
json::Result<KeyGrantedDetail> read_key_granted_detail(Reader& r) {
  return json::read_form(r, kKeyGrantedForm);
}
json::Result<std::string> encode_key_granted_detail(const KeyGrantedDetail& d) {
  return encode_form<KeyGrantedDetail, kKeyGrantedForm>(d);
}
std::optional<KeyGrantedDetail> decode_key_granted_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_key_granted_detail);
}

json::Result<void> serialize_key_received_detail(Writer& w, const KeyReceivedDetail& d) {
  return json::write_form(w, kKeyReceivedForm, d);
}
json::Result<KeyReceivedDetail> read_key_received_detail(Reader& r) {
  return json::read_form(r, kKeyReceivedForm);
}
json::Result<std::string> encode_key_received_detail(const KeyReceivedDetail& d) {
  return encode_form<KeyReceivedDetail, kKeyReceivedForm>(d);
}
std::optional<KeyReceivedDetail> decode_key_received_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_key_received_detail);
}

// Works on a single list element. The hash is written as it stands, so a record built by hand
// should already have its hash in lower case to match those from
// acknowledged_records_from_witness.
json::Result<void> serialize_acknowledged_record(Writer& w, const AcknowledgedRecord& d) {
  return json::write_form(w, kAcknowledgedForm, d);
}

json::Result<AcknowledgedRecord> read_acknowledged_record(Reader& r) {
  return json::read_form(r, kAcknowledgedForm);
}

// Takes a finished detail and does not touch its hashes, unlike encode_acknowledgement_detail,
// which starts from witness records and lowers them first.
json::Result<void> serialize_acknowledgement_detail(Writer& w, const AcknowledgementDetail& d) {
  return json::write_form(w, kAcknowledgementForm, d);
}

json::Result<AcknowledgementDetail> read_acknowledgement_detail(Reader& r) {
  return json::read_form(r, kAcknowledgementForm);
}

json::Result<void> serialize_restored_detail(Writer& w, const RestoredDetail& d) {
  return json::write_form(w, kRestoredForm, d);
}
json::Result<RestoredDetail> read_restored_detail(Reader& r) {
  return json::read_form(r, kRestoredForm);
}
// To get lower-case hashes in the text, fill the detail's records from
// acknowledged_records_from_witness before calling this.
json::Result<std::string> encode_restored_detail(const RestoredDetail& d) {
  return encode_form<RestoredDetail, kRestoredForm>(d);
}
std::optional<RestoredDetail> decode_restored_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_restored_detail);
}

json::Result<void> serialize_backup_configured_detail(Writer& w, const BackupConfiguredDetail& d) {
  return json::write_form(w, kBackupConfiguredForm, d);
}
json::Result<BackupConfiguredDetail> read_backup_configured_detail(Reader& r) {
  return json::read_form(r, kBackupConfiguredForm);
}
json::Result<std::string> encode_backup_configured_detail(const BackupConfiguredDetail& d) {
  return encode_form<BackupConfiguredDetail, kBackupConfiguredForm>(d);
}
std::optional<BackupConfiguredDetail> decode_backup_configured_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_backup_configured_detail);
}

json::Result<void> serialize_backup_created_detail(Writer& w, const BackupCreatedDetail& d) {
  return json::write_form(w, kBackupCreatedForm, d);
}
json::Result<BackupCreatedDetail> read_backup_created_detail(Reader& r) {
  return json::read_form(r, kBackupCreatedForm);
}
json::Result<std::string> encode_backup_created_detail(const BackupCreatedDetail& d) {
  return encode_form<BackupCreatedDetail, kBackupCreatedForm>(d);
}
std::optional<BackupCreatedDetail> decode_backup_created_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_backup_created_detail);
}

json::Result<void> serialize_change_detail(Writer& w, const ChangeDetail& d) {
  return json::write_form(w, kChangeForm, d);
}
json::Result<ChangeDetail> read_change_detail(Reader& r) { return json::read_form(r, kChangeForm); }
json::Result<std::string> encode_change_detail(const ChangeDetail& d) {
  return encode_form<ChangeDetail, kChangeForm>(d);
}
std::optional<ChangeDetail> decode_change_detail(std::optional<std::string_view> detail) {
  return decode_with(detail, read_change_detail);
}

json::Result<void> serialize_update_started_detail(Writer& w, const UpdateStartedDetail& d) {
  return json::write_form(w, kUpdateStartedForm, d);
}

json::Result<std::string> encode_update_started_detail(const UpdateStartedDetail& d) {
  return encode_form<UpdateStartedDetail, kUpdateStartedForm>(d);
}

json::Result<FailedSignInDetail> read_failed_sign_in_detail(Reader& r) {
  return json::read_form(r, kFailedSignInForm);
}

// Two kinds of absence must be kept apart: nullopt means the detail could not be read, while a
// result with an empty slot is a readable attempt that named none. The form's key names must stay
// in step with the text the unlock writes.
std::optional<FailedSignInDetail> decode_failed_sign_in_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_failed_sign_in_detail);
}

// Copies each record's sequence number and hash, in the given order and with duplicates kept. An
// empty span gives an empty list. The input is left unchanged, since the letters are lowered in a
// copy.
std::vector<AcknowledgedRecord> acknowledged_records_from_witness(
    std::span<const StoredRecord> records) {
  std::vector<AcknowledgedRecord> out;
  out.reserve(records.size());
  for (const StoredRecord& r : records) {
    std::string hash = r.entry_hash;
    // "AB12" becomes "ab12"; digits stay as they are. The cast to unsigned char is needed because
    // tolower is undefined for negative values, which a plain char above 127 can have.
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({r.seq, std::move(hash)});
  }
  return out;
}

// Returns the hashes in the case the text holds. Lowering happens on encoding only, so a detail
// written in another way may need it before hashes are compared.
std::optional<AcknowledgementDetail> decode_acknowledgement_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_acknowledgement_detail);
}

// Takes witness records and not the detail struct, so that every text made here passes through the
// conversion to lower case.
json::Result<std::string> encode_acknowledgement_detail(std::span<const StoredRecord> records) {
  // The entry hashes in lower case, whatever case the witness file held.
  AcknowledgementDetail d;
  d.records = acknowledged_records_from_witness(records);
  return encode_form<AcknowledgementDetail, kAcknowledgementForm>(d);
}

// A value that is present is read by read_key_ids, so the refusal of unknown keys holds here too.
json::Result<std::optional<KeyIds>> read_optional_key_ids(Reader& r) {
  return json::read_json_optional(r, read_key_ids);
}

json::Result<domain::StaffProfile> read_staff_profile(Reader& r) { return decode_staff_profile(r); }

// Expects the list itself at the reader's position, without the object and "records" key that
// surround it in an acknowledgement. One bad element fails the whole list.
json::Result<std::vector<AcknowledgedRecord>> read_acknowledged_record_list(Reader& r) {
  return AcknowledgedList::read(r);
}

}  // namespace hv::app
