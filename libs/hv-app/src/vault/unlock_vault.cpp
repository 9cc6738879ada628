// The whole unlock: from an opened key slot to a session, step by step.

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/patients.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/store/failed_logins.hpp>
#include "session/list_rules.hpp"
#include "vault/unlock.hpp"
#include "vault/unlock_alerts.hpp"

#include "unlock_rows.hpp"

#include <algorithm>
#include <utility>

namespace hv::app {

namespace {

constexpr std::uint32_t kHandedOnPageSize = 500;

// Only an administrator's sign-in reads them (and, by its own
// session.unlocked, sees them for every other); the scan starts at the
// latest restore and ends at the first administrator's sign-in after it.
AppResult<std::vector<IntegrityAlert>> restore_warnings_unseen(store::VaultDb& db,
                                                               const AuditReplay& replay,
                                                               bool member_is_admin) {
  if (!member_is_admin || !replay.head) return std::vector<IntegrityAlert>{};
  const ReplayedRestore* latest = nullptr;
  for (const ReplayedRestore& restore : replay.restores) {
    if (latest == nullptr || restore.seq > latest->seq) latest = &restore;
  }
  if (latest == nullptr) return std::vector<IntegrityAlert>{};
  const std::uint64_t end = replay.failure ? replay.failure->seq : replay.head->seq + 1;
  HandedOnScan scan;
  scan.restore_seq = latest->seq;
  scan.restorer = latest->by;
  store::VaultRepo repo(db);
  std::uint64_t next = latest->seq + 1;
  bool going = true;
  while (going && next < end) {
    auto page = repo.select_audit_page_from(next, kHandedOnPageSize);
    if (!page) return hv::fail(AppError(page.error()));
    if (page->rows.empty()) break;
    for (const store::AuditRow& row : page->rows) {
      if (row.seq >= end || !scan.take(row, replay.staff_registry)) {
        going = false;
        break;
      }
    }
    next = page->rows.back().seq + 1;
  }
  return scan.alerts();
}

bool same_key(const crypto::SecretKey32& a, const crypto::SecretKey32& b) {
  const auto x = a.bytes();
  const auto y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin());
}

// What the unlock carries from step to step besides the opened slot.
struct UnlockRun {
  const VaultService& service;
  OpenedKeySlot& opened;
  std::optional<store::VaultDb> db;
  // Copies of the keys of the vault-keys grant that opened the database
  // (open_database), and the vault key the slot itself held; none without a
  // grant.
  std::optional<GrantKeys> grant_keys;
  std::optional<crypto::SecretKey32> slot_vault_key;
  std::vector<std::vector<std::uint8_t>> taken_up_grants;
  std::vector<IntegrityAlert> alerts;
};

// A vault_keys_grant of the member: a grant to `member` (its staff id text)
// of exactly the vault and demographics keys. The database fallback tries
// no other grant.
bool is_vault_keys_grant(const store::KeyGrant& grant, std::string_view member) {
  return grant.recipient == member && grant.keys == (kKeySetVault | kKeySetDemographics);
}

// The database opened with the slot's key, with the vault-keys grant
// fallback when that key is refused.
AppResult<void> open_database(UnlockRun& run) {
  KeySlotPlaintext& slot = run.opened.slot;
  HV_TRY(store::DatabaseKey key, derive_database_key(slot.vault_key));
  // Never create the file: a missing database is a storage failure, not an
  // empty vault.
  auto db = store::open_existing_vault_db(run.service.paths.database, key);
  if (db) {
    run.db.emplace(std::move(*db));
    return {};
  }
  if (db.error().kind() != store::StoreErrorKind::WrongKey) return hv::fail(AppError(db.error()));

  const std::string member = domain::format_entity_id(run.opened.staff_id);
  AppError pending(AppErrorKind::KeysChanged);
  const store::VaultHeader& header = run.opened.header;
  for (const store::KeyGrant& grant : header.grants) {
    if (!is_vault_keys_grant(grant, member)) continue;
    auto keys = open_key_grant(run.opened.vault_id, slot.genesis, run.opened.staff_id.uuid,
                               slot.agreement_secret, grant);
    if (!keys || !keys->vault) continue;
    HV_TRY(store::DatabaseKey granted, derive_database_key(*keys->vault));
    auto opened = store::open_existing_vault_db(run.service.paths.database, granted);
    if (!opened) {
      pending = AppError::integrity(unlock_refusal::kForeignDatabase);
      continue;
    }
    run.db.emplace(std::move(*opened));
    run.grant_keys = clone_grant_keys(*keys->vault, keys->demographics);
    run.slot_vault_key = std::move(slot.vault_key);
    slot.vault_key = std::move(*keys->vault);
    slot.demographics_key = std::move(keys->demographics);
    run.taken_up_grants.push_back(grant.enc);
    return {};
  }
  const bool any_vault_grant =
      std::any_of(header.grants.begin(), header.grants.end(),
                  [](const store::KeyGrant& g) { return (g.keys & kKeySetVault) != 0; });
  if (any_vault_grant) return hv::fail(pending);
  return hv::fail(AppError::integrity(unlock_refusal::kForeignDatabase));
}

AppResult<std::optional<std::uint64_t>> check_current_header(UnlockRun& run) {
  const OpenedKeySlot& opened = run.opened;
  SlotId slot_id = opened.slot_id;
  return check_header_against_database(*run.db, slot_id, opened.header.slots[opened.slot_index],
                                       opened.header.generation);
}

// Moves the unlock to another copy of the header (a fresh read, or
// vault.header.bak) when the member's slot in it is the same slot, merely
// re-sealed: same vault and demo flag, same staff id, salt and cost, and a
// vault key equal to the one the slot opened with.
AppResult<void> adopt_header(UnlockRun& run, store::LoadedVaultHeader other) {
  OpenedKeySlot& opened = run.opened;
  const auto index = store::find_name_position(other.header.slots, opened.slot_id_text);
  if (!index) return hv::fail(AppError::integrity(unlock_refusal::kSlotMissing));
  const store::KeySlot& old_slot = opened.header.slots[opened.slot_index];
  const store::KeySlot& new_slot = other.header.slots[*index];
  if (other.header.vaultId != opened.header.vaultId || other.header.demo != opened.header.demo ||
      new_slot.staffId != old_slot.staffId || new_slot.salt != old_slot.salt ||
      new_slot.kdf != old_slot.kdf) {
    return hv::fail(AppError::integrity(unlock_refusal::kSlotChanged));
  }
  auto contents = open_key_slot(opened.slot_key, opened.context, new_slot.sealed);
  if (!contents) return hv::fail(AppError::integrity(unlock_refusal::kMalformedSlot));
  const crypto::SecretKey32& slot_vault_key =
      run.slot_vault_key ? *run.slot_vault_key : opened.slot.vault_key;
  if (!same_key(contents->vault_key, slot_vault_key)) {
    return hv::fail(AppError::integrity(unlock_refusal::kSlotChanged));
  }
  if (run.grant_keys) {
    run.slot_vault_key = std::move(contents->vault_key);
    GrantKeys copy = clone_grant_keys(run.grant_keys->vault, run.grant_keys->demographics);
    contents->vault_key = std::move(copy.vault);
    contents->demographics_key = std::move(copy.demographics);
  }
  opened.header = other.header;
  opened.loaded = std::move(other);
  opened.slot_index = *index;
  opened.slot = std::move(*contents);
  return {};
}

// Another writer may have committed a header after the slot was opened. The
// fresh header is taken when the member's slot in it is the same slot, merely
// re-sealed; the check of the header against the database then runs once
// more and its result stands.
AppResult<std::optional<std::uint64_t>> recheck_with_fresh_header(UnlockRun& run,
                                                                  const AppError& first_error) {
  auto fresh = store::read_vault_header(run.service.paths);
  if (!fresh) return hv::fail(AppError(fresh.error()));
  if (fresh->header.generation <= run.opened.header.generation) return hv::fail(first_error);
  HV_TRY_VOID(adopt_header(run, std::move(*fresh)));
  return check_current_header(run);
}

// Whether the header in use agrees with the database exactly: its generation
// is the stored one and the member's slot is the registered one (a staged
// slot does not count). A copy that takes the place of a refused
// vault.header must agree so; anything less leaves the refusal standing.
AppResult<bool> agrees_with_database(UnlockRun& run) {
  const OpenedKeySlot& opened = run.opened;
  store::VaultRepo repo(*run.db);
  auto row = repo.select_slot_registry_row(
      store::ByteString(opened.slot_id.begin(), opened.slot_id.end()));
  if (!row) return hv::fail(AppError(row.error()));
  auto stored = repo.select_meta_value(store::kMetaHeaderGeneration);
  if (!stored) return hv::fail(AppError(stored.error()));
  const std::optional<std::uint64_t> generation =
      *stored ? store::decode_header_generation(**stored) : std::nullopt;
  return *row && generation && *generation == opened.header.generation &&
         hash_key_slot(opened.header.slots[opened.slot_index]) == (*row)->slot_hash;
}

// vault.header is older than the database (put back from elsewhere, or left
// behind by a lock whose header commit was refused): vault.header.bak is
// taken in its place when it agrees with the database. Gives whether it was.
AppResult<bool> take_copy_for_older_header(UnlockRun& run) {
  auto copy = store::read_vault_header_file(run.service.paths.header_backup);
  if (!copy) return false;
  if (!adopt_header(run, store::LoadedVaultHeader{std::move(*copy), true})) return false;
  run.opened.primary_refused = true;
  return agrees_with_database(run);
}

bool is_refusal(const AppError& error, std::string_view text) {
  return error.kind() == AppErrorKind::Integrity && error.message() == text;
}

// Under the header lock, header against database (with one
// re-read), the header alerts and the completion of a staged slot commit.
// A vault.header refused for this member gives way to a sound
// vault.header.bak, which is then written back over it at once.
AppResult<void> check_header(UnlockRun& run) {
  std::unique_lock<std::mutex> guard(header_lock());
  auto checked = check_current_header(run);
  if (run.opened.primary_refused) {
    // The name had no slot in vault.header; without a copy that agrees with
    // the database the sign-in is refused as the unknown name it was there.
    if (checked) {
      HV_TRY(const bool sound, agrees_with_database(run));
      if (sound)
        checked = std::optional<std::uint64_t>{};
      else
        checked = hv::fail(AppError(AppErrorKind::WrongCredentials));
    }
    if (!checked) {
      HV_TRY_VOID(record_failed_login(run.service, std::nullopt, run.opened.signed_in_at_ms));
      return hv::fail(AppErrorKind::WrongCredentials);
    }
  } else if (!checked) {
    checked = recheck_with_fresh_header(run, checked.error());
    if (!checked && !run.opened.loaded.from_backup &&
        is_refusal(checked.error(), unlock_refusal::kHeaderOlder)) {
      HV_TRY(const bool sound, take_copy_for_older_header(run));
      if (!sound) return hv::fail(AppError::integrity(unlock_refusal::kHeaderOlder));
      checked = std::optional<std::uint64_t>{};
    }
    if (!checked) return hv::fail(checked.error());
  }
  const OpenedKeySlot& opened = run.opened;
  if (opened.loaded.from_backup) {
    run.alerts.push_back(make_integrity_alert(unlock_alert::kHeaderFromBackup,
                                              unlock_alert_text::kHeaderFromBackup));
  }
  if (opened.header.genesis && *opened.header.genesis != to_hex(opened.slot.genesis)) {
    run.alerts.push_back(
        make_integrity_alert(unlock_alert::kHeaderMismatch, unlock_alert_text::kHeaderMismatch));
  }
  if (*checked) {
    auto done = complete_pending_slot_commit(*run.db, opened.slot_id, **checked);
    if (!done) return hv::fail(AppError(done.error()));
  }
  if (opened.primary_refused) {
    // The copy agrees with the database: vault.header gets its bytes back
    // now, so that no later reader meets the refused one. When this fails
    // the session still starts from the copy, and its first header commit
    // (the lock at the latest) writes both files.
    (void)store::write_vault_header(run.service.paths, opened.header);
  }
  return {};
}

// The database's vault id is the header's.
AppResult<store::Bytes16> check_vault_identity(UnlockRun& run) {
  store::VaultRepo repo(*run.db);
  auto stored = repo.select_meta_value(store::kMetaVaultId);
  if (!stored) return hv::fail(AppError(stored.error()));
  if (!*stored || (*stored)->size() != 16) {
    return hv::fail(AppError::integrity(unlock_refusal::kMetadataMissing));
  }
  if (!std::equal((*stored)->begin(), (*stored)->end(), run.opened.vault_id.uuid.bytes.begin())) {
    return hv::fail(AppError::integrity(unlock_refusal::kForeignDatabase));
  }
  return read_device_id(*run.db);
}

// The audit head the member saw at the last lock is still there.
void check_logout_checkpoint(UnlockRun& run) {
  const KeySlotPlaintext& slot = run.opened.slot;
  if (slot.checkpoint_seq == 0) return;
  store::VaultRepo repo(*run.db);
  auto entry = repo.select_audit_entry_by_seq(slot.checkpoint_seq);
  if (entry && !*entry) {
    run.alerts.push_back(
        make_integrity_alert(unlock_alert::kAuditTruncated, unlock_alert_text::kAuditTruncated));
  } else if (!entry || (*entry)->entry_hash != slot.checkpoint_hash) {
    run.alerts.push_back(
        make_integrity_alert(unlock_alert::kAuditRewritten, unlock_alert_text::kAuditRewritten));
  }
}

// The member is enrolled with exactly the slot's keys.
AppResult<const ReplayedStaff*> check_enrolment(UnlockRun& run, const AuditReplay& replay) {
  const KeySlotPlaintext& slot = run.opened.slot;
  auto it = replay.staff_registry.find(run.opened.staff_id);
  if (it == replay.staff_registry.end()) {
    return hv::fail(AppError::integrity(unlock_refusal::kNotEnrolled));
  }
  const ReplayedStaff& entry = it->second;
  if (slot.signing_key.public_key() != entry.signing_key) {
    return hv::fail(AppError::integrity(unlock_refusal::kSigningKeyMismatch));
  }
  if (entry.removed_at) return hv::fail(AppError::integrity(unlock_refusal::kMemberRemoved));
  if (run.grant_keys) {
    // The granted keys must be the ones the log's latest rotation declared.
    std::optional<Hash32> demographics_id;
    if (slot.demographics_key) {
      HV_TRY(const Hash32 id, derive_key_id(*slot.demographics_key));
      demographics_id = id;
    }
    HV_TRY(const Hash32 vault_id, derive_key_id(slot.vault_key));
    if (!replay.vault_key_id || *replay.vault_key_id != vault_id ||
        replay.demographics_key_id != demographics_id) {
      return hv::fail(AppError::integrity(unlock_refusal::kKeysChangedWithoutAdmin));
    }
  }
  if (entry.agreement_key && agreement_key_differs(slot.agreement_secret, *entry.agreement_key)) {
    return hv::fail(AppError::integrity(unlock_refusal::kAgreementKeyMismatch));
  }
  return &entry;
}

struct KeyOutcome {
  std::optional<std::vector<hv::Uuid>> clinical_rotation_holders;
  std::optional<RecordKindTags> kind_tags;
};

// The clinical key checked against the log, clinical grants taken
// up, the pending clinical key rotation and the record kind tags.
AppResult<KeyOutcome> settle_keys(UnlockRun& run, const AuditReplay& replay, domain::Role role,
                                  std::span<const store::PatientRow> patients) {
  KeySlotPlaintext& slot = run.opened.slot;
  const domain::StaffId& member = run.opened.staff_id;
  bool outdated = false;
  if (slot.clinical_key && replay.clinical_key_id) {
    HV_TRY(const Hash32 id, derive_key_id(*slot.clinical_key));
    outdated = id != *replay.clinical_key_id;
  }
  if (role != domain::Role::Admin && (!slot.clinical_key || outdated)) {
    const std::vector<Hash32> allowed = list_granted_clinical_key_ids(replay, member);
    const std::string recipient = domain::format_entity_id(member);
    bool refused = false;
    bool accepted = false;
    for (const store::KeyGrant& grant : run.opened.header.grants) {
      if (grant.recipient != recipient || grant.keys != kKeySetClinical) continue;
      run.taken_up_grants.push_back(grant.enc);
      auto key = open_clinical_grant(run.opened.vault_id, slot.genesis, member.uuid,
                                     slot.agreement_secret, grant);
      if (!key) {
        refused = true;
        continue;
      }
      HV_TRY(const Hash32 id, derive_key_id(*key));
      if (std::find(allowed.begin(), allowed.end(), id) == allowed.end() ||
          !clinical_key_opens_patients(*key, patients, replay.registered_patients)) {
        refused = true;
        continue;
      }
      slot.clinical_key = std::move(*key);
      accepted = true;
      break;
    }
    if (refused) {
      run.alerts.push_back(make_integrity_alert(unlock_alert::kClinicalGrantRefused,
                                                unlock_alert_text::kClinicalGrantRefused));
    }
    if (!accepted && outdated) {
      slot.clinical_key.reset();
      run.alerts.push_back(make_integrity_alert(unlock_alert::kClinicalKeyChanged,
                                                unlock_alert_text::kClinicalKeyChanged));
    }
  }

  KeyOutcome outcome;
  if (slot.clinical_key &&
      (!replay.clinical_key_id || key_id_matches(*slot.clinical_key, *replay.clinical_key_id)) &&
      replay.clinical_rotation_pending && !replay.failure &&
      has_replayed_clinical_access(replay, member)) {
    std::vector<hv::Uuid> holders;
    for (const domain::StaffId& id : collect_clinical_staff_ids(run.opened.header.slots, replay)) {
      holders.push_back(id.uuid);
    }
    outcome.clinical_rotation_holders = std::move(holders);
  }
  if (slot.clinical_key) {
    HV_TRY(RecordKindTags tags, derive_record_kind_tags(*slot.clinical_key));
    outcome.kind_tags = tags;
  }
  return outcome;
}

// Every patient row into the index, and the record versions against
// the log; the rows are opened on the machine's threads, the versions read
// and digested while the chain was walked (or here, on the unlock's
// connection). Gives the index and the table's newest clock time.
struct PatientsAndClock {
  std::vector<PatientIndexEntry> index;
  std::optional<store::HlcValue> max_hlc;
};

AppResult<PatientsAndClock> read_patients(UnlockRun& run, const AuditReplay& replay,
                                          const detail::PatientRows& patients,
                                          detail::UnlockRowReader& rows) {
  const KeySlotPlaintext& slot = run.opened.slot;
  const std::size_t workers = VerifyOptions::machine_workers();
  PatientPass pass = detail::read_patient_rows_hashed(
      patients.listed.rows, patients.commitments, replay.registered_patients, slot.demographics_key,
      slot.clinical_key, workers);
  std::uint64_t unreadable = patients.listed.skipped + pass.unreadable;
  if (pass.unverified > 0) run.alerts.push_back(demographics_unverified_alert(pass.unverified));
  if (replay.registered_patients.size() > pass.registered_found) {
    run.alerts.push_back(
        patients_missing_alert(replay.registered_patients.size() - pass.registered_found));
  }

  auto versions = rows.versions(workers);
  if (!versions) return hv::fail(AppError(versions.error()));
  unreadable += versions->skipped;
  const VersionCheck check = verify_patient_versions(versions->digests, replay.registered_patients,
                                                     replay.logged_versions);
  if (unreadable > 0) run.alerts.push_back(data_unreadable_alert(unreadable));
  if (!check.affected_patients.empty()) {
    run.alerts.push_back(
        records_unverified_alert(check.affected_patients.size(), check.missing_count));
  }
  return PatientsAndClock{std::move(pass.index), versions->max_hlc};
}

AppResult<Session> run_unlock(UnlockRun& run) {
  OpenedKeySlot& opened = run.opened;
  const VaultService& service = run.service;
  const std::uint64_t now = opened.signed_in_at_ms;

  // Database key and database.
  HV_TRY_VOID(open_database(run));
  store::VaultDb& db = *run.db;
  store::VaultRepo repo(db);
  // Header against database, under the header lock.
  HV_TRY_VOID(check_header(run));
  KeySlotPlaintext& slot = opened.slot;
  // Vault identity and device.
  HV_TRY(const store::Bytes16 device_id, check_vault_identity(run));
  // The audit chain, replayed; its pages read ahead on read-only
  // connections of their own, opened with the key that opened this one.
  // Meanwhile the patient and version rows read below are read and hashed
  // on another such connection.
  auto reader_key = derive_database_key(slot.vault_key);
  detail::UnlockRowReader rows(db);
  if (reader_key) rows.start(service.paths.database, *reader_key);
  auto verified =
      reader_key ? verify_audit_chain(db, slot.genesis,
                                      machine_verify_options(service.paths.database, *reader_key))
                 : verify_audit_chain(db, slot.genesis);
  if (!verified) return hv::fail(AppError(verified.error()));
  AuditReplay replay = std::move(*verified);
  if (replay.failure) {
    if (replay.failure->seq == 1) {
      return hv::fail(AppError::integrity(unlock_refusal::kForeignAuditLog));
    }
    run.alerts.push_back(audit_chain_broken_alert(replay.failure->seq, replay.failure->reason));
  }
  // Logout checkpoint.
  check_logout_checkpoint(run);
  // Rollback witness.
  WitnessKey witness_key;
  witness_key.genesis = slot.genesis;
  witness_key.vault_id = opened.vault_id.uuid;
  const WitnessLoad loaded = service.witness->load(witness_key);
  auto head = repo.select_audit_head();
  if (!head) return hv::fail(AppError(head.error()));
  const WitnessFacts facts{*head ? std::optional<std::uint64_t>((*head)->seq) : std::nullopt,
                           replay.staff_registry,
                           replay.acknowledgements,
                           opened.vault_id,
                           slot.genesis,
                           slot.checkpoint_seq,
                           !replay.failure};
  WitnessCheck witness = check_rollback_witness(loaded, facts, db);
  run.alerts.insert(run.alerts.end(), witness.alerts.begin(), witness.alerts.end());
  // A restore awaiting confirmation.
  if (replay.pending_restore) {
    run.alerts.push_back(
        make_integrity_alert(unlock_alert::kVaultRestoreUnconfirmed,
                             describe_restore(*replay.pending_restore, replay.staff_registry)));
  }
  // Backups dated ahead.
  if (auto ahead = backup_dated_ahead_alert(replay.backups, now)) {
    run.alerts.push_back(std::move(*ahead));
  }
  // Enrolment.
  HV_TRY(const ReplayedStaff* enrolled, check_enrolment(run, replay));
  // The member as the log tells it; every patient row.
  const domain::StaffProfile profile = enrolled->profile;
  auto patients = rows.patients();
  if (!patients) return hv::fail(AppError(patients.error()));
  // Keys.
  HV_TRY(KeyOutcome keys, settle_keys(run, replay, profile.role, patients->listed.rows));
  // Patients and records, and the clock, read with the versions.
  HV_TRY(PatientsAndClock read, read_patients(run, replay, *patients, rows));
  std::vector<PatientIndexEntry>& index = read.index;
  // Failed sign-ins.
  auto failed = store::read_failed_logins(service.paths);
  if (!failed) return hv::fail(AppError(failed.error()));
  // The warnings a restore handed on, read before this unlock's own entries.
  HV_TRY(std::vector<IntegrityAlert> handed_on,
         restore_warnings_unseen(db, replay, profile.role == domain::Role::Admin));
  // The unlock transaction.
  const UnlockEntriesContext context{
      slot.signing_key, opened.loaded.from_backup, device_id, now, opened.staff_id, *failed,
      run.alerts};
  auto unlocked = append_unlock_entries(db, context);
  if (!unlocked) return hv::fail(AppError(unlocked.error()));
  // The journal of failed sign-ins goes. The unlock happened and is
  // logged: when the removal fails, the lock removes the journal instead.
  const bool clear_at_lock = !store::clear_failed_logins(service.paths);
  // Witness record of the unlock.
  StoredRecord record =
      sign_witness_record(opened.vault_id, slot.genesis, unlocked->seq, unlocked->entry_hash,
                          unlocked->at_ms, opened.staff_id, slot.signing_key);
  HV_TRY(std::vector<json::Value> evidence, try_encode_witness_records(witness.rollback_evidence));
  std::vector<json::Value> carried = witness.records_to_remove;
  spawn_witness_write(service.witness, record, std::move(carried), std::move(evidence));
  auto value = serialize_witness_record_checked(record);
  if (!value) return hv::fail(AppError::integrity(unlock_refusal::kCannotEncodeWitness));
  std::vector<json::Value> witness_carry = std::move(witness.records_to_remove);
  witness_carry.push_back(std::move(*value));
  // Alerts the audit log never sees.
  if (witness.acknowledgement_alert)
    run.alerts.push_back(std::move(*witness.acknowledgement_alert));
  for (IntegrityAlert& alert :
       post_unlock_alerts(replay, slot.checkpoint_seq, profile.role == domain::Role::Admin,
                          opened.header.recovery)) {
    run.alerts.push_back(std::move(alert));
  }
  for (IntegrityAlert& alert : handed_on) run.alerts.push_back(std::move(alert));
  // The session.
  const auto position = store::find_name_position(opened.header.slots, opened.slot_id_text);
  if (!position) return hv::fail(AppError::integrity(unlock_refusal::kSlotMissing));
  std::stable_sort(index.begin(), index.end(), patient_index_less);

  UnlockedVault vault(std::move(opened.slot_key), std::move(slot.signing_key),
                      std::move(slot.agreement_secret), std::move(db));
  vault.member.user = SessionMember{profile.username, profile.display_name, profile.id,
                                    profile.role, profile.department};
  vault.member.key_slot = opened.header.slots[*position];
  vault.member.vault_keys.vault = std::move(slot.vault_key);
  vault.member.vault_keys.demographics = std::move(slot.demographics_key);
  vault.member.vault_keys.clinical = std::move(slot.clinical_key);
  vault.member.genesis_hash = slot.genesis;
  vault.member.logout_checkpoint = LogoutCheckpoint{slot.checkpoint_seq, slot.checkpoint_hash};
  vault.member.kind_tags = keys.kind_tags;
  if (replay.failure) vault.vault.audit_failure = replay.failure->seq;
  vault.vault.paths = service.paths;
  vault.vault.header = opened.header;
  vault.book.header_from_backup = opened.loaded.from_backup;
  vault.vault.vault_id = opened.vault_id;
  vault.vault.device_id = device_id;
  vault.vault.vault_lock = service.vault_lock;
  vault.vault.clock = service.clock;
  vault.vault.summarizer = service.summarizer;
  vault.vault.witness_store = service.witness;
  vault.vault.kdf_policy = service.kdf_policy;
  vault.replayed.recovery = replay.recovery;
  vault.replayed.logged_versions = LoggedVersions(std::move(replay.logged_versions));
  vault.replayed.backup_destinations =
      replay.backup_destinations.value_or(std::vector<std::string>{});
  for (const ReplayedBackup& backup : replay.backups) {
    vault.replayed.backups.push_back(BackupRecord{backup.id, backup.at_ms});
  }
  vault.replayed.registered_patients = std::move(replay.registered_patients);
  vault.replayed.staff = std::move(replay.staff_registry);
  vault.replayed.clinical_grants = std::move(replay.clinical_grants);
  vault.replayed.clinical_holders = std::move(replay.clinical_receipts);
  vault.replayed.retired_principals = std::move(replay.recovery_uses);
  vault.book.patients = std::move(index);
  vault.book.alerts = SessionAlerts(std::move(run.alerts));
  vault.book.rollback_evidence = std::move(witness.rollback_evidence);
  vault.book.witness_carry = std::move(witness_carry);
  vault.book.examined_grants = std::move(run.taken_up_grants);
  vault.book.clinical_rotation_holders = std::move(keys.clinical_rotation_holders);
  vault.book.restore_unconfirmed = replay.pending_restore.has_value();
  if (read.max_hlc) vault.book.hlc = HlcClock({read.max_hlc->wall_ms, read.max_hlc->counter});
  vault.book.clear_failed_logins_at_lock = clear_at_lock;
  return Session(std::move(vault));
}

}  // namespace

AppResult<Session> unlock_vault(const VaultService& service, OpenedKeySlot opened) {
  // Every key of the opened slot lives in `opened` (or moves into the
  // session): it is wiped when this returns, whatever the outcome.
  UnlockRun run{service, opened, std::nullopt, std::nullopt, std::nullopt, {}, {}};
  return run_unlock(run);
}

}  // namespace hv::app
