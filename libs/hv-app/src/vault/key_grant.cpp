/*
 * Packs one to three 32-byte vault keys into a plaintext, seals it with HPKE to one recipient's
 * public key, and opens it again with the matching secret. seal_key_grant and open_key_grant do
 * the work; the clinical pair wraps them for grants that carry the clinical key alone. Both sides
 * build the info with key_grant_info, so vault, genesis, recipient and key set must agree or
 * opening fails. Keys are written and taken in one fixed order: vault, demographics, clinical.
 */
#include <hv/app/vault/key_grant.hpp>

#include <hv/crypto/hpke.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/transcript.hpp>

#include <algorithm>

namespace hv::app {

namespace {

AppError malformed() { return AppError::integrity(kMalformedKeyGrant); }

// Counts the three low bits, so 5 (binary 101) gives 1 + 0 + 1 = 2. Higher bits are ignored, so
// open_key_grant checks the range 1 to 7 first.
int bit_count(KeySet keys) noexcept { return (keys & 1) + ((keys >> 1) & 1) + ((keys >> 2) & 1); }

}  // namespace

crypto::Bytes key_grant_info(const domain::VaultId& vault_id, const Genesis& genesis,
                             const hv::Uuid& recipient, KeySet keys) {
  auto w = crypto::begin_canonical(crypto::kLabelKeyGrant);
  w.append_raw(vault_id.uuid.bytes).append_raw(genesis).append_raw(recipient.bytes).append_u8(keys);
  return std::move(w).take();
}

AppResult<store::KeyGrant> seal_key_grant(const domain::VaultId& vault_id, const Genesis& genesis,
                                          const hv::Uuid& recipient,
                                          crypto::KeyBytes32 recipient_public_key,
                                          const VaultKeys& keys) {
  const KeySet set = keys.key_set();
  if (set == 0) return hv::fail(AppError::integrity(kEmptyKeyGrant));
  // 98 is the largest plaintext: 2 head bytes plus 3 keys of 32. Allocating it at once and then
  // truncating lets the appends below fit without moving key bytes to a new block.
  crypto::WipingBuffer plain(98);
  plain.truncate(0);
  const std::uint8_t head[2] = {kKeyGrantFormat, set};
  plain.append(head);
  if (keys.vault) plain.append(keys.vault->bytes());
  if (keys.demographics) plain.append(keys.demographics->bytes());
  if (keys.clinical) plain.append(keys.clinical->bytes());
  const crypto::Bytes info = key_grant_info(vault_id, genesis, recipient, set);
  HV_TRY(crypto::HpkeSealed sealed,
         crypto::seal_hpke(recipient_public_key, info, {}, plain.view()));
  store::KeyGrant grant;
  grant.recipient = domain::format_entity_id(recipient);
  grant.keys = set;
  grant.enc.assign(sealed.enc.begin(), sealed.enc.end());
  grant.sealed = std::move(sealed.sealed);
  return grant;
}

// Takes the next 32-byte block as the key for bit. A clear bit yields an empty optional and leaves
// blocks where it was, so the calls must follow the sealing order; blocks advances once the key
// has loaded.
AppResult<std::optional<crypto::SecretKey32>> take_granted_key(
    KeySet keys, std::span<const std::uint8_t>& blocks, KeySet bit) {
  if ((keys & bit) == 0) return std::optional<crypto::SecretKey32>();
  if (blocks.size() < 32) return hv::fail(malformed());
  auto key = crypto::load_secret_key(blocks.first(32));
  if (!key) return hv::fail(malformed());
  blocks = blocks.subspan(32);
  return std::optional<crypto::SecretKey32>(std::move(*key));
}

AppResult<VaultKeys> open_key_grant(const domain::VaultId& vault_id, const Genesis& genesis,
                                    const hv::Uuid& recipient,
                                    const crypto::SecretKey32& agreement_secret,
                                    const store::KeyGrant& grant) {
  if (grant.recipient != domain::format_entity_id(recipient)) return hv::fail(malformed());
  if (grant.keys < 1 || grant.keys > 7 || grant.enc.size() != 32) return hv::fail(malformed());
  const crypto::Bytes info = key_grant_info(vault_id, genesis, recipient, grant.keys);
  HV_TRY(const crypto::WipingBuffer plain,
         crypto::open_hpke(agreement_secret, crypto::KeyBytes32(grant.enc.data(), 32), info, {},
                           grant.sealed));
  // The length must fit the set exactly: keys 3 needs 2 + 32 * 2 = 66 bytes, so a short or a
  // padded plaintext is refused. The size test comes first because plain[0] and plain[1] are read
  // right after it.
  if (plain.size() < 2 || plain[0] != kKeyGrantFormat || plain[1] != grant.keys ||
      plain.size() != 2 + 32 * static_cast<std::size_t>(bit_count(grant.keys))) {
    return hv::fail(malformed());
  }
  std::span<const std::uint8_t> blocks = plain.view().subspan(2);
  VaultKeys keys;
  HV_TRY(keys.vault, take_granted_key(grant.keys, blocks, kKeySetVault));
  HV_TRY(keys.demographics, take_granted_key(grant.keys, blocks, kKeySetDemographics));
  HV_TRY(keys.clinical, take_granted_key(grant.keys, blocks, kKeySetClinical));
  return keys;
}

AppResult<store::KeyGrant> seal_clinical_grant(const domain::VaultId& vault_id,
                                               const Genesis& genesis, const hv::Uuid& recipient,
                                               crypto::KeyBytes32 recipient_public_key,
                                               const crypto::SecretKey32& clinical_key) {
  VaultKeys keys;
  keys.clinical = crypto::clone_secret_key(clinical_key);
  return seal_key_grant(vault_id, genesis, recipient, recipient_public_key, keys);
}

AppResult<crypto::SecretKey32> open_clinical_grant(const domain::VaultId& vault_id,
                                                   const Genesis& genesis,
                                                   const hv::Uuid& recipient,
                                                   const crypto::SecretKey32& agreement_secret,
                                                   const store::KeyGrant& grant) {
  // A set other than the clinical key alone is refused before anything is decrypted.
  if (grant.keys != kKeySetClinical) return hv::fail(malformed());
  HV_TRY(VaultKeys keys, open_key_grant(vault_id, genesis, recipient, agreement_secret, grant));
  if (!keys.clinical) return hv::fail(malformed());
  return std::move(*keys.clinical);
}

AppResult<crypto::Digest32> derive_key_id(const crypto::SecretKey32& key) {
  // The id is a subkey with its own purpose, so it can name the key without being the key's own
  // bytes; the same key gives the same id.
  HV_TRY(const crypto::SecretKey32 id, crypto::derive_subkey(key, crypto::kPurposeKeyId));
  crypto::Digest32 out{};
  std::copy(id.bytes().begin(), id.bytes().end(), out.begin());
  return out;
}

}  // namespace hv::app
