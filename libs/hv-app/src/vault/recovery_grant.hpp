#pragma once
// The recovery grant: what the vault stores about a new recovery code. The
// code's secret gives a signing and an agreement key; with a fresh random
// identifier they form the recovery principal, to which the vault key and
// the demographics key (never the clinical key) are granted.

#include <hv/app/audit/entry.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/header.hpp>

namespace hv::app {

struct RecoveryGrant {
  store::KeyGrant grant;  // the header's `recovery`, keys 3
  AuditEntryDraft audit;  // vault.recovery_configured
  hv::Uuid principal;
  crypto::PublicKey32 signing_public_key{};
  crypto::PublicKey32 agreement_public_key{};
};

// Pure: no file or database access. Every call makes a new principal.
AppResult<RecoveryGrant> build_recovery_grant(const crypto::RecoverySecret& secret,
                                              const domain::VaultId& vault_id,
                                              const Genesis& genesis,
                                              const crypto::SecretKey32& vault_key,
                                              const crypto::SecretKey32& demographics_key,
                                              const domain::StaffId& actor);

}  // namespace hv::app
