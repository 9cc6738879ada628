/*
 * Loads a patient's record versions, judges each one, and works out which version of a record is
 * live. load_patient_chart obtains the patient key and rows and hands them to ChartOpening, which
 * opens rows independently, on several threads for larger charts. Its finish then waits for that
 * work, compares the rows with the audit log, groups them by record, lets build_chain order each
 * group, and picks the live version. The view functions at the end read the finished result, so
 * they depend on the order and flags set there.
 */
#include "chart_opening.hpp"
#include "file_damage.hpp"

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/validation.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

namespace hv::app {

namespace {

// The largest second the calendar writes (9999-12-31T23:59:59Z).
constexpr std::int64_t kLastCalendarSecond = 253'402'300'799;
// How far recorded_at may lie ahead of the clock: at 1000 s, a version stamped up to 1300 s is
// still accepted.
constexpr std::int64_t kFutureToleranceSecs = 300;

struct UuidHash {
  std::size_t operator()(const hv::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | id.bytes[i];
    return h ^ (static_cast<std::size_t>(id.bytes[15]) << 3) ^ id.bytes[9];
  }
};

// Opening a version is one signature check (40 to 80 µs) and an envelope:
// charts of more rows than this share the work with the chart's workers,
// one for every core the process may run on besides the calling thread.
constexpr std::size_t kParallelRows = 16;

hv::ThreadPool& chart_pool() {
  // Created on first use and shared by later chart openings; each opening waits on its own batch.
  static hv::ThreadPool pool(VerifyOptions::machine_workers() - 1);
  return pool;
}

domain::RecordKind kind_of(const ChartVersion& v) { return domain::record_kind(v.version.record); }

// Reorders the versions from root to newest child, puts those off the chain behind them, and
// stores the chain's length. Stored as A, C (child of B), B (child of A), they become A, B, C with
// length 3. bad is only ever set to true here, so the caller has to start it at false.
void build_chain(RecordVersions& record, const std::set<hv::Uuid>& accounted, bool& bad) {
  std::vector<ChartVersion>& stored = record.versions;  // stored order
  const std::size_t n = stored.size();
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> chain;

  std::optional<std::size_t> root;
  std::size_t roots = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!stored[i].version.parent_version_id) {
      ++roots;
      root = i;
    }
  }
  // With no root, or more than one, the chain stays empty: every version is then marked invalid
  // and the record is bad.
  if (roots == 1) {
    std::unordered_multimap<hv::Uuid, std::size_t, UuidHash> children;
    for (std::size_t i = 0; i < n; ++i) {
      if (stored[i].version.parent_version_id) {
        children.emplace(*stored[i].version.parent_version_id, i);
      }
    }
    const domain::RecordKind root_kind = kind_of(stored[*root]);
    chain.push_back(*root);
    taken[*root] = true;
    for (;;) {
      const hv::Uuid& last = stored[chain.back()].version.version_id;
      std::vector<std::size_t> next;
      auto [from, to] = children.equal_range(last);
      for (auto it = from; it != to; ++it) {
        // Skipping taken versions keeps the walk finite even if version ids repeat, since each
        // turn must take a new one.
        if (!taken[it->second]) next.push_back(it->second);
      }
      if (next.empty()) break;
      // The map gives no stored order for siblings, so sorting makes the choice at a fork
      // repeatable: the earliest stored qualifying retraction wins.
      std::sort(next.begin(), next.end());
      std::optional<std::size_t> pick;
      if (next.size() == 1) {
        pick = next.front();
      } else {
        // A fork continues only through an accounted, valid retraction of
        // the record's kind.
        for (std::size_t i : next) {
          const ChartVersion& v = stored[i];
          if (v.valid && is_entered_in_error(v.version.change) &&
              accounted.contains(v.version.version_id) && kind_of(v) == root_kind) {
            pick = i;
            break;
          }
        }
      }
      // An undecided fork ends the chain at the parent. If A has children B and C and neither
      // qualifies, the chain is A alone, and B, C and their descendants are off it.
      if (!pick) break;
      chain.push_back(*pick);
      taken[*pick] = true;
    }
  }

