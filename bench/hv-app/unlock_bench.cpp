// A whole sign-in (slot opening and unlock) of a large vault at the
// production policy (65536 KiB, 3 passes, 4 lanes), beside its parts done
// directly through the libraries: one raw Argon2id run, the audit chain
// verification, the patient pass (every row's keys unwrapped, demographics
// and flags opened), the record version pass (every row read, digested and
// checked against the log) and the unlock transaction.
//
// The vault (HV_BENCH_PATIENTS patients, default 10,000; HV_BENCH_VERSIONS
// record versions, default 100,000; HV_BENCH_ENTRIES audit entries, default
// 1,000,000) is written once under $HV_BENCH_UNLOCK (default
// /tmp/hv-app-bench-unlock) and reused by later runs with the same sizes.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/demo_seed.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/app/vault/unlock.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/mock/generator.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/failed_logins.hpp>

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::app;

class NoWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey&) const override {
    return std::optional<std::vector<std::uint8_t>>();
  }
  hv::Result<void, std::error_code> save(const WitnessKey&,
                                         std::span<const std::uint8_t>) const override {
    return {};
  }
};

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

struct Sizes {
  std::size_t patients = env_size("HV_BENCH_PATIENTS", 10'000);
  std::size_t versions = env_size("HV_BENCH_VERSIONS", 100'000);
  std::size_t entries = env_size("HV_BENCH_ENTRIES", 1'000'000);
  std::string tag() const {
    return std::to_string(patients) + "-" + std::to_string(versions) + "-" +
           std::to_string(entries);
  }
};

fs::path bench_root() {
  const char* d = std::getenv("HV_BENCH_UNLOCK");
  return d != nullptr ? fs::path(d) : fs::path("/tmp/hv-app-bench-unlock");
}

constexpr std::string_view kAdminName = "admin.bench";
constexpr std::string_view kAdminPass = "granite harbor lamp";
constexpr std::string_view kDoctorName = "dr.bench";
constexpr std::string_view kDoctorPass = "velvet comet orchard";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "unlock bench: %s\n", what);
  std::abort();
}

domain::StaffId staff_id(std::uint8_t n) {
  domain::StaffId id;
  id.uuid.bytes = {0x10, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n};
  return id;
}

// Patients of the generated dataset, each cut to its share of the versions,
// every version written by the bench's doctor.
std::vector<mock::DemoPatient> make_patients(const Sizes& sizes, std::uint64_t now_ms) {
  mock::DemoDataset dataset = mock::generate_demo_dataset(mock::DemoConfig{
      hv::Timestamp{static_cast<std::int64_t>(now_ms / 1000), 0}, mock::kDemoSeed, sizes.patients});
  const std::size_t per_patient = sizes.patients == 0 ? 0 : sizes.versions / sizes.patients;
  for (mock::DemoPatient& p : dataset.patients) {
    std::size_t left = per_patient;
    std::vector<mock::DemoRecord> kept;
    for (mock::DemoRecord& r : p.records) {
      if (left == 0) break;
      if (r.versions.size() > left) r.versions.resize(left);
      left -= r.versions.size();
      for (mock::DemoRecordVersion& v : r.versions) v.author = staff_id(2);
      kept.push_back(std::move(r));
    }
    p.records = std::move(kept);
  }
  return std::move(dataset.patients);
}

std::shared_ptr<VaultService> open_service(const fs::path& dir) {
  auto s =
      open_vault_service(dir, crypto::kSlotKdfPolicy, std::make_shared<SystemClock>(),
                         std::make_shared<mock::RuleSummarizer>(), std::make_shared<NoWitness>());
  if (!s) die("the service did not open");
  return *s;
}

// Chart openings by the doctor, in transactions of 10,000 entries.
void append_entries(Session& session, std::size_t count) {
  UnlockedVault& v = session.state();
  const std::uint64_t now = v.clock->now_ms();
  std::size_t i = 0;
  while (i < count) {
    if (!v.store.begin_immediate()) die("begin failed");
    for (std::size_t n = 0; n < 10'000 && i < count; ++n, ++i) {
      AuditEntryDraft d;
      d.action = std::string(audit_action::kChartOpened);
      d.actor_id = v.user.staff_id;
      if (!v.patients.empty()) d.patient_id = v.patients[i % v.patients.size()].patient_id;
      if (!audit_append(v.store, v.device_id, v.signing_key, now, std::move(d))) {
        die("append failed");
      }
    }
    if (!v.store.commit()) die("commit failed");
  }
}

// The vault of these sizes, written on first use.
const VaultService& bench_vault() {
  static std::shared_ptr<VaultService> service = [] {
    const Sizes sizes;
    const fs::path root = bench_root() / sizes.tag();
    const fs::path dir = root / "vault";
    if (fs::exists(dir / "vault.header") && fs::exists(root / "complete")) return open_service(dir);
    fs::remove_all(root);
    fs::create_directories(root);
    auto s = open_service(dir);
    domain::StaffProfile admin{staff_id(1), std::string(kAdminName), "Адмін", domain::Role::Admin,
                               std::nullopt};
    domain::StaffProfile doctor{staff_id(2), std::string(kDoctorName), "Лікар",
                                domain::Role::Doctor, domain::Department::InternalMedicine};
    std::vector<StaffCredentials> members;
    members.emplace_back(admin, kAdminPass);
    members.emplace_back(doctor, kDoctorPass);
    const std::vector<mock::DemoPatient> patients = make_patients(sizes, s->clock->now_ms());
    PatientSeeding seed = [&](GenesisContext& context) {
      return seed_demo_patients(context, patients);
    };
    if (!initialize_vault(*s, members, seed, false)) die("creation failed");
    {
      auto session = sign_in(*s, kDoctorName, kDoctorPass);
      if (!session) die("first sign-in failed");
      append_entries(*session, sizes.entries);
    }
    std::ofstream(root / "complete") << "done\n";
    return s;
  }();
  return *service;
}

