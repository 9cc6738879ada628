#pragma once
// The steps of unlock that prove the header and the database belong
// together, and the one transaction that records an unlock in the audit log.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace hv::app {

// The process-wide lock of every read-modify-write of the vault header. A
// std::mutex is not poisoned by a holder that failed: the guard releases it
// on every way out.
std::mutex& header_lock() noexcept;

namespace unlock_refusal {
inline constexpr std::string_view kSlotNotRegistered = "key slot is not registered in this vault";
inline constexpr std::string_view kMetadataMissing = "vault metadata missing";
inline constexpr std::string_view kHeaderOlder =
    "vault header is older than the database (restored from a backup?)";
inline constexpr std::string_view kSlotStale = "key slot is stale or was tampered with";
inline constexpr std::string_view kMalformedVaultId = "malformed vault id";
inline constexpr std::string_view kSlotMissing = "key slot missing";
inline constexpr std::string_view kSlotChanged = "key slot changed during unlock";
inline constexpr std::string_view kMalformedSlot = "malformed key slot";
inline constexpr std::string_view kForeignDatabase = "database does not belong to this vault";
inline constexpr std::string_view kForeignAuditLog = "the audit log does not belong to this vault";
inline constexpr std::string_view kNotEnrolled = "staff member is not enrolled in this vault";
inline constexpr std::string_view kSigningKeyMismatch = "signing key does not match the enrollment";
inline constexpr std::string_view kMemberRemoved = "this member was removed from the vault";
inline constexpr std::string_view kKeysChangedWithoutAdmin =
    "the vault's keys were changed without an administrator";
inline constexpr std::string_view kAgreementKeyMismatch =
    "agreement key does not match the enrollment";
inline constexpr std::string_view kCannotEncodeWitness = "cannot encode the witness record";
}  // namespace unlock_refusal

// None when the registered slot hash matches; the header generation when the
// staged pending hash matches (a header commit whose confirmation never ran).
AppResult<std::optional<std::uint64_t>> check_header_against_database(
    store::VaultDb& db, const SlotId& slot_id, const store::KeySlot& slot,
    std::uint64_t header_generation);

// Promotes the pending hash and stores the generation, in one transaction.
store::Result<void> complete_pending_slot_commit(store::VaultDb& db, const SlotId& slot_id,
                                                 std::uint64_t generation);

// The database's 16-byte device id.
AppResult<store::Bytes16> read_device_id(store::VaultDb& db);

struct UnlockEntriesContext {
  const crypto::SigningKey& signer;
  bool header_from_backup = false;
  store::Bytes16 device_id{};
  std::uint64_t now_ms = 0;
  domain::StaffId member;
  const std::vector<store::FailedLogin>& failed_logins;
  const std::vector<IntegrityAlert>& alerts;
};

// One transaction: vault.header_recovered (when the header came from its
// copy), one session.login_failed per failed sign-in, one integrity.alert
// per alert (detail: its code), then session.unlocked, whose row is
// returned. A failure rolls everything back.
store::Result<store::AuditRow> append_unlock_entries(store::VaultDb& db,
                                                     const UnlockEntriesContext& context);

// ---- The whole unlock ----------------------------------------------------------------------

// Turns an opened key slot into a session: opens the database with the
// slot's vault key (or a vault-keys grant of the member), proves under the
// header lock that header and database belong together, checks the vault's
// identity, the audit chain and its replay, the logout checkpoint, the
// rollback witness and the member's enrolment, takes up granted keys, reads
// every patient into the index and checks the stored record versions, and
// records the unlock in one audit transaction. The caller holds the service's
// operation lock. Every key of the opened slot is wiped whatever the outcome.
//
// A failed removal of the failed sign-in journal after the audit transaction
// does not fail the unlock: the session's `clear_failed_logins_at_lock` is
// set and the lock removes the journal.
AppResult<Session> unlock_vault(const VaultService& service, OpenedKeySlot opened);

// ---- Patient index checks ---------------------------------------------------------------------

// The stored sealed demographics match the commitment of the patient's
// registration.
bool demographics_match_registration(const hv::Uuid& patient_id, crypto::ByteView sealed,
                                     const Hash32& commitment);

// The patient's demographics (or clinical flags) opened with the patient key
// just unwrapped; the key is wiped when the call returns.
AppResult<domain::Demographics> open_patient_demographics(crypto::SecretKey32 patient_key,
                                                          const hv::Uuid& patient_id,
                                                          std::uint32_t key_epoch,
                                                          crypto::ByteView sealed);
AppResult<ClinicalFlags> open_patient_clinical_flags(crypto::SecretKey32 patient_key,
                                                     const hv::Uuid& patient_id,
                                                     std::uint32_t key_epoch,
                                                     crypto::ByteView sealed);

// The patient pass over every row: the index entries (unsorted, in row
// order) and the counts of rows not verified against their registration, of
// registered rows found, and of items that could not be read. With workers,
// the rows are opened on that many threads; the result is the same.
struct PatientPass {
  std::vector<PatientIndexEntry> index;
  std::uint64_t unverified = 0;
  std::uint64_t registered_found = 0;
  std::uint64_t unreadable = 0;
};
PatientPass read_patient_rows(std::span<const store::PatientRow> rows,
                              const std::map<hv::Uuid, RegisteredPatient>& registered,
                              const std::optional<crypto::SecretKey32>& demographics_key,
                              const std::optional<crypto::SecretKey32>& clinical_key,
                              std::size_t workers);

// version_digests_of, its rows hashed on `workers` threads (0: the calling
// thread); the digests in row order.
std::vector<VersionDigest> digest_record_versions(std::span<const store::RecordVersionRow> rows,
                                                  std::size_t workers);

// ---- Keys taken up at unlock -----------------------------------------------------------------

// The public key of the agreement secret is not the enrolled one.
bool agreement_key_differs(const crypto::SecretKey32& agreement_secret, const Hash32& enrolled);

// The key's identifier is `expected` (a failed derivation: false).
bool key_id_matches(const crypto::SecretKey32& key, const Hash32& expected);

// Copies of a granted vault key and demographics key.
struct GrantKeys {
  crypto::SecretKey32 vault;
  std::optional<crypto::SecretKey32> demographics;
};
GrantKeys clone_grant_keys(const crypto::SecretKey32& vault_key,
                           const std::optional<crypto::SecretKey32>& demographics_key);

// A candidate clinical key unwraps the clinical key of every registered
// patient whose stored demographics match the registration (true when the
// log registers no patient; false when none such is stored).
bool clinical_key_opens_patients(const crypto::SecretKey32& candidate,
                                 std::span<const store::PatientRow> rows,
                                 const std::map<hv::Uuid, RegisteredPatient>& registered);

}  // namespace hv::app
