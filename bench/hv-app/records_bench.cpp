// A record write (add_record) on a patient with 100 versions and a chart load
// of such a patient, in an encrypted vault file with durable commits, beside
// the floors: two durable transactions of the same rows through SQLCipher,
// and libsodium's signature check of the chart's 100 versions.
//
// BM_ChartLoadTarget and BM_AddRecordTarget time the operation and its floor
// side by side, one after the other in every iteration, and report the
// medians, the 99th percentiles, the ratio and the engine's allocations per
// operation (each one a locked and wiped block, see engine_allocs.hpp); they
// are what bench/run-targets.sh runs, pinned to four cores.
//
// The session holds 10,000 patients in its index and 100,000 logged versions
// (of which the benchmarked patients' own), as a large practice would; the
// audit log holds the entries of the stored versions.

#include "engine_allocs.hpp"
#include "raw_verify.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::app;

constexpr std::size_t kPatients = 10'000;
constexpr std::size_t kLoggedVersions = 100'000;
constexpr std::size_t kBenchPatients = 20;  // each with 100 versions
constexpr std::size_t kVersionsEach = 100;

using app::test_support::NoWitness;

template <class R>
auto must(R&& r) {
  if (!r) std::abort();
  return std::move(*r);
}

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "hv-records-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

domain::ClinicalRecord sample_record(std::size_t i) {
  domain::ClinicalNote n;
  n.note_type = domain::NoteType::Progress;
  n.title = "Огляд " + std::to_string(i);
  n.text = std::string(400, 'x');  // a version of about 600 bytes sealed
  return n;
}

struct Vault {
  fs::path dir = make_temp_dir();
  std::optional<Session> session;
  std::vector<hv::Uuid> patients;  // the benchmarked ones
  std::vector<store::RecordVersionRow> sample_rows;
  std::vector<crypto::PublicKey32> sample_keys;

