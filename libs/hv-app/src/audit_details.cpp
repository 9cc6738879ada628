/*
 * Turns the detail structs of audit entries into compact JSON text and back. A serialize_ function
 * writes one struct as an object, and an encode_ function wraps it to give a string or an error.
 * In the other direction a read_ function fills a struct with the help of a field table, and a
 * decode_ function wraps it to give an optional. Key names therefore stand both in a serializer
 * and in a table, and the two have to agree. The functions share no mutable state, so they can be
 * called in any order.
 */
#include <hv/app/audit/details.hpp>
#include <hv/app/json_fields.hpp>
#include <hv/app/staff_forms.hpp>

#include "form_util.hpp"

namespace hv::app {

using detail::assign;
using json::Reader;
using json::Writer;

namespace {

// What read_struct is told to do with keys that aren't in a table. The genesis and enrollment
// readers pass kSkip, the other readers here kReject, so adding a key to one of those other
// details makes text written with it unreadable to code that has the old table.
constexpr auto kReject = json::UnknownKeys::Reject;
constexpr auto kSkip = json::UnknownKeys::Skip;

// The Writer takes a key and its value as two calls in this order, and these helpers keep the pair
// together. Text such as hashes and keys is written as given, with no check of its form.
void text_member(Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string_value(value);
}
void uuid_member(Writer& w, std::string_view key, const hv::Uuid& id) {
  w.key(key);
  write_json_uuid(w, id);
}
void u64_member(Writer& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.u64_value(v);
}

// write_compact supplies the Writer and the lambda binds the struct to it, so one wrapper serves
// all the serializers. An error from a serializer becomes the result in place of a string.
template <class T, class F>
json::Result<std::string> encode_with(const T& d, F&& serialize) {
  return detail::write_compact([&](Writer& w) { return serialize(w, d); });
}

// The return type follows from the reader: one that returns json::Result<RemovedDetail> makes this
// return std::optional<RemovedDetail>. The cause of a failure isn't passed on, so a caller can't
// tell an absent detail from a malformed one.
template <class F>
auto decode_with(std::optional<std::string_view> detail, F&& read)
    -> std::optional<typename decltype(read(std::declval<Reader&>()))::value_type> {
  // An absent detail and an empty text are answered before parsing, as neither holds a document.
  if (!detail || detail->empty()) return std::nullopt;
  auto v = json::read_document(*detail, read);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Shared by the acknowledgement and restore details, which list their records in the same form. An
// empty list is written as [].
json::Result<void> write_records(Writer& w, const std::vector<AcknowledgedRecord>& records) {
  w.begin_array();
  for (const AcknowledgedRecord& r : records) HV_TRY_VOID(serialize_acknowledged_record(w, r));
  w.end_array();
  return {};
}

// A name's position in its table is the index its read function gets, so entries can't be moved or
// inserted without changing the branches there. Swapping two text members, such as vault and
// demographics, would still decode but put each value in the other's place. Only keys carries
// false, as serialize_genesis_detail may leave it out.
constexpr json::FieldShape kGenesisFields[] = {
    {"vaultId"}, {"deviceId"}, {"deviceKey"}, {"demo"}, {"keys", false}};
constexpr json::FieldShape kKeyIdsFields[] = {{"vault"}, {"demographics"}, {"clinical"}};
constexpr json::FieldShape kEnrollmentFields[] = {{"staff"}, {"signingKey"}, {"agreementKey"}};
constexpr json::FieldShape kRegistrationFields[] = {{"demographics"}, {"versions"}};
constexpr json::FieldShape kRemovedFields[] = {{"staff"}};
constexpr json::FieldShape kKeysRotatedFields[] = {{"vault"}, {"demographics"}, {"clinicalPending"}};
constexpr json::FieldShape kClinicalRotatedFields[] = {{"clinical"}, {"unreadable"}};
constexpr json::FieldShape kRecoveryFields[] = {{"principal"}, {"signingKey"}, {"agreementKey"}};
constexpr json::FieldShape kKeyGrantedFields[] = {{"staff"}, {"clinical"}};
constexpr json::FieldShape kKeyReceivedFields[] = {{"clinical"}};
constexpr json::FieldShape kAcknowledgementFields[] = {{"records"}};
// Describes one element of a records list, while kAcknowledgementFields and kRestoredFields name
// the list itself.
constexpr json::FieldShape kAcknowledgedFields[] = {{"seq"}, {"entryHash"}};
constexpr json::FieldShape kRestoredFields[] = {
    {"from"}, {"heldUntilMs"}, {"auditSeq"}, {"manifest"}, {"records"}};
constexpr json::FieldShape kBackupConfiguredFields[] = {{"destinations"}};
constexpr json::FieldShape kBackupCreatedFields[] = {{"id"}, {"auditSeq"}, {"stored"}, {"manifest"}};
constexpr json::FieldShape kChangeFields[] = {{"version"}, {"content"}};

}  // namespace

// ---- Encoders -------------------------------------------------------------------

json::Result<void> serialize_key_ids(Writer& w, const KeyIds& d) {
  // Writes a whole object and no key, so it can stand as the value of the keys member in the
  // genesis detail, where the caller has written the key.
  w.begin_object();
  text_member(w, "vault", d.vault);
  text_member(w, "demographics", d.demographics);
  text_member(w, "clinical", d.clinical);
  w.end_object();
  return {};
}

json::Result<void> serialize_genesis_detail(Writer& w, const GenesisDetail& d) {
  w.begin_object();
  uuid_member(w, "vaultId", d.vault_id);
  uuid_member(w, "deviceId", d.device_id);
  text_member(w, "deviceKey", d.device_key);
  w.key("demo");
  w.bool_value(d.demo);
  // Unset keys leave the member out instead of writing null. The table entry marked false lets
  // such a text be read back.
  if (d.keys) {
    w.key("keys");
    HV_TRY_VOID(serialize_key_ids(w, *d.keys));
  }
  w.end_object();
  return {};
}

json::Result<void> serialize_enrollment_detail(Writer& w, const EnrollmentDetail& d) {
  w.begin_object();
  w.key("staff");
  // This encoder can fail. Its error then ends the function before the object is closed, and
  // encode_with returns the error, not the partial text.
  HV_TRY_VOID(encode_staff_profile(w, d.staff));
  text_member(w, "signingKey", d.signing_key);
  text_member(w, "agreementKey", d.agreement_key);
  w.end_object();
  return {};
}

json::Result<void> serialize_registration_detail(Writer& w, const RegistrationDetail& d) {
  w.begin_object();
  text_member(w, "demographics", d.demographics);
  text_member(w, "versions", d.versions);
  w.end_object();
  return {};
}

json::Result<void> serialize_removed_detail(Writer& w, const RemovedDetail& d) {
  w.begin_object();
  // Written as a bare UUID: the text doesn't say that it is a staff id, and read_removed_detail
  // restores the type by filling d.staff.
  uuid_member(w, "staff", d.staff.uuid);
  w.end_object();
  return {};
}

json::Result<void> serialize_keys_rotated_detail(Writer& w, const KeysRotatedDetail& d) {
  w.begin_object();
  text_member(w, "vault", d.vault);
  text_member(w, "demographics", d.demographics);
  // Clinical appears here as a flag, not as text; the clinical text has its own detail, written by
  // serialize_clinical_rotated_detail.
  w.key("clinicalPending");
  w.bool_value(d.clinical_pending);
  w.end_object();
  return {};
}

json::Result<void> serialize_clinical_rotated_detail(Writer& w, const ClinicalRotatedDetail& d) {
  w.begin_object();
  text_member(w, "clinical", d.clinical);
  // A zero is written out as well, because the key isn't marked optional in
  // kClinicalRotatedFields.
  u64_member(w, "unreadable", d.unreadable);
  w.end_object();
  return {};
}

json::Result<void> serialize_recovery_configured_detail(Writer& w,
                                                        const RecoveryConfiguredDetail& d) {
  w.begin_object();
  // principal is a plain UUID in the struct, not wrapped in a staff id as in RemovedDetail, so it
  // is passed on directly.
  uuid_member(w, "principal", d.principal);
  text_member(w, "signingKey", d.signing_key);
  text_member(w, "agreementKey", d.agreement_key);
  w.end_object();
  return {};
}

json::Result<void> serialize_key_granted_detail(Writer& w, const KeyGrantedDetail& d) {
  w.begin_object();
  uuid_member(w, "staff", d.staff.uuid);
  text_member(w, "clinical", d.clinical);
  w.end_object();
  return {};
}

json::Result<void> serialize_key_received_detail(Writer& w, const KeyReceivedDetail& d) {
  w.begin_object();
  text_member(w, "clinical", d.clinical);
  w.end_object();
  return {};
}

// Writes one element; write_records puts the array around it. The reader for this form is
// read_acknowledged_record, so the two must change together.
json::Result<void> serialize_acknowledged_record(Writer& w, const AcknowledgedRecord& d) {
  w.begin_object();
  u64_member(w, "seq", d.seq);
  text_member(w, "entryHash", d.entry_hash);
  w.end_object();
  return {};
}

json::Result<void> serialize_acknowledgement_detail(Writer& w, const AcknowledgementDetail& d) {
  w.begin_object();
  // The list is the only member, yet it sits inside an object, because kAcknowledgementFields
  // expects a records key and not a bare array.
  w.key("records");
  HV_TRY_VOID(write_records(w, d.records));
  w.end_object();
  return {};
}

json::Result<void> serialize_restored_detail(Writer& w, const RestoredDetail& d) {
  w.begin_object();
  text_member(w, "from", d.from);
  u64_member(w, "heldUntilMs", d.held_until_ms);
  u64_member(w, "auditSeq", d.audit_seq);
  text_member(w, "manifest", d.manifest);
  w.key("records");
  // The same list form as in an acknowledgement, so a change to the records affects both kinds of
  // detail.
  HV_TRY_VOID(write_records(w, d.records));
  w.end_object();
  return {};
}

json::Result<void> serialize_backup_configured_detail(Writer& w, const BackupConfiguredDetail& d) {
  w.begin_object();
  w.key("destinations");
  // With no destinations this gives {"destinations":[]}, not a missing key, so the text reads back
  // as an empty list.
  w.begin_array();
  for (const std::string& s : d.destinations) w.string_value(s);
  w.end_array();
  w.end_object();
  return {};
}

json::Result<void> serialize_backup_created_detail(Writer& w, const BackupCreatedDetail& d) {
  w.begin_object();
  text_member(w, "id", d.id);
  u64_member(w, "auditSeq", d.audit_seq);
  u64_member(w, "stored", d.stored);
  text_member(w, "manifest", d.manifest);
  w.end_object();
  return {};
}

json::Result<void> serialize_update_started_detail(Writer& w, const UpdateStartedDetail& d) {
  w.begin_object();
  text_member(w, "from", d.from);
  text_member(w, "to", d.to);
  text_member(w, "channel", d.channel);
  w.end_object();
  return {};
}

json::Result<void> serialize_change_detail(Writer& w, const ChangeDetail& d) {
  w.begin_object();
  // The UUID writer and the text writer aren't interchangeable here: read_change_detail reads
  // version as a UUID and content as plain text.
  uuid_member(w, "version", d.version);
  text_member(w, "content", d.content);
  w.end_object();
  return {};
}

// Makes the public encoder from a serializer of the same name: with removed_detail and
// RemovedDetail it defines encode_removed_detail, which hands serialize_removed_detail to
// encode_with. A name without a matching serialize_ function doesn't compile.
#define HV_ENCODE_DETAIL(Name, Type)                       \
  json::Result<std::string> encode_##Name(const Type& d) { \
    return encode_with(d, serialize_##Name);               \
  }
// The acknowledgement detail isn't in this list, because its encoder takes StoredRecord values and
// is written out below.
HV_ENCODE_DETAIL(genesis_detail, GenesisDetail)
HV_ENCODE_DETAIL(enrollment_detail, EnrollmentDetail)
HV_ENCODE_DETAIL(registration_detail, RegistrationDetail)
HV_ENCODE_DETAIL(removed_detail, RemovedDetail)
HV_ENCODE_DETAIL(keys_rotated_detail, KeysRotatedDetail)
HV_ENCODE_DETAIL(clinical_rotated_detail, ClinicalRotatedDetail)
HV_ENCODE_DETAIL(recovery_configured_detail, RecoveryConfiguredDetail)
HV_ENCODE_DETAIL(key_granted_detail, KeyGrantedDetail)
HV_ENCODE_DETAIL(key_received_detail, KeyReceivedDetail)
HV_ENCODE_DETAIL(restored_detail, RestoredDetail)
HV_ENCODE_DETAIL(backup_configured_detail, BackupConfiguredDetail)
HV_ENCODE_DETAIL(backup_created_detail, BackupCreatedDetail)
HV_ENCODE_DETAIL(update_started_detail, UpdateStartedDetail)
HV_ENCODE_DETAIL(change_detail, ChangeDetail)
#undef HV_ENCODE_DETAIL

json::Result<std::string> encode_acknowledgement_detail(std::span<const StoredRecord> records) {
  // Cuts each stored record down to its seq and entry hash; the signature, the member and the time
  // don't go into the detail. Order and duplicates are kept, and an empty span gives
  // {"records":[]}.
  AcknowledgementDetail d;
  d.records.reserve(records.size());
  for (const StoredRecord& r : records) d.records.push_back({r.seq, r.entry_hash});
  return encode_with(d, serialize_acknowledgement_detail);
}

// ---- Record readers ---------------------------------------------------------------

json::Result<KeyIds> read_key_ids(Reader& r) {
  // Starts from an empty struct and fills it member by member. When a field fails, HV_TRY_VOID
  // returns the error before d is returned, so a half-filled struct isn't handed out. The struct
  // readers below work the same way.
  KeyIds d;
  HV_TRY_VOID(
      json::read_struct(r, {"KeyIds", kKeyIdsFields, kReject}, [&](std::size_t i, Reader& rr) {
        // Chooses the target by table position: 0 is vault, 1 demographics and 2 clinical. One
        // read call serves them all, as each is text.
        return assign(i == 0   ? d.vault
                      : i == 1 ? d.demographics
                               : d.clinical,
                      json::read_json_string(rr));
      }));
  return d;
}

// Adapts read_key_ids to an optional result, which is what assign needs for the keys member of the
// genesis detail.
json::Result<std::optional<KeyIds>> read_optional_key_ids(Reader& r) {
  return json::read_json_optional(r, read_key_ids);
}

json::Result<GenesisDetail> read_genesis_detail(Reader& r) {
  GenesisDetail d;
  // kSkip applies to this object's own keys. The nested keys object is read by read_key_ids with
  // kReject, so the leniency doesn't extend into it.
  HV_TRY_VOID(json::read_struct(r, {"GenesisDetail", kGenesisFields, kSkip},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  switch (i) {
                                    case 0:
                                      return assign(d.vault_id, read_json_uuid(rr));
                                    case 1:
                                      return assign(d.device_id, read_json_uuid(rr));
                                    case 2:
                                      return assign(d.device_key, json::read_json_string(rr));
                                    case 3:
                                      return assign(d.demo, json::read_json_bool(rr));
                                    // Position 4, keys. It is written as default so that every
                                    // path of the lambda returns a value. When the text has no
                                    // such member, d.keys stays unset.
                                    default:
                                      return assign(d.keys, read_optional_key_ids(rr));
                                  }
                                }));
  return d;
}

// Gives the profile decoder a name in the read_ pattern. How unknown keys inside the profile are
// treated is decided there, not by the kSkip that the enrollment reader passes.
json::Result<domain::StaffProfile> read_staff_profile(Reader& r) { return decode_staff_profile(r); }

json::Result<EnrollmentDetail> read_enrollment_detail(Reader& r) {
  EnrollmentDetail d;
  HV_TRY_VOID(json::read_struct(r, {"EnrollmentDetail", kEnrollmentFields, kSkip},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  switch (i) {
                                    case 0:
                                      return assign(d.staff, read_staff_profile(rr));
                                    case 1:
                                      return assign(d.signing_key, json::read_json_string(rr));
                                    // Position 2, agreementKey. Like signingKey it stays text, so
                                    // a badly formed key isn't noticed at this point.
                                    default:
                                      return assign(d.agreement_key, json::read_json_string(rr));
                                  }
                                }));
  return d;
}

