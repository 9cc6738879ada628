/*
 * Creates a new vault: its folder, keys, database and header. The order carries the guarantees.
 * Database files left without a header are moved aside first, then keys are drawn and slot keys
 * derived, then one transaction writes the founding audit entries, patient seeds and slot
 * registry, and the header comes last. Since an existing header is what marks a vault as present,
 * an attempt that stops earlier can be repeated. The hash of the first audit entry ties the parts
 * together: it goes into the key slots, the recovery grant and the header.
 */
#include <hv/app/vault/creation.hpp>

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/base/folders.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/store/repo.hpp>
#include "session/list_rules.hpp"
#include "session/passphrase_policy.hpp"
#include "vault/recovery_grant.hpp"

#include "core/io_errors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace hv::app {

namespace fs = std::filesystem;

// Copies the passphrase into a buffer that wipes itself, so the caller's text need not outlive
// this object. Without a passphrase the member is still enrolled but gets no key slot.
StaffCredentials::StaffCredentials(domain::StaffProfile p, std::optional<std::string_view> pass)
    : profile(std::move(p)) {
  if (pass) passphrase = crypto::WipingBuffer::copy_of(crypto::as_bytes(*pass));
}

namespace {

AppError random_failure() { return AppError(crypto::CryptoErrorKind::RandomnessUnavailable); }

AppResult<hv::Uuid> random_id() {
  auto id = domain::generate_random_id();
  if (!id) return hv::fail(random_failure());
  return *id;
}

using detail::io_error;
using detail::step;

// Folders made by the program, durably (see create_private_dirs).
AppResult<void> create_folders(const fs::path& dir) {
  auto made = hv::create_private_dirs(dir);
  if (!made) return hv::fail(io_error(made.error().error));
  return {};
}

// Creates the vault folder and its missing parents, private to the user.
AppResult<void> create_vault_folder(const fs::path& dir) {
  HV_TRY_VOID(create_folders(dir));
  std::error_code ec;
  // Set separately because the folder may have existed before with wider permissions; replace
  // leaves exactly read, write and search for the owner.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return hv::fail(io_error(ec));
  return {};
}

// Database files found without a header are the records of a vault whose
// header was lost, or the remains of an interrupted creation. Either way
// they are moved aside, never deleted: the folder under the replaced-vaults
// folder carries no "discard-" prefix, so pruning keeps it.
AppResult<void> move_stale_database_aside(const store::VaultPaths& paths, hv::Timestamp now) {
  std::vector<fs::path> found;
  for (const char* name : {"vault.db", "vault.db-wal", "vault.db-shm"}) {
    const fs::path path = paths.dir / name;
    // lstat looks at the entry itself, so a symbolic link counts as found even when its target is
    // gone, and the link is what gets moved.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) found.push_back(path);
  }
  // Returns before a name is made, so a first creation leaves no empty folder behind.
  if (found.empty()) return {};
  HV_TRY(const std::string name, make_replaced_name(now));
  const fs::path aside = replaced_folder_path(paths.dir) / name;
  HV_TRY_VOID(create_folders(aside));
  for (const fs::path& path : found) {
    // The file names are kept, so the database and its -wal and -shm companions stay together and
    // remain usable as a set. A failed move ends the creation before a new database is opened at
    // the same path.
    auto moved = store::rename_path(path, aside / path.filename());
    if (!moved) return hv::fail(AppError(std::move(moved).error()));
  }
  return {};
}

// Removes both copies of a header this creation was writing (errors
// ignored: the creation is failing already).
void remove_new_header(const store::VaultPaths& paths) noexcept {
  bool removed = false;
  for (const fs::path* path : {&paths.header, &paths.header_backup}) {
    // The unlink stands left of the || so that it runs for both paths; the other way round,
    // removing the first copy would skip the second.
    removed = ::unlink(path->c_str()) == 0 || removed;
  }
  if (removed) (void)hv::flush_folder_entries(paths.dir);
}

// Adds one entry to the audit log and turns a store error into an AppError. The signer is a
// parameter because the founding entries are signed with the device key but the recovery entry
// with an administrator's key.
AppResult<store::AuditRow> append(store::VaultDb& db, const store::Bytes16& device_id,
                                  const crypto::SigningKey& signer, std::uint64_t at_ms,
                                  AuditEntryDraft draft) {
  auto row = audit_append(db, device_id, signer, at_ms, std::move(draft));
  if (!row) return hv::fail(AppError(std::move(row).error()));
  return std::move(*row);
}

// Builds an entry without an actor, for events that happen before anyone has signed in.
AuditEntryDraft system_entry(std::string_view action, std::string detail) {
  AuditEntryDraft d;
  d.action = std::string(action);
  d.detail = std::move(detail);
  return d;
}

// What initialize_vault prepares before the transaction and write_genesis_body then reads. It
// holds secret keys in the clear, so it lives no longer than the creation. salts and slot_keys run
// in parallel: slot_keys[i] belongs to salts[i], and salts[i].member is the index into the members
// list.
struct Founding {
  domain::VaultId vault_id;
  store::Bytes16 device_id{};
  VaultKeys keys;                                // all three present
  std::optional<crypto::SigningKey> device_key;  // never stored
  RecordKindTags tags{};
  // One instant, read once, that the founding audit entries share.
  std::uint64_t at_ms = 0;
  StaffKeyMap staff_keys;
  // Per member with a passphrase, in member order: its salt and slot key.
  std::vector<MemberSalt> salts;
  std::vector<crypto::SecretKey32> slot_keys;
};

// Fills the open transaction and returns what the header needs: the genesis hash, the sealed slots
// and, if asked for, the recovery grant. It neither commits nor rolls back; an early return leaves
// that to write_genesis_transaction.
AppResult<GenesisOutcome> write_genesis_body(store::VaultDb& db, const Founding& f,
                                             std::span<const StaffCredentials> members,
                                             const PatientSeeding& seed_patients,
                                             const crypto::RecoverySecret* recovery, bool demo,
                                             const crypto::SlotKdf& kdf) {
  store::VaultRepo repo(db);
  HV_TRY_VOID(repo.upsert_meta_value(
      store::kMetaVaultId,
      store::ByteString(f.vault_id.uuid.bytes.begin(), f.vault_id.uuid.bytes.end())));
  HV_TRY_VOID(repo.upsert_meta_value(store::kMetaDeviceId,
                                     store::ByteString(f.device_id.begin(), f.device_id.end())));
  // Has to equal the generation that initialize_vault puts into the header, which is also 1.
  HV_TRY_VOID(
      repo.upsert_meta_value(store::kMetaHeaderGeneration, store::encode_header_generation(1)));

  // The first entry records the public device key and ids derived from the three vault keys, so
  // the log names the keys without containing them.
  GenesisDetail genesis_detail;
  genesis_detail.vault_id = f.vault_id.uuid;
  genesis_detail.device_id = hv::Uuid{f.device_id};
  genesis_detail.device_key = to_hex(f.device_key->public_key());
  genesis_detail.demo = demo;
  HV_TRY(const crypto::Digest32 vault_id_key, derive_key_id(*f.keys.vault));
  HV_TRY(const crypto::Digest32 demo_id_key, derive_key_id(*f.keys.demographics));
  HV_TRY(const crypto::Digest32 clinical_id_key, derive_key_id(*f.keys.clinical));
  genesis_detail.keys = KeyIds{to_hex(vault_id_key), to_hex(demo_id_key), to_hex(clinical_id_key)};
  auto genesis_text = encode_genesis_detail(genesis_detail);
  if (!genesis_text) return hv::fail(AppError::integrity("cannot encode genesis"));
  HV_TRY(const store::AuditRow created,
         append(db, f.device_id, *f.device_key, f.at_ms,
                system_entry(audit_action::kVaultCreated, std::move(*genesis_text))));
  GenesisOutcome outcome;
  // Must be taken before the slots and the recovery grant are built, since both embed this hash.
  outcome.genesis = created.entry_hash;

  for (const StaffCredentials& m : members) {
    const auto keys = f.staff_keys.find(m.profile.id);
    // Guards the lookup: initialize_vault makes a key pair set for each member, so a miss means
    // that the members and the founding data do not belong together.
    if (keys == f.staff_keys.end()) return hv::fail(AppError::integrity("missing staff keys"));
    // Only the public halves of the member's signing and agreement keys enter the log.
    auto detail = encode_enrollment_detail(
        EnrollmentDetail{m.profile, to_hex(keys->second.signing.public_key()),
                         to_hex(crypto::compute_agreement_public_key(keys->second.agreement))});
    if (!detail) return hv::fail(AppError::integrity("cannot encode enrollment"));
    HV_TRY_VOID(append(db, f.device_id, *f.device_key, f.at_ms,
                       system_entry(audit_action::kStaffEnrolled, std::move(*detail))));
  }

  SeedCounts counts;
  // An empty seeding function is allowed and leaves both counts at zero; the entry below then
  // reads {"patients":0,"versions":0}. Seeding runs after the enrollments, so the members' public
  // keys are already logged when patient data is added.
  if (seed_patients) {
    GenesisContext context{db, f.device_id, *f.device_key, f.at_ms, f.keys, f.tags, f.staff_keys};
    HV_TRY(counts, seed_patients(context));
  }
  HV_TRY_VOID(append(db, f.device_id, *f.device_key, f.at_ms,
                     system_entry(audit_action::kVaultSeeded,
                                  "{\"patients\":" + std::to_string(counts.patients) +
                                      ",\"versions\":" + std::to_string(counts.versions) + "}")));

  // Runs over the salts, not the members, because members without a passphrase have none. With
  // members A (no passphrase) and B (passphrase) there is one salt whose member is 1, and B's slot
  // is sealed with slot_keys[0].
  for (std::size_t i = 0; i < f.salts.size(); ++i) {
    const StaffCredentials& m = members[f.salts[i].member];
    const auto keys = f.staff_keys.find(m.profile.id);
    if (keys == f.staff_keys.end()) return hv::fail(AppError::integrity("missing staff keys"));
    KeySlotContext context{f.vault_id, m.profile.id, derive_slot_id(f.vault_id, m.profile.username),
                           kdf, demo};
    // The keys are cloned because each slot needs its own copy and the founding data must keep the
    // originals for the next member and for the recovery grant.
    KeySlotPlaintext plain{crypto::clone_secret_key(*f.keys.vault),
                           crypto::clone_secret_key(*f.keys.demographics),
                           std::nullopt,
                           crypto::load_signing_key(keys->second.signing.seed()),
                           crypto::clone_secret_key(keys->second.agreement),
                           outcome.genesis,
                           0,
                           {}};
    // An administrator's slot carries the vault and demographics keys but no clinical key, so
    // unlocking that slot does not yield it.
    if (m.profile.role != domain::Role::Admin) {
      plain.clinical_key = crypto::clone_secret_key(*f.keys.clinical);
    }
    HV_TRY(crypto::Envelope sealed, seal_key_slot(f.slot_keys[i], context, plain));
    store::KeySlot slot;
    slot.slotId = to_hex(context.slot_id);
    slot.staffId = domain::format_entity_id(m.profile.id);
    slot.kdf = kdf;
    slot.salt.assign(f.salts[i].salt.begin(), f.salts[i].salt.end());
    slot.sealed = std::move(sealed);
    // The sealed slot itself goes to the header, outside the database; the database keeps its
    // hash. The hash is taken after all slot fields are set, so any later change to a slot in the
    // header no longer matches.
    store::SlotRegistryRow registry;
    registry.slot_id.assign(context.slot_id.begin(), context.slot_id.end());
    registry.staff_id = m.profile.id.uuid.bytes;
    registry.slot_hash = hash_key_slot(slot);
    HV_TRY_VOID(repo.upsert_slot_registry_row(registry));
    outcome.slots.push_back(std::move(slot));
  }

  // The grant is issued in the name of the first administrator in the list, and its audit entry is
  // signed with that member's key. A null pointer, as for a demo vault, skips this part.
  if (recovery != nullptr) {
    const StaffCredentials* admin = nullptr;
    for (const StaffCredentials& m : members) {
      if (m.profile.role == domain::Role::Admin) {
        admin = &m;
        break;
      }
    }
    if (admin == nullptr) return hv::fail(AppError::integrity("a vault needs an administrator"));
    const auto keys = f.staff_keys.find(admin->profile.id);
    if (keys == f.staff_keys.end()) return hv::fail(AppError::integrity("missing staff keys"));
    HV_TRY(RecoveryGrant grant,
           build_recovery_grant(*recovery, f.vault_id, outcome.genesis, *f.keys.vault,
                                *f.keys.demographics, admin->profile.id));
    HV_TRY_VOID(append(db, f.device_id, keys->second.signing, f.at_ms, std::move(grant.audit)));
    outcome.recovery = std::move(grant.grant);
  }
  return outcome;
}

// One BEGIN IMMEDIATE transaction; any failure rolls it back.
AppResult<GenesisOutcome> write_genesis_transaction(store::VaultDb& db, const Founding& f,
                                                    std::span<const StaffCredentials> members,
                                                    const PatientSeeding& seed_patients,
                                                    const crypto::RecoverySecret* recovery,
                                                    bool demo, const crypto::SlotKdf& kdf) {
  if (auto begun = db.begin_immediate(); !begun)
    return hv::fail(AppError(std::move(begun).error()));
  auto outcome = write_genesis_body(db, f, members, seed_patients, recovery, demo, kdf);
  if (outcome) {
    // A failed commit can leave the transaction open, so it is rolled back here before the error
    // is returned.
    if (auto committed = db.commit(); !committed) {
      db.rollback_if_open();
      return hv::fail(AppError(std::move(committed).error()));
    }
    return outcome;
  }
  // A failure in the body, including one from the patient seeding, ends here, so no partial
  // founding data stays in the database.
  db.rollback_if_open();
  return outcome;
}

// Maps a field name to its form name from fixed literals, so a mapped result stays valid after the
// call. An unlisted field comes back unchanged.
std::string_view prefixed(std::string_view field, bool admin) {
  struct Row {
    std::string_view field, admin, doctor;
  };
  static constexpr Row kRows[] = {
      {"role", "admin.role", "doctor.role"},
      {"username", "admin.username", "doctor.username"},
      {"displayName", "admin.displayName", "doctor.displayName"},
      {"department", "admin.department", "doctor.department"},
      {"passphrase", "admin.passphrase", "doctor.passphrase"},
  };
  for (const Row& r : kRows) {
    if (r.field == field) return admin ? r.admin : r.doctor;
  }
  return field;
}

}  // namespace

