#pragma once
// The header commit: every change an open session makes to the vault header
// (key slots, key grants, the recovery grant) goes through one two-phase
// protocol, so that a failure at any step leaves a header and a database
// that the next sign-in accepts.
//
// Under the header lock: read the header again, check that it is still the
// session's vault, edit it, raise its generation, stage the new slot hashes
// in the database as pending (phase 1), write vault.header and then
// vault.header.bak, and only then promote the pending hashes, store the new
// generation and append the operation's audit entry in one transaction
// (phase 2). The session's copy of the header is replaced only when all of
// that succeeded.
//
// Lock order: the caller holds the session (the session slot's lock) and
// the commit takes the header lock second.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/staff.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

namespace header_commit_refusal {
inline constexpr std::string_view kHeaderChanged = "vault header changed during the session";
inline constexpr std::string_view kAuditLogBroken = "the audit log is broken";
inline constexpr std::string_view kGenerationOutOfRange = "vault header generation out of range";
inline constexpr std::string_view kSlotMissing = "key slot missing";
inline constexpr std::string_view kMalformedSlot = "malformed key slot";
inline constexpr std::string_view kUsernameField = "username";
inline constexpr std::string_view kUsernameTaken = "already taken";
}  // namespace header_commit_refusal

// One staged change of the slot registry.
enum class SlotChangeKind : std::uint8_t { Changed = 0, New = 1 };
struct SlotChange {
  SlotChangeKind kind = SlotChangeKind::Changed;
  domain::StaffId staff_id;  // new slots only
  SlotId slot_id{};
  crypto::Digest32 slot_hash{};
  friend bool operator==(const SlotChange&, const SlotChange&) = default;
};

// One patient's clinical key wrapped under the new clinical key.
struct PatientClinicalKey {
  hv::Uuid patient_id;
  store::ByteString wrapped;
};

// ---- The phases in the database -------------------------------------------------------

// Phase 1, one transaction: a new slot gets a fresh row with a zero slot hash
// and the hash pending; a changed slot gets the hash pending (its row must
// exist: NotFound). A failure rolls back and leaves the registry as it was.
store::Result<void> stage_slot_changes(store::VaultDb& db, const std::vector<SlotChange>& changes);

// Phase 2, one transaction: promotes each pending hash, stores the
// generation and appends the draft's entry (returned; none without a draft).
store::Result<std::optional<store::AuditRow>> confirm_slot_changes(
    store::VaultDb& db, const std::vector<SlotChange>& changes, std::uint64_t generation,
    std::optional<AuditEntryDraft> draft, const store::Bytes16& device_id,
    const crypto::SigningKey& signer, std::uint64_t at_ms);

// Phase 2 of the clinical key rotation: as confirm_slot_changes, and in the
// same transaction every patient's clinical key is replaced and every
// version's kind tag changed from the old tag to the new one.
store::Result<std::optional<store::AuditRow>> confirm_clinical_rotation(
    store::VaultDb& db, const std::vector<SlotChange>& changes, std::uint64_t generation,
    const std::vector<PatientClinicalKey>& patient_keys, const RecordKindTags& old_tags,
    const RecordKindTags& new_tags, std::optional<AuditEntryDraft> draft,
    const store::Bytes16& device_id, const crypto::SigningKey& signer, std::uint64_t at_ms);

// ---- Edits of the header's lists ------------------------------------------------------

// Every slot with this slotId goes; the others keep their order.
void remove_key_slot_by_id(std::vector<store::KeySlot>& slots, std::string_view slot_id);
// Every grant to `recipient` with exactly the key set `keys` goes.
void remove_superseded_grants(std::vector<store::KeyGrant>& grants, std::string_view recipient,
                              std::uint8_t keys);
// Every clinical-only grant to one of `recipients` goes.
void remove_clinical_grants_of(std::vector<store::KeyGrant>& grants,
                               const std::set<std::string>& recipients);
// Every grant to the member that sign-in examined goes, and once the member
// holds the clinical key every clinical-only grant to the member.
void remove_taken_up_grants(std::vector<store::KeyGrant>& grants, std::string_view member,
                            const std::vector<std::vector<std::uint8_t>>& examined_encs,
                            bool holds_clinical_key);

// Re-seals the member's own slot inside `header` under `slot_key` with the
// template's salt and cost: the session's keys, the member's signing seed
// and agreement secret, the genesis hash and the session's logout
// checkpoint. The grants the keys now travel in leave the header.
AppResult<SlotChange> reseal_own_key_slot(const Session& session, store::VaultHeader& header,
                                          const crypto::SecretKey32& slot_key,
                                          const store::KeySlot& slot_template);

// ---- The commits ------------------------------------------------------------------------

// A commit's own change of the header it read; gives its slot changes.
using HeaderEdit = std::function<AppResult<std::vector<SlotChange>>(store::VaultHeader&)>;

// The protocol with any edit (lock and the recovery code use it directly).
// With `fresh_replay`, the audit chain is verified first and the fresh replay
// is put there before the edit runs, so the caller receives it even when the
// edit is refused. Returns the confirming transaction's entry.
AppResult<std::optional<store::AuditRow>> commit_header(
    Session& session, const HeaderEdit& edit, std::optional<AuditEntryDraft> draft,
    std::optional<AuditReplay>* fresh_replay = nullptr);

// A new member's slot (replacing a removed member's slot with the same id).
struct NewMemberSlot {
  store::KeySlot slot;
  domain::StaffProfile profile;
  SlotId slot_id{};
  crypto::Digest32 slot_hash{};
  domain::StaffId staff_id;
};
AppResult<std::optional<store::AuditRow>> commit_header_for_new_member(
    Session& session, NewMemberSlot member, std::optional<AuditReplay>& fresh_replay,
    std::optional<AuditEntryDraft> draft);

// The member's slot re-sealed under a new passphrase key; `slot_template` is
// the member's slot with the new salt and cost. The caller keeps the key
// (its holder wipes it) and takes it up when the commit succeeded.
AppResult<std::optional<store::AuditRow>> commit_header_for_passphrase_change(
    Session& session, const crypto::SecretKey32& new_slot_key, const store::KeySlot& slot_template,
    std::optional<AuditEntryDraft> draft);

// A key grant, replacing a grant to the same member with the same key set.
AppResult<std::optional<store::AuditRow>> commit_header_for_grant(
    Session& session, store::KeyGrant grant, std::optional<AuditReplay>& fresh_replay,
    std::optional<AuditEntryDraft> draft);

// The clinical grants after a clinical key rotation, confirmed together with
// the re-wrapped patient keys and the new kind tags.
AppResult<std::optional<store::AuditRow>> commit_header_for_clinical_rotation(
    Session& session, std::vector<store::KeyGrant> grants, std::optional<AuditEntryDraft> draft,
    const std::vector<PatientClinicalKey>& patient_keys, const RecordKindTags& old_tags,
    const RecordKindTags& new_tags);

}  // namespace hv::app