  std::vector<ChartVersion> ordered;
  ordered.reserve(n);
  for (std::size_t i : chain) ordered.push_back(std::move(stored[i]));
  // Chain versions were moved out above, so taken also guards against reading them again.
  // Appending the rest afterwards keeps the chain a prefix of the list, which chain_length relies
  // on.
  for (std::size_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    stored[i].valid = false;
    ordered.push_back(std::move(stored[i]));
    bad = true;
  }
  record.versions = std::move(ordered);
  record.chain_length = chain.size();

  if (record.chain_length > 0) {
    const domain::RecordKind root_kind = kind_of(record.versions.front());
    ChartVersion& first = record.versions.front();
    if (!std::holds_alternative<domain::Created>(first.version.change)) first.valid = false;
    for (std::size_t i = 1; i < record.chain_length; ++i) {
      ChartVersion& v = record.versions[i];
      const ChartVersion& prev = record.versions[i - 1];
      // Nothing may follow a retraction, a creation may only come first, and the record's kind
      // can't change. A breach clears valid on that version but doesn't set bad.
      if (is_entered_in_error(prev.version.change) ||
          std::holds_alternative<domain::Created>(v.version.change) || kind_of(v) != root_kind) {
        v.valid = false;
      }
    }
  }
  if (!record.versions.empty()) record.head_signature = record.versions.back().signature;
}

}  // namespace

bool is_entered_in_error(const domain::Change& change) noexcept {
  return std::holds_alternative<domain::EnteredInError>(change);
}

const RecordVersions* find_chart_record(const ChartVersions& chart, const hv::Uuid& record_id) {
  for (const RecordVersions& r : chart.records) {
    if (r.record_id == record_id) return &r;
  }
  return nullptr;
}

// Gives the clinical key with the epoch of the row it came from. Without the vault's clinical key
// it answers Forbidden before reading the database; a patient with no row is NotFound.
AppResult<PatientChartKey> load_patient_row(Session& session, const hv::Uuid& patient_id) {
  if (!session.member().vault_keys.clinical) return hv::fail(AppErrorKind::Forbidden);
  store::VaultRepo repo(session.db());
  auto row = repo.select_patient_row(patient_id.bytes);
  if (!row) return hv::fail(detail::session_store_failure(session, std::move(row).error()));
  if (!*row) return hv::fail(AppErrorKind::NotFound);
  auto key = crypto::unwrap_patient_key(*session.member().vault_keys.clinical, patient_id.bytes,
                                        crypto::PatientKeyKind::Clinical, (*row)->key_epoch,
                                        (*row)->wrapped_clinical_key);
  if (!key) return hv::fail(AppError::crypto(key.error()));
  return PatientChartKey{std::move(*key), (*row)->key_epoch};
}

AppResult<ChartVersions> load_patient_chart(Session& session, const hv::Uuid& patient_id) {
  if (!session.member().kind_tags) return hv::fail(AppErrorKind::Forbidden);
  HV_TRY(const PatientChartKey patient_key, load_patient_row(session, patient_id));
  return load_patient_chart(session, patient_id, patient_key);
}

AppResult<ChartVersions> load_patient_chart(Session& session, const hv::Uuid& patient_id,
                                            const PatientChartKey& patient_key) {
  // The ChartOpening constructor dereferences kind_tags unchecked, and callers can reach this
  // overload directly with a key, so the test is repeated here.
  if (!session.member().kind_tags) return hv::fail(AppErrorKind::Forbidden);

  store::VaultRepo repo(session.db());
  auto listed = repo.select_record_versions_by_patient(patient_id.bytes);
  if (!listed) return hv::fail(detail::session_store_failure(session, std::move(listed).error()));
  detail::ChartOpening opening(session, patient_key, std::move(*listed));
  return opening.finish(session, patient_id);
}