// Lets one form with two members show an error at the right input: "username" for "doctor" becomes
// "doctor.username", with the reason kept. Errors of another kind, or for another who, pass
// through untouched.
AppError prefix_staff_field(AppError error, std::string_view who) {
  if (error.kind() != AppErrorKind::Invalid || (who != "admin" && who != "doctor")) return error;
  return AppError::invalid(prefixed(error.field(), who == "admin"), error.reason());
}

// Turns form input into a profile with a fresh random id. Checks run in a fixed order and the
// first failure is returned, with a field name that has no admin or doctor prefix yet.
AppResult<domain::StaffProfile> validate_staff_profile(const domain::NewMember& member,
                                                       domain::Role expected_role,
                                                       std::string_view passphrase) {
  if (member.role != expected_role) return hv::fail(AppError::invalid("role", "invalid"));
  HV_TRY(const hv::Uuid id, random_id());
  auto username = domain::normalize_username(member.username);
  if (!username) return hv::fail(AppError::invalid(username.error()));
  domain::StaffProfile profile{domain::StaffId{id}, std::move(*username), member.display_name,
                               member.role, member.department};
  if (auto checked = domain::check_staff_profile(profile); !checked) {
    return hv::fail(AppError::invalid(checked.error()));
  }
  // Needs the normalized username, so it follows the normalization; the policy is given the name
  // in the form the profile will store.
  if (auto policy = check_passphrase_policy(passphrase, profile.username); !policy) {
    return hv::fail(AppError::invalid(policy.error()));
  }
  return profile;
}

