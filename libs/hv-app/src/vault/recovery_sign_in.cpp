/*
 * Lets the holder of a recovery code enrol a new administrator in an existing vault. The code
 * yields the principal's keys, which open the header's grant; its vault key opens the database,
 * and the replayed audit log must confirm that the principal is known and unused. The new member's
 * slot is then stored in steps: a pending hash in the database, the slot in the header, the
 * confirmation with two audit entries, and last the removal of the grant. Until the confirmation
 * commits, an interrupted run leaves the grant in place for another try.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace hv::app {

namespace {

constexpr std::string_view kAuditLogBroken = "the audit log is broken";
constexpr std::string_view kGenerationOutOfRange = "vault header generation out of range";

using store::fault_step;

// One transaction; rolled back on any failure.
template <class Body>
AppResult<void> in_transaction(store::VaultDb& db, Body body) {
  // The lambda gives the early returns of begin, body and commit one common exit, so the rollback
  // is written once. rollback_if_open also suits a failed begin, which may have opened nothing.
  auto run = [&]() -> store::Result<void> {
    HV_TRY_VOID(db.begin_immediate());
    HV_TRY_VOID(body());
    return db.commit();
  };
  auto done = run();
  if (!done) {
    db.rollback_if_open();
    return hv::fail(AppError::storage(std::move(done).error()));
  }
  return {};
}

// The new slot's registry row, its hash pending until the header
// holds the slot; a row of the same slot id left by an earlier attempt is
// replaced.
AppResult<void> stage_recovery_slot(store::VaultDb& db, const store::ByteString& slot_id,
                                    const domain::StaffId& staff,
                                    const crypto::Digest32& slot_hash) {
  store::VaultRepo repo(db);
  return in_transaction(db, [&]() -> store::Result<void> {
    // Deleting no row is the normal first run, so the count is ignored. Delete and insert share
    // the transaction, so a failed insert brings the old row back.
    HV_TRY(const std::uint64_t removed, repo.delete_slot_registry_row(slot_id));
    (void)removed;
    HV_TRY_VOID(repo.insert_slot_registry_row(slot_id, staff.uuid.bytes, slot_hash));
    return fault_step("vault.recovery.stage");
  });
}

// What confirm_recovery_enrolment writes once the header holds the new slot.
struct RecoveryEnrolment {
  // slot_id and principal_key are references, so the caller's objects must outlive the confirm
  // call.
  const store::ByteString& slot_id;
  std::uint64_t generation = 0;
  store::Bytes16 device_id{};
  const crypto::SigningKey& principal_key;
  domain::StaffId principal;
  std::uint64_t at_ms = 0;
  std::string detail;
};

// The slot's hash promoted, the header generation, and the two
// entries of the principal, vault.recovery_used then staff.added.
AppResult<void> confirm_recovery_enrolment(store::VaultDb& db, RecoveryEnrolment e) {
  store::VaultRepo repo(db);
  return in_transaction(db, [&]() -> store::Result<void> {
    HV_TRY_VOID(fault_step("vault.recovery.confirm"));
    // Needs the row that stage_recovery_slot committed. The promotion, the generation and both
    // entries commit together, so the log does not report an enrolment whose slot hash is still
    // pending.
    HV_TRY_VOID(repo.promote_pending_slot_hash(e.slot_id));
    HV_TRY_VOID(repo.upsert_meta_value(store::kMetaHeaderGeneration,
                                       store::encode_header_generation(e.generation)));
    AuditEntryDraft used;
    used.action = std::string(audit_action::kVaultRecoveryUsed);
    used.actor_id = e.principal;
    // The principal signs both entries, as the new member is introduced by the second one. They
    // share one time, so their order comes from the order of these calls.
    HV_TRY_VOID(audit_append(db, e.device_id, e.principal_key, e.at_ms, std::move(used)));
    AuditEntryDraft added;
    added.action = std::string(audit_action::kStaffAdded);
    added.actor_id = e.principal;
    added.detail = std::move(e.detail);
    HV_TRY_VOID(audit_append(db, e.device_id, e.principal_key, e.at_ms, std::move(added)));
    return {};
  });
}

}  // namespace

std::optional<Genesis> genesis_hash_from_bytes(std::span<const std::uint8_t> bytes) {
  // The exact length is required; shorter or longer input is refused, not padded or cut.
  if (bytes.size() != 32) return std::nullopt;
  Genesis g{};
  std::copy(bytes.begin(), bytes.end(), g.begin());
  return g;
}

// Folds each failure into an empty result, which the caller treats as a wrong code. The recipient
// is read from the grant itself and handed back, so it still has to be compared with the audit
// log. open_key_grant formats the parsed id again, so an id in another spelling is refused as
// well.
std::optional<OpenedRecoveryGrant> open_recovery_grant(const domain::VaultId& vault_id,
                                                       const Genesis& genesis,
                                                       const crypto::SecretKey32& agreement_secret,
                                                       const store::KeyGrant& grant) {
  auto recipient = domain::parse_staff_id(grant.recipient);
  if (!recipient) return std::nullopt;
  auto keys = open_key_grant(vault_id, genesis, recipient->uuid, agreement_secret, grant);
  if (!keys || !keys->vault || !keys->demographics) return std::nullopt;
  // A clinical key in the grant is dropped (and wiped) with `keys`.
  return OpenedRecoveryGrant{*recipient, std::move(*keys->vault), std::move(*keys->demographics)};
}

// Reads a 16-byte identifier from the metadata. A missing value and one of another size get the
// same error; a failed query is passed on as its own.
AppResult<store::Bytes16> read_meta_id(store::VaultDb& db, const char* key) {
  store::VaultRepo repo(db);
  HV_TRY(const std::optional<store::ByteString> value, repo.select_meta_value(key));
  if (!value || value->size() != 16) {
    return hv::fail(AppError::integrity(unlock_refusal::kMetadataMissing));
  }
  store::Bytes16 id{};
  std::copy(value->begin(), value->end(), id.begin());
  return id;
}

bool recovery_principal_matches(const domain::StaffId& recipient,
                                const crypto::PublicKey32& signing_public_key,
                                const crypto::SecretKey32& agreement_secret,
                                const std::optional<RecoveryPrincipal>& principal) {
  // A principal missing from the log, or one already used, is refused before keys are compared.
  // This refuses a spent code even if its grant is still in the header.
  if (!principal || principal->used_at) return false;
  return principal->principal_id == recipient && principal->signing_key == signing_public_key &&
         principal->agreement_key == crypto::compute_agreement_public_key(agreement_secret);
}

// Until the slot is staged, failures leave header and registry as they were; a wrong code is
// recorded as a failed login. Later failures are picked up by a new run, which replaces the staged
// row and the header slot of the same user name.
AppResult<void> recover_with_code(const VaultService& service, std::string_view code,
                                  const domain::NewMember& member, std::string_view passphrase) {
  // The operation lock, a vault, nobody else in it, no lock-out.
  std::lock_guard<std::mutex> operation(service.operation_lock);
  const store::VaultPaths& paths = service.paths;
  if (!store::vault_header_exists(paths)) return hv::fail(AppErrorKind::NoVault);
  if (service.lock_holders() > 1) return hv::fail(AppErrorKind::InUse);
  // Read once, so the lock-out check, the failed-login record and the audit entries use the same
  // time.
  const std::uint64_t now_ms = service.clock->now_ms();
  HV_TRY_VOID(check_login_lockout(service, now_ms));

  // The code, the new member, the principal's keys.
  auto secret = crypto::parse_recovery_code(code);
  // A code that does not parse returns before record_failed_login, so a typing error is not
  // counted as a failed attempt.
  if (!secret) return hv::fail(AppError::invalid("code", "typo"));
  // The role is fixed to Admin here, whatever the caller supplied the member for. The profile and
  // passphrase are checked before the slower steps.
  HV_TRY(const domain::StaffProfile profile,
         validate_staff_profile(member, domain::Role::Admin, passphrase));
  HV_TRY(const crypto::RecoveryKeys principal_keys, crypto::derive_recovery_keys(*secret));

  // The header, its genesis, the recovery grant.
  HV_TRY(store::LoadedVaultHeader loaded, store::read_vault_header(paths));
  store::VaultHeader header = std::move(loaded.header);
  auto vault_id = domain::parse_vault_id(header.vaultId);
  if (!vault_id) return hv::fail(AppError::integrity(unlock_refusal::kMalformedVaultId));
  std::optional<Genesis> genesis;
  if (header.genesis) {
    std::array<std::uint8_t, 32> raw{};
    // The length is tested first: 64 hex digits fill the 32 bytes of raw exactly. If either test
    // fails, genesis stays empty and the error below is returned.
    if (header.genesis->size() == 64 && hv::parse_hex(*header.genesis, raw)) {
      genesis = genesis_hash_from_bytes(raw);
    }
  }
  if (!genesis) return hv::fail(AppError::integrity(kNoGenesisEntry));
  std::optional<OpenedRecoveryGrant> granted;
  if (header.recovery) {
    granted = open_recovery_grant(*vault_id, *genesis, principal_keys.agreement, *header.recovery);
  }
  // A vault without a grant and a grant that this code does not open give the same answer, and
  // both are recorded as a failed login.
  if (!granted) {
    HV_TRY_VOID(record_failed_login(service, std::nullopt, now_ms));
    return hv::fail(AppErrorKind::WrongCredentials);
  }

  // The database, which must be this vault's. A missing file is not
  // created: it has no metadata.
  struct stat st {};
  // lstat looks at the path itself and does not follow a symbolic link.
  if (::lstat(paths.database.c_str(), &st) != 0) {
    return hv::fail(AppError::integrity(unlock_refusal::kMetadataMissing));
  }
  HV_TRY(const store::DatabaseKey db_key, derive_database_key(granted->vault_key));
  auto opened = store::open_vault_db(paths.database, db_key);
  if (!opened) {
    // The key came from this header's grant, so a database that rejects it is taken to belong to
    // another vault, not reported as a storage fault.
    if (opened.error().kind() == store::StoreErrorKind::WrongKey) {
      return hv::fail(AppError::integrity(unlock_refusal::kForeignDatabase));
    }
    return hv::fail(AppError::storage(std::move(opened).error()));
  }
  store::VaultDb db = std::move(*opened);
  HV_TRY(const store::Bytes16 stored_vault_id, read_meta_id(db, store::kMetaVaultId));
  // A key that fits is not enough: the id kept inside the database must also equal the one in the
  // header.
  if (stored_vault_id != vault_id->uuid.bytes) {
    return hv::fail(AppError::integrity(unlock_refusal::kForeignDatabase));
  }
  HV_TRY(const store::Bytes16 device_id, read_meta_id(db, store::kMetaDeviceId));

  // The log, the principal, the user name.
  HV_TRY(const AuditReplay replay, verify_audit_chain(db, *genesis));
  // HV_TRY above handles a replay that could not be carried out; this handles one that ran and
  // found a broken chain. Both must pass before the replayed staff and principal are used.
  if (replay.failure) return hv::fail(AppError::integrity(kAuditLogBroken));
  if (!recovery_principal_matches(granted->recipient, principal_keys.signing.public_key(),
                                  principal_keys.agreement, replay.recovery)) {
    return hv::fail(AppError::integrity(kRecoveryCodeNotUsable));
  }
  for (const auto& [id, entry] : replay.staff_registry) {
    // The name of a removed member may be taken again. The old slot would have the same slot id,
    // and the erase further down drops it.
    if (!entry.removed_at && entry.profile.username == profile.username) {
      return hv::fail(AppError::invalid("username", "already taken"));
    }
  }

  // The new member's keys and key slot.
  HV_TRY(crypto::SigningKey signing, crypto::generate_signing_key());
  HV_TRY(crypto::SecretKey32 agreement, crypto::generate_agreement_secret());
  std::array<std::uint8_t, crypto::kPassphraseSaltSize> salt{};
  HV_TRY_VOID(crypto::fill_random_bytes(salt));
  const crypto::SlotKdf kdf = service.kdf_policy.default_kdf;
  // The policy's bounds are passed along with the settings. The salt and settings are stored in
  // the slot, as the same slot key has to be derived again at sign-in.
  HV_TRY(const crypto::SecretKey32 slot_key,
         crypto::derive_passphrase_key(passphrase, salt, kdf, service.kdf_policy.minimum,
                                       service.kdf_policy.maximum));
  const SlotId slot_id = derive_slot_id(*vault_id, profile.username);
  // Both public keys are taken now, because the secrets are moved into the slot contents below.
  const crypto::PublicKey32 signing_public = signing.public_key();
  const crypto::PublicKey32 agreement_public = crypto::compute_agreement_public_key(agreement);
  store::KeySlot slot;
  {
    // The new member gets the vault and demographics keys; the clinical key is empty because the
    // grant does not hand one on. The checkpoint starts at sequence 0 with a zero hash. The block
    // ends the life of these key copies once the slot is sealed.
    KeySlotPlaintext contents{
        crypto::clone_secret_key(granted->vault_key),
        crypto::clone_secret_key(granted->demographics_key),
        std::nullopt,
        std::move(signing),
        std::move(agreement),
        *genesis,
        0,
        {},
    };
    // A later open must rebuild this context exactly, so the slot keeps the staff id, slot id and
    // KDF settings used here. The id is raw bytes in the context and hex text in the slot.
    const KeySlotContext context{*vault_id, profile.id, slot_id, kdf, header.demo};
    HV_TRY(crypto::Envelope sealed, seal_key_slot(slot_key, context, contents));
    slot.slotId = to_hex(slot_id);
    slot.staffId = domain::format_entity_id(profile.id);
    slot.kdf = kdf;
    slot.salt.assign(salt.begin(), salt.end());
    slot.sealed = std::move(sealed);
  }
  const crypto::Digest32 slot_hash = hash_key_slot(slot);

  // The enrolment detail.
  auto detail = encode_enrollment_detail(
      EnrollmentDetail{profile, to_hex(signing_public), to_hex(agreement_public)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));

  // Under the header lock: the slot in the header, generation + 1.
  std::lock_guard<std::mutex> header_guard(header_lock());
  // Slot ids derive from the user name, so this removes a slot left by an unfinished attempt or a
  // removed member and keeps one slot for each id.
  std::erase_if(header.slots, [&](const store::KeySlot& s) { return s.slotId == slot.slotId; });
  header.slots.push_back(slot);
  // Tested before the increment, since an unsigned value at its maximum would wrap to 0. Nothing
  // has been stored at this point; header is a local copy.
  if (header.generation == std::numeric_limits<std::uint64_t>::max()) {
    return hv::fail(AppError::integrity(kGenerationOutOfRange));
  }
  header.generation += 1;

  // Stage the slot's hash.
  const store::ByteString slot_id_bytes(slot_id.begin(), slot_id.end());
  // Staging comes before the header write, so a slot that appears in the header already has its
  // hash in the database. If the write then fails, the pending row remains and the next attempt
  // replaces it.
  HV_TRY_VOID(stage_recovery_slot(db, slot_id_bytes, profile.id, slot_hash));

  // The header with the new slot.
  if (auto written = store::write_vault_header(paths, header); !written) {
    return hv::fail(AppError::storage(std::move(written).error()));
  }

  // Confirm the enrolment: the two entries signed by the principal.
  HV_TRY_VOID(confirm_recovery_enrolment(
      db, RecoveryEnrolment{slot_id_bytes, header.generation, device_id, principal_keys.signing,
                            granted->recipient, now_ms, std::move(*detail)}));

  // The grant is spent.
  if (auto e = fault_step("vault.recovery.grant_removed"); !e) {
    return hv::fail(AppError::storage(std::move(e).error()));
  }
  // The grant goes last, once the log records its use. The generation is not raised again, so this
  // second write still matches the value stored by the confirmation.
  header.recovery.reset();
  if (auto written = store::write_vault_header(paths, header); !written) {
    return hv::fail(AppError::storage(std::move(written).error()));
  }
  // The connection closes and every key is wiped as the values go.
  return {};
}

}  // namespace hv::app
