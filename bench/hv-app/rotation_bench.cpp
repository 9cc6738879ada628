// Building the rotated copy of a vault of $HV_BENCH_PATIENTS patients
// (default 10,000) and $HV_BENCH_AUDIT_ENTRIES audit entries (default
// 1,000,000): the database exported under the new key, every patient's key
// re-wrapped on the worker pool, the header rebuilt and the rotation's
// transaction. Beside it the floor: the re-keyed export alone.

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>
#include "vault/unlock.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::app;

using BenchClock = app::test_support::FakeClock;

using app::test_support::NoWitness;

constexpr SlotKdfPolicy kTiny{{8, 1, 1}, {1048576, 10, 8}, {8, 1, 1}};
// The same name and passphrase create the administrator in BenchVault and open its slot in
// unlock_admin, so the two uses must stay in step.
constexpr const char* kAdmin = "bench.admin";
constexpr const char* kPass = "bench admin passphrase";

// The fallback applies only when the variable is unset. Text that does not start with a number
// gives 0, and "5000x" gives 5000.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// The administrator's unlocked state, from the slot and the log.
std::optional<UnlockedVault> unlock_admin(const VaultService& service) {
  auto opened = open_key_slot_with_passphrase(service, kAdmin, kPass);
  if (!opened) return std::nullopt;
  // The database key is derived from the slot's vault key, so this must run before vault_key is
  // moved into the member state below.
  auto key = derive_database_key(opened->slot.vault_key);
  auto db = store::open_vault_db(service.paths.database, *key);
  // The device id is read only from a database that opened. The Invalid result merely fills the
  // other branch, and the check below turns either failure into nullopt.
  auto device =
      db ? read_device_id(*db) : AppResult<store::Bytes16>(hv::fail(AppErrorKind::Invalid));
  if (!db || !device) return std::nullopt;
  // The secrets are moved out of the slot one by one, so from here each of them may be read only
  // through v. The plain fields of opened stay readable.
  KeySlotPlaintext& slot = opened->slot;
  UnlockedVault v(std::move(opened->slot_key), std::move(slot.signing_key),
                  std::move(slot.agreement_secret), std::move(*db));
  v.member.user.username = kAdmin;
  v.member.user.staff_id = opened->staff_id;
  v.member.user.role = domain::Role::Admin;
  v.member.key_slot = opened->header.slots[opened->slot_index];
  v.member.vault_keys.vault = std::move(slot.vault_key);
  v.member.vault_keys.demographics = std::move(slot.demographics_key);
  v.member.genesis_hash = slot.genesis;
  v.member.logout_checkpoint = {slot.checkpoint_seq, slot.checkpoint_hash};
  v.vault.paths = service.paths;
  v.vault.header = opened->header;
  v.vault.vault_id = opened->vault_id;
  v.vault.device_id = *device;
  return v;
}

// The vault on disk that the three benchmarks share. A failed step leaves the constructor early
// with ok still false, and each benchmark tests ok before it touches the vault.
struct BenchVault {
  fs::path root;
  std::shared_ptr<VaultService> service;
  bool ok = false;