json::Result<RegistrationDetail> read_registration_detail(Reader& r) {
  RegistrationDetail d;
  HV_TRY_VOID(json::read_struct(
      r, {"RegistrationDetail", kRegistrationFields, kReject}, [&](std::size_t i, Reader& rr) {
        // Position 0 is demographics, 1 is versions. Both are text, so the compiler wouldn't catch
        // the two being mixed up.
        return assign(i == 0 ? d.demographics : d.versions, json::read_json_string(rr));
      }));
  return d;
}

json::Result<RemovedDetail> read_removed_detail(Reader& r) {
  RemovedDetail d;
  // The table has one entry, so the index can only be 0 and the lambda ignores it. A second entry
  // would need a branch here, or both values would land in the same member.
  HV_TRY_VOID(json::read_struct(
      r, {"RemovedDetail", kRemovedFields, kReject},
      [&](std::size_t, Reader& rr) { return assign(d.staff.uuid, read_json_uuid(rr)); }));
  return d;
}

json::Result<KeysRotatedDetail> read_keys_rotated_detail(Reader& r) {
  KeysRotatedDetail d;
  HV_TRY_VOID(json::read_struct(r, {"KeysRotatedDetail", kKeysRotatedFields, kReject},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  // Position 2 is the flag. It is split off first because it needs
                                  // the boolean reader, which leaves the two text members to share
                                  // one call.
                                  if (i == 2)
                                    return assign(d.clinical_pending, json::read_json_bool(rr));
                                  return assign(i == 0 ? d.vault : d.demographics,
                                                json::read_json_string(rr));
                                }));
  return d;
}

