#pragma once
// A patient stored straight into the vault's table, the way the record tests
// and the record-path reliability runs start: fresh patient keys wrapped by
// the session's vault keys, the demographics sealed, no registration logged.

#include <hv/app/session/session.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/store/repo.hpp>

#include <string>
#include <utility>

namespace hv::app::test_support {

// The patient every such test stores: one of the surgery department.
inline domain::Demographics demo_patient() {
  domain::Demographics p;
  p.family_name = "Коваленко";
  p.given_name = "Ірина";
  p.birth_date = hv::CivilDate{1975, 2, 3};
  p.department = domain::Department::Surgery;
  return p;
}

// Inserts the patient's row (key epoch 1) through the session's connection;
// the patient's clinical key, or what failed.
inline hv::Result<crypto::SecretKey32, std::string> insert_patient_row(
    UnlockedVault& s, const hv::Uuid& patient_id, const domain::Demographics& patient) {
  auto clinical = crypto::generate_patient_key();
  auto demographics_key = crypto::generate_patient_key();
  if (!clinical || !demographics_key) return hv::fail(std::string("patient keys"));
  auto wd = crypto::wrap_patient_key(*s.member.vault_keys.demographics, patient_id.bytes,
                                     crypto::PatientKeyKind::Demographics, 1, *demographics_key);
  auto wc = crypto::wrap_patient_key(*s.member.vault_keys.clinical, patient_id.bytes,
                                     crypto::PatientKeyKind::Clinical, 1, *clinical);
  auto sealed = seal_demographics(*demographics_key, patient_id, 1, patient);
  if (!wd || !wc || !sealed) return hv::fail(std::string("sealing"));
  store::PatientRow row;
  row.patient_id = patient_id.bytes;
  row.key_epoch = 1;
  row.wrapped_demographics_key.assign(wd->begin(), wd->end());
  row.wrapped_clinical_key.assign(wc->begin(), wc->end());
  row.demographics.assign(sealed->begin(), sealed->end());
  store::VaultRepo repo(s.vault.store);
  if (!repo.insert_patient_row(row)) return hv::fail(std::string("row"));
  return std::move(*clinical);
}

}  // namespace hv::app::test_support
