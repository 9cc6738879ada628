// Entries verified per second by verify_audit_chain over a long chain in an
// encrypted vault file, on one thread and on the machine's threads, beside
// libsodium's crypto_sign_verify_detached alone over the same entries.
//
// The chain (HV_BENCH_ENTRIES entries, default 1,000,000) is written once to
// $HV_BENCH_CHAIN (default /tmp/hv-app-bench-chain) and reused by later runs.
// The administrator's verify_audit runs on a copy of it (each run appends its
// audit.verified entry).

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/audit_views.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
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

// The variable is read on each call. Text that is not a number gives 0, and a chain then holds
// just the six opening entries that build_chain writes before its batches.
std::size_t chain_length() {
  const char* n = std::getenv("HV_BENCH_ENTRIES");
  return n ? std::strtoull(n, nullptr, 10) : 1'000'000;
}
// The directory must hold nothing else of value: build_chain removes it recursively whenever the
// marker for the wanted length is missing.
fs::path chain_dir() {
  const char* d = std::getenv("HV_BENCH_CHAIN");
  return d ? fs::path(d) : fs::path("/tmp/hv-app-bench-chain");
}

// Gives the same bytes for the same n in each run, which lets a chain file kept from an earlier
// run be opened and extended with the same keys. The sum wraps at 256, so seed(200) starts at 2600
// mod 256 = 40 and counts up from there.
std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(n * 13 + i);
  return b;
}
store::DatabaseKey db_key() {
  auto b = seed(200);
  return store::wrap_database_key(std::span<std::uint8_t, 32>(b));
}
std::string hex(std::span<const std::uint8_t> bytes) { return hv::to_hex(bytes); }