json::Result<ClinicalRotatedDetail> read_clinical_rotated_detail(Reader& r) {
  ClinicalRotatedDetail d;
  HV_TRY_VOID(json::read_struct(r, {"ClinicalRotatedDetail", kClinicalRotatedFields, kReject},
                                [&](std::size_t i, Reader& rr) {
                                  // The branches read different JSON types into different members.
                                  // The conditional works because assign gives a common result
                                  // type for both.
                                  return i == 0 ? assign(d.clinical, json::read_json_string(rr))
                                                : assign(d.unreadable, json::read_json_u64(rr));
                                }));
  return d;
}

json::Result<RecoveryConfiguredDetail> read_recovery_configured_detail(Reader& r) {
  RecoveryConfiguredDetail d;
  HV_TRY_VOID(json::read_struct(r, {"RecoveryConfiguredDetail", kRecoveryFields, kReject},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  // Only principal is turned into a typed value; the two keys
                                  // after it are taken as text.
                                  if (i == 0) return assign(d.principal, read_json_uuid(rr));
                                  return assign(i == 1 ? d.signing_key : d.agreement_key,
                                                json::read_json_string(rr));
                                }));
  return d;
}

json::Result<KeyGrantedDetail> read_key_granted_detail(Reader& r) {
  KeyGrantedDetail d;
  HV_TRY_VOID(json::read_struct(r, {"KeyGrantedDetail", kKeyGrantedFields, kReject},
                                [&](std::size_t i, Reader& rr) {
                                  return i == 0 ? assign(d.staff.uuid, read_json_uuid(rr))
                                                : assign(d.clinical, json::read_json_string(rr));
                                }));
  return d;
}

