/*
 * Appends signed entries to a hash-chained audit log and encodes the detail text of a change. An
 * append reads the chain's head, fills a row that follows it, digests the row's fields, signs the
 * digest and inserts the row. The head is read and the row inserted in separate steps, so no other
 * append may come between them, or both would claim the same seq.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/transcript.hpp>

#include <utility>

namespace hv::app {

namespace {

std::optional<store::Bytes16> bytes_of(const std::optional<hv::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->bytes;
}

// Absent: byte 0. Present: byte 1 and the 16 bytes, without a length.
void append_optional_id(crypto::CanonicalWriter& w, const std::optional<store::Bytes16>& id) {
  // The flag keeps the encoding unambiguous: an absent id takes 1 byte, a present one 17.
  if (!id) {
    w.append_u8(0);
    return;
  }
  w.append_u8(1).append_raw(*id);
}

}  // namespace

crypto::Digest32 hash_audit_entry(const store::AuditRow& entry) {
  // Field order and encoding are part of the hash, so changing either makes stored entries fail
  // recomputation. entry_hash and signature stay out because both derive from this digest.
  crypto::CanonicalWriter w(crypto::kLabelAuditEntry);
  w.append_u64(entry.seq).append_raw(entry.device_id).append_u64(entry.at_ms);
  append_optional_id(w, entry.actor_id);
  w.append_bytes(entry.action);
  append_optional_id(w, entry.patient_id);
  append_optional_id(w, entry.record_id);
  w.append_opt_text(entry.detail);
  w.append_raw(entry.prev_hash).append_raw(entry.signer_key);
  return crypto::hash_bytes(w.view());
}

store::Result<store::AuditRow> audit_append(store::VaultDb& db, const store::Bytes16& device_id,
                                            const crypto::SigningKey& signer, std::uint64_t at_ms,
                                            AuditEntryDraft draft) {
  store::VaultRepo repo(db);
  HV_TRY(const std::optional<store::AuditHead> head, repo.select_audit_head());
  store::AuditRow entry;
  if (head) {
    // After a head with seq 41 the new entry gets 42 and carries 41's entry_hash, which links the
    // two.
    entry.seq = head->seq + 1;
    entry.prev_hash = head->entry_hash;
  } else {
    entry.seq = 1;
  }
  entry.device_id = device_id;
  entry.at_ms = at_ms;
  if (draft.actor_id) entry.actor_id = draft.actor_id->uuid.bytes;
  entry.action = draft.action;
  entry.patient_id = bytes_of(draft.patient_id);
  entry.record_id = bytes_of(draft.record_id);
  entry.detail = std::move(draft.detail);
  entry.signer_key = signer.public_key();
  // Must follow every field assignment above, signer_key included, since the digest covers them
  // all.
  entry.entry_hash = hash_audit_entry(entry);
  entry.signature = crypto::sign_message(signer, entry.entry_hash);
  HV_TRY_VOID(repo.insert_audit_row(entry));
  return entry;
}

hv::Result<std::string, AppError> encode_change_detail(const hv::Uuid& version_id,
                                                       const crypto::Digest32& content_hash) {
  auto text = encode_change_detail(ChangeDetail{version_id, to_hex(content_hash)});
  // An encoding failure becomes an Integrity error, so no partial detail reaches the caller.
  if (!text) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  return std::move(*text);
}

}  // namespace hv::app
