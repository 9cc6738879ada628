// The patient pass and the record version digests of unlock, spread over
// worker threads. Every row is worked on by one task that writes only its own
// slot of the results; the results are then folded in row order, so the
// outcome is exactly that of the sequential pass whatever the number of
// workers.

#include <hv/base/thread_pool.hpp>
#include <hv/crypto/envelope.hpp>
#include "vault/unlock.hpp"

#include "unlock_rows.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace hv::app {

namespace {

// What one patient row gives.
struct RowOutcome {
  bool registered = false;
  bool verified = false;
  std::uint64_t unreadable = 0;
  std::optional<PatientIndexEntry> entry;
};

// `commitment`: the row's demographics commitment computed beforehand, or
// none (computed here when the patient is registered).
RowOutcome open_patient_row(const store::PatientRow& row, const Hash32* commitment,
                            const std::map<hv::Uuid, RegisteredPatient>& registered,
                            const crypto::SecretKey32* demographics_key,
                            const crypto::SecretKey32* clinical_key) {
  RowOutcome out;
  const hv::Uuid id{row.patient_id};
  auto registration = registered.find(id);
  out.registered = registration != registered.end();
  if (out.registered) {
    out.verified = commitment != nullptr
                       ? *commitment == registration->second.demographics
                       : demographics_match_registration(id, row.demographics,
                                                         registration->second.demographics);
  }
  if (demographics_key == nullptr) return out;
  auto key = crypto::unwrap_patient_key(*demographics_key, crypto::PatientId(row.patient_id),
                                        crypto::PatientKeyKind::Demographics, row.key_epoch,
                                        row.wrapped_demographics_key);
  if (!key) {
    out.unreadable = 1;
    return out;
  }
  auto demographics =
      open_patient_demographics(std::move(*key), id, row.key_epoch, row.demographics);
  if (!demographics) {
    out.unreadable = 1;
    return out;
  }
  std::optional<ClinicalFlags> flags;
  if (clinical_key != nullptr && row.clinical_summary) {
    auto clinical = crypto::unwrap_patient_key(*clinical_key, crypto::PatientId(row.patient_id),
                                               crypto::PatientKeyKind::Clinical, row.key_epoch,
                                               row.wrapped_clinical_key);
    if (!clinical) {
      out.unreadable = 1;
    } else if (auto opened = open_patient_clinical_flags(std::move(*clinical), id, row.key_epoch,
                                                         *row.clinical_summary)) {
      flags = *opened;
    } else {
      out.unreadable = 1;
    }
  }
  out.entry = build_patient_index_entry(id, std::move(*demographics), out.verified, flags);
  return out;
}

// Runs `work(begin, end)` over [0, count) in chunks on `workers` threads
// (none: on the calling thread), and returns once every chunk is done.
template <class Work>
void run_in_chunks(std::size_t count, std::size_t workers, const Work& work) {
  constexpr std::size_t kSmallestChunk = 64;
  if (workers == 0 || count <= kSmallestChunk) {
    work(std::size_t{0}, count);
    return;
  }
  const std::size_t chunk = std::max(kSmallestChunk, count / (workers * 4) + 1);
  hv::ThreadPool pool(workers);
  hv::ThreadPool::Batch batch;
  for (std::size_t begin = 0; begin < count; begin += chunk) {
    const std::size_t end = std::min(count, begin + chunk);
    pool.submit(batch, [&work, begin, end] { work(begin, end); });
  }
  pool.wait(batch);
}

}  // namespace

PatientPass read_patient_rows(std::span<const store::PatientRow> rows,
                              const std::map<hv::Uuid, RegisteredPatient>& registered,
                              const std::optional<crypto::SecretKey32>& demographics_key,
                              const std::optional<crypto::SecretKey32>& clinical_key,
                              std::size_t workers) {
  return detail::read_patient_rows_hashed(rows, {}, registered, demographics_key, clinical_key,
                                          workers);
}

