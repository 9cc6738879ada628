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

#include "engine_allocs.hpp"
#include "raw_verify.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/failed_logins.hpp>
#include "vault/unlock.hpp"

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::app;

using app::test_support::NoWitness;

// Falls back only when the variable is unset. A value that is set goes through strtoull, which
// stops at the first character that is not a digit: "10k" gives 10, and a word with no leading
// digits gives 0.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The environment is read again for each object made, so the vault's builder and report_sizes
// agree only while these variables stay unchanged during the run.
struct Sizes {
  std::size_t patients = env_size("HV_BENCH_PATIENTS", 10'000);
  std::size_t versions = env_size("HV_BENCH_VERSIONS", 100'000);
  std::size_t entries = env_size("HV_BENCH_ENTRIES", 1'000'000);
  // Directory name for a vault of these sizes, so that vaults of different sizes lie side by side.
  // The defaults give "10000-100000-1000000".
  std::string tag() const {
    return std::to_string(patients) + "-" + std::to_string(versions) + "-" +
           std::to_string(entries);
  }
};

fs::path bench_root() {
  const char* d = std::getenv("HV_BENCH_UNLOCK");
  return d != nullptr ? fs::path(d) : fs::path("/tmp/hv-app-bench-unlock");
}

// These names and passphrases go into the vault at creation and are used again at later sign-ins.
// The directory tag covers sizes alone, so after a change here an existing vault is still reused
// with its old credentials; delete its directory first.
constexpr std::string_view kAdminName = "admin.bench";
constexpr std::string_view kAdminPass = "granite harbor lamp";
constexpr std::string_view kDoctorName = "dr.bench";
constexpr std::string_view kDoctorPass = "velvet comet orchard";

// For setup failures that leave nothing to measure. abort skips destructors, so a vault under
// construction stays half written on disk, without its "complete" marker.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "unlock bench: %s\n", what);
  std::abort();
}

// A fixed id that differs only in its last byte: 1 for the admin, 2 for the doctor. The 0x40 and
// 0x80 bytes hold the version 4 and variant bits of a UUID.
domain::StaffId staff_id(std::uint8_t n) {
  domain::StaffId id;
  id.uuid.bytes = {0x10, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n};
  return id;
}

// Patients of the generated dataset, each cut to its share of the versions,
// every version written by the bench's doctor.
std::vector<mock::DemoPatient> make_patients(const Sizes& sizes, std::uint64_t now_ms) {
  // The dataset's time is the clock cut to whole seconds (1,700,000,000,999 ms becomes
  // 1,700,000,000 s). The seed is constant, so the time and the patient count are the inputs that
  // vary.
  mock::DemoDataset dataset = mock::generate_demo_dataset(mock::DemoConfig{
      hv::Timestamp{static_cast<std::int64_t>(now_ms / 1000), 0}, mock::kDemoSeed, sizes.patients});
  // Integer division drops the remainder: 100,000 versions over 10,000 patients is 10 each, and so
  // is 105,000. The share is an upper bound, because the loop below cuts versions and adds none.
  // The zero test avoids dividing by zero.
  const std::size_t per_patient = sizes.patients == 0 ? 0 : sizes.versions / sizes.patients;
  for (mock::DemoPatient& p : dataset.patients) {
    std::size_t left = per_patient;
    std::vector<mock::DemoRecord> kept;
    for (mock::DemoRecord& r : p.records) {
      // Records are taken in order until the share is spent, and the last one taken is shortened
      // to fit. With a share of 10 and records of 4, 4 and 5 versions, the patient keeps 4, 4 and
      // 2, and later records are dropped.
      if (left == 0) break;
      if (r.versions.size() > left) r.versions.resize(left);
      left -= r.versions.size();
      // Must stay the id that bench_vault gives the doctor, so that each version names a member of
      // the vault.
      for (mock::DemoRecordVersion& v : r.versions) v.author = staff_id(2);
      kept.push_back(std::move(r));
    }
    p.records = std::move(kept);
  }
  // The move is needed: a member of a local object is not moved implicitly on return, so a plain
  // return would copy the whole patient vector.
  return std::move(dataset.patients);
}

// Serves both cases of bench_vault: a directory that already holds a vault, and one where
// initialize_vault has still to create it.
std::shared_ptr<VaultService> open_service(const fs::path& dir) {
  auto s =
      open_vault_service(dir, crypto::kSlotKdfPolicy, std::make_shared<SystemClock>(),
                         std::make_shared<mock::RuleSummarizer>(), std::make_shared<NoWitness>());
  if (!s) die("the service did not open");
  return *s;
}

// Chart openings by the doctor: each entry numbered, linked and hashed in
// order as audit_append does it, a batch's signatures made on every hardware
// thread, and the rows inserted in transactions of 10,000 through one
// statement on a connection of the bench's own (the store prepares a
// statement for every row, which for a million rows takes many minutes).
void append_entries(Session& session, std::size_t count) {
  UnlockedVault& v = session_state(session);
  const std::uint64_t now = v.vault.clock->now_ms();
  store::VaultRepo repo(v.vault.store);
  auto head = repo.select_audit_head();
  // The outer test catches a failed read, the inner one a log without entries. New entries link to
  // a predecessor, so the log must already have a head.
  if (!head || !*head) die("no audit head");
  // seq and prev carry the end of the chain from entry to entry and across batches. With a head at
  // 5, the first new entry is 6 and its prev_hash is the hash of entry 5. The head is read once,
  // so nothing else may append to the log until this function returns.
  std::uint64_t seq = (*head)->seq;
  store::Bytes32 prev = (*head)->entry_hash;

  // The bench's own connection opens the encrypted database directly, so it needs the key derived
  // from the vault key that the session holds.
  auto key = derive_database_key(*v.member.vault_keys.vault);
  if (!key) die("no database key");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(v.vault.paths.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    die("raw open failed");
  }
  // SQLCipher takes a blob literal of 64 hex digits as the raw key and runs no passphrase
  // derivation on it. A 32-byte key makes a literal of 67 characters, counting the x and the two
  // quotes.
  std::string literal = "x'" + hv::to_hex(key->bytes()) + "'";
  // A failed statement ends the process. The marker file is then never written, so the next run
  // builds the vault again from nothing.
  const auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  // The key has to be set before the first statement that touches a page. This call does not test
  // the key; a wrong one shows up as an error at the first read.
  if (sqlite3_key_v2(db, "main", literal.data(), static_cast<int>(literal.size())) != SQLITE_OK) {
    die("raw key failed");
  }
  // Clears this copy of the key as soon as SQLCipher has taken it, since freeing a string does not
  // erase its characters.
  crypto::secure_wipe(literal.data(), literal.size());
  // Selects the SQLCipher 4 file settings. It works only after the key is set and before the first
  // page is read, and it must agree with how the store wrote the file.
  exec("PRAGMA cipher_compatibility = 4");
  exec("PRAGMA cipher_memory_security = ON");
  // The session keeps its own connection to the same database, so a lock held there is waited for,
  // up to 5 seconds, before a statement fails.
  exec("PRAGMA busy_timeout = 5000");
  sqlite3_stmt* insert = nullptr;
  // Twelve columns but eleven parameters: detail is a literal NULL, so prev_hash, the ninth
  // column, is ?8. The bind calls below depend on this numbering.
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO audit_log (seq, device_id, at_ms, actor_id, action, "
                         "patient_id, record_id, detail, prev_hash, entry_hash, signer_key, "
                         "signature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, ?10, ?11)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }

  // hardware_concurrency may return 0 when the count is unknown. At least one thread is needed, or
  // no signer would start and the batch would go in unsigned.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<store::AuditRow> batch;
  std::size_t i = 0;
  while (i < count) {
    batch.clear();
    // n counts within the batch and i over the whole run, so 25,000 entries make batches of
    // 10,000, 10,000 and 5,000.
    for (std::size_t n = 0; n < 10'000 && i < count; ++n, ++i) {
      store::AuditRow r;
      r.seq = ++seq;
      r.device_id = v.vault.device_id;
      r.at_ms = now;
      r.actor_id = v.member.user.staff_id.uuid.bytes;
      r.action = std::string(audit_action::kChartOpened);
      // Goes round the patients in turn: with 3 patients, entries 0 to 4 name patients 0, 1, 2, 0,
      // 1. With an empty book the id stays unset, which also avoids a modulo by zero.
      if (!v.book.patients.empty())
        r.patient_id = v.book.patients[i % v.book.patients.size()].patient_id.bytes;
      r.prev_hash = prev;
      r.signer_key = v.member.signing_key.public_key();
      // Hashing comes after the other fields are filled in, and one entry at a time, because each
      // entry holds the hash of the one before. Signatures do not feed the next hash, so they can
      // wait and be made in parallel.
      r.entry_hash = hash_audit_entry(r);
      prev = r.entry_hash;
      batch.push_back(std::move(r));
    }
    {
      // The threads join when this block closes, so each signature is in place before the insert
      // loop reads it. Without the block, rows could be bound while still being signed.
      std::vector<std::jthread> signers;
      for (unsigned t = 0; t < threads; ++t) {
        signers.emplace_back([&, t] {
          // Thread t signs entries t, t + threads and so on: of 4 threads, thread 1 takes 1, 5, 9.
          // No two threads share an entry, so no lock is needed as long as the batch is not
          // resized meanwhile.
          for (std::size_t k = t; k < batch.size(); k += threads) {
            batch[k].signature = crypto::sign_message(v.member.signing_key, batch[k].entry_hash);
          }
        });
      }
    }
    // Takes the write lock at the start rather than at the first insert, so waiting for another
    // writer happens here.
    exec("BEGIN IMMEDIATE");
    for (const store::AuditRow& r : batch) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The bytes must therefore
      // live until the step, which holds because they belong to the batch row and not to a
      // temporary.
      const auto blob = [insert](int index, const auto& bytes) {
        sqlite3_bind_blob(insert, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
      };
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(r.seq));
      blob(2, r.device_id);
      sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(r.at_ms));
      blob(4, *r.actor_id);
      sqlite3_bind_text(insert, 5, r.action.data(), static_cast<int>(r.action.size()),
                        SQLITE_STATIC);
      if (r.patient_id) {
        blob(6, *r.patient_id);
      } else {
        // Resetting a statement keeps its bindings, so a row without a patient must bind NULL
        // itself or it would repeat the previous row's patient.
        sqlite3_bind_null(insert, 6);
      }
      sqlite3_bind_null(insert, 7);
      blob(8, r.prev_hash);
      blob(9, r.entry_hash);
      blob(10, r.signer_key);
      blob(11, r.signature);
      if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
      // Needed before the next row: SQLite refuses to bind to a statement that has been stepped
      // and not reset.
      sqlite3_reset(insert);
    }
    exec("COMMIT");
  }
  // The statement goes first, because sqlite3_close returns SQLITE_BUSY and leaves the connection
  // open while a statement is still alive.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// The vault of these sizes, written on first use.
const VaultService& bench_vault() {
  // Built once, on the first call, by whichever benchmark asks first. The benchmarks call it
  // before their loops, so opening or writing the vault is not timed.
  static std::shared_ptr<VaultService> service = [] {
    const Sizes sizes;
    const fs::path root = bench_root() / sizes.tag();
    const fs::path dir = root / "vault";
    // Both files are required. The header alone may come from a run that stopped before its log
    // was filled; the marker is written after that.
    if (fs::exists(dir / "vault.header") && fs::exists(root / "complete")) return open_service(dir);
    // Clears whatever an unfinished run left for these sizes, so creation starts from an empty
    // directory. Vaults of other sizes are not touched.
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
    // The patients are captured by reference, so they have to outlive the initialize_vault call
    // that receives this callback.
    PatientSeeding seed = [&](GenesisContext& context) {
      return seed_demo_patients(context, patients);
    };
    if (!initialize_vault(*s, members, seed, false)) die("creation failed");
    {
      // The log is filled through the doctor's own session, whose key signs the entries. The block
      // ends that session before the marker is written.
      auto session = sign_in(*s, kDoctorName, kDoctorPass);
      if (!session) die("first sign-in failed");
      append_entries(*session, sizes.entries);
    }
    // The temporary stream is closed at the end of the statement. As the last step, it marks both
    // creation and the filled log as done.
    std::ofstream(root / "complete") << "done\n";
    return s;
  }();
  return *service;
}

// A signed-in doctor over the bench vault, for the part benchmarks.
Session& doctor_session() {
  // One sign-in shared by the part benchmarks. They take the keys, the connection and the maps
  // replayed from the log out of this session, so these date from that sign-in and are not rebuilt
  // between benchmarks.
  static Session session = [] {
    auto s = sign_in(bench_vault(), kDoctorName, kDoctorPass);
    if (!s) die("sign-in failed");
    return std::move(*s);
  }();
  return session;
}

// Reports the sizes asked for, not counted ones. The real log is longer than "entries", since it
// already had a head before append_entries ran, and versions may be fewer because of the rounding
// in make_patients.
void report_sizes(benchmark::State& state) {
  const Sizes sizes;
  state.counters["patients"] = static_cast<double>(sizes.patients);
  state.counters["versions"] = static_cast<double>(sizes.versions);
  state.counters["entries"] = static_cast<double>(sizes.entries);
}

// The session is destroyed inside the loop, so its teardown is part of the figure. BM_SignInTarget
// stops its own clock before that point.
void BM_SignIn(benchmark::State& state) {
  const VaultService& service = bench_vault();
  for (auto _ : state) {
    auto session = sign_in(service, kDoctorName, kDoctorPass);
    if (!session) state.SkipWithError("sign-in failed");
    benchmark::DoNotOptimize(session);
  }
  report_sizes(state);
}
// Real time, because work on other threads would not show in the CPU time of the benchmark's main
// thread. The fixed count keeps the library from searching for one.
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The costs are literals, not read from kSlotKdfPolicy. If the policy changes they must change
// too, here and in raw_argon2id, or the comparison no longer holds.
void BM_RawArgon2id(benchmark::State& state) {
  std::uint8_t salt[16] = {1, 2, 3};
  // argon2_context wants a pointer to non-const bytes, so the constant passphrase is copied into a
  // string.
  std::string pwd(kDoctorPass);
  for (auto _ : state) {
    std::uint8_t out[32];
    // Zeroed, so there is no secret, no associated data, no custom allocator and no flag. Without
    // the flag that clears the password, Argon2 leaves pwd intact for the next iteration.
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
  UnlockedVault& v = session_state(s);
  auto key = derive_database_key(*v.member.vault_keys.vault);
  if (!key) die("no database key");
  // The key and the options are made once, outside the loop, so their cost is not in the figure.
  const VerifyOptions options = machine_verify_options(v.vault.paths.database, *key);
  for (auto _ : state) {
    auto replay = verify_audit_chain(v.vault.store, v.member.genesis_hash, options);
    // Two separate outcomes: no result at all means the walk could not be done, while a result
    // with a failure means the chain did not hold.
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
    auto replay =
        verify_audit_chain(session_state(s).vault.store, session_state(s).member.genesis_hash);
    if (!replay || replay->failure) state.SkipWithError("chain failed");
    benchmark::DoNotOptimize(replay);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartChainOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Follows one row at a time through the registration check, two key unwraps, two openings and the
// index entry. A row whose demographics key does not unwrap is skipped and does not fail the
// benchmark.
void BM_PartPatients(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = session_state(s);
  for (auto _ : state) {
    store::VaultRepo repo(v.vault.store);
    auto rows = repo.select_all_patients();
    if (!rows) state.SkipWithError("read failed");
    std::size_t opened = 0;
    for (const store::PatientRow& row : rows->rows) {
      const hv::Uuid id{row.patient_id};
      auto it = v.replayed.registered_patients.find(id);
      // A patient missing from the replayed registrations skips this comparison but is still
      // opened below.
      if (it != v.replayed.registered_patients.end()) {
        benchmark::DoNotOptimize(
            demographics_match_registration(id, row.demographics, it->second.demographics));
      }
      auto key = crypto::unwrap_patient_key(
          *v.member.vault_keys.demographics, crypto::PatientId(row.patient_id),
          crypto::PatientKeyKind::Demographics, row.key_epoch, row.wrapped_demographics_key);
      if (!key) continue;
      // The unwrapped key is moved in and is spent afterwards. The clinical summary is opened with
      // a different key, unwrapped under the clinical vault key.
      auto d = open_patient_demographics(std::move(*key), id, row.key_epoch, row.demographics);
      if (d) ++opened;
      // The summary is optional, and a row without one saves a whole unwrap and opening. The
      // figure therefore depends on how many patients have one.
      if (row.clinical_summary) {
        auto ck = crypto::unwrap_patient_key(
            *v.member.vault_keys.clinical, crypto::PatientId(row.patient_id),
            crypto::PatientKeyKind::Clinical, row.key_epoch, row.wrapped_clinical_key);
        if (ck) {
          benchmark::DoNotOptimize(open_patient_clinical_flags(std::move(*ck), id, row.key_epoch,
                                                               *row.clinical_summary));
        }
      }
      // Building the index entry moves the demographics out of d, so this comes after d was
      // counted and must stay its last use.
      if (d) {
        benchmark::DoNotOptimize(build_patient_index_entry(id, std::move(*d), true, std::nullopt));
      }
    }
    benchmark::DoNotOptimize(opened);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartPatients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The table is read afresh in each iteration, but the maps it is checked against are those
// replayed at the shared session's sign-in.
void BM_PartVersions(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = session_state(s);
  for (auto _ : state) {
    store::VaultRepo repo(v.vault.store);
    auto rows = repo.select_all_record_versions();
    if (!rows) state.SkipWithError("read failed");
    const std::vector<VersionDigest> digests = version_digests_of(rows->rows);
    const VersionCheck check = verify_patient_versions(digests, v.replayed.registered_patients,
                                                       v.replayed.logged_versions);
    if (!check.affected_patients.empty()) state.SkipWithError("records do not match");
    benchmark::DoNotOptimize(check);
  }
  report_sizes(state);
}
BENCHMARK(BM_PartVersions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// With no failed logins and no alerts to pass on, this measures the transaction with the least
// input. It runs on the bench vault itself, which is kept for later runs.
void BM_PartTransaction(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = session_state(s);
  const std::vector<store::FailedLogin> failed;
  const std::vector<IntegrityAlert> alerts;
  for (auto _ : state) {
    // Built inside the loop so that each transaction gets the current time.
    const UnlockEntriesContext context{v.member.signing_key,
                                       false,
                                       v.vault.device_id,
                                       v.vault.clock->now_ms(),
                                       v.member.user.staff_id,
                                       failed,
                                       alerts};
    auto row = append_unlock_entries(v.vault.store, context);
    if (!row) state.SkipWithError("transaction failed");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_PartTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Uses the steady clock, so a change of the system time during a run cannot distort a measurement.
double since_s(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. Times of 3.1, 2.9 and 3.4 give 3.1; an even count
// gives the upper of the two middle values. An empty input gives 0, which the ratios below test
// for before dividing.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first entries of the bench vault's log (their hash, key and
// signature), the raw floor's sample.
const std::vector<bench::SignedMessage>& chain_sample() {
  static const std::vector<bench::SignedMessage> sample = [] {
    UnlockedVault& v = session_state(doctor_session());
    auto key = derive_database_key(*v.member.vault_keys.vault);
    if (!key) die("no database key");
    auto db = store::open_vault_db_reader(v.vault.paths.database, *key);
    if (!db) die("no reader");
    store::VaultRepo repo(*db);
    std::vector<bench::SignedMessage> out;
    // Reads pages of up to 500 rows from seq 1. The size is tested between pages, so 100 full
    // pages give 50,000 messages, while a shorter log gives a shorter sample.
    for (std::uint64_t from = 1; out.size() < 50'000;) {
      auto page = repo.select_audit_page_from(from, 500);
      if (!page || page->rows.empty()) break;
      for (const store::AuditRow& r : page->rows) {
        bench::SignedMessage m;
        m.message.assign(r.entry_hash.begin(), r.entry_hash.end());
        m.key = r.signer_key;
        m.signature = r.signature;
        out.push_back(std::move(m));
      }
      // Continues after the last seq actually read instead of adding 500, so a short page or a gap
      // in the numbers skips nothing.
      from = page->rows.back().seq + 1;
    }
    return out;
  }();
  return sample;
}

// One run with the same inputs as BM_RawArgon2id, for BM_SignInTarget to time by hand. It has no
// benchmark state to report to, so a failure ends the process.
void raw_argon2id() {
  std::uint8_t salt[16] = {1, 2, 3};
  std::string pwd(kDoctorPass);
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
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) die("argon2 failed");
  benchmark::DoNotOptimize(out);
}

// The chain walk as unlock runs it (the machine's workers, pages read ahead
// on read-only connections) beside raw verification of as many signatures
// on as many threads, in turn in every iteration. Target: raw / walk at
// least 0.85.
void BM_ChainTarget(benchmark::State& state) {
  Session& s = doctor_session();
  UnlockedVault& v = session_state(s);
  auto key = derive_database_key(*v.member.vault_keys.vault);
  if (!key) die("no database key");
  const VerifyOptions options = machine_verify_options(v.vault.paths.database, *key);
  // Made before the loop with the walk's own worker count, so both sides use equally many threads
  // and its setup is not timed.
  bench::RawVerifier raw(options.workers);
  const auto& sample = chain_sample();
  std::vector<double> walk_s, raw_s;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto replay = verify_audit_chain(v.vault.store, v.member.genesis_hash, options);
    walk_s.push_back(since_s(start));
    if (!replay || replay->failure) state.SkipWithError("chain failed");
    // The raw side is given the number of entries the walk has just checked, not the size of the
    // sample: by default over 1,000,000 against about 50,000.
    entries = replay ? replay->entries_checked : 0;
    start = std::chrono::steady_clock::now();
    raw.verify(sample, entries);
    raw_s.push_back(since_s(start));
  }
  state.counters["walk_s"] = median(walk_s);
  state.counters["raw_s"] = median(raw_s);
  // Raw 8.5 s beside a walk of 10 s gives 0.85. The closer to 1, the less the walk costs beyond
  // the signatures; a walk median of zero reports 0 instead of dividing.
  state.counters["raw_over_walk"] = median(walk_s) > 0 ? median(raw_s) / median(walk_s) : 0;
  state.counters["threads"] = static_cast<double>(options.workers);
  state.counters["readers"] = static_cast<double>(options.readers);
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ChainTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A whole sign-in beside raw verification of every entry of the log on the
// machine's threads plus one raw Argon2id run of the slot policy, in turn in
// every iteration. Target: sign-in / floor at most 1.2.
void BM_SignInTarget(benchmark::State& state) {
  const VaultService& service = bench_vault();
  bench::RawVerifier raw(VerifyOptions::machine_workers());
  // The first call signs the shared doctor in and reads the sample, so it has to stay ahead of the
  // timed loop.
  const auto& sample = chain_sample();
  std::vector<double> sign_in_s, raw_s, kdf_s;
  std::uint64_t entries = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      auto session = sign_in(service, kDoctorName, kDoctorPass);
      // Taken before the result is examined, so neither the head query nor the session's teardown
      // counts towards sign_in_s. Both are still inside the iteration time that the library
      // reports.
      sign_in_s.push_back(since_s(start));
      if (!session) state.SkipWithError("sign-in failed");
      if (session) {
        store::VaultRepo repo(session_state(*session).vault.store);
        auto head = repo.select_audit_head();
        // The seq of the last entry serves as the entry count, which relies on a log numbered from
        // 1 without gaps.
        entries = head && *head ? (*head)->seq : 0;
      }
    }
    start = std::chrono::steady_clock::now();
    raw.verify(sample, entries);
    raw_s.push_back(since_s(start));
    start = std::chrono::steady_clock::now();
    raw_argon2id();
    kdf_s.push_back(since_s(start));
  }
  // The floor adds the two medians. With 9.0 s of raw verification and 0.5 s of Argon2id it is 9.5
  // s, so a sign-in of 11.4 s sits exactly at the target of 1.2.
  const double floor_s = median(raw_s) + median(kdf_s);
  state.counters["sign_in_s"] = median(sign_in_s);
  state.counters["raw_verify_s"] = median(raw_s);
  state.counters["kdf_s"] = median(kdf_s);
  state.counters["sign_in_over_floor"] = floor_s > 0 ? median(sign_in_s) / floor_s : 0;
  state.counters["threads"] = static_cast<double>(raw.threads());
  state.counters["entries"] = static_cast<double>(entries);
  report_sizes(state);
}
BENCHMARK(BM_SignInTarget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the allocation counter and libsodium are set up
// before a benchmark runs. sodium_init returns 1 when already initialised, so only a negative
// result is a failure. The vault is built on first use: a filter that picks BM_RawArgon2id alone
// never creates it.
int main(int argc, char** argv) {
  bench::install_engine_alloc_counter();
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
