#pragma once
// The demo vault: a generated dataset written as a vault, every account a
// founding member (the generated staff without a key slot), every patient
// with its row, its record versions signed by their authors, and its
// registration in the audit log, all inside the creation transaction.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/records.hpp>
#include <hv/mock/generator.hpp>
#include <hv/store/db.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace hv::mock {

// What seeding one patient wrote.
struct SeedOutcome {
  std::uint64_t versions = 0;
  app::Hash32 demographics_commitment{};  // over the stored demographics blob
  app::Hash32 versions_digest{};          // over the patient's stored versions
};

// The recorded time in milliseconds since the epoch; before the epoch: 0.
std::uint64_t recorded_ms(hv::Timestamp at) noexcept;

// Writes one patient (row and versions) inside the open transaction, under
// fresh patient keys. Integrity "unknown author" for a version whose author
// has no keys; Crypto for a randomness or sealing failure; Storage.
app::AppResult<SeedOutcome> seed_vault_data(store::VaultDb& db, const DemoPatient& patient,
                                            const crypto::SecretKey32& vault_demographics_key,
                                            const crypto::SecretKey32& vault_clinical_key,
                                            const app::RecordKindTags& tags,
                                            const app::StaffKeyMap& staff_keys);

// Every patient in order, each followed by its "patient.registered" entry
// signed by the device key.
app::AppResult<app::SeedCounts> seed_demo_patients(app::GenesisContext& context,
                                                   std::span<const DemoPatient> patients);

// The founding members of a demo vault, in dataset order, as generated
// (neither the profile check nor the passphrase policy applies).
std::vector<app::StaffCredentials> demo_members(const DemoDataset& dataset);

// Creates the demo vault from the dataset (VaultExists when a vault is
// there). The dataset is only read.
app::AppResult<void> create_demo_vault_from_dataset(const app::VaultService& service,
                                                    const DemoDataset& dataset);

}  // namespace hv::mock