  Vault() {
    const store::DatabaseKey key = must(store::generate_database_key());
    store::VaultDb db = must(store::open_vault_db(dir / "vault.db", key));
    crypto::SecretKey32 clinical = must(crypto::generate_secret_key());
    crypto::SecretKey32 demographics = must(crypto::generate_secret_key());
    UnlockedVault v(must(crypto::generate_secret_key()), must(crypto::generate_signing_key()),
                    must(crypto::generate_secret_key()), std::move(db));
    domain::StaffId me;
    me.uuid = must(domain::generate_random_id());
    v.member.user = {"dr.bench", "Лікар", me, domain::Role::Doctor, domain::Department::Surgery};
    v.member.kind_tags = must(derive_record_kind_tags(clinical));
    v.member.vault_keys.vault = must(crypto::generate_secret_key());
    v.member.vault_keys.clinical = crypto::clone_secret_key(clinical);
    v.member.vault_keys.demographics = crypto::clone_secret_key(demographics);
    v.vault.clock = std::make_shared<SystemClock>();
    v.vault.witness_store = std::make_shared<NoWitness>();
    ReplayedStaff self;
    self.profile.id = me;
    self.profile.username = "dr.bench";
    self.profile.display_name = "Лікар";
    self.profile.role = domain::Role::Doctor;
    self.profile.department = domain::Department::Surgery;
    self.signing_key = v.member.signing_key.public_key();
    v.replayed.staff.emplace(me, self);

    // The index of a large practice; other patients' logged versions.
    for (std::size_t i = 0; i < kPatients; ++i) {
      domain::Demographics d;
      d.family_name = "Пацієнт" + std::to_string(i);
      d.given_name = "Тест";
      d.department = domain::Department::Surgery;
      const hv::Uuid id = must(domain::generate_random_id());
      v.book.patients.push_back(build_patient_index_entry(id, d, true, std::nullopt));
    }
    for (std::size_t i = 0;
         v.replayed.logged_versions.size() + kBenchPatients * kVersionsEach < kLoggedVersions;
         ++i) {
      LoggedVersion l;
      l.patient_id = v.book.patients[kBenchPatients + i % (kPatients - kBenchPatients)].patient_id;
      l.record_id = must(domain::generate_random_id());
      l.version_id = must(domain::generate_random_id());
      l.author_id = me;
      v.replayed.logged_versions.add(l);
    }

    // The benchmarked patients: a row each and 100 versions (25 records of
    // 4 versions), all in one transaction.
    store::VaultRepo repo(v.vault.store);
    if (!v.vault.store.begin_immediate()) std::abort();
    std::uint64_t wall = v.vault.clock->now_ms() - 10'000'000;
    for (std::size_t p = 0; p < kBenchPatients; ++p) {
      const hv::Uuid id = v.book.patients[p].patient_id;
      patients.push_back(id);
      crypto::SecretKey32 patient_key = must(crypto::generate_patient_key());
      store::PatientRow row;
      row.patient_id = id.bytes;
      row.key_epoch = 1;
      const auto wc = must(crypto::wrap_patient_key(
          clinical, id.bytes, crypto::PatientKeyKind::Clinical, 1, patient_key));
      const auto wd = must(crypto::wrap_patient_key(
          demographics, id.bytes, crypto::PatientKeyKind::Demographics, 1, patient_key));
      row.wrapped_clinical_key.assign(wc.begin(), wc.end());
      row.wrapped_demographics_key.assign(wd.begin(), wd.end());
      const auto sealed =
          must(seal_demographics(patient_key, id, 1, v.book.patients[p].demographics));
      row.demographics.assign(sealed.begin(), sealed.end());
      if (!repo.insert_patient_row(row)) std::abort();
      for (std::size_t r = 0; r < kVersionsEach / 4; ++r) {
        const hv::Uuid record_id = must(domain::generate_random_id());
        std::optional<VersionParent> parent;
        for (std::size_t k = 0; k < 4; ++k) {
          RecordVersionHeader h;
          h.version_id = must(domain::generate_time_ordered_id());
          h.record_id = record_id;
          h.patient_id = id;
          h.author_id = me;
          h.hlc_wall_ms = ++wall;
          h.key_epoch = 1;
          h.kind = domain::RecordKind::Note;
          h.parent = parent;
          const domain::Change change =
              k == 0 ? domain::Change(domain::Created{}) : domain::Amended{"уточнення"};
          const hv::Timestamp at{static_cast<std::int64_t>(wall / 1000), 0};
          store::RecordVersionRow vr =
              must(seal_record_version(patient_key, *v.member.kind_tags, v.member.signing_key, h,
                                       at, change, sample_record(r)));
          parent = VersionParent{h.version_id, hash_parent_signature(vr.signature)};
          if (!repo.insert_record_version(vr)) std::abort();
          const Hash32 content = version_content_hash(vr);
          AuditEntryDraft draft;
          draft.action = "record.created";
          draft.actor_id = me;
          draft.patient_id = id;
          draft.record_id = record_id;
          draft.detail = must(encode_change_detail(h.version_id, content));
          if (!audit_append(v.vault.store, v.vault.device_id, v.member.signing_key, wall,
                            std::move(draft))) {
            std::abort();
          }
          LoggedVersion l;
          l.change = static_cast<LoggedChange>(change.index());
          l.patient_id = id;
          l.record_id = record_id;
          l.version_id = h.version_id;
          l.author_id = me;
          l.content_hash = content;
          v.replayed.logged_versions.add(l);
          if (p == 0) {
            sample_rows.push_back(vr);
            sample_keys.push_back(v.member.signing_key.public_key());
          }
        }
      }
    }
    if (!v.vault.store.commit()) std::abort();
    v.book.hlc = HlcClock({wall, 0});
    session.emplace(std::move(v));
  }
  ~Vault() {
    session.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

// HV_BENCH_ITERATIONS overrides the iterations of the timed loops (a run
// under callgrind or strace takes a few).
std::int64_t iterations(std::int64_t fallback) {
  const char* n = std::getenv("HV_BENCH_ITERATIONS");
  return n != nullptr ? std::strtoll(n, nullptr, 10) : fallback;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// add_record of a note, round robin over the 100-version patients (each
// grows by a few versions over the run).
void BM_AddRecord(benchmark::State& state) {
  Vault& v = vault();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const hv::Uuid& p = v.patients[i++ % v.patients.size()];
    const auto start = std::chrono::steady_clock::now();
    auto view = add_record(*v.session, p, sample_record(i));
    const auto end = std::chrono::steady_clock::now();
    if (!view) state.SkipWithError("add_record failed");
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_AddRecord)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

void BM_ChartLoad(benchmark::State& state) {
  Vault& v = vault();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto chart = load_patient_chart(*v.session, v.patients.back());
    const auto end = std::chrono::steady_clock::now();
    if (!chart) state.SkipWithError("chart failed");
    benchmark::DoNotOptimize(chart);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_ChartLoad)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

// Part of a chart load: reading the patient's rows through the store.
void BM_SelectRows(benchmark::State& state) {
  Vault& v = vault();
  store::VaultRepo repo(session_state(*v.session).vault.store);
  for (auto _ : state) {
    auto rows = repo.select_record_versions_by_patient(v.patients.back().bytes);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SelectRows)->Unit(benchmark::kMillisecond);

// The store reads of a chart load: the patient's row, then its versions.
void BM_ChartStoreReads(benchmark::State& state) {
  Vault& v = vault();
  store::VaultRepo repo(session_state(*v.session).vault.store);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto row = repo.select_patient_row(v.patients.back().bytes);
    auto rows = repo.select_record_versions_by_patient(v.patients.back().bytes);
    const auto end = std::chrono::steady_clock::now();
    if (!row || !rows) std::abort();
    benchmark::DoNotOptimize(rows);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_ChartStoreReads)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

// The floors' patient summary, changed at every iteration as a write's
// sealed flags are (a fresh nonce each time): the engine leaves a row whose
// new value equals the old one untouched, and a commit with no page written
// flushes nothing, so a summary written unchanged would leave the second
// commit of the floor no durable commit at all.
void next_summary(store::ByteString& summary, std::uint64_t n) {
  for (std::size_t b = 0; b < 8; ++b) summary[b] = static_cast<std::uint8_t>(n >> (8 * b));
}

// Floor of a write: two durable transactions, a version row with its audit
// entry and a patient row update, through the store on the same file.
void BM_TwoDurableCommits(benchmark::State& state) {
  Vault& v = vault();
  UnlockedVault& s = session_state(*v.session);
  store::VaultRepo repo(s.vault.store);
  std::vector<double> ms;
  store::RecordVersionRow row = v.sample_rows.front();
  store::ByteString summary(120, 7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    row.version_id = must(domain::generate_time_ordered_id()).bytes;
    next_summary(summary, ++n);
    const auto start = std::chrono::steady_clock::now();
    if (!s.vault.store.begin_immediate() || !repo.insert_record_version(row)) std::abort();
    AuditEntryDraft draft;
    draft.action = "record.created";
    if (!audit_append(s.vault.store, s.vault.device_id, s.member.signing_key, 1, std::move(draft)))
      std::abort();
    if (!s.vault.store.commit()) std::abort();
    if (!s.vault.store.begin_immediate() || !repo.update_patient_summary(row.patient_id, summary) ||
        !s.vault.store.commit()) {
      std::abort();
    }
    const auto end = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_TwoDurableCommits)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

// Floor of a chart load: libsodium's check of the 100 signatures alone, on
// one thread.
void BM_RawVerify100(benchmark::State& state) {
  Vault& v = vault();
  std::vector<crypto::Bytes> messages;
  // The signed message is not kept by the rows; sign a message of the same
  // length (transcript and envelope hash, about 200 bytes) instead.
  crypto::SigningKey key = must(crypto::generate_signing_key());
  std::vector<crypto::Signature64> sigs;
  for (std::size_t i = 0; i < v.sample_rows.size(); ++i) {
    crypto::Bytes m(200, static_cast<std::uint8_t>(i));
    sigs.push_back(crypto::sign_message(key, m));
    messages.push_back(std::move(m));
  }
  const crypto::PublicKey32 pk = key.public_key();
  for (auto _ : state) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (crypto_sign_verify_detached(sigs[i].data(), messages[i].data(), messages[i].size(),
                                      pk.data()) != 0) {
        std::abort();
      }
    }
  }
}
BENCHMARK(BM_RawVerify100)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, std::size_t num, std::size_t den) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * num / den)];
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// 100 signed messages of the chart's size (the transcript and the
// envelope's hash, about 200 bytes), each signed by a key of its own.
const std::vector<bench::SignedMessage>& chart_messages() {
  static const std::vector<bench::SignedMessage> messages = [] {
    std::vector<bench::SignedMessage> out(kVersionsEach);
    for (std::size_t i = 0; i < out.size(); ++i) {
      crypto::SigningKey key = must(crypto::generate_signing_key());
      out[i].message.assign(200, static_cast<std::uint8_t>(i));
      out[i].key = key.public_key();
      out[i].signature = crypto::sign_message(key, out[i].message);
    }
    return out;
  }();
  return messages;
}

