#pragma once
// The rollback witness: signed records of audit-log heads that members have
// seen, kept in a small file per vault outside the vault folder. After every
// audited change a record of the new head is written in the background; at
// unlock the records are compared with the log of the vault copy being
// opened, which tells when an older copy of the vault was put back.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/app/core/seams.hpp>
#include <hv/app/forms/witness_forms.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/json/value.hpp>
#include <hv/store/db.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hv::app {

inline constexpr std::string_view kWitnessFormat = "halvorium-witness";
inline constexpr std::uint32_t kWitnessVersion = 1;
inline constexpr std::size_t kMaxWitnessFileSize = 65'536;
inline constexpr std::size_t kMaxWitnessRecords = 32;
inline constexpr std::size_t kMaxWitnessWritesInFlight = 16;
inline constexpr std::chrono::milliseconds kWitnessReadTimeout{3000};

// The I/O errors of the witness store that carry a text of their own.
enum class WitnessIoErrc {
  TimedOut = 1,    // "the witness didn't answer in time"; compares equal to errc::timed_out
  NotAFolder = 2,  // "the witness folder isn't a folder"; compares equal to errc::io_error
};
}  // namespace hv::app

template <>
struct std::is_error_code_enum<hv::app::WitnessIoErrc> : std::true_type {};

namespace hv::app {
const std::error_category& witness_error_category() noexcept;
std::error_code make_error_code(WitnessIoErrc e) noexcept;

using WitnessLoad = hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code>;

// ---- Records and the file ---------------------------------------------------------------------

// folder / "{vaultId}-{first 16 bytes of the genesis hash in hex}.json"
std::filesystem::path build_witness_file_path(const std::filesystem::path& folder,
                                              const WitnessKey& key);

// BLAKE3-256 of "hv/witness/v1": vault id, genesis, seq, entry hash, time, staff id.
Hash32 hash_witness_record(const domain::VaultId& vault_id, const Hash32& genesis,
                           std::uint64_t seq, const Hash32& entry_hash, std::uint64_t at_ms,
                           const domain::StaffId& staff_id);

// The record with the member's Ed25519 signature over its hash.
StoredRecord sign_witness_record(const domain::VaultId& vault_id, const Hash32& genesis,
                                 std::uint64_t seq, const Hash32& entry_hash, std::uint64_t at_ms,
                                 const domain::StaffId& staff_id, const crypto::SigningKey& key);

// The record's JSON object (the encoder cannot fail).
json::Value serialize_witness_record(const StoredRecord& record);
// The same as a result, for callers that take one (it holds the value: the
// encoder cannot fail, and running out of memory ends the process).
hv::Result<json::Value, AppError> serialize_witness_record_checked(const StoredRecord& record);

// The records of a witness file as JSON values in file order, or none when
// the bytes are not a witness file (too large, not the document, another
// format or version, more than 32 records).
std::optional<std::vector<json::Value>> parse_witness_document(std::span<const std::uint8_t> bytes);

// Two record values are the same record: the same keys with the same values
// (members compared whatever their order).
bool same_witness_value(const json::Value& a, const json::Value& b);

// ---- The store over the witness folder
// -----------------------------------------------------------

// Reads the file on a thread of its own and waits at most `timeout`. While an
// earlier reader of the same file is still blocked, fails at once with
// TimedOut rather than starting another thread.
WitnessLoad load_witness_file(const std::filesystem::path& folder, const WitnessKey& key,
                              std::chrono::milliseconds timeout = kWitnessReadTimeout);
// Creates the folder (one level, 0700) and replaces the file atomically.
hv::Result<void, std::error_code> save_witness_file(const std::filesystem::path& folder,
                                                    const WitnessKey& key,
                                                    std::span<const std::uint8_t> bytes);

class FileWitnessStore final : public WitnessStore {
 public:
  explicit FileWitnessStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    return load_witness_file(m_folder, key);
  }
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    return save_witness_file(m_folder, key, bytes);
  }
  const std::filesystem::path& folder() const noexcept { return m_folder; }

 private:
  std::filesystem::path m_folder;
};

// ---- Writes ------------------------------------------------------------------------------------

struct WitnessWriteRequest {
  std::shared_ptr<const WitnessStore> store;
  StoredRecord record;
  std::vector<json::Value> remove;  // record values to take out of the file
  std::vector<json::Value> keep;    // record values dropped last when the file is full
};

// Starts a background write of the record, or drops the request when 16
// writes are in flight (or no thread can be started). Never blocks on I/O.
void spawn_witness_write(std::shared_ptr<const WitnessStore> store, StoredRecord record,
                         std::vector<json::Value> remove, std::vector<json::Value> keep);
// Returns when no write is in flight or when the time-out has passed.
void wait_for_witness_writes(std::chrono::nanoseconds timeout);
// The number of writes started and not finished.
std::size_t witness_writes_in_flight();

// The body of one write, under the process-wide witness lock: load, remove,
// add the new record, prune to 32, save. Failures leave the file as it was.
void write_witness_file(const WitnessWriteRequest& request);

// Which value to drop from an over-full list: the lowest (kept, seq) among the
// values other than `newest`, the first in list order among equals.
std::optional<std::size_t> pick_witness_record_to_drop(std::span<const json::Value> values,
                                                       const json::Value& newest,
                                                       std::span<const json::Value> keep);

// ---- The check at unlock
// -------------------------------------------------------------------------

struct WitnessFacts {
  std::optional<std::uint64_t> last_seq;  // this copy's last entry, none for an empty log
  const StaffRegistry& staff_registry;
  const std::vector<ReplayedAcknowledgement>& acknowledgements;
  domain::VaultId vault_id;
  Hash32 genesis{};
  std::uint64_t checkpoint_seq = 0;  // the position the member saw at the last sign-out
  bool log_verified = false;
};

struct WitnessCheck {
  std::vector<IntegrityAlert> alerts;
  std::vector<StoredRecord> rollback_evidence;
  std::vector<json::Value> records_to_remove;
  std::optional<IntegrityAlert> acknowledgement_alert;
};

namespace witness_alert {
inline constexpr std::string_view kRolledBack = "vault_rolled_back";
inline constexpr std::string_view kUnavailable = "witness_unavailable";
inline constexpr std::string_view kInvalid = "witness_invalid";
inline constexpr std::string_view kAcknowledged = "vault_rollback_acknowledged";
}  // namespace witness_alert

// Compares the witness file's records with this copy's log. Never fails:
// every problem is an alert.
WitnessCheck check_rollback_witness(const WitnessLoad& loaded, const WitnessFacts& facts,
                                    store::VaultDb& db);

// The member's display name, or "?".
std::string lookup_staff_display_name(const StaffRegistry& registry, const domain::StaffId& id);
// "%Y-%m-%d %H:%M UTC", or "an unknown time" before the epoch or after
// 9999-12-30 22:00 UTC.
std::string format_alert_time(std::int64_t ms);

}  // namespace hv::app
