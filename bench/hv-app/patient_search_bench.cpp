// The patient search of the main screen over a large practice: one
// list_patients call (filter, name match, date and identifier tests over the
// whole index, then the first page turned into items) with a three-letter
// prefix, in Cyrillic and in Latin letters, over HV_BENCH_PATIENTS patients
// (default 10,000, generated like the demo vault). Beside it, the raw work of
// the domain library: match_search_key over every patient's search key alone.
//
// Each benchmark reports the per-call latency percentiles p50 and p99 (in
// microseconds) as counters, taken from 2,000 timed calls per run.

#include <hv/app/session/patients.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/search.hpp>
#include <hv/mock/generator.hpp>
#include <hv/store/db.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace hv;

constexpr hv::Timestamp kNow{1'772'841'600, 0};

std::size_t patient_count() {
  const char* n = std::getenv("HV_BENCH_PATIENTS");
  return n ? std::strtoull(n, nullptr, 10) : 10'000;
}

std::vector<app::PatientIndexEntry> build_index() {
  mock::DemoConfig config;
  config.now = kNow;
  config.count = patient_count();
  mock::DemoDataset data = mock::generate_demo_dataset(config);
  std::vector<app::PatientIndexEntry> index;
  index.reserve(data.patients.size());
  for (mock::DemoPatient& p : data.patients) {
    index.push_back(app::build_patient_index_entry(p.id, std::move(p.demographics), true,
                                                   app::ClinicalFlags{}));
  }
  std::sort(index.begin(), index.end(), app::patient_index_less);
  return index;
}

app::Session& session() {
  static std::optional<app::Session> s = [] {
    auto key = store::generate_database_key();
    auto db = store::open_memory_db(*key);
    app::UnlockedVault v(std::move(*crypto::generate_secret_key()),
                         std::move(*crypto::generate_signing_key()),
                         std::move(*crypto::generate_secret_key()), std::move(*db));
    domain::StaffId me;
    me.uuid.bytes[15] = 1;
    v.member.user = {"doctor", "Doctor", me, domain::Role::Doctor,
                     domain::Department::InternalMedicine};
    v.vault.clock = std::make_shared<app::test_support::FakeClock>(kNow);
    v.book.patients = build_index();
    return std::optional<app::Session>(std::in_place, std::move(v));
  }();
  return *s;
}

// A three-letter prefix of a family name in the index, in the form asked for.
std::string prefix_of(bool latin) {
  const app::PatientIndexEntry& e =
      session_state(session()).book.patients[session_state(session()).book.patients.size() / 3];
  const std::string& text = latin ? e.search_key.latin : e.search_key.normalised;
  std::size_t end = 0;
  for (int letters = 0; letters < 3 && end < text.size(); ++letters) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

template <class Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      const auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["patients"] = static_cast<double>(session_state(session()).book.patients.size());
}

void BM_ListPatients(benchmark::State& state) {
  app::PatientQuery query;
  query.text = prefix_of(state.range(0) != 0);
  std::uint32_t total = 0;
  timed(state, [&] {
    const auto page = app::list_patients(session(), query);
    total = page.total;
    benchmark::DoNotOptimize(page);
  });
  state.counters["matches"] = total;
  state.SetLabel(state.range(0) != 0 ? "latin prefix" : "cyrillic prefix");
}

void BM_RawMatchSearchKey(benchmark::State& state) {
  const std::string text = prefix_of(state.range(0) != 0);
  timed(state, [&] {
    std::size_t hits = 0;
    for (const app::PatientIndexEntry& e : session_state(session()).book.patients) {
      if (domain::match_search_key(e.search_key, text)) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  });
  state.SetLabel(state.range(0) != 0 ? "latin prefix" : "cyrillic prefix");
}

BENCHMARK(BM_ListPatients)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawMatchSearchKey)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
