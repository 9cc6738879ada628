#pragma once
// What the session operations hand to the shell: plain values, no behaviour.
// The shell's payload writers turn each into its JSON reply; the session
// fills them in. Header-only.

#include <hv/app/core/integrity_alert.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/vault/status.hpp>  // VaultStatus, DemoAccount
#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/records.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// Where a member stands with the clinical key.
enum class ClinicalAccess : std::uint8_t {
  NotClinical = 0,
  Granted = 1,
  AwaitingSignIn = 2,
  AwaitingGrant = 3,
};
inline constexpr std::array<std::string_view, 4> kClinicalAccessTexts = {
    "notClinical", "granted", "awaitingSignIn", "awaitingGrant"};

// The state of a record's current version.
enum class RecordStatus : std::uint8_t { Current = 0, Amended = 1, EnteredInError = 2 };
inline constexpr std::array<std::string_view, 3> kRecordStatusTexts = {"current", "amended",
                                                                       "enteredInError"};

// ---- session and staff -------------------------------------------------------------

struct SessionUser {
  domain::StaffId id;
  std::string username;
  std::string display_name;
  domain::Role role{};
  std::optional<domain::Department> department;
  std::string key_fingerprint;
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

struct Permissions {
  bool read_clinical = false;
  std::vector<domain::RecordKind> writable_kinds;
  bool export_records = false;  // "export"
  bool view_audit = false;
  bool manage_vault = false;
  bool grant_clinical_access = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct SessionInfo {
  SessionUser user;
  bool demo = false;
  Permissions permissions;
  std::vector<IntegrityAlert> alerts;
  std::uint32_t pending_grants = 0;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct StaffMember {
  domain::StaffId id;
  std::string username;
  std::string display_name;
  domain::Role role{};
  std::optional<domain::Department> department;
  bool can_sign_in = false;
  ClinicalAccess clinical_access = ClinicalAccess::NotClinical;
  std::string key_fingerprint;
  friend bool operator==(const StaffMember&, const StaffMember&) = default;
};

struct RecoveryStatus {
  bool set = false;
  bool used = false;
  friend bool operator==(const RecoveryStatus&, const RecoveryStatus&) = default;
};

// ---- patients, charts and records ---------------------------------------------------------

// One page of a list; `next_cursor` is none on the last page.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
  std::uint32_t total = 0;
  friend bool operator==(const Page&, const Page&) = default;
};

struct PatientListItem {
  hv::Uuid id;
  std::string full_name;
  hv::CivilDate birth_date;
  std::int16_t age = 0;
  domain::Sex sex{};
  domain::Department department{};
  std::optional<std::string> blood_type;  // display text
  std::optional<ClinicalFlags> flags;
  bool requires_break_glass = false;
  bool demographics_verified = false;
  friend bool operator==(const PatientListItem&, const PatientListItem&) = default;
};

struct PatientHeader {
  hv::Uuid id;
  std::string full_name;
  std::int16_t age = 0;
  std::optional<std::string> blood_type;  // display text
  domain::Demographics demographics;
  bool demographics_verified = false;
  bool records_intact = false;
  friend bool operator==(const PatientHeader&, const PatientHeader&) = default;
};

// The author of a version; `role` is none for an author the staff registry lacks.
struct Author {
  domain::StaffId id;
  std::string display_name;
  std::optional<domain::Role> role;
  friend bool operator==(const Author&, const Author&) = default;
};

struct RecordView {
  hv::Uuid record_id;
  hv::Uuid version_id;
  domain::ClinicalRecord record;  // its kind is the view's kind
  RecordStatus status = RecordStatus::Current;
  hv::Timestamp recorded_at;
  hv::Timestamp first_recorded_at;
  Author author;
  std::uint32_t version_count = 0;
  bool signature_valid = false;
  bool live = false;
  friend bool operator==(const RecordView&, const RecordView&) = default;
};

struct VersionView {
  hv::Uuid version_id;
  domain::Change change;
  domain::ClinicalRecord record;
  hv::Timestamp recorded_at;
  Author author;
  bool signature_valid = false;
  friend bool operator==(const VersionView&, const VersionView&) = default;
};

struct Chart {
  PatientHeader patient;
  std::vector<RecordView> records;
  bool break_glass_active = false;
  friend bool operator==(const Chart&, const Chart&) = default;
};

struct EmergencyCard {
  PatientHeader patient;
  std::vector<RecordView> allergies;
  std::vector<RecordView> critical_medications;
  std::vector<RecordView> active_conditions;
  std::vector<RecordView> latest_vitals;
  std::optional<RecordView> triage;
  std::optional<domain::EmergencyContact> emergency_contact;
  bool break_glass_active = false;
  friend bool operator==(const EmergencyCard&, const EmergencyCard&) = default;
};

// ---- audit -------------------------------------------------------------------------------

struct AuditEntryView {
  std::uint64_t seq = 0;
  hv::Timestamp at;
  std::string action;
  std::optional<Author> actor;  // none for entries of the system itself
  std::optional<hv::Uuid> patient_id;
  std::optional<std::string> patient_name;
  std::optional<hv::Uuid> record_id;
  std::optional<std::string> detail;  // the stored text, unchanged
  std::string signer_fingerprint;
  bool verified = false;
  // session.login_failed only: the member whose key slot the attempt tried.
  // None for every other action, and for an attempt with a user name that
  // names no member of the vault. The actor of such an entry is the member
  // whose later unlock recorded it, not the one who failed.
  std::optional<Author> subject;
  friend bool operator==(const AuditEntryView&, const AuditEntryView&) = default;
};

struct AuditVerification {
  bool ok = false;
  std::uint64_t entries_checked = 0;
  std::optional<std::uint64_t> failure_seq;
  std::optional<std::string> failure_reason;
  // The check of the file's pages that follows the chain's: whether it found
  // damage, and the pages it could name (ascending; damage of the file's
  // structure may name none). Damage makes `ok` false.
  bool file_damaged = false;
  std::vector<std::uint64_t> damaged_pages;
  friend bool operator==(const AuditVerification&, const AuditVerification&) = default;
};

}  // namespace hv::app
