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
constexpr auto kReject = json::UnknownKeys::Reject;
constexpr auto kSkip = json::UnknownKeys::Skip;

template <const auto& kForm>
using Nested = json::FormCodec<kForm>;

struct StaffProfileCodec {
  static json::Result<void> write(Writer& w, const domain::StaffProfile& p) {
    return encode_staff_profile(w, p);
  }
  static json::Result<domain::StaffProfile> read(Reader& r) { return decode_staff_profile(r); }
};

constexpr json::Form kKeyIdsForm{"KeyIds", kReject, field<TextCodec>("vault", &KeyIds::vault),
                                 field<TextCodec>("demographics", &KeyIds::demographics),
                                 field<TextCodec>("clinical", &KeyIds::clinical)};

constexpr json::Form kGenesisForm{"GenesisDetail",
                                  kSkip,
                                  field<UuidCodec>("vaultId", &GenesisDetail::vault_id),
                                  field<UuidCodec>("deviceId", &GenesisDetail::device_id),
                                  field<TextCodec>("deviceKey", &GenesisDetail::device_key),
                                  field<json::BoolCodec>("demo", &GenesisDetail::demo),
                                  field<json::OptionalCodec<Nested<kKeyIdsForm>>>(
                                      "keys", &GenesisDetail::keys, Presence::Omitted)};

constexpr json::Form kEnrollmentForm{
    "EnrollmentDetail", kSkip, field<StaffProfileCodec>("staff", &EnrollmentDetail::staff),
    field<TextCodec>("signingKey", &EnrollmentDetail::signing_key),
    field<TextCodec>("agreementKey", &EnrollmentDetail::agreement_key)};

constexpr json::Form kRegistrationForm{
    "RegistrationDetail", kReject,
    field<TextCodec>("demographics", &RegistrationDetail::demographics),
    field<TextCodec>("versions", &RegistrationDetail::versions)};

constexpr json::Form kRemovedForm{"RemovedDetail", kReject,
                                  field<IdCodec<domain::StaffId>>("staff", &RemovedDetail::staff)};

constexpr json::Form kKeysRotatedForm{
    "KeysRotatedDetail", kReject, field<TextCodec>("vault", &KeysRotatedDetail::vault),
    field<TextCodec>("demographics", &KeysRotatedDetail::demographics),
    field<json::BoolCodec>("clinicalPending", &KeysRotatedDetail::clinical_pending)};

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

constexpr json::Form kAcknowledgedForm{
    "AcknowledgedRecord", kReject, field<U64Codec>("seq", &AcknowledgedRecord::seq),
    field<TextCodec>("entryHash", &AcknowledgedRecord::entry_hash)};
using AcknowledgedList = json::ListCodec<Nested<kAcknowledgedForm>>;

constexpr json::Form kAcknowledgementForm{
    "AcknowledgementDetail", kReject,
    field<AcknowledgedList>("records", &AcknowledgementDetail::records)};

constexpr json::Form kRestoredForm{"RestoredDetail",
                                   kReject,
                                   field<TextCodec>("from", &RestoredDetail::from),
                                   field<U64Codec>("heldUntilMs", &RestoredDetail::held_until_ms),
                                   field<U64Codec>("auditSeq", &RestoredDetail::audit_seq),
                                   field<TextCodec>("manifest", &RestoredDetail::manifest),
                                   field<AcknowledgedList>("records", &RestoredDetail::records)};

constexpr json::Form kBackupConfiguredForm{
    "BackupConfiguredDetail", kReject,
    field<json::ListCodec<TextCodec>>("destinations", &BackupConfiguredDetail::destinations)};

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

constexpr json::Form kChangeForm{"ChangeDetail", kReject,
                                 field<UuidCodec>("version", &ChangeDetail::version),
                                 field<TextCodec>("content", &ChangeDetail::content)};

// Read only: the unlock writes this detail by hand. "slot" is null (or, in a
// hand-edited log, missing) when the attempt named no slot.
constexpr json::Form kFailedSignInForm{
    "FailedSignInDetail", kReject, field<U64Codec>("atMs", &FailedSignInDetail::at_ms),
    field<json::OptionalCodec<TextCodec>>("slot", &FailedSignInDetail::slot, Presence::Optional)};

template <class T, const auto& kForm>
json::Result<std::string> encode_form(const T& d) {
  return detail::write_compact([&](Writer& w) { return json::write_form(w, kForm, d); });
}

template <class F>
auto decode_with(std::optional<std::string_view> detail, F&& read)
    -> std::optional<typename decltype(read(std::declval<Reader&>()))::value_type> {
  if (!detail || detail->empty()) return std::nullopt;
  auto v = json::read_document(*detail, read);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Each detail's writer, text encoder, reader and text decoder, all from its one table.
#define HV_DETAIL_WRITER(Name, Type, kForm)                       \
  json::Result<void> serialize_##Name(Writer& w, const Type& d) { \
    return json::write_form(w, kForm, d);                         \
  }