  BenchVault() {
    const std::uint64_t patients = env_or("HV_BENCH_PATIENTS", 10'000);
    const std::uint64_t entries = env_or("HV_BENCH_AUDIT_ENTRIES", 1'000'000);
    root = fs::temp_directory_path() / "hv-rotation-bench";
    // The folder name is fixed, so what an interrupted run left behind is cleared here. It also
    // means that two runs cannot share a machine's temporary folder at the same time.
    fs::remove_all(root);
    fs::create_directories(root);
    auto s =
        open_vault_service(root / "vault", kTiny, std::make_shared<BenchClock>(),
                           std::make_shared<mock::RuleSummarizer>(), std::make_shared<NoWitness>());
    if (!s) return;
    service = *s;
    if (!create_vault_with_staff(
            *service, {kAdmin, "Адмін", domain::Role::Admin, std::nullopt}, kPass,
            {"bench.doctor", "Лікар", domain::Role::Doctor, domain::Department::Surgery},
            "bench doctor passphrase")) {
      return;
    }
    auto v = unlock_admin(*service);
    if (!v) return;
    store::VaultRepo repo(v->vault.store);
    // Patients: real wrapped keys under the demographics key, filler blobs.
    auto clinical = crypto::generate_secret_key();
    if (!v->vault.store.begin_immediate()) return;
    for (std::uint64_t n = 0; n < patients; ++n) {
      store::PatientRow p;
      // The counter goes into the first eight bytes, lowest first: patient 258 gets 2, 1, 0 and so
      // on. The ids are therefore distinct and the same in every run.
      for (int i = 0; i < 8; ++i)
        p.patient_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
      p.patient_id[15] = 0x4e;
      p.key_epoch = 1;
      auto key = crypto::generate_patient_key();
      auto d = crypto::wrap_patient_key(*v->member.vault_keys.demographics, p.patient_id,
                                        crypto::PatientKeyKind::Demographics, 1, *key);
      auto c = crypto::wrap_patient_key(*clinical, p.patient_id, crypto::PatientKeyKind::Clinical,
                                        1, *key);
      p.wrapped_demographics_key = *d;
      p.wrapped_clinical_key = *c;
      p.demographics.assign(220, static_cast<std::uint8_t>(n));
      if (!repo.insert_patient_row(p)) return;
    }
    if (!v->vault.store.commit()) return;
    // Audit entries: stored bytes of the usual size (the copy does not verify
    // them; the rotation only appends after the head).
    auto head = repo.select_audit_head();
    // The outer test catches a failed read, the inner one a log without entries. The filler
    // continues the sequence numbers from the head that creating the vault left.
    if (!head || !*head) return;
    std::uint64_t seq = (*head)->seq;
    for (std::uint64_t n = 0; n < entries; ++n) {
      // Entries are committed in batches of 10,000. With 25,000 entries the commits fall after n =
      // 9,999, 19,999 and 24,999, the last one closing the partial batch.
      if (n % 10'000 == 0 && !v->vault.store.begin_immediate()) return;
      store::AuditRow e;
      e.seq = ++seq;
      e.device_id = v->vault.device_id;
      e.at_ms = 1'750'000'000'000ULL + n;
      e.actor_id = v->member.user.staff_id.uuid.bytes;
      e.action = "chart.opened";
      // Only the first byte varies, so the entries cycle through 256 ids. None of them is a stored
      // patient's, whose last byte is 0x4e.
      e.patient_id = store::Bytes16{static_cast<std::uint8_t>(n)};
      e.prev_hash.fill(static_cast<std::uint8_t>(n));
      // The fill equals the next entry's prev_hash: entry 7 ends in bytes of 8 and entry 8 starts
      // from them. After 255 the value wraps to 0.
      e.entry_hash.fill(static_cast<std::uint8_t>(n + 1));
      e.signer_key.fill(3);
      e.signature.fill(4);
      if (!repo.insert_audit_row(e)) return;
      if ((n % 10'000 == 9'999 || n + 1 == entries) && !v->vault.store.commit()) return;
    }
    ok = true;
  }
  ~BenchVault() {
    // The service is released before its folder is deleted. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    service.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so the construction
// is not part of the measured time.
BenchVault& vault() {
  static BenchVault v;
  return v;
}

fs::path work_folder() {
  const fs::path work = sibling_path(vault().service->paths.dir, "restore");
  // Each iteration needs an empty folder, so the copy made by the one before is removed first.
  // Callers do this with the timer paused.
  fs::remove_all(work);
  fs::create_directory(work);
  return work;
}

void BM_ExportRekeyedFloor(benchmark::State& state) {
  if (!vault().ok) return state.SkipWithError("building the vault failed");
  auto v = unlock_admin(*vault().service);
  auto key = store::generate_database_key();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = work_folder();
    state.ResumeTiming();
    if (!store::export_rekeyed(v->vault.store, work / "vault.db", *key)) {
      return state.SkipWithError("export failed");
    }
  }
}

void BM_RotateVaultKeys(benchmark::State& state) {
  if (!vault().ok) return state.SkipWithError("building the vault failed");
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path work = work_folder();
    // The rotation consumes the unlocked state, so every iteration unlocks again, outside the
    // timing. This relies on the source vault still opening with the old passphrase after a
    // rotation into the work folder.
    auto v = unlock_admin(*vault().service);
    if (!v) return state.SkipWithError("unlock failed");
    state.ResumeTiming();
    auto r = rotate_vault_keys(std::move(*v), std::nullopt, work, 1'750'000'000'000ULL);
    if (!r) return state.SkipWithError("rotation failed");
  }
}

// The re-wrap alone, on the worker pool.
void BM_RewrapPatientKeys(benchmark::State& state) {
  if (!vault().ok) return state.SkipWithError("building the vault failed");
  auto v = unlock_admin(*vault().service);
  // The rows are read once, before the loop. Every iteration wraps the same stored keys again, as
  // the results go to r and not back into the rows.
  auto rows = store::VaultRepo(v->vault.store).select_all_patients();
  auto next = crypto::generate_secret_key();
  for (auto _ : state) {
    auto r = rewrap_patient_keys(rows->rows, crypto::PatientKeyKind::Demographics,
                                 *v->member.vault_keys.demographics, *next);
    if (!r) return state.SkipWithError("rewrap failed");
    benchmark::DoNotOptimize(r->keys.data());
  }
}

// The count is fixed at three because a single pass is long. The first benchmark to run also bears
// the wait for building the vault.
BENCHMARK(BM_RewrapPatientKeys)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportRekeyedFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RotateVaultKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
