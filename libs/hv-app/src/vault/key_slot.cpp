/*
 * Turns a staff member's keys and checkpoint into a sealed key slot and back, and derives the
 * slot's identifier and hash. seal_key_slot writes a format byte, a flags byte, the vault key, the
 * optional keys and a fixed tail; open_key_slot reads them in the same order. Both authenticate
 * the context through key_slot_aad, so a slot opens only with the slot key and the same vault,
 * staff member, slot id, KDF settings and demo flag it was sealed with.
 */
#include <hv/app/vault/key_slot.hpp>

#include <hv/crypto/transcript.hpp>
#include "session/list_rules.hpp"

#include <span>

namespace hv::app {

using crypto::CryptoErrorKind;

// These values lie outside the ciphertext, so they are bound to it here. Changing a field, its
// width or the order makes slots sealed before the change fail to open.
crypto::Bytes key_slot_aad(const KeySlotContext& context) {
  auto w = crypto::begin_canonical(crypto::kLabelKeySlot);
  w.append_u32(1)
      .append_raw(context.vault_id.uuid.bytes)
      .append_raw(context.staff_id.uuid.bytes)
      .append_raw(context.slot_id)
      .append_u32(context.kdf.memory_kib)
      .append_u32(context.kdf.iterations)
      .append_u32(context.kdf.parallelism)
      .append_u8(context.demo ? 1 : 0);
  return std::move(w).take();
}

crypto::Result<crypto::Envelope> seal_key_slot(const crypto::SecretKey32& slot_key,
                                               const KeySlotContext& context,
                                               const KeySlotPlaintext& plaintext) {
  const crypto::Bytes aad = key_slot_aad(context);
  crypto::WipingBuffer buf;
  std::uint8_t flags = 0;
  if (plaintext.demographics_key) flags |= kSlotDemographicsKey;
  if (plaintext.clinical_key) flags |= kSlotClinicalKey;
  {
    // Reserve the largest plaintext once, so no key is ever left behind in
    // a reallocated block.
    crypto::WipingBuffer reserve(kKeySlotMaxPlaintext);
    reserve.truncate(0);
    buf = std::move(reserve);
  }
  const std::uint8_t head[2] = {kKeySlotFormat, flags};
  buf.append(head);
  buf.append(plaintext.vault_key.bytes());
  if (plaintext.demographics_key) buf.append(plaintext.demographics_key->bytes());
  if (plaintext.clinical_key) buf.append(plaintext.clinical_key->bytes());
  buf.append(plaintext.signing_key.seed());
  buf.append(plaintext.agreement_secret.bytes());
  buf.append(plaintext.genesis);
  std::uint8_t seq[8];
  // Big-endian, highest byte first: sequence 258 is stored as six zero bytes, then 1 (258 >> 8),
  // then 2. open_key_slot rebuilds it by shifting left 8 bits for each byte.
  for (int i = 0; i < 8; ++i) {
    seq[i] = static_cast<std::uint8_t>(plaintext.checkpoint_seq >> (56 - 8 * i));
  }
  buf.append(seq);
  buf.append(plaintext.checkpoint_hash);
  return crypto::seal_envelope(slot_key, aad, buf.view());
}

crypto::Result<KeySlotPlaintext> open_key_slot(const crypto::SecretKey32& slot_key,
                                               const KeySlotContext& context,
                                               crypto::ByteView sealed) {
  const crypto::Bytes aad = key_slot_aad(context);
  HV_TRY(const crypto::WipingBuffer plain, crypto::open_envelope(slot_key, aad, sealed));
  if (plain.empty()) return hv::fail(CryptoErrorKind::InvalidLength);
  // The format is judged before the remaining length checks, so an unknown format is reported as
  // an unsupported version whatever its size.
  if (plain[0] != kKeySlotFormat)
    return hv::fail(crypto::CryptoError::unsupported_version(plain[0]));
  if (plain.size() < 2) return hv::fail(CryptoErrorKind::InvalidLength);
  const std::uint8_t flags = plain[1];
  // Two flag bits are defined, so 3 is the highest value; a larger one would announce content this
  // reader cannot place.
  if (flags > 3) return hv::fail(CryptoErrorKind::InvalidLength);
  if (plain.size() < 34) return hv::fail(CryptoErrorKind::InvalidLength);
  HV_TRY(crypto::SecretKey32 vault_key, crypto::load_secret_key(plain.view().subspan(2, 32)));
  std::span<const std::uint8_t> rest = plain.view().subspan(34);
  HV_TRY(std::optional<crypto::SecretKey32> demographics,
         read_optional_key32(flags, rest, kSlotDemographicsKey));
  HV_TRY(std::optional<crypto::SecretKey32> clinical,
         read_optional_key32(flags, rest, kSlotClinicalKey));
  // Once the optional keys are taken, the tail must remain exactly: signing seed at 0, agreement
  // secret at 32, genesis at 64, sequence at 96 and checkpoint hash at 104, ending at 136. The
  // fixed offsets below rely on this check.
  if (rest.size() != kKeySlotTailSize) return hv::fail(CryptoErrorKind::InvalidLength);
  crypto::SigningKey signing = crypto::load_signing_key(crypto::KeyBytes32(rest.data(), 32));
  HV_TRY(crypto::SecretKey32 agreement, crypto::load_secret_key(rest.subspan(32, 32)));
  KeySlotPlaintext out{std::move(vault_key),
                       std::move(demographics),
                       std::move(clinical),
                       std::move(signing),
                       std::move(agreement),
                       {},
                       0,
                       {}};
  std::copy_n(rest.begin() + 64, 32, out.genesis.begin());
  for (int i = 0; i < 8; ++i) {
    out.checkpoint_seq = (out.checkpoint_seq << 8) | rest[96 + static_cast<std::size_t>(i)];
  }
  std::copy_n(rest.begin() + 104, 32, out.checkpoint_hash.begin());
  return out;
}

// Depends on the vault and the user name alone, so the same name in the same vault gives the same
// slot id again, and a new slot can take the place of an old one.
SlotId derive_slot_id(const domain::VaultId& vault_id, std::string_view username) {
  auto w = crypto::begin_canonical(crypto::kLabelSlotId);
  w.append_raw(vault_id.uuid.bytes).append_bytes(username);
  return crypto::hash_bytes(w.view());
}

// Covers the slot as stored, with its salt and sealed bytes, so fill in the whole slot before
// hashing; a later change to one of these fields gives another hash.
crypto::Digest32 hash_key_slot(const store::KeySlot& slot) {
  auto w = crypto::begin_canonical(crypto::kLabelSlotHash);
  w.append_bytes(slot.slotId)
      .append_bytes(slot.staffId)
      .append_u32(slot.kdf.memory_kib)
      .append_u32(slot.kdf.iterations)
      .append_u32(slot.kdf.parallelism)
      .append_bytes(crypto::ByteView(slot.salt))
      .append_bytes(crypto::ByteView(slot.sealed));
  return crypto::hash_bytes(w.view());
}

}  // namespace hv::app
