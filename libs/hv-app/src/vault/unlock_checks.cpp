// The small checks of unlock over patients and keys: demographics against
// their registration, opening a patient's blobs, the member's agreement key,
// key identifiers, and whether a granted clinical key opens the patients.

#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/sign.hpp>
#include "vault/unlock.hpp"

#include <algorithm>

namespace hv::app {

// Computed over the patient id and the bytes as stored, still sealed, so the check needs no key
// and can run before a row is opened, or for rows that can't be.
bool demographics_match_registration(const hv::Uuid& patient_id, crypto::ByteView sealed,
                                     const Hash32& commitment) {
  return demographics_commitment(patient_id, sealed) == commitment;
}

// The key is taken by value so that the caller gives up its own, as open_patient_row does with
// std::move, and it ends with this call on failure too.
AppResult<domain::Demographics> open_patient_demographics(crypto::SecretKey32 patient_key,
                                                          const hv::Uuid& patient_id,
                                                          std::uint32_t key_epoch,
                                                          crypto::ByteView sealed) {
  return open_demographics(patient_key, patient_id, key_epoch, sealed);
}

AppResult<ClinicalFlags> open_patient_clinical_flags(crypto::SecretKey32 patient_key,
                                                     const hv::Uuid& patient_id,
                                                     std::uint32_t key_epoch,
                                                     crypto::ByteView sealed) {
  return open_clinical_flags(patient_key, patient_id, key_epoch, sealed);
}

// True means a mismatch, the opposite sense of key_id_matches. The public key is derived from the
// secret, so the secret itself is what gets tested.
bool agreement_key_differs(const crypto::SecretKey32& agreement_secret, const Hash32& enrolled) {
  return crypto::compute_agreement_public_key(agreement_secret) != enrolled;
}

bool key_id_matches(const crypto::SecretKey32& key, const Hash32& expected) {
  auto id = derive_key_id(key);
  return id && *id == expected;
}

GrantKeys clone_grant_keys(const crypto::SecretKey32& vault_key,
                           const std::optional<crypto::SecretKey32>& demographics_key) {
  // Keys are duplicated only through an explicit clone; an absent demographics key stays absent in
  // the copy.
  GrantKeys keys{crypto::clone_secret_key(vault_key), std::nullopt};
  if (demographics_key) keys.demographics = crypto::clone_secret_key(*demographics_key);
  return keys;
}

// One failed unwrap among the rows that count rejects the candidate. With three registered rows,
// one of them failing its commitment, the other two must both unwrap. Registered patients with no
// stored row don't affect the result as long as one other row counts.
bool clinical_key_opens_patients(const crypto::SecretKey32& candidate,
                                 std::span<const store::PatientRow> rows,
                                 const std::map<hv::Uuid, RegisteredPatient>& registered) {
  if (registered.empty()) return true;
  bool found = false;
  for (const store::PatientRow& row : rows) {
    const hv::Uuid id{row.patient_id};
    auto it = registered.find(id);
    if (it == registered.end()) continue;
    // A row that doesn't match its registration has no say, so an altered row can neither reject a
    // good key nor vouch for a wrong one.
    if (!demographics_match_registration(id, row.demographics, it->second.demographics)) continue;
    found = true;
    auto key = crypto::unwrap_patient_key(candidate, crypto::PatientId(row.patient_id),
                                          crypto::PatientKeyKind::Clinical, row.key_epoch,
                                          row.wrapped_clinical_key);
    if (!key) return false;  // the unwrapped key (if any) is wiped as it goes
  }
  // Still false when every row was skipped: a key that was tested against nothing isn't accepted
  // while the log registers patients.
  return found;
}

}  // namespace hv::app
