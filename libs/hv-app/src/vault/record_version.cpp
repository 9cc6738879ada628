/*
 * Seals one version of a clinical record into a database row and opens such rows again. The header
 * becomes a transcript that serves both as the envelope's associated data and as part of the
 * signed message, so metadata, ciphertext and signature hold together. The row carries a keyed tag
 * in place of the record kind and the parent's id without its hash; the opener finds the kind
 * through the tag table and must be given the parent hash. A bad signature is reported in the
 * result, while a broken envelope or chain is an error.
 */
#include <hv/app/vault/record_version.hpp>

#include <hv/app/forms/record_forms.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/transcript.hpp>
#include <hv/domain/enums.hpp>

namespace hv::app {

namespace {

using domain::RecordKind;

// The signature covers the metadata and a hash of the ciphertext, not the plaintext, so it can be
// checked without the clinical key.
crypto::Bytes signed_message(crypto::ByteView transcript, crypto::ByteView envelope) {
  auto w = crypto::begin_canonical(crypto::kLabelRecordSignature);
  w.append_bytes(transcript).append_raw(crypto::hash_bytes(envelope));
  return std::move(w).take();
}

void wipe(std::string& s) noexcept {
  crypto::secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

RecordKindTags hash_record_kind_names(const crypto::SecretKey32& tag_key) {
  RecordKindTags tags{};
  // Relies on the RecordKind values running from 0 to 6 without gaps. A new kind needs a higher
  // bound here and room in RecordKindTags.
  for (std::uint8_t k = 0; k < 7; ++k) {
    const auto kind = static_cast<RecordKind>(k);
    tags[k].kind = kind;
    // The kind's text is hashed, not its number, so renaming a kind changes its tag and rows
    // written earlier would no longer be recognised.
    tags[k].tag = crypto::hash_bytes_keyed(tag_key, crypto::as_bytes(domain::to_text(kind)));
  }
  return tags;
}

AppResult<RecordKindTags> derive_record_kind_tags(const crypto::SecretKey32& clinical_key) {
  HV_TRY(const crypto::SecretKey32 tag_key,
         crypto::derive_subkey(clinical_key, crypto::kPurposeRecordKindTag));
  return hash_record_kind_names(tag_key);
}

// A kind that is not in the table gives an all-zero tag, not an error.
store::Bytes32 find_record_kind_tag(const RecordKindTags& tags, domain::RecordKind kind) {
  for (const RecordKindTag& t : tags) {
    if (t.kind == kind) return t.tag;
  }
  return {};
}

crypto::Bytes record_version_transcript(const RecordVersionHeader& header) {
  auto w = crypto::begin_canonical(crypto::kLabelRecordVersion);
  w.append_u8(1)
      .append_u32(header.key_epoch)
      .append_raw(header.patient_id.bytes)
      .append_raw(header.record_id.bytes)
      .append_raw(header.version_id.bytes);
  // Each optional part has its own presence byte: a first version writes 0, 0, and a later one
  // writes 1, parent id, 1, parent hash. Having a parent or not therefore changes the transcript.
  if (header.parent) {
    w.append_u8(1)
        .append_raw(header.parent->version_id.bytes)
        .append_u8(1)
        .append_raw(header.parent->hash);
  } else {
    w.append_u8(0).append_u8(0);
  }
  w.append_bytes(domain::to_text(header.kind))
      .append_raw(header.author_id.uuid.bytes)
      .append_u64(header.hlc_wall_ms)
      .append_u32(header.hlc_counter);
  return std::move(w).take();
}

// The parent's signature covers its transcript and envelope, so hashing it ties a child to the
// parent's whole content and, through the parent's own transcript, to the versions before it.
store::Bytes32 hash_parent_signature(const store::Bytes64& signature) {
  return crypto::hash_bytes(signature);
}

// Doctors may write each kind, nurses the four listed, and other roles none. open_record_version
// applies this rule when it judges a signature.
bool role_may_write_kind(domain::Role role, domain::RecordKind kind) noexcept {
  switch (role) {
    case domain::Role::Doctor:
      return true;
    case domain::Role::Nurse:
      return kind == RecordKind::Allergy || kind == RecordKind::Observation ||
             kind == RecordKind::Note || kind == RecordKind::Triage;
    default:
      return false;
  }
}

AppResult<store::RecordVersionRow> seal_record_version(
    const crypto::SecretKey32& clinical_key, const RecordKindTags& tags,
    const crypto::SigningKey& author_key, const RecordVersionHeader& header,
    hv::Timestamp recorded_at, const domain::Change& change, const domain::ClinicalRecord& record) {
  // The kind goes into the transcript from the header but into the payload from the record. A
  // mismatch would seal without trouble and then be refused on opening.
  if (domain::record_kind(record) != header.kind) {
    return hv::fail(AppError::integrity("record kind does not match its header"));
  }
  auto payload = encode_record_payload(recorded_at, change, record);
  if (!payload) return hv::fail(AppError::integrity("cannot encode record"));
  const crypto::Bytes transcript = record_version_transcript(header);
  auto envelope = crypto::seal_envelope(clinical_key, transcript, crypto::as_bytes(*payload));
  // The plaintext is wiped before the result is looked at, so a failed seal leaves none behind.
  wipe(*payload);
  if (!envelope) return hv::fail(AppError(envelope.error()));
  // Signing follows sealing because the message contains the envelope's hash, and it must precede
  // the move of the envelope into the row.
  const crypto::Signature64 signature =
      crypto::sign_message(author_key, signed_message(transcript, *envelope));
  store::RecordVersionRow row;
  row.envelope = std::move(*envelope);
  row.version_id = header.version_id.bytes;
  row.record_id = header.record_id.bytes;
  row.patient_id = header.patient_id.bytes;
  row.kind_tag = find_record_kind_tag(tags, header.kind);
  row.author_id = header.author_id.uuid.bytes;
  row.hlc_wall_ms = header.hlc_wall_ms;
  row.signature = signature;
  row.hlc_counter = header.hlc_counter;
  row.key_epoch = header.key_epoch;
  if (header.parent) row.parent_version_id = header.parent->version_id.bytes;
  return row;
}

AppResult<OpenedRecordVersion> open_record_version(
    const crypto::SecretKey32& clinical_key, const RecordKindTags& tags,
    const StaffRegistry& staff_registry, const store::RecordVersionRow& row,
    const std::optional<store::Bytes32>& expected_parent_hash) {
  const RecordKindTag* found = nullptr;
  for (const RecordKindTag& t : tags) {
    if (t.tag == row.kind_tag) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) return hv::fail(AppError::integrity("unknown record kind tag"));
  // A parent id without an expected hash, or a hash without an id, stops here. The dereference of
  // expected_parent_hash below depends on this.
  if (row.parent_version_id.has_value() != expected_parent_hash.has_value()) {
    return hv::fail(AppError::integrity("record version chain is broken"));
  }
  RecordVersionHeader header;
  header.version_id.bytes = row.version_id;
  header.record_id.bytes = row.record_id;
  header.patient_id.bytes = row.patient_id;
  header.author_id.uuid.bytes = row.author_id;
  header.hlc_wall_ms = row.hlc_wall_ms;
  header.hlc_counter = row.hlc_counter;
  header.key_epoch = row.key_epoch;
  // The kind comes from the tag and enters the transcript as text, so a row whose tag was swapped
  // for another known one fails to decrypt.
  header.kind = found->kind;
  if (row.parent_version_id) {
    header.parent = VersionParent{hv::Uuid{*row.parent_version_id}, *expected_parent_hash};
  }
  const crypto::Bytes transcript = record_version_transcript(header);

  // An unknown author, a role that may not write this kind and a signature that does not verify
  // all leave this false. Opening goes on, and the caller must look at signature_valid before
  // relying on the author.
  bool signature_valid = false;
  const auto author = staff_registry.find(header.author_id);
  if (author != staff_registry.end() &&
      role_may_write_kind(author->second.profile.role, found->kind)) {
    signature_valid =
        crypto::verify_signature(author->second.signing_key,
                                 signed_message(transcript, row.envelope), row.signature)
            .has_value();
  }

  auto plain = crypto::open_envelope(clinical_key, transcript, row.envelope);
  // The transcript is rebuilt from the row, so a change to its ids, clock values, author or epoch,
  // or a wrong parent hash, shows up here as a failed decryption.
  if (!plain) return hv::fail(AppError::integrity("record version does not match its metadata"));
  auto payload = decode_record_payload(plain->as_string_view());
  if (!payload) return hv::fail(AppError::integrity("malformed record version"));
  if (domain::record_kind(payload->record) != found->kind) {
    return hv::fail(AppError::integrity("record kind does not match its tag"));
  }
  OpenedRecordVersion opened{std::move(payload->change),
                             std::move(payload->record),
                             header.version_id,
                             header.record_id,
                             header.patient_id,
                             header.author_id,
                             payload->recorded_at,
                             row.hlc_wall_ms,
                             row.hlc_counter,
                             std::nullopt,
                             signature_valid};
  if (row.parent_version_id) opened.parent_version_id = hv::Uuid{*row.parent_version_id};
  return opened;
}

}  // namespace hv::app
