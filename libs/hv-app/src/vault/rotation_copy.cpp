// The re-keyed copy of the vault that a key rotation or a staff removal
// swaps in: new vault and demographics keys, the database exported under the
// new database key, the patients' demographics keys re-wrapped, the header
// rebuilt, and the rotation's entries appended to the copy in one
// transaction.

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/base/thread_pool.hpp>
#include <hv/store/snapshot.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/io_errors.hpp"

namespace hv::app {

namespace {

constexpr std::string_view kKeySlotMissing = "key slot missing";

AppError random_failure() { return AppError(crypto::CryptoErrorKind::RandomnessUnavailable); }

using detail::step;

// Re-wraps rows [begin, end) into `out`; the error of a failed wrap.
std::optional<crypto::CryptoError> rewrap_range(std::span<const store::PatientRow> rows,
                                                std::size_t begin, std::size_t end,
                                                crypto::PatientKeyKind kind,
                                                const crypto::SecretKey32& old_key,
                                                const crypto::SecretKey32& new_key,
                                                RewrappedKeys& out) {
  for (std::size_t i = begin; i < end; ++i) {
    const store::PatientRow& row = rows[i];
    // The same kind picks the column and is passed to both the unwrap and the wrap, so the two
    // can't disagree.
    const store::ByteString& wrapped = kind == crypto::PatientKeyKind::Demographics
                                           ? row.wrapped_demographics_key
                                           : row.wrapped_clinical_key;
    auto key = crypto::unwrap_patient_key(old_key, row.patient_id, kind, row.key_epoch, wrapped);
    // A key that doesn't open under the old key is counted and skipped. It gets no entry in
    // `out.keys`, so a later update leaves that patient's stored key as it was.
    if (!key) {
      ++out.unreadable;
      continue;
    }
    auto again = crypto::wrap_patient_key(new_key, row.patient_id, kind, row.key_epoch, *key);
    // Unlike an unreadable key, a failed wrap ends the range, and the caller gives up the whole
    // re-wrap.
    if (!again) return again.error();
    out.keys.push_back({row.patient_id, std::move(*again)});
  }
  return std::nullopt;
}

// Below this many rows the re-wrap stays on the calling thread.
constexpr std::size_t kParallelRewrapRows = 512;
constexpr std::size_t kRewrapChunkRows = 256;

// Leaves one core to the caller and stays within 1 to 8: a reported 0 or 1 gives 1 worker, 4 gives
// 3, 16 gives 8.
std::size_t rewrap_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n > 1 ? n - 1 : 1, 1, 8);
}

}  // namespace

// On success, the keys plus the unreadable count add up to the number of rows, and the keys keep
// row order. Skipped rows shift the positions, so match results by patient_id and not by index.
AppResult<RewrappedKeys> rewrap_patient_keys(std::span<const store::PatientRow> rows,
                                             crypto::PatientKeyKind kind,
                                             const crypto::SecretKey32& old_key,
                                             const crypto::SecretKey32& new_key) {
  RewrappedKeys out;
  out.keys.reserve(rows.size());
  if (rows.size() < kParallelRewrapRows) {
    if (auto e = rewrap_range(rows, 0, rows.size(), kind, old_key, new_key, out)) {
      return hv::fail(AppError(*e));
    }
    return out;
  }
  // Chunks on the worker pool, each into its own part; joined in row order.
  const std::size_t chunks = (rows.size() + kRewrapChunkRows - 1) / kRewrapChunkRows;
  // Sized up front, so that each task writes only its own element and needs no lock. 600 rows make
  // (600 + 255) / 256 = 3 chunks: rows 0 to 255, 256 to 511 and 512 to 599.
  std::vector<RewrappedKeys> parts(chunks);
  std::atomic<bool> failed{false};
  std::vector<std::optional<crypto::CryptoError>> errors(chunks);
  {
    hv::ThreadPool pool(rewrap_workers());
    hv::ThreadPool::Batch batch;
    for (std::size_t c = 0; c < chunks; ++c) {
      pool.submit(batch, [&, c] {
        // Only spares work after a failure. Relaxed order will do, because the errors themselves
        // are read after the wait.
        if (failed.load(std::memory_order_relaxed)) return;
        const std::size_t begin = c * kRewrapChunkRows;
        const std::size_t end = std::min(rows.size(), begin + kRewrapChunkRows);
        parts[c].keys.reserve(end - begin);
        errors[c] = rewrap_range(rows, begin, end, kind, old_key, new_key, parts[c]);
        if (errors[c]) failed.store(true, std::memory_order_relaxed);
      });
    }
    // The tasks hold references to locals of this function, so they must be finished before
    // anything below reads the parts.
    pool.wait(batch);
  }
  // Checked before joining, since chunks skipped after a failure left empty parts. With several
  // errors the one of the lowest chunk is returned.
  for (const auto& e : errors) {
    if (e) return hv::fail(AppError(*e));
  }
  for (RewrappedKeys& part : parts) {
    out.unreadable += part.unreadable;
    for (RewrappedKey& k : part.keys) out.keys.push_back(std::move(k));
  }
  return out;
}

