#pragma once
// Small rules over in-memory lists that the vault lifecycle, the audit replay
// and the session share: header slots and grants, staff ids, optional keys of
// an opened slot, salts and slot keys of new members, witness records and
// acknowledgements, seeded versions and recent failed sign-ins. None reads or
// writes a file; each keeps the order of its input.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/forms/witness_forms.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/json/value.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hv::app {

// ---- Header slots and grants -------------------------------------------------------

// Without a member the slots as they are; else without the slots whose staffId
// is the member's id text.
std::vector<store::KeySlot> remove_key_slots_of_staff(std::span<const store::KeySlot> slots,
                                                      const std::optional<domain::StaffId>& member);

// Drops every grant holding the vault or the demographics key and, with a
// member, every grant addressed to the member: what stays valid after a vault
// key rotation (clinical-only grants to other members).
std::vector<store::KeyGrant> drop_stale_key_grants(std::span<const store::KeyGrant> grants,
                                                   const std::optional<domain::StaffId>& member);

// The staff id of every slot, in slot order; slots whose staffId is not a UUID
// and the slot of `except` are left out.
std::vector<domain::StaffId> collect_slot_staff_ids_except(std::span<const store::KeySlot> slots,
                                                           const domain::StaffId& except);

// The slots' members that are enrolled, not removed, not administrators, and
// enrolled at creation, receivers of a clinical key, or granted one.
std::vector<domain::StaffId> collect_clinical_staff_ids(std::span<const store::KeySlot> slots,
                                                        const AuditReplay& replay);

// ---- Key slot contents -------------------------------------------------------------

// With `bit` set in `flags`, the next 32 bytes of `rest` as a key (and `rest`
// moves on by 32); fewer than 32 bytes left is InvalidLength. Bit clear: none,
// nothing consumed.
crypto::Result<std::optional<crypto::SecretKey32>> read_optional_key32(
    std::uint8_t flags, std::span<const std::uint8_t>& rest, std::uint8_t bit);

// ---- New members at vault creation ---------------------------------------------------

using SlotSalt = std::array<std::uint8_t, crypto::kPassphraseSaltSize>;

struct MemberSalt {
  std::size_t member = 0;  // position of the member in the list given
  SlotSalt salt{};
};

// A fresh random salt for every member that comes with a passphrase, in
// order; members without one are skipped. The first failure of the random
// source ends the walk with RandomnessUnavailable.
crypto::Result<std::vector<MemberSalt>> draw_member_salts(
    std::span<const std::optional<std::string_view>> passphrases);

struct SaltedPassphrase {
  std::string_view passphrase;
  SlotSalt salt{};
};

// One slot key per entry, each derived on a worker thread of its own; all are
// joined before the results are read, and the results keep the entry order.
// An entry whose thread cannot be started is derived on the calling thread.
std::vector<crypto::Result<crypto::SecretKey32>> derive_member_slot_keys(
    std::span<const SaltedPassphrase> entries, const crypto::SlotKdf& kdf,
    const crypto::SlotKdfPolicy& policy);

// All keys, or the first failure (every key then wiped and released).
crypto::Result<std::vector<crypto::SecretKey32>> try_collect_secret_keys(
    std::vector<crypto::Result<crypto::SecretKey32>> results);

// ---- Witness records and acknowledgements --------------------------------------------

// Each (seq, hash); none for the whole list when one hash is not exactly 64
// hex digits (either case).
std::optional<std::vector<AcknowledgedPosition>> decode_acknowledged_records(
    std::span<const AcknowledgedRecord> records);

// The records as JSON values, in order (always a value: the encoder cannot
// fail, and running out of memory ends the process).
hv::Result<std::vector<json::Value>, AppError> try_encode_witness_records(
    std::span<const StoredRecord> records);

// ---- Record versions and failed sign-ins ------------------------------------------------

// (version id, content hash) of every row, in order.
std::vector<VersionContent> version_content_list(std::span<const store::RecordVersionRow> rows);

// The failures with at_ms <= now < at_ms + 900000 (the sum saturating), in order.
inline constexpr std::uint64_t kLockoutWindowMs = 900'000;
std::vector<store::FailedLogin> recent_failed_logins(std::span<const store::FailedLogin> failures,
                                                     std::uint64_t now_ms);

}  // namespace hv::app
