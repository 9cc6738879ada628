#pragma once
// The session: everything the back end holds while one member has the vault
// unlocked. The unlock builds an UnlockedVault (the member and keys, the vault
// handles, the replayed log, the bookkeeping); Session owns those parts, adds
// the break-glass grants and the serial, and lets the operations read the parts
// and change only what they change. Every operation runs under the session
// mutex of the application state; locking consumes the session.
//
// The role rule and the patient access rule (with break glass) live here as
// well: every clinical operation passes them first.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/forms/witness_forms.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/app/session/bookkeeping.hpp>
#include <hv/app/session/views.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/search.hpp>
#include <hv/json/json.hpp>
#include <hv/store/db.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::app {

// One patient of the session's index, built at unlock.
struct PatientIndexEntry {
  hv::Uuid patient_id;
  domain::Demographics demographics;
  bool demographics_verified = false;
  std::optional<ClinicalFlags> flags;
  domain::SearchKey search_key;
  domain::CollationKey sort_key;
  // The identifier values in full lower case, each followed by a zero byte:
  // the search tests them all in one pass.
  std::string identifier_text;
};

PatientIndexEntry build_patient_index_entry(const hv::Uuid& patient_id,
                                            domain::Demographics demographics, bool verified,
                                            std::optional<ClinicalFlags> flags);

// The signed-in member.
struct SessionMember {
  std::string username;
  std::string display_name;
  domain::StaffId staff_id;
  domain::Role role = domain::Role::Doctor;
  std::optional<domain::Department> department;  // none only for administrators
};

// The audit entry sealed into the key slot at the last lock.
struct LogoutCheckpoint {
  std::uint64_t seq = 0;
  Hash32 entry_hash{};
  friend bool operator==(const LogoutCheckpoint&, const LogoutCheckpoint&) = default;
};

// The member and the member's keys, from the member's key slot.
struct MemberKeys {
  MemberKeys(crypto::SecretKey32 slot_key_, crypto::SigningKey signing_key_,
             crypto::SecretKey32 agreement_key_)
      : slot_key(std::move(slot_key_)),
        signing_key(std::move(signing_key_)),
        agreement_key(std::move(agreement_key_)) {}
  MemberKeys(MemberKeys&&) = default;
  MemberKeys& operator=(MemberKeys&&) = default;

  SessionMember user;
  store::KeySlot key_slot;
  crypto::SecretKey32 slot_key;
  VaultKeys vault_keys;
  crypto::SigningKey signing_key;
  crypto::SecretKey32 agreement_key;
  Hash32 genesis_hash{};
  LogoutCheckpoint logout_checkpoint;
  std::optional<RecordKindTags> kind_tags;
};

// The open vault: its files, header and database, the process lock and the
// seams the operations call through.
struct VaultHandles {
  explicit VaultHandles(store::VaultDb store_) : store(std::move(store_)) {}
  VaultHandles(VaultHandles&&) = default;
  VaultHandles& operator=(VaultHandles&&) = default;

  std::optional<std::uint64_t> audit_failure;
  store::VaultPaths paths;
  store::VaultHeader header;
  domain::VaultId vault_id;
  store::Bytes16 device_id{};
  store::VaultDb store;
  VaultLockShare vault_lock;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const app::Summarizer> summarizer;
  std::shared_ptr<const WitnessStore> witness_store;
  SlotKdfPolicy kdf_policy;
};

// What the replay of the audit log gives, kept current by the operations that
// append to it.
struct ReplayedLog {
  std::optional<RecoveryPrincipal> recovery;
  LoggedVersions logged_versions;
  std::vector<std::string> backup_destinations;
  std::vector<BackupRecord> backups;
  std::map<hv::Uuid, RegisteredPatient> registered_patients;
  StaffRegistry staff;
  std::map<domain::StaffId, std::vector<Hash32>> clinical_grants;
  std::set<domain::StaffId> clinical_holders;
  std::set<domain::StaffId> retired_principals;
};

