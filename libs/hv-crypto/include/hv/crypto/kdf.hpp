#pragma once
// Key derivation: HKDF-SHA256 sub-keys under purpose labels, and Argon2id keys
// from NFKC-normalised passphrases.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hv::crypto {

// The salt of every HKDF extraction of the application's own derivations.
inline constexpr std::string_view kHkdfSalt = "tessaly/kdfsalt/2";

// Purpose labels (HKDF info).
inline constexpr std::string_view kPurposeSqlcipher = "halvorium/v1/sqlcipher";
inline constexpr std::string_view kPurposeKeyId = "halvorium/v1/key-id";
inline constexpr std::string_view kPurposeRecordKindTag = "halvorium/v1/record-kind-tag";
inline constexpr std::string_view kPurposeRecovery = "halvorium/v1/recovery";
inline constexpr std::string_view kPurposeRecoverySigning = "halvorium/v1/recovery-signing";
inline constexpr std::string_view kPurposeRecoveryAgreement = "halvorium/v1/recovery-agreement";

// The cost of one passphrase derivation, stored with each key slot.
struct SlotKdf {
  std::uint32_t memory_kib = 0;   // Argon2 memory cost in KiB
  std::uint32_t iterations = 0;   // passes
  std::uint32_t parallelism = 0;  // lanes
  friend constexpr bool operator==(const SlotKdf&, const SlotKdf&) = default;
};

// The bounds and the default cost of passphrase derivations.
struct SlotKdfPolicy {
  SlotKdf minimum;
  SlotKdf maximum;
  SlotKdf default_kdf;
};

// The application's fixed policy.
inline constexpr SlotKdfPolicy kSlotKdfPolicy{
    SlotKdf{19456, 2, 1},
    SlotKdf{1048576, 10, 8},
    SlotKdf{65536, 3, 4},
};

inline constexpr std::size_t kPassphraseSaltSize = 16;
using PassphraseSalt = std::span<const std::uint8_t, kPassphraseSaltSize>;

// HKDF-SHA256: salt kHkdfSalt, the key as input keying material, the label as
// info, 32 bytes of output.
Result<SecretKey32> derive_subkey(const SecretKey32& key, std::string_view purpose_label);

// Each field within [minimum, maximum] inclusive, checked in the order
// memory, iterations, parallelism; the first offender is reported as
// KdfParameter "memory", "iterations" or "parallelism".
Result<void> check_kdf_params(const SlotKdf& kdf, const SlotKdf& minimum, const SlotKdf& maximum);

// check_kdf_params, NFKC normalisation, then Argon2id v0x13 with 32 bytes of
// output. Costs that Argon2 itself refuses are KdfParameter "invalid"; a text
// that cannot be normalised is KdfFailure. The lanes are computed on as many
// threads.
Result<SecretKey32> derive_passphrase_key(std::string_view passphrase, PassphraseSalt salt,
                                          const SlotKdf& kdf, const SlotKdf& minimum,
                                          const SlotKdf& maximum);

// The text in Unicode normal form NFKC, in a buffer that wipes itself.
// Malformed UTF-8 is read with U+FFFD in place of each bad sequence. When ICU
// cannot normalise the text (its data unavailable, or more than 2^29 bytes)
// the result is KdfFailure, never the text as it stands.
Result<WipingBuffer> normalize_passphrase(std::string_view passphrase);

}  // namespace hv::crypto