// The chart load of a 100-version patient beside its floor, measured in
// turn in every iteration: the chart's two store reads, then its 100
// signature checks spread over the threads the chart may use (the cores
// this process may run on). Target: chart p50 at most 2.5 ms on 4 cores.
void BM_ChartLoadTarget(benchmark::State& state) {
  Vault& v = vault();
  store::VaultRepo repo(session_state(*v.session).vault.store);
  bench::RawVerifier raw(app::VerifyOptions::machine_workers());
  const auto& messages = chart_messages();
  const hv::Uuid patient = v.patients.back();
  std::vector<double> chart_ms, reads_ms, verify_ms;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const bench::EngineAllocs before = bench::engine_allocs();
    auto start = std::chrono::steady_clock::now();
    auto chart = load_patient_chart(*v.session, patient);
    chart_ms.push_back(since_ms(start));
    allocations += (bench::engine_allocs() - before).allocations;
    if (!chart || chart->records.size() != kVersionsEach / 4) state.SkipWithError("chart failed");
    benchmark::DoNotOptimize(chart);

    start = std::chrono::steady_clock::now();
    auto row = repo.select_patient_row(patient.bytes);
    auto rows = repo.select_record_versions_by_patient(patient.bytes);
    reads_ms.push_back(since_ms(start));
    if (!row || !rows) std::abort();
    benchmark::DoNotOptimize(rows);

    start = std::chrono::steady_clock::now();
    raw.verify(messages, messages.size());
    verify_ms.push_back(since_ms(start));
  }
  const double chart_p50 = percentile(chart_ms, 1, 2);
  const double floor_p50 = percentile(reads_ms, 1, 2) + percentile(verify_ms, 1, 2);
  state.counters["chart_p50_ms"] = chart_p50;
  state.counters["chart_p99_ms"] = percentile(chart_ms, 99, 100);
  state.counters["reads_p50_ms"] = percentile(reads_ms, 1, 2);
  state.counters["verify100_p50_ms"] = percentile(verify_ms, 1, 2);
  state.counters["floor_p50_ms"] = floor_p50;
  state.counters["chart_over_floor"] = floor_p50 > 0 ? chart_p50 / floor_p50 : 0;
  state.counters["threads"] = static_cast<double>(raw.threads());
  state.counters["engine_allocs_per_load"] =
      static_cast<double>(allocations) / static_cast<double>(chart_ms.size());
}
BENCHMARK(BM_ChartLoadTarget)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

