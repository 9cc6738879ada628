#pragma once
// The state of the vault as its own audit log tells it: who is enrolled with
// which keys, who was removed, which patients were registered at creation,
// which record versions were logged, the current key identifiers, clinical
// grants and receipts, the recovery principal, restores, acknowledgements,
// backups and their destinations, and how far the log verified. The chain
// verifier builds it; unlock, the session and backup status read it.

#include <hv/domain/ids.hpp>
#include <hv/domain/staff.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

using Hash32 = store::Bytes32;

// The first entry the walk could not accept, and why (a fixed text).
struct ChainFailure {
  std::uint64_t seq = 0;
  std::string reason;
  friend bool operator==(const ChainFailure&, const ChainFailure&) = default;
};

struct ReplayedStaff {
  std::optional<std::uint64_t> added_at;    // seq of its staff.added; none: genesis block
  std::optional<std::uint64_t> removed_at;  // seq of its staff.removed
  domain::StaffProfile profile;
  Hash32 signing_key{};                 // Ed25519 public key
  std::optional<Hash32> agreement_key;  // X25519 public key
  friend bool operator==(const ReplayedStaff&, const ReplayedStaff&) = default;
};

using StaffRegistry = std::map<domain::StaffId, ReplayedStaff>;

struct RegisteredPatient {
  Hash32 demographics{};  // the demographics commitment as registered
  Hash32 versions{};      // the digest over the patient's seeded versions
  friend bool operator==(const RegisteredPatient&, const RegisteredPatient&) = default;
};

enum class LoggedChange : std::uint8_t { Created = 0, Amended = 1, EnteredInError = 2 };

struct LoggedVersion {
  LoggedChange change = LoggedChange::Created;
  hv::Uuid patient_id, record_id, version_id;
  domain::StaffId author_id;
  Hash32 content_hash{};
  friend bool operator==(const LoggedVersion&, const LoggedVersion&) = default;
};

struct RecoveryPrincipal {
  std::optional<std::uint64_t> used_at;  // none: unused
  domain::StaffId principal_id;
  Hash32 signing_key{};
  Hash32 agreement_key{};
  friend bool operator==(const RecoveryPrincipal&, const RecoveryPrincipal&) = default;
};

struct ReplayedRestore {
  domain::StaffId by;
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::uint64_t held_until_ms = 0;
  friend bool operator==(const ReplayedRestore&, const ReplayedRestore&) = default;
};

struct AcknowledgedPosition {
  std::uint64_t seq = 0;
  Hash32 entry_hash{};
  friend bool operator==(const AcknowledgedPosition&, const AcknowledgedPosition&) = default;
};

struct ReplayedAcknowledgement {
  std::vector<AcknowledgedPosition> records;
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  domain::StaffId by;
  bool from_restore = false;
  friend bool operator==(const ReplayedAcknowledgement&, const ReplayedAcknowledgement&) = default;
};

struct ReplayedBackup {
  std::string id;
  std::uint64_t at_ms = 0;
  friend bool operator==(const ReplayedBackup&, const ReplayedBackup&) = default;
};

struct AuditReplay {
  std::optional<store::AuditHead> head;
  std::uint64_t entries_checked = 0;
  std::optional<ChainFailure> failure;
  StaffRegistry staff_registry;
  std::map<hv::Uuid, RegisteredPatient> registered_patients;
  std::vector<LoggedVersion> logged_versions;
  std::optional<Hash32> vault_key_id;
  std::optional<Hash32> demographics_key_id;
  std::optional<Hash32> clinical_key_id;
  bool clinical_rotation_pending = false;
  std::map<domain::StaffId, std::vector<Hash32>> clinical_grants;
  std::set<domain::StaffId> clinical_receipts;
  std::optional<RecoveryPrincipal> recovery;
  std::optional<std::uint64_t> last_recovery_use;
  std::set<domain::StaffId> recovery_uses;
  std::vector<ReplayedRestore> restores;
  std::optional<ReplayedRestore> pending_restore;
  std::vector<ReplayedAcknowledgement> acknowledgements;
  std::vector<ReplayedBackup> backups;
  std::optional<std::vector<std::string>> backup_destinations;
  friend bool operator==(const AuditReplay&, const AuditReplay&) = default;
};

// Failure texts of enrolment.
inline constexpr std::string_view kStaffEnrolledTwice = "staff member enrolled twice";
inline constexpr std::string_view kStaffKeyEnrolledTwice = "staff key enrolled twice";

// Adds a member to the registry: its id (removed or not) and the user name of
// a member still enrolled may not be taken, nor any member's signing key or
// agreement key. Gives the failure text, or none when the member was added.
std::optional<std::string_view> enroll_staff_in_replay(StaffRegistry& registry,
                                                       ReplayedStaff member);

// Enrolled, not removed, not an administrator, and enrolled at creation or a
// receiver of a granted clinical key.
bool has_replayed_clinical_access(const AuditReplay& replay, const domain::StaffId& id);

// The clinical key identifiers granted to the member, then the current one
// when the member may hold it (duplicates kept).
std::vector<Hash32> list_granted_clinical_key_ids(const AuditReplay& replay,
                                                  const domain::StaffId& id);

}  // namespace hv::app
