#pragma once
// The fixed statements over the vault's five tables. A VaultRepo borrows an
// open VaultDb; it stores and returns bytes, integers and texts and enforces
// the widths of identifiers, hashes and signatures when reading them back.
// Transactions belong to the callers: every write runs inside the caller's
// "BEGIN IMMEDIATE".

#include <hv/store/db.hpp>
#include <hv/store/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::store {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;
using ByteString = std::vector<std::uint8_t>;

struct AuditRow {
  std::uint64_t seq = 0;
  Bytes16 device_id{};
  std::uint64_t at_ms = 0;
  std::optional<Bytes16> actor_id;
  std::string action;
  std::optional<Bytes16> patient_id;
  std::optional<Bytes16> record_id;
  std::optional<std::string> detail;
  Bytes32 prev_hash{};
  Bytes32 entry_hash{};
  Bytes32 signer_key{};
  Bytes64 signature{};
  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

struct AuditHead {
  std::uint64_t seq = 0;
  Bytes32 entry_hash{};
  friend bool operator==(const AuditHead&, const AuditHead&) = default;
};

struct RecordVersionRow {
  Bytes16 version_id{};
  Bytes16 record_id{};
  Bytes16 patient_id{};
  std::optional<Bytes16> parent_version_id;
  Bytes32 kind_tag{};
  Bytes16 author_id{};
  std::uint64_t hlc_wall_ms = 0;
  std::uint32_t hlc_counter = 0;
  std::uint32_t key_epoch = 0;
  ByteString envelope;
  Bytes64 signature{};
  friend bool operator==(const RecordVersionRow&, const RecordVersionRow&) = default;
};

struct PatientRow {
  Bytes16 patient_id{};
  std::uint32_t key_epoch = 0;
  ByteString wrapped_demographics_key;
  ByteString wrapped_clinical_key;
  ByteString demographics;
  std::optional<ByteString> clinical_summary;
  friend bool operator==(const PatientRow&, const PatientRow&) = default;
};

struct SlotRegistryRow {
  ByteString slot_id;
  Bytes16 staff_id{};
  Bytes32 slot_hash{};
  std::optional<Bytes32> pending_hash;
  friend bool operator==(const SlotRegistryRow&, const SlotRegistryRow&) = default;
};

// The rows of a tolerant list that converted, in the statement's order, and
// the number left out because a column failed its width, range or type rule.
template <class Row>
struct ListedRows {
  std::vector<Row> rows;
  std::size_t skipped = 0;
};

// A hybrid logical clock value.
struct HlcValue {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  friend bool operator==(const HlcValue&, const HlcValue&) = default;
};

// Every record version row and the newest clock time of the table, read in
// one pass.
struct RecordVersionScan {
  ListedRows<RecordVersionRow> listed;
  std::optional<HlcValue> max_hlc;
};

// The names of the meta facts.
inline constexpr const char* kMetaVaultId = "vault_id";
inline constexpr const char* kMetaDeviceId = "device_id";
inline constexpr const char* kMetaHeaderGeneration = "header_generation";

class VaultRepo {
 public:
  explicit VaultRepo(VaultDb& db) noexcept : m_db(&db) {}

  // Audit log.
  Result<void> insert_audit_row(const AuditRow& row);
  // Tolerant: a negative seq reads as 0, an entry hash of another length as
  // 32 zero bytes.
  Result<std::optional<AuditHead>> select_audit_head();
  Result<ListedRows<AuditRow>> select_audit_page_from(std::uint64_t first_seq, std::uint32_t limit);
  // Newest first; without a bound the page starts at the newest entry.
  Result<std::vector<AuditRow>> select_audit_page_before(std::optional<std::uint64_t> before,
                                                         std::uint32_t limit);
  Result<std::optional<AuditRow>> select_last_audit_entry();
  Result<std::optional<AuditRow>> select_audit_entry_by_seq(std::uint64_t seq);
  Result<std::optional<std::uint64_t>> select_audit_page_end(std::uint64_t first_seq,
                                                             std::uint32_t limit);

  // Record versions.
  Result<void> insert_record_version(const RecordVersionRow& row);
  Result<ListedRows<RecordVersionRow>> select_all_record_versions();
  Result<std::vector<RecordVersionRow>> select_record_versions_by_record(const Bytes16& record_id);
  Result<ListedRows<RecordVersionRow>> select_record_versions_by_patient(const Bytes16& patient_id);
  Result<std::optional<HlcValue>> select_max_hlc();
  // One read of the table for both: the rows as select_all_record_versions
  // lists them and the time select_max_hlc gives.
  Result<RecordVersionScan> select_all_record_versions_with_max_hlc();
  Result<std::uint64_t> retag_record_versions(const Bytes32& old_tag, const Bytes32& new_tag);

  // Patients.
  Result<void> insert_patient_row(const PatientRow& row);
  Result<std::optional<PatientRow>> select_patient_row(const Bytes16& patient_id);
  Result<ListedRows<PatientRow>> select_all_patients();
  Result<void> update_patient_clinical_key(const Bytes16& patient_id, const ByteString& wrapped);
  Result<void> update_patient_demographics_key(const Bytes16& patient_id,
                                               const ByteString& wrapped);
  // One patient key per row, all through one statement (a key rotation
  // updates every patient): each row must change exactly one patient, else
  // NotFound, and the rows before it stay changed in the caller's
  // transaction.
  struct PatientKeyUpdate {
    const Bytes16* patient_id;
    const ByteString* wrapped;
  };
  enum class PatientKeyColumn : std::uint8_t { Demographics = 0, Clinical = 1 };
  Result<void> update_patient_keys(PatientKeyColumn column,
                                   const std::vector<PatientKeyUpdate>& updates);
  Result<void> update_patient_summary(const Bytes16& patient_id, const ByteString& sealed_flags);

  // Key-slot registry.
  // Stores the slot with a zero slot hash and `pending_hash` staged.
  Result<void> insert_slot_registry_row(const ByteString& slot_id, const Bytes16& staff_id,
                                        const Bytes32& pending_hash);
  Result<void> upsert_slot_registry_row(const SlotRegistryRow& row);
  Result<void> stage_pending_slot_hash(const ByteString& slot_id, const Bytes32& pending_hash);
  Result<void> promote_pending_slot_hash(const ByteString& slot_id);
  Result<std::uint64_t> delete_slot_registry_row(const ByteString& slot_id);
  Result<std::uint64_t> delete_staff_slot_registry_rows(const Bytes16& staff_id);
  Result<std::optional<SlotRegistryRow>> select_slot_registry_row(const ByteString& slot_id);

  // Meta.
  Result<std::optional<ByteString>> select_meta_value(const std::string& key);
  Result<void> upsert_meta_value(const std::string& key, const ByteString& value);

 private:
  VaultDb* m_db;
};

// The 8-byte big-endian form of header_generation, and its reading (absent
// unless exactly 8 bytes).
ByteString encode_header_generation(std::uint64_t generation);
std::optional<std::uint64_t> decode_header_generation(const ByteString& value);

}  // namespace hv::store