std::vector<VersionDigest> digest_record_versions(std::span<const store::RecordVersionRow> rows,
                                                  std::size_t workers) {
  std::vector<VersionDigest> digests(rows.size());
  run_in_chunks(rows.size(), workers, [&](std::size_t begin, std::size_t end) {
    std::vector<VersionDigest> part = version_digests_of(rows.subspan(begin, end - begin));
    std::move(part.begin(), part.end(), digests.begin() + static_cast<std::ptrdiff_t>(begin));
  });
  return digests;
}

namespace detail {

PatientPass read_patient_rows_hashed(std::span<const store::PatientRow> rows,
                                     std::span<const Hash32> commitments,
                                     const std::map<hv::Uuid, RegisteredPatient>& registered,
                                     const std::optional<crypto::SecretKey32>& demographics_key,
                                     const std::optional<crypto::SecretKey32>& clinical_key,
                                     std::size_t workers) {
  std::vector<RowOutcome> outcomes(rows.size());
  const crypto::SecretKey32* demographics = demographics_key ? &*demographics_key : nullptr;
  const crypto::SecretKey32* clinical = clinical_key ? &*clinical_key : nullptr;
  const bool hashed = commitments.size() == rows.size();
  run_in_chunks(rows.size(), workers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      outcomes[i] = open_patient_row(rows[i], hashed ? &commitments[i] : nullptr, registered,
                                     demographics, clinical);
    }
  });
  PatientPass pass;
  for (RowOutcome& out : outcomes) {
    if (!out.verified) ++pass.unverified;
    if (out.registered) ++pass.registered_found;
    pass.unreadable += out.unreadable;
    if (out.entry) pass.index.push_back(std::move(*out.entry));
  }
  return pass;
}

// ---- The rows read ahead -------------------------------------------------------------------

namespace {

std::atomic<RowSourceHook> g_row_hook{nullptr};

void report_row_source(bool read_ahead) {
  if (const RowSourceHook hook = g_row_hook.load()) hook(read_ahead);
}

// Version rows digested per claim: the reading thread and, once the unlock
// asks for the versions, the unlock's workers take the next undigested chunk
// until none is left.
constexpr std::size_t kDigestChunk = 256;

}  // namespace

struct UnlockRowReader::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // Set under the mutex by the reading thread, in this order.
  std::optional<store::Result<PatientRows>> patients;
  std::optional<store::Result<store::RecordVersionScan>> versions;
  bool finished = false;
  // With the versions read: one digest per row, each chunk written by the
  // thread that claimed it.
  std::vector<VersionDigest> digests;
  std::size_t chunks = 0;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<bool> stopping{false};

  // Digests the chunks not yet claimed; `stop` ends the loop early.
  void digest_claimed(const std::atomic<bool>* stop) {
    const std::vector<store::RecordVersionRow>& rows = (*versions)->listed.rows;
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
      const std::size_t c = next_chunk.fetch_add(1);
      if (c >= chunks) return;
      const std::size_t begin = c * kDigestChunk;
      const std::size_t end = std::min(rows.size(), begin + kDigestChunk);
      std::vector<VersionDigest> part = version_digests_of(
          std::span<const store::RecordVersionRow>(rows).subspan(begin, end - begin));
      std::move(part.begin(), part.end(), digests.begin() + static_cast<std::ptrdiff_t>(begin));
    }
  }

  void run(store::VaultDb reader) {
    store::VaultRepo repo(reader);
    {
      auto listed = repo.select_all_patients();
      std::vector<Hash32> commitments;
      if (listed) {
        commitments.reserve(listed->rows.size());
        for (const store::PatientRow& row : listed->rows) {
          commitments.push_back(
              demographics_commitment(hv::Uuid{row.patient_id}, row.demographics));
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (listed) {
        patients.emplace(PatientRows{std::move(*listed), std::move(commitments)});
      } else {
        patients.emplace(hv::fail(listed.error()));
      }
      changed.notify_all();
    }
    if (stopping.load()) return finish();
    auto scan = repo.select_all_record_versions_with_max_hlc();
    // The read transaction ends here: nothing more is read.
    { store::VaultDb closed = std::move(reader); }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (scan) {
        digests.resize(scan->listed.rows.size());
        chunks = (scan->listed.rows.size() + kDigestChunk - 1) / kDigestChunk;
      }
      versions.emplace(std::move(scan));
      changed.notify_all();
    }
    if (*versions) digest_claimed(&stopping);
    finish();
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
  }
};