namespace detail {

// Prepares everything the row work shares before any of it starts: the clock, the time limit, the
// parent positions and the result slots. Threads then read this data and write only to the slots
// of their own row, so the vectors must not be resized while they run.
ChartOpening::ChartOpening(Session& s, const PatientChartKey& key,
                           store::ListedRows<store::RecordVersionRow> listed)
    : m_key(key),
      m_tags(*s.member().kind_tags),
      m_staff(s.replayed().staff),
      m_listed(std::move(listed)) {
  const std::vector<store::RecordVersionRow>& rows = m_listed.rows;
  m_now = s.vault().clock->now();
  m_local_today = s.vault().clock->local_date(m_now);
  // Too close to the calendar's end the limit would pass it, so m_limit stays empty, and open_row
  // then marks no version valid.
  if (m_now.secs <= kLastCalendarSecond - kFutureToleranceSecs) {
    m_limit = hv::Timestamp{m_now.secs + kFutureToleranceSecs, m_now.nanos};
  }
  std::unordered_map<hv::Uuid, std::size_t, UuidHash> row_by_version;
  row_by_version.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    row_by_version.emplace(hv::Uuid{rows[i].version_id}, i);
  }
  m_parent.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].parent_version_id) continue;
    auto parent = row_by_version.find(hv::Uuid{*rows[i].parent_version_id});
    // A parent missing from the list leaves the slot empty, which open_row takes as a reason to
    // skip the row.
    if (parent != row_by_version.end()) m_parent[i] = parent->second;
  }
  m_opened.resize(rows.size());
  m_digests.resize(rows.size());
  // Small charts are opened here on the calling thread, and m_waited tells finish and the
  // destructor that there is no batch to wait for.
  if (rows.size() < kParallelRows) {
    run_rows();
    m_waited = true;
    return;
  }
  // One task per thread that takes part; each takes the next row left.
  hv::ThreadPool& pool = chart_pool();
  const std::size_t tasks = std::min(rows.size(), pool.size() + 1);
  // Tasks hold this, so the object must stay in place until the batch ends. 40 rows with a pool of
  // 7 make 8 tasks.
  for (std::size_t t = 0; t < tasks; ++t) pool.submit(m_batch, [this] { run_rows(); });
}

// Covers an opening dropped before finish: without the wait, running tasks would write into
// destroyed vectors.
ChartOpening::~ChartOpening() {
  if (!m_waited) chart_pool().wait(m_batch);
}

void ChartOpening::run_rows() {
  for (;;) {
    // Each index is handed out once. Relaxed order is enough because the counter carries no other
    // data between threads.
    const std::size_t i = m_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= m_listed.rows.size()) return;
    open_row(i);
  }
}

// Opens and judges one row on its own: everything but the log.
void ChartOpening::open_row(std::size_t i) {
  const store::RecordVersionRow& row = m_listed.rows[i];
  // Computed before any early return, so that finish compares even rows that can't be opened with
  // the log.
  m_digests[i] = version_digests_of(std::span<const store::RecordVersionRow>(&row, 1)).front();
  std::optional<store::Bytes32> parent_hash;
  if (row.parent_version_id) {
    if (!m_parent[i]) return;  // left out: the record is bad
    // Needs only the parent's stored signature, not the opened parent, so rows can be opened in
    // any order.
    parent_hash = hash_parent_signature(m_listed.rows[*m_parent[i]].signature);
  }
  auto version = open_record_version(m_key.key, m_tags, m_staff, row, parent_hash);
  if (!version) return;
  ChartVersion v{std::move(*version), row.signature, false};
  // A version that opens but fails a check stays in the chart with valid false; one that doesn't
  // open leaves its slot empty.
  v.valid = v.version.signature_valid &&
            domain::validate_record(v.version.record, m_now, m_local_today).has_value() &&
            domain::validate_change(v.version.change).has_value() && m_limit &&
            v.version.recorded_at <= *m_limit;
  m_opened[i] = std::move(v);
}

