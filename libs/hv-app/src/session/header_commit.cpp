/*
 * Changes the vault header file and the database in step, in three phases: slot changes are staged
 * in one transaction, the header file is written with a higher generation, and a second
 * transaction promotes the hashes and stores the generation and any audit entry. run_commit drives
 * the phases under header_lock, and the commit functions supply the edit and, for a clinical
 * rotation, a fuller confirmation. The session takes over the new header only after the
 * confirmation, so a failure between the phases can leave the file ahead of the session, which the
 * next commit accepts.
 */
#include "session/header_commit.hpp"

#include <hv/app/audit/verify.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/fs_guard.hpp>
#include "vault/unlock.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

namespace hv::app {

namespace {

namespace refusal = header_commit_refusal;

// The registry rows are keyed by the raw bytes of a slot id, while the header holds it as hex
// text.
store::ByteString slot_id_bytes(const SlotId& id) {
  return store::ByteString(id.begin(), id.end());
}

// A test can make a phase fail just before its COMMIT.
store::Result<void> reached(const char* point) { return store::fault_step(point); }

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; whenever the connection is
// still inside the transaction after a failure (a failed COMMIT included)
// it is rolled back, and the first error is returned.
template <class T, class Body>
store::Result<T> in_transaction(store::VaultDb& db, const char* point, Body&& body) {
  // BEGIN IMMEDIATE takes the write lock at once, so a rival writer is met here and not halfway
  // through the body.
  HV_TRY_VOID(db.begin_immediate());
  // The steps run in a lambda so that a failing HV_TRY leaves only the lambda; returning from
  // in_transaction itself would skip the rollback below.
  auto result = [&]() -> store::Result<T> {
    HV_TRY(T value, body());
    HV_TRY_VOID(reached(point));
    HV_TRY_VOID(db.commit());
    return value;
  }();
  if (!result) db.rollback_if_open();
  return result;
}

// Stands in for void as the result of a transaction, since in_transaction binds the body's value
// to a variable.
struct Nothing {};

// The promotions, the generation and the entry, shared by both confirmations;
// `more` runs between the generation and the entry.
template <class More>
store::Result<std::optional<store::AuditRow>> confirm_in_transaction(
    store::VaultDb& db, const std::vector<SlotChange>& changes, std::uint64_t generation,
    std::optional<AuditEntryDraft> draft, const store::Bytes16& device_id,
    const crypto::SigningKey& signer, std::uint64_t at_ms, More&& more) {
  // The promoted hashes, the generation and the audit entry share one transaction: either all of
  // them hold afterwards or none does.
  return in_transaction<std::optional<store::AuditRow>>(
      db, "session.header_commit.confirming",
      [&]() -> store::Result<std::optional<store::AuditRow>> {
        store::VaultRepo repo(db);
        for (const SlotChange& change : changes) {
          // Runs for New changes too, though staging has already inserted their rows with the hash
          // in place.
          HV_TRY_VOID(repo.promote_pending_slot_hash(slot_id_bytes(change.slot_id)));
        }
        HV_TRY_VOID(repo.upsert_meta_value(store::kMetaHeaderGeneration,
                                           store::encode_header_generation(generation)));
        HV_TRY_VOID(more(repo));
        // A commit without a draft still promotes the hashes and stores the generation; the empty
        // optional says that no row was appended.
        if (!draft) return std::optional<store::AuditRow>{};
        HV_TRY(store::AuditRow row, audit_append(db, device_id, signer, at_ms, std::move(*draft)));
        return std::optional<store::AuditRow>(std::move(row));
      });
}

// The header a commit starts from. A session whose header came from
// vault.header.bak starts from that copy, not from a vault.header that may
// still hold a damaged slot (of this member or another), until a commit has
// written both files back from it.
store::Result<store::LoadedVaultHeader> read_commit_header(const Session& s) {
  // If the copy can't be read, the commit doesn't fail here but falls back to the ordinary read
  // below.
  if (s.book().header_from_backup) {
    if (auto copy = store::read_vault_header_file(s.vault().paths.header_backup)) {
      return store::LoadedVaultHeader{std::move(*copy), true};
    }
  }
  return store::read_vault_header(s.vault().paths);
}

using Confirm = std::function<store::Result<std::optional<store::AuditRow>>(
    Session&, const std::vector<SlotChange>&, std::uint64_t, std::optional<AuditEntryDraft>,
    std::uint64_t)>;

// Returns the appended audit row, or an empty optional if there was no draft. The order of the
// phases matters: the database must know the hashes of new slots before the file that carries
// those slots is written, and may call them current only afterwards.
AppResult<std::optional<store::AuditRow>> run_commit(Session& session, const HeaderEdit& edit,
                                                     std::optional<AuditEntryDraft> draft,
                                                     std::optional<AuditReplay>* fresh_replay,
                                                     const Confirm& confirm) {
  // Held from the read of the file until the session's header is replaced, so that another commit
  // under this lock can't read the same header in between and overwrite this one's edit.
  const std::lock_guard<std::mutex> guard(header_lock());

  auto loaded = read_commit_header(session);
  if (!loaded) return hv::fail(AppError(loaded.error()));
  // The checks and the edit work on this local copy, so a refusal before the staging leaves the
  // file as it was.
  store::VaultHeader header = std::move(loaded->header);

  // Still the session's vault? The generation may be ahead: a commit whose
  // confirmation failed wrote it.
  const std::string genesis_hex = hv::to_hex(session.member().genesis_hash);
  // The first test also passes when neither header has a genesis. The second passes a file that
  // gained it from a commit whose confirmation failed, while the session's copy still lacks it.
  const bool same_genesis = header.genesis == session.vault().header.genesis ||
                            (header.genesis && *header.genesis == genesis_hex);
  if (header.vaultId != session.vault().header.vaultId ||
      header.demo != session.vault().header.demo || !same_genesis) {
    return hv::fail(AppError::integrity(refusal::kHeaderChanged));
  }
  // Set on each commit, so a header without a genesis has one from its first commit on.
  header.genesis = genesis_hex;

  // A spent recovery code leaves the header at the first commit of any kind.
  if (header.recovery) {
    // Spent means that the code's recipient is among the retired principals of the session's
    // replay; the two are compared in their text form.
    for (const domain::StaffId& principal : session.replayed().retired_principals) {
      if (header.recovery->recipient == domain::format_entity_id(principal)) {
        header.recovery.reset();
        // Needed after the reset: another turn of the loop would read through the emptied
        // optional.
        break;
      }
    }
  }

  // Done only for callers that ask for it. The log is verified from its genesis under the lock,
  // and the replay is handed over before the edit runs, so the edit can judge by the members as
  // they are now instead of by the session's earlier replay.
  if (fresh_replay != nullptr) {
    auto replay = verify_audit_chain(session.db(), session.member().genesis_hash);
    if (!replay) return hv::fail(AppError(replay.error()));
    if (replay->failure) return hv::fail(AppError::integrity(refusal::kAuditLogBroken));
    *fresh_replay = std::move(*replay);
  }

  // The edit may still refuse. It must report each slot it adds or rewrites, since only the
  // changes returned here reach the registry.
  HV_TRY(const std::vector<SlotChange> changes, edit(header));

  // With the file at 8 and the session at 7 the base is 8 and generation 9 is written. With the
  // file at 6 and the session at 7 the commit is refused below.
  const std::uint64_t base = std::max(header.generation, session.vault().header.generation);
  // Tested before the addition, because the highest value plus one would wrap to 0 and put the new
  // header behind every earlier one.
  if (base == std::numeric_limits<std::uint64_t>::max()) {
    return hv::fail(AppError::integrity(refusal::kGenerationOutOfRange));
  }
  // A header ahead of the session's passes, but not one behind it: a header
  // from before one of the session's commits (put back from elsewhere, say)
  // lacks what that commit added, and writing it again with a higher
  // generation would make the loss current.
  if (header.generation < session.vault().header.generation) {
    return hv::fail(AppError::integrity(refusal::kHeaderChanged));
  }
  header.generation = base + 1;

  // Commits its own transaction before the file is touched, so if the program stops right after
  // the write, the database already knows the hashes of the slots in the new file.
  if (auto staged = stage_slot_changes(session.db(), changes); !staged) {
    return hv::fail(AppError(staged.error()));
  }
  // From here on the file carries the new generation. If the confirmation fails, the session keeps
  // its old header, and a later commit starts from the higher generation in the file.
  if (auto written = store::write_vault_header(session.vault().paths, header); !written) {
    return hv::fail(AppError(written.error()));
  }
  const std::uint64_t at_ms = session.vault().clock->now_ms();
  auto confirmed = confirm(session, changes, header.generation, std::move(draft), at_ms);
  if (!confirmed) return hv::fail(AppError(confirmed.error()));

  // Comes last, so that the session holds only a confirmed header; the next commit measures the
  // file against this generation.
  session.replace_header(std::move(header));
  return std::move(*confirmed);
}

// run_commit with the plain confirmation, which takes the database, the device id and the signing
// key from the session.
AppResult<std::optional<store::AuditRow>> run_slot_commit(
    Session& session, const HeaderEdit& edit, std::optional<AuditEntryDraft> draft,
    std::optional<AuditReplay>* fresh_replay) {
  return run_commit(session, edit, std::move(draft), fresh_replay,
                    [](Session& s, const std::vector<SlotChange>& changes, std::uint64_t generation,
                       std::optional<AuditEntryDraft> d, std::uint64_t at_ms) {
                      return confirm_slot_changes(s.db(), changes, generation, std::move(d),
                                                  s.vault().device_id, s.member().signing_key,
                                                  at_ms);
                    });
}

}  // namespace

// ---- The phases in the database -------------------------------------------------------

store::Result<void> stage_slot_changes(store::VaultDb& db, const std::vector<SlotChange>& changes) {
  auto staged =
      in_transaction<Nothing>(db, "session.header_commit.staging", [&]() -> store::Result<Nothing> {
        store::VaultRepo repo(db);
        for (const SlotChange& change : changes) {
          const store::ByteString id = slot_id_bytes(change.slot_id);
          if (change.kind == SlotChangeKind::New) {
            // A row may already be there under this id, from an earlier try that was staged but
            // not confirmed or from a slot now being replaced; it goes first so that the insert
            // doesn't meet it.
            HV_TRY_VOID(repo.delete_slot_registry_row(id));
            HV_TRY_VOID(
                repo.insert_slot_registry_row(id, change.staff_id.uuid.bytes, change.slot_hash));
          } else {
            // A changed slot gets its new hash as a pending one, which the confirmation promotes
            // once the file has been written.
            HV_TRY_VOID(repo.stage_pending_slot_hash(id, change.slot_hash));
          }
        }
        return Nothing{};
      });
  if (!staged) return hv::fail(std::move(staged).error());
  return {};
}

// Expects `changes` to have gone through stage_slot_changes already. Slot changes need no further
// step, so the callback does nothing.
store::Result<std::optional<store::AuditRow>> confirm_slot_changes(
    store::VaultDb& db, const std::vector<SlotChange>& changes, std::uint64_t generation,
    std::optional<AuditEntryDraft> draft, const store::Bytes16& device_id,
    const crypto::SigningKey& signer, std::uint64_t at_ms) {
  return confirm_in_transaction(db, changes, generation, std::move(draft), device_id, signer, at_ms,
                                [](store::VaultRepo&) -> store::Result<void> { return {}; });
}

// Swaps the patients' wrapped keys and the kind tags in the same transaction as the generation.
// Done apart, a failure could leave some patients or record kinds on the new keys and tags and
// others on the old.
store::Result<std::optional<store::AuditRow>> confirm_clinical_rotation(
    store::VaultDb& db, const std::vector<SlotChange>& changes, std::uint64_t generation,
    const std::vector<PatientClinicalKey>& patient_keys, const RecordKindTags& old_tags,
    const RecordKindTags& new_tags, std::optional<AuditEntryDraft> draft,
    const store::Bytes16& device_id, const crypto::SigningKey& signer, std::uint64_t at_ms) {
  // Listed by hand: a kind added to RecordKind must be added here with the array's size, or its
  // rows keep the old tag after a rotation.
  static constexpr std::array<domain::RecordKind, 7> kKinds = {
      domain::RecordKind::Condition,   domain::RecordKind::Allergy, domain::RecordKind::Medication,
      domain::RecordKind::Observation, domain::RecordKind::Note,    domain::RecordKind::Encounter,
      domain::RecordKind::Triage};
  return confirm_in_transaction(
      db, changes, generation, std::move(draft), device_id, signer, at_ms,
      [&](store::VaultRepo& repo) -> store::Result<void> {
        for (const PatientClinicalKey& key : patient_keys) {
          HV_TRY_VOID(repo.update_patient_clinical_key(key.patient_id.bytes, key.wrapped));
        }
        for (domain::RecordKind kind : kKinds) {
          HV_TRY_VOID(repo.retag_record_versions(find_record_kind_tag(old_tags, kind),
                                                 find_record_kind_tag(new_tags, kind)));
        }
        return {};
      });
}

// ---- Edits of the header's lists ------------------------------------------------------

void remove_key_slot_by_id(std::vector<store::KeySlot>& slots, std::string_view slot_id) {
  // Ids are compared as text, and it is no error if none matches.
  std::erase_if(slots, [&](const store::KeySlot& s) { return s.slotId == slot_id; });
}

// Both fields must be equal, so a grant to the same recipient with another `keys` value stays.
void remove_superseded_grants(std::vector<store::KeyGrant>& grants, std::string_view recipient,
                              std::uint8_t keys) {
  std::erase_if(
      grants, [&](const store::KeyGrant& g) { return g.recipient == recipient && g.keys == keys; });
}

// Compares `keys` for equality, so the recipients' grants of other key sets stay.
void remove_clinical_grants_of(std::vector<store::KeyGrant>& grants,
                               const std::set<std::string>& recipients) {
  std::erase_if(grants, [&](const store::KeyGrant& g) {
    return g.keys == kKeySetClinical && recipients.contains(g.recipient);
  });
}

// Touches only the member's own grants. `examined_encs` holds the enc values of grants already
// looked at, and a grant is matched by that value.
void remove_taken_up_grants(std::vector<store::KeyGrant>& grants, std::string_view member,
                            const std::vector<std::vector<std::uint8_t>>& examined_encs,
                            bool holds_clinical_key) {
  std::erase_if(grants, [&](const store::KeyGrant& g) {
    if (g.recipient != member) return false;
    // A member who holds the clinical key has nothing more to gain from a clinical grant, so it
    // goes even if it wasn't examined.
    if (holds_clinical_key && g.keys == kKeySetClinical) return true;
    // A grant that reached the header after the examination isn't in the list and stays for a
    // later one.
    return std::find(examined_encs.begin(), examined_encs.end(), g.enc) != examined_encs.end();
  });
}

// Seals the member's keys anew under `slot_key` and puts the slot in the place of the old one. It
// changes only the header passed in; the returned change must reach run_commit for the new hash to
// be staged.
AppResult<SlotChange> reseal_own_key_slot(const Session& session, store::VaultHeader& header,
                                          const crypto::SecretKey32& slot_key,
                                          const store::KeySlot& slot_template) {
  const auto found = store::find_name_position(header.slots, slot_template.slotId);
  if (!found) return hv::fail(AppError::integrity(refusal::kSlotMissing));
  // The id is taken from the header as text, but the context and the change need its bytes, so
  // text that isn't valid hex for a SlotId is refused.
  SlotId slot_id{};
  if (!hv::parse_hex(header.slots[*found].slotId, slot_id)) {
    return hv::fail(AppError::integrity(refusal::kMalformedSlot));
  }

  // The kdf in the context is the one stored with the slot below; the two must stay the same.
  const KeySlotContext context{session.vault().vault_id, session.member().user.staff_id, slot_id,
                               slot_template.kdf, header.demo};
  // The vault key is required. The demographics and clinical keys may be missing, and are then
  // sealed as missing.
  if (!session.member().vault_keys.vault)
    return hv::fail(AppError::integrity(refusal::kSlotMissing));
  // The new slot replaces the old one whole, so everything it is to keep must be gathered here,
  // the genesis hash and the logout checkpoint included. The secret keys are cloned because the
  // session goes on using its own.
  KeySlotPlaintext content{crypto::clone_secret_key(*session.member().vault_keys.vault),
                           session.member().vault_keys.demographics
                               ? std::optional<crypto::SecretKey32>(crypto::clone_secret_key(
                                     *session.member().vault_keys.demographics))
                               : std::nullopt,
                           session.member().vault_keys.clinical
                               ? std::optional<crypto::SecretKey32>(crypto::clone_secret_key(
                                     *session.member().vault_keys.clinical))
                               : std::nullopt,
                           crypto::load_signing_key(session.member().signing_key.seed()),
                           crypto::clone_secret_key(session.member().agreement_key),
                           session.member().genesis_hash,
                           session.member().logout_checkpoint.seq,
                           session.member().logout_checkpoint.entry_hash};
  auto sealed = seal_key_slot(slot_key, context, content);
  if (!sealed) return hv::fail(AppError(sealed.error()));

  store::KeySlot slot;
  slot.slotId = slot_template.slotId;
  slot.staffId = slot_template.staffId;
  slot.kdf = slot_template.kdf;
  slot.salt = slot_template.salt;
  slot.sealed = std::move(*sealed);
  // Taken after the last field is set and before the slot is moved, so the hash is that of the
  // slot as it stands in the header.
  const crypto::Digest32 hash = hash_key_slot(slot);
  header.slots[*found] = std::move(slot);

  // Dropped in the same edit that seals the member's keys into the slot, so no written header
  // lacks both the grant and the new slot.
  remove_taken_up_grants(header.grants, domain::format_entity_id(session.member().user.staff_id),
                         session.book().examined_grants,
                         session.member().vault_keys.clinical.has_value());
  // The staff id stays empty because staging uses it only for New changes.
  return SlotChange{SlotChangeKind::Changed, {}, slot_id, hash};
}

// ---- The commits ------------------------------------------------------------------------

AppResult<std::optional<store::AuditRow>> commit_header(Session& session, const HeaderEdit& edit,
                                                        std::optional<AuditEntryDraft> draft,
                                                        std::optional<AuditReplay>* fresh_replay) {
  // With a null fresh_replay the log isn't verified before the edit.
  return run_slot_commit(session, edit, std::move(draft), fresh_replay);
}

AppResult<std::optional<store::AuditRow>> commit_header_for_new_member(
    Session& session, NewMemberSlot member, std::optional<AuditReplay>& fresh_replay,
    std::optional<AuditEntryDraft> draft) {
  // Captures by reference, which holds because run_commit calls the edit before this function
  // returns.
  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    // The fresh replay is there: the chain was verified before the edit.
    const StaffRegistry& registry = fresh_replay->staff_registry;
    for (const auto& [id, entry] : registry) {
      // Only members who haven't been removed block a username; that of a removed member can be
      // taken again.
      if (!entry.removed_at && entry.profile.username == member.profile.username) {
        return hv::fail(AppError::invalid(refusal::kUsernameField, refusal::kUsernameTaken));
      }
    }
    // A slot with the new member's slot id counts as taken only if its owner is a current member
    // in the log. Otherwise it belongs to a removed member or to someone the log doesn't know, as
    // after an unconfirmed commit, and is replaced below.
    for (const store::KeySlot& slot : header.slots) {
      if (slot.slotId != member.slot.slotId) continue;
      for (const auto& [id, entry] : registry) {
        if (!entry.removed_at && slot.staffId == domain::format_entity_id(id)) {
          return hv::fail(AppError::invalid(refusal::kUsernameField, refusal::kUsernameTaken));
        }
      }
    }
    remove_key_slot_by_id(header.slots, member.slot.slotId);
    header.slots.push_back(member.slot);
    return std::vector<SlotChange>{
        SlotChange{SlotChangeKind::New, member.staff_id, member.slot_id, member.slot_hash}};
  };
  // Must pass the replay's address: the edit reads through the optional, which run_commit fills
  // first.
  return run_slot_commit(session, edit, std::move(draft), &fresh_replay);
}