// The clinical key stays unset in the sealed set; members get a new one through the separate
// grants of the clinical rotation. The keys are cloned because the key set owns its members and
// the caller seals further grants with the same two.
AppResult<store::KeyGrant> seal_grant_without_clinical(
    const domain::VaultId& vault_id, const Genesis& genesis, const hv::Uuid& recipient,
    crypto::KeyBytes32 recipient_public_key, const crypto::SecretKey32& vault_key,
    const crypto::SecretKey32& demographics_key) {
  VaultKeys keys;
  keys.vault = crypto::clone_secret_key(vault_key);
  keys.demographics = crypto::clone_secret_key(demographics_key);
  return seal_key_grant(vault_id, genesis, recipient, recipient_public_key, keys);
}

// The inner call takes a RemovedDetail and so picks the other overload; this one only turns a
// failed encoding into an AppError.
AppResult<std::string> encode_removed_detail(const domain::StaffId& staff) {
  auto text = encode_removed_detail(RemovedDetail{staff});
  if (!text) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  return std::move(*text);
}

// Writes all of the rotation's database changes in one transaction. They run in a lambda so that
// each early return ends at the single rollback below.
AppResult<void> commit_key_rotation(store::VaultDb& db, const KeyRotationCommit& commit) {
  // Refused before the transaction begins, since the audit entries below dereference the key.
  if (commit.signing_key == nullptr) return hv::fail(AppErrorKind::Invalid);
  auto run = [&]() -> store::Result<void> {
    HV_TRY_VOID(db.begin_immediate());
    store::VaultRepo repo(db);
    std::vector<store::VaultRepo::PatientKeyUpdate> updates;
    updates.reserve(commit.demographics_keys.size());
    for (const RewrappedKey& k : commit.demographics_keys) {
      // The updates point into `commit.demographics_keys`, which must stay unchanged until
      // update_patient_keys has run.
      updates.push_back({&k.patient_id, &k.wrapped});
    }
    HV_TRY_VOID(
        repo.update_patient_keys(store::VaultRepo::PatientKeyColumn::Demographics, updates));
    if (commit.removed_staff) {
      // The number of deleted rows isn't checked: a member without a registry row can be removed
      // too.
      HV_TRY(const std::uint64_t gone,
             repo.delete_staff_slot_registry_rows(commit.removed_staff->uuid.bytes));
      (void)gone;
      AuditEntryDraft removed;
      removed.action = std::string(audit_action::kStaffRemoved);
      removed.actor_id = commit.actor;
      removed.detail = commit.removed_detail;
      HV_TRY_VOID(audit_append(db, commit.device_id, *commit.signing_key, commit.at_ms,
                               std::move(removed)));
    }
    // Appended after the removal, so the log reads as the member removed first and the keys
    // rotated next.
    AuditEntryDraft rotated;
    rotated.action = std::string(audit_action::kVaultKeysRotated);
    rotated.actor_id = commit.actor;
    rotated.detail = commit.keys_rotated_detail;
    HV_TRY_VOID(
        audit_append(db, commit.device_id, *commit.signing_key, commit.at_ms, std::move(rotated)));
    // The registry keeps the hash of the re-sealed slot, which has to be the very slot that goes
    // into the copy's header.
    store::SlotRegistryRow slot;
    slot.slot_id.assign(commit.slot_id.begin(), commit.slot_id.end());
    slot.staff_id = commit.actor.uuid.bytes;
    slot.slot_hash = commit.slot_hash;
    HV_TRY_VOID(repo.upsert_slot_registry_row(slot));
    // The same number goes into the header file, so the database and the header of the copy agree
    // on their generation.
    HV_TRY_VOID(repo.upsert_meta_value(store::kMetaHeaderGeneration,
                                       store::encode_header_generation(commit.generation)));
    // Placed just before the commit, so that an injected error exercises the rollback with all
    // changes pending.
    if (const int e = hv::fault_point("vault.rotation.commit")) {
      return hv::fail(store::StoreError::io({e, std::generic_category()}));
    }
    HV_TRY_VOID(db.commit());
    return {};
  };
  auto done = run();
  if (!done) {
    db.rollback_if_open();
    return hv::fail(AppError::storage(std::move(done).error()));
  }
  return {};
}

