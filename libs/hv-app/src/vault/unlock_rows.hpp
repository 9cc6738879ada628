#pragma once
// The bulk reads of unlock's patient pass and version check, done while the
// audit chain is walked: every patient row and every record version row is
// read on a read-only connection of its own, on a thread of its own, and
// hashed there (the demographics commitments, the version digests); the
// checks against the log are applied by the unlock once the walk is done.
//
// What the unlock gets is exactly what reading on its own connection at the
// step would give: the rows read ahead are used only when that connection
// saw no other connection commit since before the reader began and is not
// inside a transaction, and a read ahead that failed is done again on the
// unlock's connection, whose result (rows or error) stands. The unlock's
// connection itself writes nothing between `start` and the two reads (its
// own commits would not show in the data version).

#include <hv/app/session/version_hashes.hpp>
#include <hv/base/thread_pool.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace hv::app::detail {

// Called for each of the two bulk reads an unlock takes (patients, then
// versions): true when the rows read ahead were used, false when they were
// read at the step on the unlock's connection. Never set in the program
// itself.
using RowSourceHook = void (*)(bool read_ahead);
void set_row_source_hook(RowSourceHook hook) noexcept;

// The patient rows, and the demographics commitment of each row's patient id
// and sealed demographics (in row order; empty when not computed).
struct PatientRows {
  store::ListedRows<store::PatientRow> listed;
  std::vector<Hash32> commitments;
};

// Every record version row digested, in row order, the number of rows the
// list left out and the table's newest clock time (as select_max_hlc gives
// it).
struct VersionPass {
  std::vector<VersionDigest> digests;
  std::size_t skipped = 0;
  std::optional<store::HlcValue> max_hlc;
};

class UnlockRowReader {
 public:
  // Reads nothing ahead until `start`: each read is done on `db` when asked.
  explicit UnlockRowReader(store::VaultDb& db) noexcept;
  ~UnlockRowReader();
  UnlockRowReader(const UnlockRowReader&) = delete;
  UnlockRowReader& operator=(const UnlockRowReader&) = delete;

  // Opens a read-only connection on `database` with `key` and reads ahead on
  // a thread; when either cannot be had, nothing is read ahead.
  void start(const std::filesystem::path& database, const store::DatabaseKey& key);

  // True when rows are being read ahead (for the tests).
  bool reading_ahead() const noexcept;

  // Every patient row (select_all_patients). Once only.
  store::Result<PatientRows> patients();
  // Every record version row digested, the rows left to digest spread over
  // `workers` threads (select_all_record_versions_with_max_hlc, then
  // digest_record_versions). Once only.
  store::Result<VersionPass> versions(std::size_t workers);

 private:
  struct Shared;
  bool still_current();
  void stop_and_join() noexcept;

  store::VaultDb& m_db;
  std::uint64_t m_data_version = 0;
  std::shared_ptr<Shared> m_shared;
  // The reading thread: a pool of one, whose task is the whole read ahead.
  std::optional<hv::ThreadPool> m_reading;
  hv::ThreadPool::Batch m_read;
};

// read_patient_rows with the rows' demographics commitments already computed
// (`commitments` in row order, or empty: each is computed here).
PatientPass read_patient_rows_hashed(std::span<const store::PatientRow> rows,
                                     std::span<const Hash32> commitments,
                                     const std::map<hv::Uuid, RegisteredPatient>& registered,
                                     const std::optional<crypto::SecretKey32>& demographics_key,
                                     const std::optional<crypto::SecretKey32>& clinical_key,
                                     std::size_t workers);

}  // namespace hv::app::detail