void set_row_source_hook(RowSourceHook hook) noexcept { g_row_hook.store(hook); }

UnlockRowReader::UnlockRowReader(store::VaultDb& db) noexcept : m_db(db) {}

UnlockRowReader::~UnlockRowReader() { stop_and_join(); }

void UnlockRowReader::stop_and_join() noexcept {
  if (m_shared) m_shared->stopping.store(true);
  if (m_reading) {
    m_reading->wait(m_read);
    m_reading.reset();
  }
}

void UnlockRowReader::start(const std::filesystem::path& database, const store::DatabaseKey& key) {
  if (m_shared || m_db.in_transaction()) return;
  // Taken before the reader's read transaction begins: the rows it reads are
  // used only while this connection still reads the same value.
  auto version = m_db.data_version();
  if (!version) return;
  auto reader = store::open_vault_db_reader(database, key);
  if (!reader || !reader->execute("BEGIN")) return;
  m_reading.emplace(1);
  if (!m_reading->running()) {
    m_reading.reset();
    return;  // no thread: every read is done at its step
  }
  auto shared = std::make_shared<Shared>();
  auto connection = std::make_shared<store::VaultDb>(std::move(*reader));
  m_reading->submit(m_read, [shared, connection] { shared->run(std::move(*connection)); });
  m_data_version = *version;
  m_shared = std::move(shared);
}

bool UnlockRowReader::reading_ahead() const noexcept { return m_shared != nullptr; }

bool UnlockRowReader::still_current() {
  if (m_db.in_transaction()) return false;
  auto version = m_db.data_version();
  return version && *version == m_data_version;
}

store::Result<PatientRows> UnlockRowReader::patients() {
  if (m_shared) {
    std::optional<store::Result<PatientRows>> read;
    {
      std::unique_lock<std::mutex> lock(m_shared->mutex);
      m_shared->changed.wait(lock, [&] { return m_shared->patients.has_value(); });
      read = std::move(m_shared->patients);
    }
    if (*read && still_current()) {
      report_row_source(true);
      return std::move(**read);
    }
  }
  report_row_source(false);
  store::VaultRepo repo(m_db);
  HV_TRY(store::ListedRows<store::PatientRow> listed, repo.select_all_patients());
  return PatientRows{std::move(listed), {}};
}

store::Result<VersionPass> UnlockRowReader::versions(std::size_t workers) {
  if (m_shared) {
    Shared& shared = *m_shared;
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.versions.has_value() || shared.finished; });
    }
    if (shared.versions && *shared.versions && still_current()) {
      // The chunks the reading thread has not claimed yet go to the workers
      // too; once every chunk is claimed, waiting for the reading thread
      // waits for the last of its own.
      const std::size_t claimed = std::min(shared.next_chunk.load(), shared.chunks);
      const std::size_t left = shared.chunks - claimed;
      if (left > 1 && workers > 0) {
        hv::ThreadPool pool(std::min(workers, left - 1));
        hv::ThreadPool::Batch batch;
        for (std::size_t i = 0; i < pool.size(); ++i) {
          pool.submit(batch, [&shared] { shared.digest_claimed(nullptr); });
        }
        shared.digest_claimed(nullptr);
        pool.wait(batch);
      } else {
        shared.digest_claimed(nullptr);
      }
      m_reading->wait(m_read);
      m_reading.reset();
      store::RecordVersionScan& scan = **shared.versions;
      VersionPass pass{std::move(shared.digests), scan.listed.skipped, scan.max_hlc};
      m_shared.reset();
      report_row_source(true);
      return pass;
    }
    stop_and_join();
    m_shared.reset();
  }
  report_row_source(false);
  store::VaultRepo repo(m_db);
  HV_TRY(store::RecordVersionScan scan, repo.select_all_record_versions_with_max_hlc());
  return VersionPass{digest_record_versions(scan.listed.rows, workers), scan.listed.skipped,
                     scan.max_hlc};
}

}  // namespace detail

}  // namespace hv::app
