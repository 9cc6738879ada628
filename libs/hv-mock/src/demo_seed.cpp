/*
 * Turns a generated dataset into a stored vault. Vault creation is handed the members and a
 * callback, and the callback seeds the patients one by one through the context it receives. For
 * each patient, fresh keys are drawn, the versions are sealed and chained, the flags and digests
 * are derived, and only then are rows inserted; an audit entry with the digests follows. Any
 * failure is returned at once, leaving earlier inserts to the surrounding transaction.
 */
#include <hv/mock/demo_seed.hpp>

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/clinical_flags.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/repo.hpp>

#include <array>
#include <limits>

namespace hv::mock {

// Seeding writes the vault through the application's own forms and rules.
using namespace hv::app;

std::uint64_t recorded_ms(hv::Timestamp at) noexcept {
  // A negative second with nanoseconds below one second stays below 0.
  if (at.secs < 0) return 0;
  // The limit leaves room for the milliseconds added below, so the sum still fits in a signed
  // 64-bit number. Ordinary times are simply converted: 1 second and 500'000'000 nanoseconds give
  // 1500.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  const std::int64_t secs = at.secs > kMaxSecs ? kMaxSecs : at.secs;
  return static_cast<std::uint64_t>(secs) * 1000U + at.nanos / 1'000'000U;
}

namespace {

// Combines the version's recorded time with ten random bytes, so ids follow the recorded times and
// versions from the same millisecond still get different ids.
AppResult<hv::Uuid> version_id_at(std::uint64_t ms) {
  std::array<std::uint8_t, 10> random{};
  HV_TRY_VOID(crypto::fill_random_bytes(random));
  return domain::make_time_ordered_id(ms, random);
}

// Encrypts one patient key under a vault key, passing along the patient and the kind of key, and
// copies the result into the store's byte type. The literal 1 is the same number as the key_epoch
// of the patient row and the version headers, so they have to change together.
AppResult<store::ByteString> wrap(const crypto::SecretKey32& under, const hv::Uuid& patient,
                                  crypto::PatientKeyKind kind, const crypto::SecretKey32& key) {
  HV_TRY(crypto::Bytes wrapped, crypto::wrap_patient_key(under, patient.bytes, kind, 1, key));
  return store::ByteString(wrapped.begin(), wrapped.end());
}

}  // namespace

// All sealing and hashing for the patient is finished before the first insert, so a missing author
// or a crypto failure writes nothing for this patient. A failed insert can leave rows behind,
// which is why the caller needs an open transaction.
AppResult<SeedOutcome> seed_vault_data(store::VaultDb& db, const DemoPatient& patient,
                                       const crypto::SecretKey32& vault_demographics_key,
                                       const crypto::SecretKey32& vault_clinical_key,
                                       const RecordKindTags& tags, const StaffKeyMap& staff_keys) {
  // The demographics key seals only the demographics; the clinical key seals the record versions
  // and the flags.
  HV_TRY(const crypto::SecretKey32 demographics_key, crypto::generate_patient_key());
  HV_TRY(const crypto::SecretKey32 clinical_key, crypto::generate_patient_key());

  std::vector<store::RecordVersionRow> rows;
  std::vector<FlagVersion> counted;
  for (const DemoRecord& record : patient.records) {
    // The parent starts empty for each record, so chains never cross records. Three versions get
    // the parents none, first and second.
    std::optional<VersionParent> parent;
    for (std::size_t i = 0; i < record.versions.size(); ++i) {
      const DemoRecordVersion& v = record.versions[i];
      const auto author = staff_keys.find(v.author);
      if (author == staff_keys.end()) return hv::fail(AppError::integrity("unknown author"));
      const std::uint64_t ms = recorded_ms(v.recorded_at);
      RecordVersionHeader header;
      HV_TRY(header.version_id, version_id_at(ms));
      header.record_id = record.id;
      header.patient_id = patient.id;
      header.author_id = v.author;
      header.hlc_wall_ms = ms;
      // The version's position serves as the counter, which keeps versions of one record ordered
      // even when they share a millisecond. It stops at the maximum instead of wrapping to 0.
      header.hlc_counter = i > std::numeric_limits<std::uint32_t>::max()
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(i);
      header.key_epoch = 1;
      header.kind = domain::record_kind(v.record);
      header.parent = parent;
      HV_TRY(store::RecordVersionRow row,
             seal_record_version(clinical_key, tags, author->second.signing, header, v.recorded_at,
                                 v.change, v.record));
      // The id and signature must be read before the row is moved away on the next line.
      parent = VersionParent{hv::Uuid{row.version_id}, hash_parent_signature(row.signature)};
      rows.push_back(std::move(row));
    }
    if (!record.versions.empty()) {
      const DemoRecordVersion& latest = record.versions.back();
      // Only the latest version of a record can count towards the flags, and a record whose latest
      // version is entered in error contributes nothing. The pointer stored here refers into the
      // patient argument, which outlives the list.
      if (!std::holds_alternative<domain::EnteredInError>(latest.change)) {
        counted.push_back(FlagVersion{&latest.record, latest.recorded_at});
      }
    }
  }

  const ClinicalFlags flags = derive_clinical_flags(counted);
  HV_TRY(const crypto::Bytes sealed_demographics,
         seal_demographics(demographics_key, patient.id, 1, patient.demographics));

  SeedOutcome outcome;
  outcome.versions = rows.size();
  // The commitment covers the sealed bytes, not the plain demographics, so exactly these bytes
  // must be stored below. Sealing again for the row could give different bytes and break the
  // match.
  outcome.demographics_commitment = demographics_commitment(patient.id, sealed_demographics);
  std::vector<VersionContent> contents;
  contents.reserve(rows.size());
  for (const store::RecordVersionRow& row : rows) {
    contents.push_back(VersionContent{hv::Uuid{row.version_id}, version_content_hash(row)});
  }
  outcome.versions_digest = patient_versions_digest(patient.id, contents);

  store::PatientRow prow;
  prow.patient_id = patient.id.bytes;
  prow.key_epoch = 1;
  HV_TRY(prow.wrapped_demographics_key,
         wrap(vault_demographics_key, patient.id, crypto::PatientKeyKind::Demographics,
              demographics_key));
  HV_TRY(prow.wrapped_clinical_key,
         wrap(vault_clinical_key, patient.id, crypto::PatientKeyKind::Clinical, clinical_key));
  prow.demographics.assign(sealed_demographics.begin(), sealed_demographics.end());
  // The flags are sealed under the clinical key even though they sit in the patient row beside the
  // demographics.
  HV_TRY(const crypto::Bytes sealed_flags, seal_clinical_flags(clinical_key, patient.id, 1, flags));
  prow.clinical_summary = store::ByteString(sealed_flags.begin(), sealed_flags.end());

  store::VaultRepo repo(db);
  if (auto inserted = repo.insert_patient_row(prow); !inserted) {
    return hv::fail(AppError::storage(std::move(inserted).error()));
  }
  for (const store::RecordVersionRow& row : rows) {
    if (auto inserted = repo.insert_record_version(row); !inserted) {
      return hv::fail(AppError::storage(std::move(inserted).error()));
    }
  }
  return outcome;
}

AppResult<SeedCounts> seed_demo_patients(GenesisContext& context,
                                         std::span<const DemoPatient> patients) {
  // Both keys are optional and are dereferenced in the loop, so they are checked once up front,
  // even when there are no patients.
  if (!context.keys.demographics || !context.keys.clinical) {
    return hv::fail(AppError::integrity("missing vault keys"));
  }
  SeedCounts counts;
  for (const DemoPatient& patient : patients) {
    HV_TRY(const SeedOutcome seeded,
           seed_vault_data(context.db, patient, *context.keys.demographics, *context.keys.clinical,
                           context.tags, context.staff_keys));
    // The two digests go into the audit entry as hex, tying the log to the stored demographics and
    // versions.
    auto detail = encode_registration_detail(
        RegistrationDetail{to_hex(seeded.demographics_commitment), to_hex(seeded.versions_digest)});
    if (!detail) return hv::fail(AppError::integrity("cannot encode registration"));
    AuditEntryDraft draft;
    draft.action = std::string(audit_action::kPatientRegistered);
    draft.patient_id = patient.id;
    draft.detail = std::move(*detail);
    // The entry takes the context's time, not a time from the patient's history, so all
    // registrations in one seeding carry the same time.
    auto row = audit_append(context.db, context.device_id, context.device_key, context.at_ms,
                            std::move(draft));
    if (!row) return hv::fail(AppError(std::move(row).error()));
    ++counts.patients;
    counts.versions += seeded.versions;
  }
  return counts;
}

std::vector<StaffCredentials> demo_members(const DemoDataset& dataset) {
  std::vector<StaffCredentials> members;
  members.reserve(dataset.staff.size());
  for (const DemoStaffMember& s : dataset.staff) {
    domain::StaffProfile profile{s.id, s.username, s.display_name, s.role, s.department};
    // The view points at the string inside the dataset, so the dataset must stay alive for as long
    // as the view is used. Members without a passphrase pass an empty optional.
    std::optional<std::string_view> passphrase;
    if (s.passphrase) passphrase = *s.passphrase;
    members.emplace_back(std::move(profile), passphrase);
  }
  return members;
}

AppResult<void> create_demo_vault_from_dataset(const VaultService& service,
                                               const DemoDataset& dataset) {
  const std::vector<StaffCredentials> members = demo_members(dataset);
  const std::span<const DemoPatient> patients(dataset.patients);
  // The callback copies the span but not the patients, so it is valid only while the dataset
  // exists.
  const PatientSeeding seeding = [patients](GenesisContext& context) {
    return seed_demo_patients(context, patients);
  };
  HV_TRY(std::optional<crypto::RecoverySecret> secret,
         initialize_vault(service, members, seeding, true));
  secret.reset();  // a demo vault shows no recovery code
  return {};
}

}  // namespace hv::mock
