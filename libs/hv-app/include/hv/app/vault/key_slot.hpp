#pragma once
// Key slots: what one member needs to work (the vault keys, the member's own
// signing and agreement keys, the genesis hash and the last-logout
// checkpoint), sealed under a key derived from the member's passphrase and
// bound to the vault, the member and the slot's cost. Pure functions.

#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/header.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

using SlotId = std::array<std::uint8_t, 32>;

// Key flags of a slot's plaintext (a grant has its own key set bits).
inline constexpr std::uint8_t kSlotDemographicsKey = 1;
inline constexpr std::uint8_t kSlotClinicalKey = 2;
inline constexpr std::uint8_t kKeySlotFormat = 1;
// The plaintext after the keys: seed, agreement secret, genesis, checkpoint.
inline constexpr std::size_t kKeySlotTailSize = 136;
inline constexpr std::size_t kKeySlotMaxPlaintext = 2 + 3 * 32 + kKeySlotTailSize;  // 234
inline constexpr std::size_t kKeySlotAadSize = 103;

// What the sealed slot is bound to.
struct KeySlotContext {
  domain::VaultId vault_id;
  domain::StaffId staff_id;
  SlotId slot_id{};
  crypto::SlotKdf kdf;
  bool demo = false;
};

// An opened (or to-be-sealed) slot. Every key is wiped when dropped.
struct KeySlotPlaintext {
  crypto::SecretKey32 vault_key;
  std::optional<crypto::SecretKey32> demographics_key;
  std::optional<crypto::SecretKey32> clinical_key;
  crypto::SigningKey signing_key;
  crypto::SecretKey32 agreement_secret;
  std::array<std::uint8_t, 32> genesis{};
  std::uint64_t checkpoint_seq = 0;
  std::array<std::uint8_t, 32> checkpoint_hash{};
};

// The 103 bytes of associated data: "hv/key-slot/v1", u32 1, vault id, staff
// id, slot id, the three costs as u32, the demo byte.
crypto::Bytes key_slot_aad(const KeySlotContext& context);

// The envelope for the slot's `sealed`.
crypto::Result<crypto::Envelope> seal_key_slot(const crypto::SecretKey32& slot_key,
                                               const KeySlotContext& context,
                                               const KeySlotPlaintext& plaintext);

// The slot's contents, or the envelope's error (AuthenticationFailed for a
// wrong key or any changed byte), UnsupportedVersion for a format other
// than 1, InvalidLength for a malformed plaintext.
crypto::Result<KeySlotPlaintext> open_key_slot(const crypto::SecretKey32& slot_key,
                                               const KeySlotContext& context,
                                               crypto::ByteView sealed);

// BLAKE3-256 of "hv/slot-id/v1", the vault id and the (already normalised)
// user name as a byte string.
SlotId derive_slot_id(const domain::VaultId& vault_id, std::string_view username);

// BLAKE3-256 of "hv/slot-hash/v1" over the slot as the header stores it: the
// id texts, the three costs, the raw salt and sealed bytes.
crypto::Digest32 hash_key_slot(const store::KeySlot& slot);

}  // namespace hv::app