#define HV_DETAIL_READER(Name, Type, kForm) \
  json::Result<Type> read_##Name(Reader& r) { return json::read_form(r, kForm); }
#define HV_DETAIL_TEXT(Name, Type, kForm)                                                        \
  json::Result<std::string> encode_##Name(const Type& d) { return encode_form<Type, kForm>(d); } \
  std::optional<Type> decode_##Name(std::optional<std::string_view> detail) {                    \
    return decode_with(detail, read_##Name);                                                     \
  }
#define HV_DETAIL(Name, Type, kForm)  \
  HV_DETAIL_WRITER(Name, Type, kForm) \
  HV_DETAIL_READER(Name, Type, kForm) \
  HV_DETAIL_TEXT(Name, Type, kForm)

HV_DETAIL_WRITER(key_ids, KeyIds, kKeyIdsForm)
HV_DETAIL_READER(key_ids, KeyIds, kKeyIdsForm)
HV_DETAIL(genesis_detail, GenesisDetail, kGenesisForm)
HV_DETAIL(enrollment_detail, EnrollmentDetail, kEnrollmentForm)
HV_DETAIL(registration_detail, RegistrationDetail, kRegistrationForm)
HV_DETAIL(removed_detail, RemovedDetail, kRemovedForm)
HV_DETAIL(keys_rotated_detail, KeysRotatedDetail, kKeysRotatedForm)
HV_DETAIL(clinical_rotated_detail, ClinicalRotatedDetail, kClinicalRotatedForm)
HV_DETAIL(recovery_configured_detail, RecoveryConfiguredDetail, kRecoveryConfiguredForm)
HV_DETAIL(key_granted_detail, KeyGrantedDetail, kKeyGrantedForm)
HV_DETAIL(key_received_detail, KeyReceivedDetail, kKeyReceivedForm)
HV_DETAIL_WRITER(acknowledged_record, AcknowledgedRecord, kAcknowledgedForm)
HV_DETAIL_READER(acknowledged_record, AcknowledgedRecord, kAcknowledgedForm)
HV_DETAIL_WRITER(acknowledgement_detail, AcknowledgementDetail, kAcknowledgementForm)
HV_DETAIL_READER(acknowledgement_detail, AcknowledgementDetail, kAcknowledgementForm)
HV_DETAIL(restored_detail, RestoredDetail, kRestoredForm)
HV_DETAIL(backup_configured_detail, BackupConfiguredDetail, kBackupConfiguredForm)
HV_DETAIL(backup_created_detail, BackupCreatedDetail, kBackupCreatedForm)
HV_DETAIL(change_detail, ChangeDetail, kChangeForm)
HV_DETAIL_WRITER(update_started_detail, UpdateStartedDetail, kUpdateStartedForm)
#undef HV_DETAIL
#undef HV_DETAIL_TEXT
#undef HV_DETAIL_READER
#undef HV_DETAIL_WRITER

json::Result<std::string> encode_update_started_detail(const UpdateStartedDetail& d) {
  return encode_form<UpdateStartedDetail, kUpdateStartedForm>(d);
}

json::Result<FailedSignInDetail> read_failed_sign_in_detail(Reader& r) {
  return json::read_form(r, kFailedSignInForm);
}

std::optional<FailedSignInDetail> decode_failed_sign_in_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_failed_sign_in_detail);
}

std::vector<AcknowledgedRecord> acknowledged_records_from_witness(
    std::span<const StoredRecord> records) {
  std::vector<AcknowledgedRecord> out;
  out.reserve(records.size());
  for (const StoredRecord& r : records) {
    std::string hash = r.entry_hash;
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({r.seq, std::move(hash)});
  }
  return out;
}

std::optional<AcknowledgementDetail> decode_acknowledgement_detail(
    std::optional<std::string_view> detail) {
  return decode_with(detail, read_acknowledgement_detail);
}

json::Result<std::string> encode_acknowledgement_detail(std::span<const StoredRecord> records) {
  // The entry hashes in lower case, whatever case the witness file held.
  AcknowledgementDetail d;
  d.records = acknowledged_records_from_witness(records);
  return encode_form<AcknowledgementDetail, kAcknowledgementForm>(d);
}

json::Result<std::optional<KeyIds>> read_optional_key_ids(Reader& r) {
  return json::read_json_optional(r, read_key_ids);
}

json::Result<domain::StaffProfile> read_staff_profile(Reader& r) { return decode_staff_profile(r); }

json::Result<std::vector<AcknowledgedRecord>> read_acknowledged_record_list(Reader& r) {
  return AcknowledgedList::read(r);
}

}  // namespace hv::app
