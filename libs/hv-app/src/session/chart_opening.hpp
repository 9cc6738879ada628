#pragma once
// The two halves of a chart load. Opening the rows (each row's parent,
// envelope, signature and validation, and its content digest) needs nothing
// but the rows, the patient's key, the session's kind tags and staff, and
// the clock; it runs on the chart's workers and may start before the caller
// has finished what it is doing (a record write starts it inside its
// transaction, with the rows it has just read and written, and commits
// while the rows are checked). Finishing compares the rows with the audit
// log as the session then knows it, groups them and builds the chains.
// Nothing is kept once the chart is built.

#include <hv/app/session/chart.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/base/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace hv::app::detail {

class ChartOpening {
 public:
  // Starts opening every row of `listed` (in stored order) and returns at
  // once. The session's kind tags and staff, and `key`, must stay as they
  // are until the opening is finished or dropped.
  ChartOpening(Session& s, const PatientChartKey& key,
               store::ListedRows<store::RecordVersionRow> listed);
  // Waits for the workers (an opening that is dropped unfinished is
  // discarded).
  ~ChartOpening();
  ChartOpening(const ChartOpening&) = delete;
  ChartOpening& operator=(const ChartOpening&) = delete;

  // Waits for every row, then judges them against the session's log and
  // builds the chart (once).
  ChartVersions finish(Session& s, const hv::Uuid& patient_id);

 private:
  void open_row(std::size_t i);
  void run_rows();

  const PatientChartKey& m_key;
  const RecordKindTags& m_tags;
  const StaffRegistry& m_staff;
  store::ListedRows<store::RecordVersionRow> m_listed;
  hv::Timestamp m_now{};
  hv::CivilDate m_local_today{};
  std::optional<hv::Timestamp> m_limit;
  std::vector<std::optional<std::size_t>> m_parent;  // the parent's row
  std::vector<std::optional<ChartVersion>> m_opened;
  std::vector<VersionDigest> m_digests;
  std::atomic<std::size_t> m_next{0};
  hv::ThreadPool::Batch m_batch;
  bool m_waited = false;
};

}  // namespace hv::app::detail
