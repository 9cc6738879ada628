/*
 * Seals a patient's demographics and clinical flags as encrypted JSON, opens them again, and
 * derives the database key from the vault key. Each seal function encodes to text and passes it to
 * seal_text, which encrypts and wipes it; each open function decrypts and then decodes. The
 * associated data holds a label for the kind of blob, the patient and the key epoch, so a blob
 * moved to another patient, epoch or kind does not open.
 */
#include <hv/app/vault/patient_blobs.hpp>

#include <hv/crypto/envelope.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/transcript.hpp>

#include <string>
#include <string_view>

namespace hv::app {

namespace {

constexpr std::string_view kCannotEncode = "cannot encode";
constexpr std::string_view kDoesNotMatch = "patient data does not match its key";
constexpr std::string_view kMalformed = "malformed patient data";

crypto::Bytes blob_aad(std::string_view label, const hv::Uuid& patient_id,
                       std::uint32_t key_epoch) {
  // Sealing and opening both come through here, so the two sides agree on order and widths. The
  // caller's label keeps the two kinds of blob apart even for the same patient and epoch.
  auto w = crypto::begin_canonical(label);
  w.append_raw(patient_id.bytes).append_u32(key_epoch);
  return std::move(w).take();
}

// Seals JSON text and wipes it, on every path.
AppResult<crypto::Bytes> seal_text(const crypto::SecretKey32& key, const crypto::Bytes& aad,
                                   std::string& json) {
  auto sealed = crypto::seal_envelope(key, aad, crypto::as_bytes(json));
  // The wipe comes before the result is tested, so plaintext is cleared when sealing fails too. It
  // empties the caller's string in place, which is why json is a non-const reference.
  crypto::secure_wipe(json.data(), json.size());
  if (!sealed) return hv::fail(AppError(sealed.error()));
  return std::move(*sealed);
}

}  // namespace

crypto::Bytes demographics_aad(const hv::Uuid& patient_id, std::uint32_t key_epoch) {
  return blob_aad(crypto::kLabelDemographics, patient_id, key_epoch);
}

crypto::Bytes clinical_flags_aad(const hv::Uuid& patient_id, std::uint32_t key_epoch) {
  return blob_aad(crypto::kLabelClinicalFlags, patient_id, key_epoch);
}

AppResult<crypto::Bytes> seal_demographics(const crypto::SecretKey32& key,
                                           const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                           const domain::Demographics& demographics) {
  std::string json;
  // Text of up to 128 bytes is built without a reallocation, which would leave an earlier copy in
  // freed memory.
  json.reserve(128);
  if (!encode_demographics(demographics, json)) {
    // The encoder may have written part of the text before it gave up, and seal_text is not
    // reached on this path.
    crypto::secure_wipe(json.data(), json.size());
    return hv::fail(AppError::integrity(kCannotEncode));
  }
  return seal_text(key, demographics_aad(patient_id, key_epoch), json);
}

AppResult<domain::Demographics> open_demographics(const crypto::SecretKey32& key,
                                                  const hv::Uuid& patient_id,
                                                  std::uint32_t key_epoch,
                                                  crypto::ByteView sealed) {
  auto plain = crypto::open_envelope(key, demographics_aad(patient_id, key_epoch), sealed);
  // A wrong key, patient or epoch and altered bytes all end here with one message. The malformed
  // error below means that decryption worked but the text did not decode.
  if (!plain) return hv::fail(AppError::integrity(kDoesNotMatch));
  auto decoded = decode_demographics_document(plain->as_string_view());
  if (!decoded) return hv::fail(AppError::integrity(kMalformed));
  return std::move(*decoded);
}

AppResult<crypto::Bytes> seal_clinical_flags(const crypto::SecretKey32& key,
                                             const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                             const ClinicalFlags& flags) {
  std::string json;
  json.reserve(128);
  if (!encode_clinical_flags(flags, json)) {
    crypto::secure_wipe(json.data(), json.size());
    return hv::fail(AppError::integrity(kCannotEncode));
  }
  return seal_text(key, clinical_flags_aad(patient_id, key_epoch), json);
}

AppResult<ClinicalFlags> open_clinical_flags(const crypto::SecretKey32& key,
                                             const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                             crypto::ByteView sealed) {
  auto plain = crypto::open_envelope(key, clinical_flags_aad(patient_id, key_epoch), sealed);
  if (!plain) return hv::fail(AppError::integrity(kDoesNotMatch));
  auto decoded = decode_clinical_flags(plain->as_string_view());
  if (!decoded) return hv::fail(AppError::integrity(kMalformed));
  return *decoded;
}

AppResult<store::DatabaseKey> derive_database_key(const crypto::SecretKey32& vault_key) {
  // The vault key is not used for the database directly: a subkey with its own purpose is derived
  // and wrapped. Whoever holds the vault key can therefore derive the database key again, as
  // account recovery does.
  HV_TRY(const crypto::SecretKey32 derived,
         crypto::derive_subkey(vault_key, crypto::kPurposeSqlcipher));
  return store::wrap_database_key(derived);
}

}  // namespace hv::app