// The session's own bookkeeping. The unlock fills it in; once the session
// holds it, it changes only through the session's operations below.
struct SessionBook {
  std::vector<PatientIndexEntry> patients;
  SessionAlerts alerts;
  std::vector<StoredRecord> rollback_evidence;
  std::vector<json::Value> witness_carry;
  std::vector<std::vector<std::uint8_t>> examined_grants;
  std::optional<std::vector<hv::Uuid>> clinical_rotation_holders;
  bool restore_unconfirmed = false;
  HlcClock hlc;

  // The header came from vault.vault.header.bak at sign-in (vault.vault.header could not
  // be read, or the member's slot in it would not open): header commits start
  // from that copy, so that the first one writes both files back from it.
  bool header_from_backup = false;

  // Set by the unlock when the failed sign-in journal could not be removed
  // after the unlock was recorded: locking removes it (and may fail again
  // without harm).
  bool clear_failed_logins_at_lock = false;

  // Patients whose stored clinical flags missed a record write (its second
  // transaction failed): stored again at their next write or at lock.
  std::set<hv::Uuid> stale_flags;
};

// What the unlock (and the recovery-code sign-in) establish: every part of
// the session except the break-glass grants and the serial. Move-only: it
// holds the member's keys and the open database.
struct UnlockedVault {
  // The parts that have no empty value; the rest start empty and are filled
  // in by the unlock.
  UnlockedVault(crypto::SecretKey32 slot_key_, crypto::SigningKey signing_key_,
                crypto::SecretKey32 agreement_key_, store::VaultDb store_)
      : member(std::move(slot_key_), std::move(signing_key_), std::move(agreement_key_)),
        vault(std::move(store_)) {}
  UnlockedVault(UnlockedVault&&) = default;
  UnlockedVault& operator=(UnlockedVault&&) = default;

  MemberKeys member;
  VaultHandles vault;
  ReplayedLog replayed;
  SessionBook book;
};

// ---- Roles and patient access -----------------------------------------------------------

enum class CapabilityKind : std::uint8_t {
  ReadClinical = 0,
  WriteRecord = 1,
  Export = 2,
  ViewAudit = 3,
  ManageVault = 4,
};
struct Capability {
  CapabilityKind kind = CapabilityKind::ReadClinical;
  domain::RecordKind record_kind{};  // WriteRecord only
  static Capability write_record(domain::RecordKind k) { return {CapabilityKind::WriteRecord, k}; }
  static constexpr Capability of(CapabilityKind kind) { return {kind, {}}; }
};

// The one table of who may do what: nothing, or Forbidden. Every decision
// that rests on the member's role alone asks it (through Session::may and
// Session::require).
AppResult<void> role_allows(domain::Role role, Capability capability);

enum class BreakGlassReason : std::uint8_t {
  EmergencyCare = 0,
  ConsultationRequested = 1,
  ContinuityOfCare = 2,
  Other = 3,
};
// The text written into the audit entry ("emergency_care", ...).
std::string_view break_glass_audit_text(BreakGlassReason reason) noexcept;

struct BreakGlassRequest {
  BreakGlassReason reason = BreakGlassReason::EmergencyCare;
  std::string justification;
  friend bool operator==(const BreakGlassRequest&, const BreakGlassRequest&) = default;
};

inline constexpr std::int64_t kBreakGlassSeconds = 3600;
inline constexpr std::string_view kJustificationTooShort = "at least 10 characters";
inline constexpr std::string_view kJustificationTooLong = "too long or contains control characters";
inline constexpr std::string_view kClockOutOfRange = "clock out of range";

// Invalid with field "justification" and one of the two reasons above.
AppResult<void> check_justification(const BreakGlassRequest& request);

