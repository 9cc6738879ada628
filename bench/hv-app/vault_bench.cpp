// Vault creation and one sign-in slot opening at the production policy
// (65536 KiB, 3 passes, 4 lanes), beside one raw Argon2id run of the same
// cost. A slot opening should cost one derivation and little else.

#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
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

// mkdtemp replaces the six X characters in place, so it needs a writable string, and creates a new
// directory that only the user can enter. Removing it is left to the caller.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "hv-app-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Aborts on failure because it has no benchmark state to report to.
std::shared_ptr<VaultService> open_service(const fs::path& dir) {
  auto s = open_vault_service(dir, hv::crypto::kSlotKdfPolicy, std::make_shared<SystemClock>(),
                              std::make_shared<hv::mock::RuleSummarizer>(),
                              std::make_shared<NoWitness>());
  if (!s) std::abort();
  return *s;
}

constexpr std::string_view kAdminPass = "granite harbor lamp";
constexpr std::string_view kDoctorPass = "velvet comet orchard";

// The names and passphrases must match those used to open the slot below. The result is reduced to
// success or failure.
bool create(const VaultService& service) {
  const hv::domain::NewMember admin{"admin.bench", "Адмін", hv::domain::Role::Admin, std::nullopt};
  const hv::domain::NewMember doctor{"dr.bench", "Лікар", hv::domain::Role::Doctor,
                                     hv::domain::Department::Surgery};
  return create_vault_with_staff(service, admin, kAdminPass, doctor, kDoctorPass).has_value();
}

// Each iteration creates its vault in a fresh directory. Making that directory, opening the
// service and deleting the files are kept out of the time by the pauses, leaving creation alone.
void BM_CreateVault(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = make_temp_dir();
    auto service = open_service(root / "vault");
    state.ResumeTiming();
    if (!create(*service)) state.SkipWithError("creation failed");
    state.PauseTiming();
    // The service is released before its directory is deleted, so that nothing it holds outlives
    // the files.
    service.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateVault)->Unit(benchmark::kMillisecond)->UseRealTime();

// One vault, made before the loop, serves all the iterations, so the time covers the slot opening
// alone.
void BM_OpenSlotWithPassphrase(benchmark::State& state) {
  const fs::path root = make_temp_dir();
  auto service = open_service(root / "vault");
  if (!create(*service)) state.SkipWithError("creation failed");
  for (auto _ : state) {
    auto opened = open_key_slot_with_passphrase(*service, "dr.bench", kDoctorPass);
    if (!opened) state.SkipWithError("slot did not open");
    benchmark::DoNotOptimize(opened);
  }
  service.reset();
  fs::remove_all(root);
}
// Real time, because Argon2 may fill its lanes on other threads, whose work the main thread's CPU
// time would miss.
BENCHMARK(BM_OpenSlotWithPassphrase)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the slot opening, with the same passphrase. Its costs are literals and must follow
// kSlotKdfPolicy if that changes.
void BM_RawArgon2id(benchmark::State& state) {
  std::uint8_t salt[16] = {1, 2, 3};
  std::string pwd(kDoctorPass);
  for (auto _ : state) {
    std::uint8_t out[32];
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = 32;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt;
    ctx.saltlen = 16;
    ctx.t_cost = 3;
    ctx.m_cost = 65536;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