// A signed-in doctor over the bench vault, for the part benchmarks.
Session& doctor_session() {
  static Session session = [] {
    auto s = sign_in(bench_vault(), kDoctorName, kDoctorPass);
    if (!s) die("sign-in failed");
    return std::move(*s);
  }();
  return session;
}

void report_sizes(benchmark::State& state) {
  const Sizes sizes;
  state.counters["patients"] = static_cast<double>(sizes.patients);
  state.counters["versions"] = static_cast<double>(sizes.versions);
  state.counters["entries"] = static_cast<double>(sizes.entries);
}

void BM_SignIn(benchmark::State& state) {
  const VaultService& service = bench_vault();
  for (auto _ : state) {
    auto session = sign_in(service, kDoctorName, kDoctorPass);
    if (!session) state.SkipWithError("sign-in failed");
    benchmark::DoNotOptimize(session);
  }
  report_sizes(state);
}
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The chain as unlock verifies it: the machine's threads, the pages read
// ahead on read-only connections of their own.
void BM_PartChain(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = s.state();
  auto key = derive_database_key(*v.vault_keys.vault);
  if (!key) die("no database key");
  const VerifyOptions options = machine_verify_options(v.paths.database, *key);
  for (auto _ : state) {
    auto replay = verify_audit_chain(v.store, v.genesis_hash, options);
    if (!replay || replay->failure) state.SkipWithError("chain failed");
    benchmark::DoNotOptimize(replay);
  }
  report_sizes(state);
  state.counters["readers"] = static_cast<double>(options.readers);
}
BENCHMARK(BM_PartChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same with every page read on the session's one connection.
void BM_PartChainOneConnection(benchmark::State& state) {
  Session& s = doctor_session();
  for (auto _ : state) {
    auto replay = verify_audit_chain(s.state().store, s.state().genesis_hash);
    if (!replay || replay->failure) state.SkipWithError("chain failed");
    benchmark::DoNotOptimize(replay);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartChainOneConnection)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_PartPatients(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = s.state();
  for (auto _ : state) {
    store::VaultRepo repo(v.store);
    auto rows = repo.select_all_patients();
    if (!rows) state.SkipWithError("read failed");
    std::size_t opened = 0;
    for (const store::PatientRow& row : rows->rows) {
      const hv::Uuid id{row.patient_id};
      auto it = v.registered_patients.find(id);
      if (it != v.registered_patients.end()) {
        benchmark::DoNotOptimize(
            demographics_match_registration(id, row.demographics, it->second.demographics));
      }
      auto key = crypto::unwrap_patient_key(
          *v.vault_keys.demographics, crypto::PatientId(row.patient_id),
          crypto::PatientKeyKind::Demographics, row.key_epoch, row.wrapped_demographics_key);
      if (!key) continue;
      auto d = open_patient_demographics(std::move(*key), id, row.key_epoch, row.demographics);
      if (d) ++opened;
      if (row.clinical_summary) {
        auto ck = crypto::unwrap_patient_key(
            *v.vault_keys.clinical, crypto::PatientId(row.patient_id),
            crypto::PatientKeyKind::Clinical, row.key_epoch, row.wrapped_clinical_key);
        if (ck) {
          benchmark::DoNotOptimize(open_patient_clinical_flags(std::move(*ck), id, row.key_epoch,
                                                               *row.clinical_summary));
        }
      }
      if (d) {
        benchmark::DoNotOptimize(build_patient_index_entry(id, std::move(*d), true, std::nullopt));
      }
    }
    benchmark::DoNotOptimize(opened);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartPatients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PartVersions(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = s.state();
  for (auto _ : state) {
    store::VaultRepo repo(v.store);
    auto rows = repo.select_all_record_versions();
    if (!rows) state.SkipWithError("read failed");
    const std::vector<VersionDigest> digests = version_digests_of(rows->rows);
    const VersionCheck check =
        verify_patient_versions(digests, v.registered_patients, v.logged_versions);
    if (!check.affected_patients.empty()) state.SkipWithError("records do not match");
    benchmark::DoNotOptimize(check);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartVersions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PartTransaction(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = s.state();
  const std::vector<store::FailedLogin> failed;
  const std::vector<IntegrityAlert> alerts;
  for (auto _ : state) {
    const UnlockEntriesContext context{v.signing_key,   false,  v.device_id, v.clock->now_ms(),
                                       v.user.staff_id, failed, alerts};
    auto row = append_unlock_entries(v.store, context);
    if (!row) state.SkipWithError("transaction failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_PartTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