// Call it once: it moves the opened versions out of their slots. The order inside matters, as
// chains need the accounted set and final valid flags, and the live choice needs chains and
// intact.
ChartVersions ChartOpening::finish(Session& s, const hv::Uuid& patient_id) {
  if (!m_waited) {
    chart_pool().wait(m_batch);
    m_waited = true;
  }
  const std::vector<store::RecordVersionRow>& rows = m_listed.rows;

  // The rows against the audit log.
  std::map<hv::Uuid, RegisteredPatient> registered;
  if (auto reg = s.replayed().registered_patients.find(patient_id);
      reg != s.replayed().registered_patients.end()) {
    registered.emplace(*reg);
  }
  const std::vector<LoggedVersion> logged = s.logged_versions_of(patient_id);
  const VersionCheck check = verify_patient_versions(m_digests, registered, logged);

  ChartVersions chart;
  chart.accounted = logged_version_set(m_digests, logged);
  chart.accounted.insert(check.vouched_versions.begin(), check.vouched_versions.end());

  // A version stays valid only if every change kind the log records for it
  // is its own.
  std::unordered_map<hv::Uuid, std::vector<LoggedChange>, UuidHash> logged_changes;
  for (const LoggedVersion& l : logged) logged_changes[l.version_id].push_back(l.change);
  for (std::optional<ChartVersion>& v : m_opened) {
    if (!v || !v->valid) continue;
    if (auto kinds = logged_changes.find(v->version.version_id); kinds != logged_changes.end()) {
      // The cast relies on LoggedChange being numbered in the order of the alternatives in
      // domain::Change; reordering one alone would break the comparison.
      const auto own = static_cast<LoggedChange>(v->version.change.index());
      // One mismatch is enough: an amendment logged both as created and as amended becomes
      // invalid. A version the log doesn't list keeps its flag.
      for (LoggedChange k : kinds->second) v->valid = v->valid && k == own;
    }
  }

  // Grouped in stored order.
  std::set<hv::Uuid> bad;
  std::unordered_map<hv::Uuid, std::size_t, UuidHash> record_at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const hv::Uuid record_id{rows[i].record_id};
    // A record none of whose rows open gets no entry in chart.records, but its id in bad still
    // makes records_intact false.
    if (!m_opened[i]) {
      bad.insert(record_id);
      continue;
    }
    // The map holds positions, not pointers, because chart.records may reallocate as it grows.
    auto at = record_at.find(record_id);
    if (at == record_at.end()) {
      at = record_at.emplace(record_id, chart.records.size()).first;
      RecordVersions r;
      r.record_id = record_id;
      chart.records.push_back(std::move(r));
    }
    chart.records[at->second].versions.push_back(std::move(*m_opened[i]));
  }

  for (RecordVersions& r : chart.records) {
    bool record_bad = false;
    build_chain(r, chart.accounted, record_bad);
    if (record_bad) bad.insert(r.record_id);
  }
  // Has to follow build_chain, which can still add to bad, and come before the live search, which
  // reads intact.
  for (RecordVersions& r : chart.records) {
    r.intact = !bad.contains(r.record_id) && !check.tampered_records.contains(r.record_id);
  }
  chart.records_intact = bad.empty() && check.affected_patients.empty() && m_listed.skipped == 0;

  const RecordTest accept_all = [](const domain::ClinicalRecord&) { return true; };
  for (RecordVersions& r : chart.records) {
    if (auto found = find_latest_live_version(r, chart.accounted, accept_all)) {
      r.live = true;
      r.live_version_id = r.versions[found->index].version.version_id;
    }
  }
  return chart;
}

}  // namespace detail

// Compares every row rather than trusting the first, so a record stored under two patients gives
// an integrity error instead of an arbitrary owner.
AppResult<hv::Uuid> find_record_patient(Session& session, const hv::Uuid& record_id) {
  store::VaultRepo repo(session.db());
  auto rows = repo.select_record_versions_by_record(record_id.bytes);
  if (!rows) return hv::fail(detail::session_store_failure(session, std::move(rows).error()));
  if (rows->empty()) return hv::fail(AppErrorKind::NotFound);
  const store::Bytes16& patient = rows->front().patient_id;
  for (const store::RecordVersionRow& row : *rows) {
    if (row.patient_id != patient) return hv::fail(AppError::integrity(kRecordUnderTwoPatients));
  }
  return hv::Uuid{patient};
}

