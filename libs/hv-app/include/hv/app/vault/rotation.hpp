#pragma once
// Replacing the vault's keys. A key rotation (with or without removing a
// member) never edits the live vault: it builds a re-keyed copy in the
// restore folder beside the vault folder (new vault and demographics keys,
// the database exported under the new database key, every patient's
// demographics key re-wrapped, the header rebuilt, the rotation's entries
// appended), opens and locks that copy like a sign-in would, and swaps it in
// under the restore journal. The clinical key is replaced separately, at the
// next sign-in of a member who holds it.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::app {

// ---- The rotated copy ---------------------------------------------------------------------

// What the copy needs to be opened again: the member's user name and slot
// key (the same passphrase still opens the member's slot), and the new vault
// key.
struct RotatedVault {
  std::string user_name;
  crypto::SecretKey32 slot_key;
  crypto::SecretKey32 vault_key;
};

// One patient's key wrapped under the new wrapping key.
struct RewrappedKey {
  store::Bytes16 patient_id{};
  store::ByteString wrapped;
};

struct RewrappedKeys {
  std::vector<RewrappedKey> keys;  // in row order
  std::uint64_t unreadable = 0;    // keys that did not open with the old key
};

// The single transaction of a rotation on the copy's database.
struct KeyRotationCommit {
  std::string keys_rotated_detail;
  std::optional<std::string> removed_detail;  // exactly when a member is removed
  std::vector<RewrappedKey> demographics_keys;
  std::optional<domain::StaffId> removed_staff;
  store::Bytes16 device_id{};
  const crypto::SigningKey* signing_key = nullptr;
  std::uint64_t at_ms = 0;
  domain::StaffId actor;
  SlotId slot_id{};
  crypto::Digest32 slot_hash{};
  std::uint64_t generation = 0;
};

inline constexpr std::string_view kGenerationOutOfRange = "vault header generation out of range";

// Builds the complete rotated vault in `work_folder` (which must exist and be
// empty); never touches the live vault folder. The session state is consumed:
// its connection is closed and its keys wiped on every path.
AppResult<RotatedVault> rotate_vault_keys(UnlockedVault state,
                                          const std::optional<domain::StaffId>& removed,
                                          const std::filesystem::path& work_folder,
                                          std::uint64_t now_ms);

// Unwraps each row's key of `kind` with `old_key` and wraps it again under
// `new_key` (same patient, kind and epoch). Keys that do not open are counted
// and left out; a wrap failure ends everything with Crypto.
AppResult<RewrappedKeys> rewrap_patient_keys(std::span<const store::PatientRow> rows,
                                             crypto::PatientKeyKind kind,
                                             const crypto::SecretKey32& old_key,
                                             const crypto::SecretKey32& new_key);

// A grant of copies of the vault and demographics keys (keys 3).
AppResult<store::KeyGrant> seal_grant_without_clinical(const domain::VaultId& vault_id,
                                                       const Genesis& genesis,
                                                       const hv::Uuid& recipient,
                                                       crypto::KeyBytes32 recipient_public_key,
                                                       const crypto::SecretKey32& vault_key,
                                                       const crypto::SecretKey32& demographics_key);

// The compact detail of staff.removed; Integrity "cannot encode audit detail".
AppResult<std::string> encode_removed_detail(const domain::StaffId& staff);

// BEGIN IMMEDIATE; the re-wrapped demographics keys; the removed member's
// registry rows and staff.removed; vault.keys_rotated; the member's slot row;
// the header generation; COMMIT. Any failure rolls back.
AppResult<void> commit_key_rotation(store::VaultDb& db, const KeyRotationCommit& commit);

// ---- Rotation and removal ------------------------------------------------------------------

// The shell's session slot as these operations take it: the session is taken
// out once the guards have passed and never put back.
using SessionSlot = std::optional<Session>;

// `rotate_keys`: run_key_rotation without a member to remove.
AppResult<void> rotate_keys_keeping_staff(const VaultService& service, SessionSlot& slot);
// `remove_staff`: run_key_rotation removing `member`.
AppResult<void> remove_staff_member(const VaultService& service, SessionSlot& slot,
                                    const domain::StaffId& member);

// The whole operation under the service's operation lock: the guards (the
// session stays signed in when one fails), then the rotated copy built,
// opened and locked like a sign-in, swapped in, and a witness record of its
// newest entry written. Once the swap has made the copy live, the operation
// succeeds even when that last witness record cannot be written (the next
// unlock writes one).
AppResult<void> run_key_rotation(const VaultService& service, SessionSlot& slot,
                                 const std::optional<domain::StaffId>& removed);

// Opens a member's slot with an already derived slot key, as a passphrase
// sign-in would; the key is wiped on every failure.
AppResult<OpenedKeySlot> open_key_slot_with_key(const VaultService& service,
                                                std::string_view user_name,
                                                crypto::SecretKey32 slot_key);

// The witness store of the copy's service: loads through the live store,
// saves nothing (and reports success).
class ReadOnlyWitnessStore final : public WitnessStore {
 public:
  explicit ReadOnlyWitnessStore(std::shared_ptr<const WitnessStore> inner)
      : m_inner(std::move(inner)) {}
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override;
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override;

 private:
  std::shared_ptr<const WitnessStore> m_inner;
};

}  // namespace hv::app