// Founds a vault with one administrator and one doctor and returns the recovery secret. Both
// members are validated before initialize_vault runs, so bad input changes nothing on disk.
AppResult<crypto::RecoverySecret> create_vault_with_staff(const VaultService& service,
                                                          const domain::NewMember& admin,
                                                          std::string_view admin_passphrase,
                                                          const domain::NewMember& doctor,
                                                          std::string_view doctor_passphrase) {
  auto admin_profile = validate_staff_profile(admin, domain::Role::Admin, admin_passphrase);
  if (!admin_profile) return hv::fail(prefix_staff_field(admin_profile.error(), "admin"));
  auto doctor_profile = validate_staff_profile(doctor, domain::Role::Doctor, doctor_passphrase);
  if (!doctor_profile) return hv::fail(prefix_staff_field(doctor_profile.error(), "doctor"));
  // Compares normalized names, so two spellings that normalize alike count as the same name.
  if (admin_profile->username == doctor_profile->username) {
    return hv::fail(AppError::invalid("doctor.username", "already taken"));
  }
  std::vector<StaffCredentials> members;
  members.emplace_back(std::move(*admin_profile), admin_passphrase);
  members.emplace_back(std::move(*doctor_profile), doctor_passphrase);
  HV_TRY(std::optional<crypto::RecoverySecret> secret,
         initialize_vault(service, members, PatientSeeding{}, false));
  // Passing demo as false makes initialize_vault generate a secret, so an empty result here would
  // break that agreement between the two.
  if (!secret) return hv::fail(AppError::integrity("no recovery code was set"));
  return std::move(*secret);
}