// Looks for the newest usable version that passes test, or returns nothing if the record is
// retracted. It checks the chain's end, then the leading run of valid versions, then whatever
// follows the run, newest first. With valid, valid, invalid, valid, the run is 2 long, so index 1
// is tried first, then 3, then 2; index 0 is never tried.
std::optional<FoundVersion> find_latest_live_version(const RecordVersions& record,
                                                     const std::set<hv::Uuid>& accounted,
                                                     const RecordTest& test) {
  const std::vector<ChartVersion>& vs = record.versions;
  const std::size_t n = record.chain_length;
  // The chain's end is checked on its own because an invalid version earlier would stop the run
  // before reaching a retraction there. The bounds keep n - 1 from wrapping on an empty chain.
  if (n >= 1 && n <= vs.size()) {
    const ChartVersion& last = vs[n - 1];
    if (last.valid && is_entered_in_error(last.version.change)) {
      if (record.intact) return std::nullopt;
      if (accounted.contains(last.version.version_id)) return std::nullopt;
    }
  }
  std::size_t run = 0;
  while (run < vs.size() && vs[run].valid) ++run;
  if (run > 0) {
    std::optional<std::size_t> take = run - 1;
    if (is_entered_in_error(vs[*take].version.change)) {
      if (record.intact) return std::nullopt;
      if (accounted.contains(vs[*take].version.version_id)) return std::nullopt;
      // In a damaged record, a retraction that isn't accounted for doesn't count. For created,
      // amended, retracted, take goes from 2 back to 1.
      take.reset();
      for (std::size_t i = run - 1; i-- > 0;) {
        if (!is_entered_in_error(vs[i].version.change)) {
          take = i;
          break;
        }
      }
    }
    if (take && test(vs[*take].version.record)) {
      return FoundVersion{*take, VersionPlace::LeadingRun};
    }
  }
  // These versions are considered whether valid or not; AfterRun tells the caller that the result
  // came from outside the leading run.
  for (std::size_t i = vs.size(); i-- > run;) {
    if (!is_entered_in_error(vs[i].version.change) && test(vs[i].version.record)) {
      return FoundVersion{i, VersionPlace::AfterRun};
    }
  }
  return std::nullopt;
}

std::optional<RecordView> current_record_view(const Session& session,
                                              const RecordVersions& record) {
  const std::vector<ChartVersion>& vs = record.versions;
  if (vs.empty()) return std::nullopt;
  const ChartVersion* chosen = nullptr;
  for (std::size_t i = vs.size(); i-- > 0;) {
    // A live record shows its live version, any other its newest retraction. If nothing matches,
    // the last version in the list is used below.
    const bool match = record.live ? vs[i].version.version_id == record.live_version_id
                                   : is_entered_in_error(vs[i].version.change);
    if (match) {
      chosen = &vs[i];
      break;
    }
  }
  if (chosen == nullptr) chosen = &vs.back();
  return build_record_view(session, record, *chosen);
}

// Status, author and content come from the given version, while the count, first_recorded_at and
// signature_valid describe the whole record. A single invalid version, even an old one, therefore
// makes signature_valid false in every view of that record.
std::optional<RecordView> build_record_view(const Session& session, const RecordVersions& record,
                                            const ChartVersion& version) {
  if (record.versions.empty()) return std::nullopt;
  const OpenedRecordVersion& v = version.version;
  RecordView view;
  view.record_id = record.record_id;
  view.version_id = v.version_id;
  view.record = v.record;
  switch (domain::change_type(v.change)) {
    case domain::ChangeType::Created:
      view.status = RecordStatus::Current;
      break;
    case domain::ChangeType::Amended:
      view.status = RecordStatus::Amended;
      break;
    case domain::ChangeType::EnteredInError:
      view.status = RecordStatus::EnteredInError;
      break;
  }
  view.recorded_at = v.recorded_at;
  view.first_recorded_at = record.versions.front().version.recorded_at;
  view.author = session.author_of(v.author_id);
  view.version_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(record.versions.size(), std::numeric_limits<std::uint32_t>::max()));
  view.signature_valid =
      record.intact && std::all_of(record.versions.begin(), record.versions.end(),
                                   [](const ChartVersion& c) { return c.valid; });
  view.live = record.live;
  return view;
}

}  // namespace hv::app
