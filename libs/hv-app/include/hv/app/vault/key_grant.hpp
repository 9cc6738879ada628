#pragma once
// Key grants: some of the vault's symmetric keys sealed with HPKE to one
// recipient's X25519 key, bound to the vault, its audit chain, the recipient
// and the key set. Key identifiers: one-way names of keys for audit details.
// Pure functions.

#include <hv/app/core/error.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/header.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace hv::app {

// The key set of a grant: vault 1, demographics 2, clinical 4.
using KeySet = std::uint8_t;
inline constexpr KeySet kKeySetVault = store::kGrantVaultKey;
inline constexpr KeySet kKeySetDemographics = store::kGrantDemographicsKey;
inline constexpr KeySet kKeySetClinical = store::kGrantClinicalKey;
inline constexpr std::uint8_t kKeyGrantFormat = 1;

using Genesis = std::array<std::uint8_t, 32>;

// The vault's three symmetric keys, each optional; wiped when dropped.
struct VaultKeys {
  std::optional<crypto::SecretKey32> vault;
  std::optional<crypto::SecretKey32> demographics;
  std::optional<crypto::SecretKey32> clinical;

  KeySet key_set() const noexcept {
    return static_cast<KeySet>((vault ? kKeySetVault : 0) |
                               (demographics ? kKeySetDemographics : 0) |
                               (clinical ? kKeySetClinical : 0));
  }
};

inline constexpr std::string_view kMalformedKeyGrant = "malformed key grant";
inline constexpr std::string_view kEmptyKeyGrant = "a key grant holds no key";

// The 88-byte HPKE info: "hv/key-grant/v1", vault id, genesis, recipient id,
// the key set byte.
crypto::Bytes key_grant_info(const domain::VaultId& vault_id, const Genesis& genesis,
                             const hv::Uuid& recipient, KeySet keys);

AppResult<store::KeyGrant> seal_key_grant(const domain::VaultId& vault_id, const Genesis& genesis,
                                          const hv::Uuid& recipient,
                                          crypto::KeyBytes32 recipient_public_key,
                                          const VaultKeys& keys);

AppResult<VaultKeys> open_key_grant(const domain::VaultId& vault_id, const Genesis& genesis,
                                    const hv::Uuid& recipient,
                                    const crypto::SecretKey32& agreement_secret,
                                    const store::KeyGrant& grant);

// The next 32-byte block of `blocks` as a key when `bit` is set in `keys`;
// none when it is not; "malformed key grant" when no block is left.
AppResult<std::optional<crypto::SecretKey32>> take_granted_key(
    KeySet keys, std::span<const std::uint8_t>& blocks, KeySet bit);

// A grant holding only a copy of the clinical key (keys 4).
AppResult<store::KeyGrant> seal_clinical_grant(const domain::VaultId& vault_id,
                                               const Genesis& genesis, const hv::Uuid& recipient,
                                               crypto::KeyBytes32 recipient_public_key,
                                               const crypto::SecretKey32& clinical_key);

// The clinical key of a grant whose keys are exactly 4.
AppResult<crypto::SecretKey32> open_clinical_grant(const domain::VaultId& vault_id,
                                                   const Genesis& genesis,
                                                   const hv::Uuid& recipient,
                                                   const crypto::SecretKey32& agreement_secret,
                                                   const store::KeyGrant& grant);

// HKDF-SHA256 of the key under "halvorium/v1/key-id".
AppResult<crypto::Digest32> derive_key_id(const crypto::SecretKey32& key);

}  // namespace hv::app
