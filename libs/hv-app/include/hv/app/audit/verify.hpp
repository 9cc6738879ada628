#pragma once
// Verification of the whole audit chain, replaying the vault's state as it
// goes: every entry's number, link, hash, signature and its signer's right to
// sign it. The walk stops at the first entry it cannot accept and records why;
// it then scans the rest of the log for authentic backup facts, so backup
// status keeps working on a broken log.
//
// The per-entry hashing and signature checks run on a pool of worker threads,
// and the pages of entries may be read ahead on connections of their own,
// while one thread applies the signer rules and the replay in seq order; the
// result is exactly that of the sequential walk.

#include <hv/app/audit/replay.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

// Entries read per page.
inline constexpr std::uint32_t kAuditPageSize = 500;

// The failure texts of the walk.
namespace chain_failure {
inline constexpr std::string_view kGap = "gap in sequence numbers";
inline constexpr std::string_view kLinkBroken = "chain link broken";
inline constexpr std::string_view kHashMismatch = "entry content does not match its hash";
inline constexpr std::string_view kInvalidSignerKey = "invalid signer key";
inline constexpr std::string_view kInvalidSignature = "invalid signature";
inline constexpr std::string_view kGenesisMissing = "genesis entry missing";
inline constexpr std::string_view kGenesisForeign = "genesis entry does not belong to this vault";
inline constexpr std::string_view kGenesisMalformed = "malformed genesis entry";
inline constexpr std::string_view kGenesisSigner = "genesis entry does not introduce its signer";
inline constexpr std::string_view kSystemOutsideGenesis = "system entry outside the genesis block";
inline constexpr std::string_view kSystemNotDevice = "system entry not signed by the device key";
inline constexpr std::string_view kUnexpectedSystem = "unexpected system entry";
inline constexpr std::string_view kRegistrationWithoutPatient = "registration without a patient";
inline constexpr std::string_view kRegistrationMalformed = "malformed registration entry";
inline constexpr std::string_view kPatientTwice = "patient registered twice";
inline constexpr std::string_view kEnrollmentMalformed = "malformed enrollment entry";
inline constexpr std::string_view kEnrollmentKey = "malformed enrollment key";
inline constexpr std::string_view kStaffIdTakenByRecovery = "staff id taken by the recovery code";
inline constexpr std::string_view kRecoveryAddsAdmins =
    "the recovery code adds administrators only";
inline constexpr std::string_view kNotRecoveryEntry = "not an entry the recovery code signs";
inline constexpr std::string_view kNotSignedByActor = "entry not signed by its actor";
inline constexpr std::string_view kUnknownStaff = "signed by an unknown staff member";
inline constexpr std::string_view kRemovedStaff = "signed by a removed staff member";
inline constexpr std::string_view kGenesisOutsideBlock = "genesis entry outside the genesis block";
inline constexpr std::string_view kRemovalMalformed = "malformed removal entry";
inline constexpr std::string_view kKeyRotationMalformed = "malformed key rotation entry";
inline constexpr std::string_view kClinicalRotationMalformed =
    "malformed clinical key rotation entry";
inline constexpr std::string_view kKeyGrantMalformed = "malformed key grant entry";
inline constexpr std::string_view kKeyReceiptMalformed = "malformed key receipt entry";
inline constexpr std::string_view kRecordChangeMalformed = "malformed record change entry";
inline constexpr std::string_view kRestoreMalformed = "malformed restore entry";
inline constexpr std::string_view kBackupMalformed = "malformed backup entry";
inline constexpr std::string_view kBackupConfigurationMalformed =
    "malformed backup configuration entry";
inline constexpr std::string_view kRecoveryMalformed = "malformed recovery entry";
inline constexpr std::string_view kAcknowledgementMalformed =
    "malformed rollback acknowledgement entry";
inline constexpr std::string_view kUnreadable = "entry can't be read";
}  // namespace chain_failure

struct VerifyOptions {
  VerifyOptions() = default;
  explicit VerifyOptions(std::size_t worker_threads) : workers(worker_threads) {}

  // Threads that hash and verify entries beside the thread that applies them:
  // 0 walks the log on the calling thread alone (the sequential walk).
  std::size_t workers = 0;
  // With workers: read-only connections, each on a thread of its own, that
  // read the pages of the log ahead of the walk (0: every page is read on
  // the walk's connection). They are opened with `open_reader` and used only
  // when they see exactly the committed state of the walk's connection and
  // that connection is not inside a transaction; otherwise, and from the
  // first page they cannot give, the walk reads its pages itself. The result
  // is the same either way.
  std::size_t readers = 0;
  std::function<store::Result<store::VaultDb>()> open_reader;
  // The number of cores this process may run on (at least 1).
  static std::size_t machine_workers();
  // Readers enough to keep `workers` checking threads busy (1 to 4).
  static std::size_t machine_readers(std::size_t workers);
};

// The machine's workers and readers, the readers opened read-only on the
// database file at `database` with `key` (which must outlive the walk).
VerifyOptions machine_verify_options(const std::filesystem::path& database,
                                     const store::DatabaseKey& key);

// Walks the log from seq 1 against the genesis hash that the vault header
// records, on the machine's worker threads. A broken chain is the replay's
// failure, not an error; a database error is returned as it is.
store::Result<AuditReplay> verify_audit_chain(store::VaultDb& db, const Hash32& expected_genesis);
store::Result<AuditReplay> verify_audit_chain(store::VaultDb& db, const Hash32& expected_genesis,
                                              const VerifyOptions& options);

// Enrols the member of a staff.added entry (added at the entry's seq); gives
// the failure text, or none.
std::optional<std::string_view> replay_staff_added(
    const store::AuditRow& entry, StaffRegistry& registry,
    const std::optional<RecoveryPrincipal>& principal);

// The logged version of a record change entry, or none when it is not one or
// its detail is unusable.
std::optional<LoggedVersion> parse_record_change_entry(const store::AuditRow& entry,
                                                       const domain::StaffId& actor);

// The acknowledgement of a vault.rollback_acknowledged entry (from_restore
// false), or none when its detail is unusable.
std::optional<ReplayedAcknowledgement> parse_acknowledgement_entry(const store::AuditRow& entry,
                                                                   const domain::StaffId& actor);

// Hex decoders: digits of either case, an even length, exactly 32 bytes.
std::optional<Hash32> decode_hex32(std::string_view text);
hv::Result<Hash32, std::string_view> decode_genesis_hash(std::string_view text);
// ... that is also a valid Ed25519 (X25519) public key.
std::optional<Hash32> decode_signing_key_hex(std::string_view text);
std::optional<Hash32> decode_agreement_key_hex(std::string_view text);

}  // namespace hv::app
