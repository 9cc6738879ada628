// The patient pass and the record version digests of unlock, spread over
// worker threads. Every row is worked on by one task that writes only its own
// slot of the results; the results are then folded in row order, so the
// outcome is exactly that of the sequential pass whatever the number of
// workers.

#include <hv/app/vault/unlock.hpp>
#include <hv/crypto/envelope.hpp>

#include "../audit/check_pool.hpp"

#include <algorithm>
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

RowOutcome open_patient_row(const store::PatientRow& row,
                            const std::map<hv::Uuid, RegisteredPatient>& registered,
                            const crypto::SecretKey32* demographics_key,
                            const crypto::SecretKey32* clinical_key) {
  RowOutcome out;
  const hv::Uuid id{row.patient_id};
  auto registration = registered.find(id);
  out.registered = registration != registered.end();
  out.verified = out.registered && demographics_match_registration(
                                       id, row.demographics, registration->second.demographics);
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
  detail::CheckPool pool(workers);
  detail::CheckPool::Batch batch;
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
  std::vector<RowOutcome> outcomes(rows.size());
  const crypto::SecretKey32* demographics = demographics_key ? &*demographics_key : nullptr;
  const crypto::SecretKey32* clinical = clinical_key ? &*clinical_key : nullptr;
  run_in_chunks(rows.size(), workers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      outcomes[i] = open_patient_row(rows[i], registered, demographics, clinical);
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

std::vector<VersionDigest> digest_record_versions(std::span<const store::RecordVersionRow> rows,
                                                  std::size_t workers) {
  std::vector<VersionDigest> digests(rows.size());
  run_in_chunks(rows.size(), workers, [&](std::size_t begin, std::size_t end) {
    std::vector<VersionDigest> part = version_digests_of(rows.subspan(begin, end - begin));
    std::move(part.begin(), part.end(), digests.begin() + static_cast<std::ptrdiff_t>(begin));
  });
  return digests;
}

}  // namespace hv::app