// Builds a repeatable id: the tag fills the front and n sits big-endian in the last four bytes, so
// ids with the same tag differ as long as n does. id_of(0x30, 2) ends in 00 00 00 02.
hv::Uuid id_of(std::uint8_t tag, std::uint32_t n) {
  hv::Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(tag + i);
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  // Sets the version 4 and variant bits of a UUID after the fill, because the fill would overwrite
  // them. With tag 0x30, byte 6 goes from 0x36 to 0x46 and byte 8 from 0x38 to 0xb8.
  u.bytes[6] = static_cast<std::uint8_t>(0x40 | (u.bytes[6] & 0x0F));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

// What the benchmarks need to verify the file: its path and the hash of its first entry, which
// anchors the walk. The entries field is the length asked for, not a count read back.
struct Chain {
  fs::path db_path;
  store::Bytes32 genesis{};
  std::size_t entries = 0;
};

// A genesis block with four members, then record changes, chart openings and
// sign-ins by them, as a practice's log grows.
Chain build_chain() {
  Chain c;
  c.entries = chain_length();
  const fs::path dir = chain_dir();
  c.db_path = dir / "vault.db";
  // The marker's name carries the length, so another HV_BENCH_ENTRIES misses it and rebuilds. Its
  // content is the genesis hash, which saves opening the database here.
  const fs::path done = dir / ("genesis-" + std::to_string(c.entries));
  if (std::ifstream in(done, std::ios::binary); in) {
    in.read(reinterpret_cast<char*>(c.genesis.data()), 32);
    // A marker shorter than 32 bytes counts as missing and falls through to the rebuild.
    if (in.gcount() == 32) return c;
  }
  // Clears what an interrupted build or a chain of another length left, since the new entries must
  // start in an empty database.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = store::open_vault_db(c.db_path, db_key());
  if (!db) std::abort();
  const crypto::SigningKey device = crypto::load_signing_key(seed(1));
  const store::Bytes16 device_id = id_of(0x20, 0).bytes;
  std::vector<crypto::SigningKey> keys;
  std::vector<domain::StaffId> ids;
  std::uint64_t ms = 1'700'000'000'000;
  // Moves the shared time on by 7 ms before each entry, so times strictly increase through the
  // opening entries and on into the batches, which use the same counter.
  auto append = [&](const crypto::SigningKey& k, app::AuditEntryDraft d) {
    auto row = app::audit_append(*db, device_id, k, ms += 7, std::move(d));
    if (!row) std::abort();
    return *row;
  };
  // This transaction stays open past the opening entries and takes the first batch too; the commit
  // at the end of the batch loop closes it.
  if (!db->begin_immediate()) std::abort();
  app::GenesisDetail g{id_of(0x10, 0), hv::Uuid{device_id}, hex(device.public_key()), false,
                       app::KeyIds{hex(seed(51)), hex(seed(52)), hex(seed(53))}};
  c.genesis =
      append(device, {"vault.created", {}, {}, {}, *app::encode_genesis_detail(g)}).entry_hash;
  const domain::Role roles[] = {domain::Role::Admin, domain::Role::Doctor, domain::Role::Doctor,
                                domain::Role::Nurse};
  // Position i in keys and ids belongs to the same member, and the batches index both with one
  // number. BM_SessionVerifyAudit rebuilds member 0 from seed(10) and id_of(0x30, 0), so these
  // formulas must change together.
  for (std::uint8_t i = 0; i < 4; ++i) {
    keys.push_back(crypto::load_signing_key(seed(static_cast<std::uint8_t>(10 + i))));
    domain::StaffProfile p;
    p.id = domain::StaffId{id_of(0x30, i)};
    p.username = "member" + std::to_string(i);
    p.display_name = "Member " + std::to_string(i);
    p.role = roles[i];
    if (p.role != domain::Role::Admin) p.department = domain::Department{};
    ids.push_back(p.id);
    auto secret = crypto::load_secret_key(seed(static_cast<std::uint8_t>(100 + i)));
    app::EnrollmentDetail e{p, hex(keys.back().public_key()),
                            hex(crypto::compute_agreement_public_key(*secret))};
    append(device, {"staff.enrolled", {}, {}, {}, *app::encode_enrollment_detail(e)});
  }
  append(device, {"vault.seeded", {}, {}, {}, std::string(R"({"patients":0,"versions":0})")});
  // The rest in batches: the entries are numbered, linked and hashed in
  // order, signed on every hardware thread, then inserted.
  store::VaultRepo repo(*db);
  // Read on the connection that holds the open transaction, so it sees the opening entries before
  // they are committed. The batches continue from its number and hash.
  auto head = repo.select_audit_head();
  if (!head || !*head) std::abort();
  std::uint64_t seq = (*head)->seq;
  store::Bytes32 prev = (*head)->entry_hash;
  constexpr std::size_t kBatch = 50'000;
  const std::size_t threads = app::VerifyOptions::machine_workers();
  std::vector<store::AuditRow> batch;
  // Adds nothing when the chain is already long enough. From entry 6 to 1,000,000 there are
  // 999,994 rows: 19 full batches and a last one of 49,994.
  while (seq < c.entries) {
    batch.clear();
    for (std::size_t k = 0; k < kBatch && seq < c.entries; ++k) {
      const std::uint64_t n = ++seq;
      // Picks the acting member. The signing threads work out the same index again from the row's
      // seq, so both must use the same formula or signer_key and signature would disagree.
      const std::size_t m = n % 4;
      const auto i = static_cast<std::uint32_t>(n);
      store::AuditRow r;
      r.seq = n;
      r.device_id = device_id;
      r.at_ms = ms += 7;
      r.actor_id = ids[m].uuid.bytes;
      // Tens are tested first, so entry 30 is an unlock although 3 divides it. Of 30 entries in a
      // row, 3 are unlocks, 9 are chart openings and 18 are record changes.
      if (n % 10 == 0) {
        r.action = "session.unlocked";
      } else if (n % 3 == 0) {
        r.action = "chart.opened";
        r.patient_id = id_of(0x40, i % 500).bytes;
      } else {
        r.action = "record.created";
        r.patient_id = id_of(0x40, i % 500).bytes;
        r.record_id = id_of(0x50, i).bytes;
        r.detail = *app::encode_change_detail(
            app::ChangeDetail{id_of(0x60, i), hex(seed(static_cast<std::uint8_t>(n)))});
      }
      r.prev_hash = prev;
      r.signer_key = keys[m].public_key();
      // Hashed once the other fields are filled; the signature is left for later because it signs
      // this hash. The hashing has to run in order, as the next row stores this value as its
      // prev_hash.
      r.entry_hash = app::hash_audit_entry(r);
      prev = r.entry_hash;
      batch.push_back(std::move(r));
    }
    {
      // The inner block matters: the jthread destructors join at its end, so all signatures are in
      // place before the insert loop reads them.
      std::vector<std::jthread> signers;
      for (std::size_t t = 0; t < threads; ++t) {
        // The index t is captured by value because the loop goes on changing its own. Each thread
        // strides through the batch, so with 8 threads, thread 3 signs rows 3, 11, 19 and so on.
        // No two touch the same row, so no lock is needed.
        signers.emplace_back([&, t] {
          for (std::size_t k = t; k < batch.size(); k += threads) {
            batch[k].signature = crypto::sign_message(keys[batch[k].seq % 4], batch[k].entry_hash);
          }
        });
      }
    }
    for (const store::AuditRow& r : batch) {
      if (!repo.insert_audit_row(r)) std::abort();
    }
    // Commits the batch and opens the next transaction at once. After the last batch that one is
    // empty, and the commit below the loop closes it.
    if (!db->commit() || !db->begin_immediate()) std::abort();
  }
  if (!db->commit()) std::abort();
  // Written after the final commit, so a build that aborts leaves no marker and the next run
  // starts over.
  std::ofstream out(done, std::ios::binary);
  out.write(reinterpret_cast<const char*>(c.genesis.data()), 32);
  return c;
}

// Builds or finds the chain on the first call and shares it for the rest of the process. The
// benchmarks call it before their timed loops, so building is not measured.
const Chain& chain() {
  static const Chain c = build_chain();
  return c;
}

void BM_VerifyChain(benchmark::State& state) {
  const Chain& c = chain();
  const auto workers = static_cast<std::size_t>(state.range(0));
  auto db = store::open_vault_db(c.db_path, db_key());
  if (!db) std::abort();
  std::uint64_t checked = 0;
  for (auto _ : state) {
    // There are two ways to fail: no result at all, or a result that names a failure in the chain.
    // Either ends the run, so a broken chain yields no speed figure.
    auto replay = app::verify_audit_chain(*db, c.genesis, app::VerifyOptions{workers});
    if (!replay || replay->failure) {
      state.SkipWithError("the chain did not verify");
      return;
    }
    checked += replay->entries_checked;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(checked));
  state.counters["workers"] = static_cast<double>(workers);
}
// One iteration is one walk of the whole chain. Real time is used because CPU time of the main
// thread would leave out the work of the other threads.
BENCHMARK(BM_VerifyChain)
    ->Arg(0)
    ->Arg(static_cast<std::int64_t>(app::VerifyOptions::machine_workers()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

// The walk on the machine's threads with its pages read ahead on `readers`
// read-only connections of their own (what unlock runs).
void BM_VerifyChainReadAhead(benchmark::State& state) {
  const Chain& c = chain();
  const store::DatabaseKey key = db_key();
  // Takes the path and key as well as the machine's settings; only the number of readers is then
  // replaced by the benchmark's argument.
  app::VerifyOptions options = app::machine_verify_options(c.db_path, key);
  options.readers = static_cast<std::size_t>(state.range(0));
  auto db = store::open_vault_db(c.db_path, key);
  if (!db) std::abort();
  std::uint64_t checked = 0;
  for (auto _ : state) {
    auto replay = app::verify_audit_chain(*db, c.genesis, options);
    if (!replay || replay->failure) {
      state.SkipWithError("the chain did not verify");
      return;
    }
    checked += replay->entries_checked;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(checked));
  state.counters["workers"] = static_cast<double>(options.workers);
  state.counters["readers"] = static_cast<double>(options.readers);
}
BENCHMARK(BM_VerifyChainReadAhead)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

using BenchClock = app::test_support::FakeClock;

// The administrator of the chain (member 0) verifying it from an open
// session: the walk on the machine's threads, then one audit.verified entry.
void BM_SessionVerifyAudit(benchmark::State& state) {
  const Chain& c = chain();
  // The suffix makes a sibling of the chain's directory, so the entry that verify_audit appends
  // never reaches the reused chain.
  const fs::path copy_dir = chain_dir().string() + "-session";
  fs::remove_all(copy_dir);
  fs::create_directories(copy_dir);
  fs::copy_file(c.db_path, copy_dir / "vault.db");
  auto db = store::open_vault_db(copy_dir / "vault.db", db_key());
  auto slot_key = crypto::generate_secret_key();
  auto agreement = crypto::generate_secret_key();
  if (!db || !slot_key || !agreement) std::abort();
  app::UnlockedVault v(std::move(*slot_key), crypto::load_signing_key(seed(10)),
                       std::move(*agreement), std::move(*db));
  v.member.user = {"member0", "Member 0", domain::StaffId{id_of(0x30, 0)}, domain::Role::Admin, {}};
  v.member.genesis_hash = c.genesis;
  v.vault.device_id = id_of(0x20, 0).bytes;
  // Later than the chain's last time: a million steps of 7 ms add only 7,000,000 to the start of
  // 1,700,000,000,000.
  v.vault.clock = std::make_shared<BenchClock>(1'800'000'000'000);
  app::Session session(std::move(v));
  std::uint64_t checked = 0;
  for (auto _ : state) {
    auto verified = app::verify_audit(session);
    if (!verified || !verified->ok) {
      state.SkipWithError("the chain did not verify");
      // Breaks instead of returning so that the copied directory is still removed below.
      break;
    }
    checked += verified->entries_checked;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(checked));
  fs::remove_all(copy_dir);
}
BENCHMARK(BM_SessionVerifyAudit)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(2);

// libsodium's verification alone over the chain's first entries (their hash,
// signature and key held in memory).
struct Triple {
  store::Bytes32 hash, key;
  store::Bytes64 sig;
};
// Loaded once under the static's initialisation guard: when several benchmark threads arrive
// together, one reads the page and the others wait for it.
const std::vector<Triple>& triples() {
  static const std::vector<Triple> t = [] {
    auto db = store::open_vault_db(chain().db_path, db_key());
    if (!db) std::abort();
    store::VaultRepo repo(*db);
    auto page = repo.select_audit_page_from(1, 20'000);
    if (!page) std::abort();
    std::vector<Triple> out;
    for (const auto& r : page->rows) out.push_back({r.entry_hash, r.signer_key, r.signature});
    return out;
  }();
  return t;
}

void BM_RawVerify(benchmark::State& state) {
  // Each benchmark thread may call this, since a repeated call returns 1 and only a negative
  // result is a failure.
  if (sodium_init() < 0) std::abort();
  const auto& t = triples();
  // Starts the threads at different entries, thread 3 at 2991 for example, and the modulo in the
  // loop wraps each around the list.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const Triple& x = t[i++ % t.size()];
    const int ok =
        crypto_sign_verify_detached(x.sig.data(), x.hash.data(), x.hash.size(), x.key.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawVerify)->Threads(1)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_RawVerify)
    ->Threads(static_cast<int>(app::VerifyOptions::machine_workers()))
    ->UseRealTime()
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
