#pragma once
// Creating a vault: identities, keys, the database with its genesis block of
// the audit log, one key slot per founding member, the recovery grant, and
// the header written last. A vault exists only once its header does.

#include <hv/app/core/error.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/staff.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// One founding member: the profile to enrol and the passphrase (wiped when
// the value goes). A member without a passphrase (generated demo staff who
// only author records) is enrolled but gets no key slot.
struct StaffCredentials {
  domain::StaffProfile profile;
  std::optional<crypto::WipingBuffer> passphrase;

  // The passphrase is copied into a buffer of its own (none: no key slot).
  StaffCredentials(domain::StaffProfile p, std::optional<std::string_view> pass);
  std::optional<std::string_view> passphrase_text() const noexcept {
    if (!passphrase) return std::nullopt;
    return passphrase->as_string_view();
  }
};

// The key material made for one founding member during creation.
struct StaffKeys {
  crypto::SigningKey signing;
  crypto::SecretKey32 agreement;
};
using StaffKeyMap = std::map<domain::StaffId, StaffKeys>;

// What a seeding step inside the creation transaction may use: the open
// database, the device that signs the genesis block, the creation time, the
// vault's keys and kind tags, the founding members' keys.
struct GenesisContext {
  store::VaultDb& db;
  const store::Bytes16& device_id;
  const crypto::SigningKey& device_key;
  std::uint64_t at_ms;
  const VaultKeys& keys;
  const RecordKindTags& tags;
  const StaffKeyMap& staff_keys;
};
struct SeedCounts {
  std::uint64_t patients = 0;
  std::uint64_t versions = 0;
};
// Writes the generated patients (their rows, versions and registrations) of
// a demo vault; none for a vault created from the set-up screen.
using PatientSeeding = std::function<AppResult<SeedCounts>(GenesisContext&)>;

// The result of the creation transaction.
struct GenesisOutcome {
  std::vector<store::KeySlot> slots;
  Genesis genesis{};
  std::optional<store::KeyGrant> recovery;
};

// Creates the vault from the set-up screen: an administrator and a doctor.
// The 16-byte secret behind the recovery code is returned.
AppResult<crypto::RecoverySecret> create_vault_with_staff(const VaultService& service,
                                                          const domain::NewMember& admin,
                                                          std::string_view admin_passphrase,
                                                          const domain::NewMember& doctor,
                                                          std::string_view doctor_passphrase);

// The profile to enrol (with a new staff id), or Invalid (field, reason).
AppResult<domain::StaffProfile> validate_staff_profile(const domain::NewMember& member,
                                                       domain::Role expected_role,
                                                       std::string_view passphrase);

// "role", "username", "displayName", "department" and "passphrase" become
// "<who>.<field>" for who "admin" or "doctor"; anything else passes unchanged.
AppError prefix_staff_field(AppError error, std::string_view who);

// The whole creation under the service's operation lock. Returns the
// recovery secret (none for a demo vault).
AppResult<std::optional<crypto::RecoverySecret>> initialize_vault(
    const VaultService& service, std::span<const StaffCredentials> members,
    const PatientSeeding& seed_patients, bool demo);

}  // namespace hv::app