AppResult<std::optional<store::AuditRow>> commit_header_for_passphrase_change(
    Session& session, const crypto::SecretKey32& new_slot_key, const store::KeySlot& slot_template,
    std::optional<AuditEntryDraft> draft) {
  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    // Resealed inside the edit, so the slot is replaced in the header just read under the lock and
    // not in the session's older copy.
    HV_TRY(SlotChange change, reseal_own_key_slot(session, header, new_slot_key, slot_template));
    return std::vector<SlotChange>{change};
  };
  // The edit looks at no other member, so no fresh replay is asked for.
  return run_slot_commit(session, edit, std::move(draft), nullptr);
}

AppResult<std::optional<store::AuditRow>> commit_header_for_grant(
    Session& session, store::KeyGrant grant, std::optional<AuditReplay>& fresh_replay,
    std::optional<AuditEntryDraft> draft) {
  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    // Must come before the push, or the new grant would match and be erased as well.
    remove_superseded_grants(header.grants, grant.recipient, grant.keys);
    header.grants.push_back(grant);
    // No slot changes, so nothing is staged, but the header still gets a new generation and the
    // confirmation still runs.
    return std::vector<SlotChange>{};
  };
  return run_slot_commit(session, edit, std::move(draft), &fresh_replay);
}

AppResult<std::optional<store::AuditRow>> commit_header_for_clinical_rotation(
    Session& session, std::vector<store::KeyGrant> grants, std::optional<AuditEntryDraft> draft,
    const std::vector<PatientClinicalKey>& patient_keys, const RecordKindTags& old_tags,
    const RecordKindTags& new_tags) {
  const HeaderEdit edit = [&](store::VaultHeader& header) -> AppResult<std::vector<SlotChange>> {
    std::set<std::string> recipients;
    // Gathered first so that the old clinical grants of these recipients go before the new ones
    // are added; the other way round the new ones would be erased too.
    for (const store::KeyGrant& g : grants) recipients.insert(g.recipient);
    remove_clinical_grants_of(header.grants, recipients);
    header.grants.insert(header.grants.end(), grants.begin(), grants.end());
    return std::vector<SlotChange>{};
  };
  // Calls run_commit directly, since this confirmation must also store the patients' keys and move
  // the record tags. It runs before this function returns, so capturing the parameters by
  // reference holds.
  return run_commit(
      session, edit, std::move(draft), nullptr,
      [&](Session& s, const std::vector<SlotChange>& changes, std::uint64_t generation,
          std::optional<AuditEntryDraft> d, std::uint64_t at_ms) {
        return confirm_clinical_rotation(s.db(), changes, generation, patient_keys, old_tags,
                                         new_tags, std::move(d), s.vault().device_id,
                                         s.member().signing_key, at_ms);
      });
}

}  // namespace hv::app