json::Result<KeyReceivedDetail> read_key_received_detail(Reader& r) {
  KeyReceivedDetail d;
  HV_TRY_VOID(json::read_struct(
      r, {"KeyReceivedDetail", kKeyReceivedFields, kReject},
      [&](std::size_t, Reader& rr) { return assign(d.clinical, json::read_json_string(rr)); }));
  return d;
}

// The hash stays text, so a value that isn't valid hex still decodes and is left to whatever code
// parses it. seq is read as an unsigned number, matching u64_member on the writing side.
json::Result<AcknowledgedRecord> read_acknowledged_record(Reader& r) {
  AcknowledgedRecord d;
  HV_TRY_VOID(json::read_struct(r, {"AcknowledgedRecord", kAcknowledgedFields, kReject},
                                [&](std::size_t i, Reader& rr) {
                                  return i == 0 ? assign(d.seq, json::read_json_u64(rr))
                                                : assign(d.entry_hash, json::read_json_string(rr));
                                }));
  return d;
}

// The counterpart of write_records, used by both details that have a records member, so they
// accept the same form of list.
json::Result<std::vector<AcknowledgedRecord>> read_acknowledged_record_list(Reader& r) {
  return json::read_json_list(r, read_acknowledged_record);
}

json::Result<AcknowledgementDetail> read_acknowledgement_detail(Reader& r) {
  AcknowledgementDetail d;
  // Unknown keys are refused on both levels, in this object and in each record, as
  // read_acknowledged_record passes kReject too.
  HV_TRY_VOID(json::read_struct(r, {"AcknowledgementDetail", kAcknowledgementFields, kReject},
                                [&](std::size_t, Reader& rr) {
                                  return assign(d.records, read_acknowledged_record_list(rr));
                                }));
  return d;
}

