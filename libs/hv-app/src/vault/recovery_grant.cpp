/*
 * Prepares a recovery grant in memory: derives the key pairs from the recovery secret, draws a
 * random principal id, seals the vault and demographics keys to the principal, and drafts the
 * matching audit entry. The caller has to store both the grant and the entry, because
 * recover_with_code later compares the grant's recipient and the derived keys with the principal
 * found by replaying the log.
 */
#include "vault/recovery_grant.hpp"

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/key_slot.hpp>

namespace hv::app {

AppResult<RecoveryGrant> build_recovery_grant(const crypto::RecoverySecret& secret,
                                              const domain::VaultId& vault_id,
                                              const Genesis& genesis,
                                              const crypto::SecretKey32& vault_key,
                                              const crypto::SecretKey32& demographics_key,
                                              const domain::StaffId& actor) {
  HV_TRY(const crypto::RecoveryKeys keys, crypto::derive_recovery_keys(secret));
  auto principal = domain::generate_random_id();
  if (!principal) return hv::fail(AppError(crypto::CryptoErrorKind::RandomnessUnavailable));
  RecoveryGrant out;
  out.principal = *principal;
  out.signing_public_key = keys.signing.public_key();
  out.agreement_public_key = crypto::compute_agreement_public_key(keys.agreement);
  VaultKeys granted;
  // Cloned because VaultKeys owns its keys. The clinical key stays unset, and seal_key_grant
  // derives the key set from which members are present.
  granted.vault = crypto::clone_secret_key(vault_key);
  granted.demographics = crypto::clone_secret_key(demographics_key);
  HV_TRY(out.grant,
         seal_key_grant(vault_id, genesis, out.principal, out.agreement_public_key, granted));
  auto detail = encode_recovery_configured_detail(RecoveryConfiguredDetail{
      out.principal, to_hex(out.signing_public_key), to_hex(out.agreement_public_key)});
  if (!detail) return hv::fail(AppError::integrity("cannot encode audit detail"));
  out.audit.action = std::string(audit_action::kVaultRecoveryConfigured);
  out.audit.actor_id = actor;
  out.audit.detail = std::move(*detail);
  return out;
}

}  // namespace hv::app