// Does the whole creation under the service's operation lock. The result is empty for a demo
// vault; otherwise it holds the recovery secret, which the caller receives only after the header
// has been written.
AppResult<std::optional<crypto::RecoverySecret>> initialize_vault(
    const VaultService& service, std::span<const StaffCredentials> members,
    const PatientSeeding& seed_patients, bool demo) {
  std::lock_guard<std::mutex> operation(service.operation_lock);
  const store::VaultPaths& paths = service.paths;
  // Checked under the lock and before the folder is touched: past this point database files are
  // treated as leftovers and moved, which must not happen to a vault that has its header.
  if (store::vault_header_exists(paths)) return hv::fail(AppErrorKind::VaultExists);
  HV_TRY_VOID(create_vault_folder(paths.dir));
  HV_TRY_VOID(move_stale_database_aside(paths, service.clock->now()));

  Founding f{};
  HV_TRY(const hv::Uuid vault_uuid, random_id());
  HV_TRY(const hv::Uuid device_uuid, random_id());
  f.vault_id = domain::VaultId{vault_uuid};
  f.device_id = device_uuid.bytes;
  HV_TRY(f.keys.vault, crypto::generate_patient_key());
  HV_TRY(f.keys.demographics, crypto::generate_patient_key());
  HV_TRY(f.keys.clinical, crypto::generate_patient_key());
  HV_TRY(f.device_key, crypto::generate_signing_key());
  // The record kind tags depend on the clinical key, so that key has to exist first.
  HV_TRY(f.tags, derive_record_kind_tags(*f.keys.clinical));
  f.at_ms = service.clock->now_ms();
  for (const StaffCredentials& m : members) {
    HV_TRY(crypto::SigningKey signing, crypto::generate_signing_key());
    HV_TRY(crypto::SecretKey32 agreement, crypto::generate_agreement_secret());
    f.staff_keys.insert_or_assign(m.profile.id,
                                  StaffKeys{std::move(signing), std::move(agreement)});
  }
  // Keeps an empty entry for a member without a passphrase, so positions here equal positions in
  // members and MemberSalt.member can index either.
  std::vector<std::optional<std::string_view>> passphrases;
  for (const StaffCredentials& m : members) passphrases.push_back(m.passphrase_text());
  HV_TRY(f.salts, draw_member_salts(passphrases));
  std::vector<SaltedPassphrase> entries;
  // The dereference relies on salts being drawn just for members that have a passphrase.
  for (const MemberSalt& s : f.salts)
    entries.push_back({*members[s.member].passphrase_text(), s.salt});
  const crypto::SlotKdf& kdf = service.kdf_policy.default_kdf;
  // Slot keys are derived before the database is opened, so this work does not hold a write
  // transaction open.
  HV_TRY(f.slot_keys,
         try_collect_secret_keys(derive_member_slot_keys(entries, kdf, service.kdf_policy)));

  // The database key comes from the vault key, which each slot carries; unlocking a slot is
  // therefore enough to open the database.
  HV_TRY(const store::DatabaseKey db_key, derive_database_key(*f.keys.vault));
  std::optional<crypto::RecoverySecret> recovery;
  GenesisOutcome outcome;
  {
    auto db = store::open_vault_db(paths.database, db_key);
    if (!db) return hv::fail(AppError(std::move(db).error()));
    if (!demo) {
      HV_TRY(crypto::RecoverySecret secret, crypto::generate_recovery_secret());
      recovery.emplace(std::move(secret));
    }
    HV_TRY(outcome, write_genesis_transaction(*db, f, members, seed_patients,
                                              recovery ? &*recovery : nullptr, demo, kdf));
  }  // the connection is closed before the header is written
  // The last device-signed entry has been written, so the private key is dropped here; the log
  // keeps its public half.
  f.device_key.reset();
  // An error here returns with a committed database but no header, the state that
  // move_stale_database_aside clears on the next attempt.
  HV_TRY_VOID(step("vault.create.committed"));

  // Writing the header is what makes the vault exist, so it happens after the commit; the slots
  // and genesis hash in it then refer to data already in the database.
  store::VaultHeader header;
  header.vaultId = domain::format_entity_id(f.vault_id);
  header.genesis = to_hex(outcome.genesis);
  header.generation = 1;
  header.demo = demo;
  header.slots = std::move(outcome.slots);
  header.recovery = std::move(outcome.recovery);
  if (auto written = store::write_vault_header(paths, header); !written) {
    // A creation that fails leaves no header (the first copy may be in
    // place when only the second failed): nobody was given the recovery
    // code, so the vault must not come into being. Its database stays and
    // the next creation moves it aside.
    remove_new_header(paths);
    return hv::fail(AppError(std::move(written).error()));
  }
  return recovery;
}

}  // namespace hv::app