json::Result<RestoredDetail> read_restored_detail(Reader& r) {
  RestoredDetail d;
  HV_TRY_VOID(json::read_struct(r, {"RestoredDetail", kRestoredFields, kReject},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  switch (i) {
                                    case 0:
                                      return assign(d.from, json::read_json_string(rr));
                                    case 1:
                                      return assign(d.held_until_ms, json::read_json_u64(rr));
                                    case 2:
                                      return assign(d.audit_seq, json::read_json_u64(rr));
                                    case 3:
                                      return assign(d.manifest, json::read_json_string(rr));
                                    // Position 4, records. A field added to kRestoredFields after
                                    // it would also land in this branch, so it would need a case
                                    // of its own.
                                    default:
                                      return assign(d.records, read_acknowledged_record_list(rr));
                                  }
                                }));
  return d;
}

json::Result<BackupConfiguredDetail> read_backup_configured_detail(Reader& r) {
  BackupConfiguredDetail d;
  // Accepts the plain string array that serialize_backup_configured_detail writes. The strings
  // aren't interpreted here.
  HV_TRY_VOID(json::read_struct(r, {"BackupConfiguredDetail", kBackupConfiguredFields, kReject},
                                [&](std::size_t, Reader& rr) {
                                  return assign(d.destinations, json::read_json_string_list(rr));
                                }));
  return d;
}

