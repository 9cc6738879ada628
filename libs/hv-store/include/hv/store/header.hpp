#pragma once
// The vault header document: who can open the vault. It exists twice in the
// vault folder ("vault.header" and "vault.header.bak", same bytes, the first
// written first); readers fall back to the second copy.

#include <hv/crypto/kdf.hpp>
#include <hv/store/error.hpp>
#include <hv/store/fs_guard.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::store {

// The passphrase derivation cost of one key slot: the one the derivation
// itself takes.
using SlotKdf = crypto::SlotKdf;

struct KeySlot {
  std::string slotId;
  std::string staffId;
  SlotKdf kdf;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> sealed;
  friend bool operator==(const KeySlot&, const KeySlot&) = default;
};

// Key bits of a grant.
inline constexpr std::uint8_t kGrantVaultKey = 1;
inline constexpr std::uint8_t kGrantDemographicsKey = 2;
inline constexpr std::uint8_t kGrantClinicalKey = 4;

struct KeyGrant {
  std::string recipient;
  std::uint8_t keys = 0;
  std::vector<std::uint8_t> enc;
  std::vector<std::uint8_t> sealed;
  friend bool operator==(const KeyGrant&, const KeyGrant&) = default;
};

inline constexpr std::string_view kVaultHeaderFormat = "halvorium-vault";
inline constexpr std::uint32_t kVaultHeaderVersion = 1;
inline constexpr std::size_t kMaxHeaderFileSize = 1'048'576;
inline constexpr std::size_t kMaxKeySlots = 10'000;
inline constexpr std::size_t kMaxKeyGrants = 1'024;
inline constexpr std::size_t kMaxGrantSealed = 256;

struct VaultHeader {
  std::string format{kVaultHeaderFormat};
  std::uint32_t version = kVaultHeaderVersion;
  std::string vaultId;
  std::optional<std::string> genesis;  // 64 lower-case hex digits
  std::uint64_t generation = 0;
  bool demo = false;
  std::vector<KeySlot> slots;
  std::vector<KeyGrant> grants;
  std::optional<KeyGrant> recovery;
  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

struct LoadedVaultHeader {
  VaultHeader header;
  bool from_backup = false;  // "vault.header" failed and the copy was used
};

// Reads "vault.header", falling back to "vault.header.bak"; when both fail,
// the primary's error.
Result<LoadedVaultHeader> read_vault_header(const VaultPaths& paths);
// Validates, serialises once and replaces both copies, the primary first.
Result<void> write_vault_header(const VaultPaths& paths, const VaultHeader& header);

// The pretty JSON text of the header (no trailing newline), byte for byte what
// write_vault_header stores; no validation. Corrupt "cannot serialize header"
// when a text member is not UTF-8 (no JSON text can hold it).
Result<std::vector<std::uint8_t>> encode_vault_header(const VaultHeader& header);
// Reads one header document by the strict rules; any failure is Corrupt
// "malformed vault header". Does not validate.
Result<VaultHeader> decode_vault_header(std::string_view bytes);
// The header's checks; the first failing one as Corrupt with its text.
Result<void> validate_vault_header(const VaultHeader& header);
// Reads and validates one copy.
Result<VaultHeader> read_vault_header_file(const std::filesystem::path& path);

// The position of the first slot whose slotId equals `slot_id`.
std::optional<std::size_t> find_name_position(const std::vector<KeySlot>& slots,
                                              std::string_view slot_id);

}  // namespace hv::store