// BEGIN IMMEDIATE, append, COMMIT; a failure rolls back and leaves the log as
// it was.
AppResult<store::AuditRow> append_audit_in_transaction(store::VaultDb& db, AuditEntryDraft draft,
                                                       const store::Bytes16& device_id,
                                                       const crypto::SigningKey& signer,
                                                       std::uint64_t at_ms);

namespace test_support {
struct SessionTestAccess;
}

// ---- The session --------------------------------------------------------------------------

class Session final : public BackupSession {
 public:
  // Takes the unlocked vault's parts and the next serial of the process (1 first).
  explicit Session(UnlockedVault vault);
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;

  // The parts, as the operations read them.
  const MemberKeys& member() const noexcept { return m_parts.member; }
  const VaultHandles& vault() const noexcept { return m_parts.vault; }
  const ReplayedLog& replayed() const noexcept { return m_parts.replayed; }
  const SessionBook& book() const noexcept { return m_parts.book; }

  // What the operations change, each part through its own operations.
  store::VaultDb& db() noexcept { return m_parts.vault.store; }
  const store::VaultDb& db() const noexcept { return m_parts.vault.store; }
  SessionAlerts& alerts() noexcept { return m_parts.book.alerts; }
  const SessionAlerts& alerts() const noexcept { return m_parts.book.alerts; }
  HlcClock& hlc() noexcept { return m_parts.book.hlc; }
  // The logged versions of one patient, in log order.
  std::vector<LoggedVersion> logged_versions_of(const hv::Uuid& patient_id) {
    return m_parts.replayed.logged_versions.of_patient(patient_id);
  }
  // A record write's new clinical flags, in the patient's index entry.
  void index_flags(const hv::Uuid& patient_id, const ClinicalFlags& flags);
  // The patient's stored clinical flags missed a write, or are stored again.
  void mark_flags_stale(const hv::Uuid& patient_id) { m_parts.book.stale_flags.insert(patient_id); }
  void flags_stored(const hv::Uuid& patient_id) { m_parts.book.stale_flags.erase(patient_id); }
  // The clinical key rotation left to finish, taken out (none the second time).
  std::optional<std::vector<hv::Uuid>> take_clinical_rotation_holders() {
    return std::exchange(m_parts.book.clinical_rotation_holders, std::nullopt);
  }
  // After the failed sign-in journal was removed at lock.
  void failed_logins_cleared() noexcept { m_parts.book.clear_failed_logins_at_lock = false; }
  // An administrator acknowledged the rollback and the restore: their alerts
  // are taken down, and the witness records that disagreed are handed over.
  std::vector<StoredRecord> acknowledge_rollback();
  // After a header commit: the header as written, to both header files.
  void replace_header(store::VaultHeader header) {
    m_parts.vault.header = std::move(header);
    m_parts.book.header_from_backup = false;
  }
  // The sequence number of the first entry the audit check failed at, or none.
  void set_audit_failure(std::optional<std::uint64_t> seq) { m_parts.vault.audit_failure = seq; }
  // After the lock entries: the checkpoint the key slot seals.
  void set_logout_checkpoint(LogoutCheckpoint checkpoint) {
    m_parts.member.logout_checkpoint = checkpoint;
  }
  // After a passphrase change: the new slot key, and the member's slot as the
  // committed header holds it.
  void adopt_slot_key(crypto::SecretKey32 slot_key);
  // After a clinical key rotation: the new clinical key and its record kind tags.
  void adopt_clinical_key(crypto::SecretKey32 clinical, RecordKindTags kind_tags);
  // A record version the session appended to the log.
  void add_logged_version(const LoggedVersion& logged) {
    m_parts.replayed.logged_versions.add(logged);
  }
  // After a recovery code was made: the principal it signs in as.
  void set_recovery(const std::optional<RecoveryPrincipal>& recovery) {
    m_parts.replayed.recovery = recovery;
  }
  // A member the session added: enrolled as the replay would enrol it;
  // the reason it cannot be, or none.
  std::optional<std::string_view> enroll_staff(ReplayedStaff entry) {
    return enroll_staff_in_replay(m_parts.replayed.staff, std::move(entry));
  }
  // A clinical key grant the member wrapped for `recipient`.
  void add_clinical_grant(const domain::StaffId& recipient, const Hash32& key_id) {
    m_parts.replayed.clinical_grants[recipient].push_back(key_id);
  }

