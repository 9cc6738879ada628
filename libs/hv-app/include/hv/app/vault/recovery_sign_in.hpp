#pragma once
// Entering the vault with the recovery code: when no administrator can sign
// in any more, the code enrols one new administrator without anybody's
// passphrase. The code is spent by that: its principal signs
// vault.recovery_used and the new member's staff.added, and the header's
// recovery grant is removed. Nobody is signed in afterwards.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/staff.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::app {

inline constexpr std::string_view kRecoveryCodeNotUsable =
    "the recovery code isn't the vault's, or was used";
inline constexpr std::string_view kNoGenesisEntry = "the vault header names no genesis entry";

// Enrols `member` (who must be an administrator) with `passphrase`.
AppResult<void> recover_with_code(const VaultService& service, std::string_view code,
                                  const domain::NewMember& member, std::string_view passphrase);

// ---- Its steps ----------------------------------------------------------------------------

// The 32-byte genesis hash, none for any other length.
std::optional<Genesis> genesis_hash_from_bytes(std::span<const std::uint8_t> bytes);

struct OpenedRecoveryGrant {
  domain::StaffId recipient;
  crypto::SecretKey32 vault_key;
  crypto::SecretKey32 demographics_key;
};

// The grant's recipient, vault key and demographics key; none when the
// recipient is no UUID, the grant does not open, or a key is missing.
std::optional<OpenedRecoveryGrant> open_recovery_grant(const domain::VaultId& vault_id,
                                                       const Genesis& genesis,
                                                       const crypto::SecretKey32& agreement_secret,
                                                       const store::KeyGrant& grant);

// A 16-byte meta value; Integrity "vault metadata missing" otherwise.
AppResult<store::Bytes16> read_meta_id(store::VaultDb& db, const char* key);

// The replayed principal is the grant's recipient, with the derived keys,
// and unused.
bool recovery_principal_matches(const domain::StaffId& recipient,
                                const crypto::PublicKey32& signing_public_key,
                                const crypto::SecretKey32& agreement_secret,
                                const std::optional<RecoveryPrincipal>& principal);

}  // namespace hv::app