// Builds the rotated vault in `work_folder` and leaves the swap to the caller. The steps depend on
// each other: the export gives the database to re-wrap, the re-sealed slot gives the hash to
// commit, and the header file comes last. The clinical key is carried over unchanged. `state` is
// taken by value because its slot key moves into the result.
AppResult<RotatedVault> rotate_vault_keys(UnlockedVault state,
                                          const std::optional<domain::StaffId>& removed,
                                          const std::filesystem::path& work_folder,
                                          std::uint64_t now_ms) {
  // New vault and demographics keys (only a member holding the demographics key rotates).
  if (!state.member.vault_keys.demographics) return hv::fail(AppErrorKind::Forbidden);
  auto new_vault_key = crypto::generate_patient_key();
  if (!new_vault_key) return hv::fail(random_failure());
  auto new_demographics_key = crypto::generate_patient_key();
  if (!new_demographics_key) return hv::fail(random_failure());
  // The database key follows from the vault key, so returning the new vault key is enough for
  // witness_rotated_vault to open the database after the swap.
  HV_TRY(const store::DatabaseKey db_key, derive_database_key(*new_vault_key));

  // The database exported under the new key, the patients' keys re-wrapped.
  const store::VaultPaths work = store::resolve_vault_paths(work_folder);
  HV_TRY_VOID(step("vault.rotation.export"));
  if (auto exported = store::export_rekeyed(state.vault.store, work.database, db_key); !exported) {
    return hv::fail(AppError::storage(std::move(exported).error()));
  }
  HV_TRY(store::VaultDb copy, store::open_vault_db(work.database, db_key));
  RewrappedKeys rewrapped;
  {
    store::VaultRepo repo(copy);
    // Read from the copy, where the export has changed the database key but the patients' keys are
    // still wrapped under the old demographics key.
    HV_TRY(store::ListedRows<store::PatientRow> patients, repo.select_all_patients());
    HV_TRY(rewrapped,
           rewrap_patient_keys(patients.rows, crypto::PatientKeyKind::Demographics,
                               *state.member.vault_keys.demographics, *new_demographics_key));
  }

  // The live header, read and edited for the copy.
  HV_TRY(store::LoadedVaultHeader loaded, store::read_vault_header(state.vault.paths));
  store::VaultHeader header = std::move(loaded.header);
  // Adding one to the largest value would wrap to 0 and make the new vault look older than the one
  // it replaces.
  if (header.generation == std::numeric_limits<std::uint64_t>::max()) {
    return hv::fail(AppError::integrity(kGenerationOutOfRange));
  }
  const std::uint64_t generation = header.generation + 1;
  header.generation = generation;
  header.genesis = to_hex(state.member.genesis_hash);
  std::optional<std::string> removed_text;
  if (removed) {
    removed_text = domain::format_entity_id(*removed);
    // The removed member's slot goes before the own slot is looked up, because erasing shifts
    // positions, and before the grant loop, which takes its recipients from the slots that remain.
    std::erase_if(header.slots,
                  [&](const store::KeySlot& s) { return s.staffId == *removed_text; });
  }
  // A grant carrying the vault or demographics key holds the old keys and goes, whoever it is for;
  // new ones are sealed below. A grant of other keys alone stays, unless it was for the removed
  // member.
  std::erase_if(header.grants, [&](const store::KeyGrant& g) {
    if ((g.keys & (kKeySetVault | kKeySetDemographics)) != 0) return true;
    return removed_text && g.recipient == *removed_text;
  });

  // The member's own slot, re-sealed with the new keys.
  KeySlotPlaintext contents{
      crypto::clone_secret_key(*new_vault_key),
      crypto::clone_secret_key(*new_demographics_key),
      state.member.vault_keys.clinical
          ? std::optional<crypto::SecretKey32>(
                crypto::clone_secret_key(*state.member.vault_keys.clinical))
          : std::nullopt,
      crypto::load_signing_key(state.member.signing_key.seed()),
      crypto::clone_secret_key(state.member.agreement_key),
      state.member.genesis_hash,
      state.member.logout_checkpoint.seq,
      state.member.logout_checkpoint.entry_hash,
  };
  const SlotId slot_id = derive_slot_id(state.vault.vault_id, state.member.user.username);
  const auto position = store::find_name_position(header.slots, state.member.key_slot.slotId);
  if (!position) return hv::fail(AppError::integrity(kKeySlotMissing));
  // A reference into `header.slots`: adding or erasing slots while it is in use would invalidate
  // it.
  store::KeySlot& own = header.slots[*position];
  const KeySlotContext context{state.vault.vault_id, state.member.user.staff_id, slot_id, own.kdf,
                               header.demo};
  {
    // Sealed with the member's existing slot key and the slot's existing kdf, so the key that
    // opened the old slot also opens this one. run_key_rotation relies on that when it opens the
    // copy.
    auto sealed = seal_key_slot(state.member.slot_key, context, contents);
    if (!sealed) return hv::fail(AppError(sealed.error()));
    own.sealed = std::move(*sealed);
  }
  // Taken after the new sealed bytes are in place; a hash of the old slot would not match the
  // header written below.
  const crypto::Digest32 slot_hash = hash_key_slot(own);

  // Grants of the new keys to the other members.
  std::vector<store::KeyGrant> added;
  for (const store::KeySlot& slot : header.slots) {
    auto staff_id = domain::parse_staff_id(slot.staffId);
    // The acting member already has the new keys in the own slot and needs no grant.
    if (!staff_id || *staff_id == state.member.user.staff_id) continue;
    const auto it = state.replayed.staff.find(*staff_id);
    // A member with no entry in the replayed log, marked as removed, or without an agreement key
    // gets no grant of the new keys.
    if (it == state.replayed.staff.end() || it->second.removed_at || !it->second.agreement_key)
      continue;
    HV_TRY(store::KeyGrant grant,
           seal_grant_without_clinical(state.vault.vault_id, state.member.genesis_hash,
                                       staff_id->uuid, *it->second.agreement_key, *new_vault_key,
                                       *new_demographics_key));
    added.push_back(std::move(grant));
  }
  for (store::KeyGrant& g : added) header.grants.push_back(std::move(g));

  // The recovery grant: re-sealed while the code is unused.
  if (state.replayed.recovery && !state.replayed.recovery->used_at) {
    HV_TRY(header.recovery,
           seal_grant_without_clinical(state.vault.vault_id, state.member.genesis_hash,
                                       state.replayed.recovery->principal_id.uuid,
                                       state.replayed.recovery->agreement_key, *new_vault_key,
                                       *new_demographics_key));
  } else {
    // With no recovery code, or one already used, the new header carries no recovery grant, not
    // even the old one.
    header.recovery.reset();
  }

  // The audit details: the keys rotated and, for a removal, the member removed.
  bool clinical_pending = true;
  // A plain rotation leaves the clinical rotation pending. A removal does so only when the removed
  // member is found and has a role other than Admin.
  if (removed) {
    const auto it = state.replayed.staff.find(*removed);
    clinical_pending =
        it != state.replayed.staff.end() && it->second.profile.role != domain::Role::Admin;
  }
  // The audit entry records ids derived from the new keys, not the keys themselves.
  HV_TRY(const crypto::Digest32 vault_key_id, derive_key_id(*new_vault_key));
  HV_TRY(const crypto::Digest32 demographics_key_id, derive_key_id(*new_demographics_key));
  auto rotated_detail = encode_keys_rotated_detail(
      KeysRotatedDetail{to_hex(vault_key_id), to_hex(demographics_key_id), clinical_pending});
  if (!rotated_detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  std::optional<std::string> removed_detail;
  if (removed) {
    HV_TRY(removed_detail, encode_removed_detail(*removed));
  }

  // The rotation's one transaction on the copy.
  KeyRotationCommit commit;
  commit.keys_rotated_detail = std::move(*rotated_detail);
  commit.removed_detail = std::move(removed_detail);
  commit.demographics_keys = std::move(rewrapped.keys);
  commit.removed_staff = removed;
  commit.device_id = state.vault.device_id;
  // Points into `state`, which lives until this function returns and so outlasts the commit.
  commit.signing_key = &state.member.signing_key;
  commit.at_ms = now_ms;
  commit.actor = state.member.user.staff_id;
  commit.slot_id = slot_id;
  commit.slot_hash = slot_hash;
  commit.generation = generation;
  // The database is committed before the header is written. If a later step fails, the copy is
  // incomplete, and the caller drops the work folder before any swap.
  HV_TRY_VOID(commit_key_rotation(copy, commit));

  // The copy's header, once its database is closed.
  { store::VaultDb closing = std::move(copy); }
  HV_TRY_VOID(step("vault.rotation.header"));
  // Carries the generation and the own slot whose hash were just committed, so `header` must not
  // change between the commit and this write.
  if (auto written = store::write_vault_header(work, header); !written) {
    return hv::fail(AppError::storage(std::move(written).error()));
  }

  // 20.
  return RotatedVault{state.member.user.username, std::move(state.member.slot_key),
                      std::move(*new_vault_key)};
}

}  // namespace hv::app
