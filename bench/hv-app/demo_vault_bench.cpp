// The demo vault written from the generated dataset (4 accounts with a key
// slot, 9 generated staff, 120 patients with every record version sealed and
// signed) at the production key-derivation policy, beside its floor: the
// four raw Argon2id runs of its slot keys, one after another. The creation
// derives the slot keys on one thread per account, so on a machine with four
// spare cores the ratio can fall below 1; what remains above the floor is the
// sealing, signing and writing of the versions.
//
// The dataset is generated once, outside the timing.

#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>
#include <hv/mock/summary.hpp>

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hv::app;

using hv::app::test_support::NoWitness;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "hv-demo-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

const hv::mock::DemoDataset& dataset() {
  static const hv::mock::DemoDataset d =
      hv::mock::generate_demo_dataset(hv::mock::DemoConfig{hv::Timestamp{1'765'000'000, 0}});
  return d;
}

void BM_CreateDemoVault(benchmark::State& state) {
  const hv::mock::DemoDataset& d = dataset();
  std::size_t versions = 0;
  for (const auto& p : d.patients)
    for (const auto& r : p.records) versions += r.versions.size();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = make_temp_dir();
    auto service = open_vault_service(
        root / "vault", hv::crypto::kSlotKdfPolicy, std::make_shared<SystemClock>(),
        std::make_shared<hv::mock::RuleSummarizer>(), std::make_shared<NoWitness>());
    if (!service) std::abort();
    state.ResumeTiming();
    if (!create_demo_vault_from_dataset(**service, d)) state.SkipWithError("creation failed");
    state.PauseTiming();
    service->reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["versions"] = static_cast<double>(versions);
}
BENCHMARK(BM_CreateDemoVault)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one Argon2id run per demo account with a passphrase.
void BM_DemoSlotKeyFloor(benchmark::State& state) {
  std::uint8_t salt[16] = {1, 2, 3};
  std::vector<std::string> passphrases;
  for (const auto& s : dataset().staff)
    if (s.passphrase) passphrases.push_back(*s.passphrase);
  const auto& kdf = hv::crypto::kSlotKdfPolicy.default_kdf;
  for (auto _ : state) {
    for (std::string& pwd : passphrases) {
      std::uint8_t out[32];
      argon2_context ctx{};
      ctx.out = out;
      ctx.outlen = 32;
      ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
      ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
      ctx.salt = salt;
      ctx.saltlen = 16;
      ctx.t_cost = kdf.iterations;
      ctx.m_cost = kdf.memory_kib;
      ctx.lanes = kdf.parallelism;
      ctx.threads = kdf.parallelism;
      ctx.version = ARGON2_VERSION_13;
      if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["runs"] = static_cast<double>(passphrases.size());
}
BENCHMARK(BM_DemoSlotKeyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