json::Result<BackupCreatedDetail> read_backup_created_detail(Reader& r) {
  BackupCreatedDetail d;
  HV_TRY_VOID(json::read_struct(r, {"BackupCreatedDetail", kBackupCreatedFields, kReject},
                                [&](std::size_t i, Reader& rr) -> json::Result<void> {
                                  switch (i) {
                                    case 0:
                                      return assign(d.id, json::read_json_string(rr));
                                    case 1:
                                      return assign(d.audit_seq, json::read_json_u64(rr));
                                    case 2:
                                      // Goes through read_json_count, while auditSeq goes through
                                      // read_json_u64, although u64_member writes both of them.
                                      return assign(d.stored, json::read_json_count(rr));
                                    default:
                                      return assign(d.manifest, json::read_json_string(rr));
                                  }
                                }));
  return d;
}

json::Result<ChangeDetail> read_change_detail(Reader& r) {
  ChangeDetail d;
  HV_TRY_VOID(json::read_struct(r, {"ChangeDetail", kChangeFields, kReject},
                                [&](std::size_t i, Reader& rr) {
                                  // For {"version":"<uuid>","content":"ab"} the lambda runs with
                                  // index 0 for the UUID and with index 1 for the text ab.
                                  return i == 0 ? assign(d.version, read_json_uuid(rr))
                                                : assign(d.content, json::read_json_string(rr));
                                }));
  return d;
}

// ---- Decoders -----------------------------------------------------------------------

#define HV_DECODE_DETAIL(Name, Type)                                          \
  std::optional<Type> decode_##Name(std::optional<std::string_view> detail) { \
    return decode_with(detail, read_##Name);                                  \
  }
// Each line here makes a public decoder: with removed_detail it is decode_removed_detail, which
// hands read_removed_detail to decode_with. The name has to match a read_ function, and the type
// has to be the one that function yields. decode_removed_detail gives nullopt for an absent
// detail, for an empty text and for an object with a key beside staff, since its reader passes
// kReject.
HV_DECODE_DETAIL(genesis_detail, GenesisDetail)
HV_DECODE_DETAIL(enrollment_detail, EnrollmentDetail)
HV_DECODE_DETAIL(registration_detail, RegistrationDetail)
HV_DECODE_DETAIL(removed_detail, RemovedDetail)
HV_DECODE_DETAIL(keys_rotated_detail, KeysRotatedDetail)
HV_DECODE_DETAIL(clinical_rotated_detail, ClinicalRotatedDetail)
HV_DECODE_DETAIL(recovery_configured_detail, RecoveryConfiguredDetail)
HV_DECODE_DETAIL(key_granted_detail, KeyGrantedDetail)
HV_DECODE_DETAIL(key_received_detail, KeyReceivedDetail)
HV_DECODE_DETAIL(acknowledgement_detail, AcknowledgementDetail)
HV_DECODE_DETAIL(restored_detail, RestoredDetail)
HV_DECODE_DETAIL(backup_configured_detail, BackupConfiguredDetail)
HV_DECODE_DETAIL(backup_created_detail, BackupCreatedDetail)
HV_DECODE_DETAIL(change_detail, ChangeDetail)
#undef HV_DECODE_DETAIL

}  // namespace hv::app
