#pragma once
// The two sealed blobs of a patient row (demographics under the patient's
// demographics key, clinical flags under the patient's clinical key), and
// the database key derived from the vault key. Pure functions.

#include <hv/app/core/error.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/store/db.hpp>

#include <cstdint>

namespace hv::app {

// "hv/demographics/v1" (or "hv/clinical-flags/v1"), patient id, key epoch.
crypto::Bytes demographics_aad(const hv::Uuid& patient_id, std::uint32_t key_epoch);
crypto::Bytes clinical_flags_aad(const hv::Uuid& patient_id, std::uint32_t key_epoch);

AppResult<crypto::Bytes> seal_demographics(const crypto::SecretKey32& key,
                                           const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                           const domain::Demographics& demographics);
AppResult<domain::Demographics> open_demographics(const crypto::SecretKey32& key,
                                                  const hv::Uuid& patient_id,
                                                  std::uint32_t key_epoch, crypto::ByteView sealed);
AppResult<crypto::Bytes> seal_clinical_flags(const crypto::SecretKey32& key,
                                             const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                             const ClinicalFlags& flags);
AppResult<ClinicalFlags> open_clinical_flags(const crypto::SecretKey32& key,
                                             const hv::Uuid& patient_id, std::uint32_t key_epoch,
                                             crypto::ByteView sealed);

// HKDF of the vault key under "halvorium/v1/sqlcipher".
AppResult<store::DatabaseKey> derive_database_key(const crypto::SecretKey32& vault_key);

}  // namespace hv::app