  const std::map<hv::Uuid, hv::Timestamp>& break_glass() const noexcept { return m_break_glass; }

  // The role rule for the signed-in member: nothing, or Forbidden.
  AppResult<void> require(Capability capability) const {
    return role_allows(m_parts.member.user.role, capability);
  }
  AppResult<void> require(CapabilityKind kind) const { return require(Capability::of(kind)); }
  bool may(Capability capability) const { return require(capability).has_value(); }
  bool may(CapabilityKind kind) const { return require(kind).has_value(); }

  SessionInfo info() const;
  Author author_of(const domain::StaffId& id) const;
  ClinicalAccess clinical_access_of(const ReplayedStaff& entry) const;

  AppResult<store::AuditRow> append_audit(AuditEntryDraft draft);
  // Signs a witness record of `head` and hands it to a background write,
  // with `extra` and the carried records to remove; never fails.
  void witness_audit_head(const store::AuditRow& head, std::vector<json::Value> extra = {});
  // Replaces the staff registry, the clinical grants and holders, the spent
  // recovery principals and the recovery state; nothing when none is given.
  void apply_audit_replay(const std::optional<AuditReplay>& replay);

  // Whether access rests on break glass; may append chart.break_glass,
  // witness it and add a one-hour grant.
  AppResult<bool> ensure_patient_access(const hv::Uuid& patient_id,
                                        const std::optional<BreakGlassRequest>& request);

  // BackupSession.
  const store::VaultPaths& vault_paths() const override { return m_parts.vault.paths; }
  domain::VaultId vault_id() const override { return m_parts.vault.vault_id; }
  crypto::Digest32 genesis() const override;
  domain::StaffId member_id() const override { return m_parts.member.user.staff_id; }
  bool member_is_admin() const override { return may(CapabilityKind::ManageVault); }
  const crypto::SigningKey& signing_key() const override { return m_parts.member.signing_key; }
  const crypto::SecretKey32& vault_key() const override;
  std::uint64_t serial() const override { return m_serial; }
  const Clock& clock() const override { return *m_parts.vault.clock; }
  VaultLockShare vault_lock() const override { return m_parts.vault.vault_lock; }
  const std::vector<std::string>& backup_destinations() const override {
    return m_parts.replayed.backup_destinations;
  }
  void replace_backup_destinations(std::vector<std::string> destinations) override {
    m_parts.replayed.backup_destinations = std::move(destinations);
  }
  const std::vector<BackupRecord>& backups() const override { return m_parts.replayed.backups; }
  void add_backup(BackupRecord backup) override {
    m_parts.replayed.backups.push_back(std::move(backup));
  }
  bool audit_failed() const override { return m_parts.vault.audit_failure.has_value(); }
  void raise_vault_file_damaged() override;
  AppResult<store::AuditRow> append_audit_in_transaction(AuditEntryDraft draft) override {
    return append_audit(std::move(draft));
  }

  // Consumes the session: its unlocked part, without the grants and serial.
  friend UnlockedVault take_session_state(Session&& session);
  // The tests' way in, to set a session up as a damaged or crafted vault
  // would leave it (hv/app/test_support/session_access.hpp).
  friend struct test_support::SessionTestAccess;

 private:
  UnlockedVault m_parts;
  std::map<hv::Uuid, hv::Timestamp> m_break_glass;
  std::uint64_t m_serial = 0;
};

UnlockedVault take_session_state(Session&& session);

}  // namespace hv::app