// add_record on a 100-version patient beside its floor, in turn in every
// iteration: the same two durable transactions through the store (the
// version row with its audit entry, then the patient's summary). Targets:
// p50 at most 1.6 times the commits' p50, p99 at most 10 ms, on 4 cores.
void BM_AddRecordTarget(benchmark::State& state) {
  Vault& v = vault();
  UnlockedVault& s = session_state(*v.session);
  store::VaultRepo repo(s.vault.store);
  store::RecordVersionRow row = v.sample_rows.front();
  store::ByteString summary(120, 7);
  std::vector<double> add_ms, commits_ms;
  std::uint64_t allocations = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const hv::Uuid& p = v.patients[i++ % v.patients.size()];
    const bench::EngineAllocs before = bench::engine_allocs();
    auto start = std::chrono::steady_clock::now();
    auto view = add_record(*v.session, p, sample_record(i));
    add_ms.push_back(since_ms(start));
    allocations += (bench::engine_allocs() - before).allocations;
    if (!view) state.SkipWithError("add_record failed");

    row.version_id = must(domain::generate_time_ordered_id()).bytes;
    next_summary(summary, i);
    start = std::chrono::steady_clock::now();
    if (!s.vault.store.begin_immediate() || !repo.insert_record_version(row)) std::abort();
    AuditEntryDraft draft;
    draft.action = "record.created";
    if (!audit_append(s.vault.store, s.vault.device_id, s.member.signing_key, 1, std::move(draft)))
      std::abort();
    if (!s.vault.store.commit()) std::abort();
    if (!s.vault.store.begin_immediate() || !repo.update_patient_summary(row.patient_id, summary) ||
        !s.vault.store.commit()) {
      std::abort();
    }
    commits_ms.push_back(since_ms(start));
  }
  const double add_p50 = percentile(add_ms, 1, 2);
  const double commits_p50 = percentile(commits_ms, 1, 2);
  state.counters["add_p50_ms"] = add_p50;
  state.counters["add_p99_ms"] = percentile(add_ms, 99, 100);
  state.counters["commits_p50_ms"] = commits_p50;
  state.counters["commits_p99_ms"] = percentile(commits_ms, 99, 100);
  state.counters["add_over_commits"] = commits_p50 > 0 ? add_p50 / commits_p50 : 0;
  state.counters["engine_allocs_per_add"] =
      static_cast<double>(allocations) / static_cast<double>(add_ms.size());
}
BENCHMARK(BM_AddRecordTarget)->Unit(benchmark::kMillisecond)->Iterations(iterations(400));

}  // namespace

int main(int argc, char** argv) {
  bench::install_engine_alloc_counter();
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
