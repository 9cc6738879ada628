// Backup of a vault of $HV_BENCH_VAULT_MIB MiB (default 1024) to two local
// folders, and the copy a restore makes of its database, each beside the
// same work done by the command-line tools: a VACUUM INTO snapshot with the
// sqlcipher tool, then cp and b3sum into each folder; and one cp plus one
// b3sum for the restore.

#include <hv/app/audit/entry.hpp>
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::app;

// Repeatable key bytes that wrap at 256: seed 0x11 starts at 17 * 7 = 119 and counts up by one.
std::array<std::uint8_t, 32> bytes32(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return b;
}

// Writes two lowercase digits per byte, high half first, so 10 becomes "0a". The sqlcipher key
// below relies on the leading zeros being kept.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

using BenchClock = app::test_support::FakeClock;

// The vault, built once per process.
struct BenchVault {
  fs::path root;
  store::VaultPaths paths;
  crypto::SecretKey32 vault_key = *crypto::load_secret_key(bytes32(0x11));
  crypto::SigningKey signer = crypto::load_signing_key(bytes32(0x22));
  domain::VaultId vault_id;
  domain::StaffId member;
  VaultLockShare lock;
  BenchClock clock;
  // Stays false on each early return of the constructor, and the benchmarks test it before they
  // use any other field.
  bool ok = false;

  BenchVault() {
    const char* env = std::getenv("HV_BENCH_VAULT_MIB");
    const std::uint64_t mib = env != nullptr ? std::strtoull(env, nullptr, 10) : 1024;
    root = fs::temp_directory_path() / "hv-app-bench";
    // The root has a fixed name, so what a killed run left behind is cleared here. Two processes
    // must not run this benchmark at once, as the second would delete the first one's vault.
    fs::remove_all(root);
    fs::create_directories(root);
    paths = store::resolve_vault_paths(root / "vault");
    fs::create_directories(paths.dir);
    vault_id.uuid.bytes = {0x1a, 0x2b, 0x3c, 0x4d, 1, 2, 0x43, 4, 0x85, 6, 7, 8, 9, 10, 11, 12};
    member.uuid.bytes = {0x30, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15};
    // The lock is taken before the database is opened and kept in a member, so it is held for as
    // long as the vault exists and can be shared with the session.
    auto held = store::acquire_vault_lock(paths);
    if (!held) return;
    lock = std::make_shared<store::VaultLock>(std::move(*held));
    auto key = derive_database_key(vault_key);
    auto db = store::open_vault_db(paths.database, *key);
    if (!db) return;
    store::VaultRepo repo(*db);
    store::PatientRow patient;
    patient.patient_id.fill(1);
    patient.key_epoch = 1;
    patient.wrapped_demographics_key.assign(72, 2);
    patient.wrapped_clinical_key.assign(72, 3);
    patient.demographics.assign(200, 4);
    // Generation 1 as eight big-endian bytes. It has to match h.generation in the header written
    // at the end.
    std::uint8_t gen[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    // The metadata, the patient and the first audit entry go in as one transaction, which the
    // commit after audit_append closes. The patient row comes before the versions that refer to
    // it.
    if (!db->begin_immediate() ||
        !repo.upsert_meta_value(store::kMetaVaultId,
                                {vault_id.uuid.bytes.begin(), vault_id.uuid.bytes.end()}) ||
        !repo.upsert_meta_value(store::kMetaHeaderGeneration, {gen, gen + 8}) ||
        !repo.insert_patient_row(patient)) {
      return;
    }
    store::Bytes16 device{};
    AuditEntryDraft d;
    d.action = "vault.created";
    d.actor_id = member;
    if (!audit_append(*db, device, signer, clock.now_ms(), d) || !db->commit()) return;
    // 64 KiB envelopes, 256 versions per transaction.
    const std::uint64_t rows = mib * 16;
    std::vector<std::uint8_t> envelope(65'536);
    for (std::size_t i = 0; i < envelope.size(); ++i)
      envelope[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    for (std::uint64_t n = 0; n < rows; ++n) {
      // Opens a transaction at each multiple of 256; the matching commit comes at the 256th row or
      // at the last one. With 300 rows the transactions cover 0 to 255 and 256 to 299.
      if (n % 256 == 0 && !db->begin_immediate()) return;
      store::RecordVersionRow v;
      // Spreads the row number over the first eight bytes, lowest first, so each version id is
      // unique: row 258 starts with 02 01. The record takes the same id, so each record has
      // exactly one version.
      for (int i = 0; i < 8; ++i)
        v.version_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
      v.version_id[15] = 0x77;
      v.record_id = v.version_id;
      v.patient_id.fill(1);
      v.kind_tag.fill(0x22);
      v.author_id = member.uuid.bytes;
      v.hlc_wall_ms = 1'700'000'000'000ULL + n;
      v.key_epoch = 1;
      // Changes one byte per row, so that neighbouring envelopes are not identical. The position
      // moves on with n and wraps after 65,536 rows.
      envelope[n % envelope.size()] ^= 0x5a;
      v.envelope = envelope;
      v.signature.fill(0x55);
      if (!repo.insert_record_version(v)) return;
      if ((n % 256 == 255 || n + 1 == rows) && !db->commit()) return;
    }
    store::VaultHeader h;
    h.vaultId = domain::format_entity_id(vault_id);
    h.genesis = std::string(64, 'a');
    h.generation = 1;
    h.slots.push_back(store::KeySlot{std::string(64, 'a'), domain::format_entity_id(member),
                                     store::SlotKdf{19456, 2, 1}, std::vector<std::uint8_t>(16, 1),
                                     std::vector<std::uint8_t>(100, 2)});
    // The header is written last, and only its success marks the vault as usable.
    ok = static_cast<bool>(store::write_vault_header(paths, h));
  }
  // Runs at process exit, because the vault is a function static. The constructor's database
  // connection is closed by then, while the lock member is released only after this body.
  ~BenchVault() { fs::remove_all(root); }
};

// Builds the vault on the first call, ahead of any timed loop. All four benchmarks share it,
// including the folders under its root, so what one leaves there the next one finds.
BenchVault& vault() {
  static BenchVault v;
  return v;
}

// Answers the backup code from the BenchVault it refers to, which must outlive it. Destinations
// and finished backups are kept in memory only and vanish with the object.
class Session final : public BackupSession {
 public:
  explicit Session(BenchVault& v) : m_v(v) {}
  const store::VaultPaths& vault_paths() const override { return m_v.paths; }
  domain::VaultId vault_id() const override { return m_v.vault_id; }
  crypto::Digest32 genesis() const override { return bytes32(0xaa); }
  domain::StaffId member_id() const override { return m_v.member; }
  bool member_is_admin() const override { return true; }
  const crypto::SigningKey& signing_key() const override { return m_v.signer; }
  const crypto::SecretKey32& vault_key() const override { return m_v.vault_key; }
  std::uint64_t serial() const override { return 1; }
  const Clock& clock() const override { return m_v.clock; }
  VaultLockShare vault_lock() const override { return m_v.lock; }
  const std::vector<std::string>& backup_destinations() const override { return m_dest; }
  void replace_backup_destinations(std::vector<std::string> d) override { m_dest = d; }
  const std::vector<BackupRecord>& backups() const override { return m_backups; }
  void add_backup(BackupRecord b) override { m_backups.push_back(b); }
  bool audit_failed() const override { return false; }
  // The audit entry is not part of the measured work.
  AppResult<store::AuditRow> append_audit_in_transaction(AuditEntryDraft) override {
    // Reports success with an empty row and writes nothing, so this step adds no entry to the
    // vault's database.
    return store::AuditRow{};
  }

 private:
  BenchVault& m_v;
  std::vector<std::string> m_dest;
  std::vector<BackupRecord> m_backups;
};

class App final : public BackupApp {
 public:
  explicit App(BenchVault& v) : m_session(v) {}
  BackupRunnerState& backup_runner() override { return m_runner; }
  bool update_installing() const override { return false; }
  // The guard carries the lock together with the session pointer, so the session is reachable
  // through it only while the mutex is held.
  BackupSessionGuard lock_session_slot() override {
    return {std::unique_lock<std::mutex>(m_mutex), &m_session};
  }
  hv::Timestamp wall_clock_now() const override { return {1'750'000'000, 0}; }

 private:
  Session m_session;
  BackupRunnerState m_runner;
  std::mutex m_mutex;
};

// Leaves both folders existing and empty, whatever an earlier iteration or benchmark stored in
// them.
void reset_destinations(const fs::path& a, const fs::path& b) {
  fs::remove_all(a);
  fs::remove_all(b);
  fs::create_directories(a);
  fs::create_directories(b);
}

void BM_BackupTwoFolders(benchmark::State& state) {
  BenchVault& v = vault();
  if (!v.ok) {
    state.SkipWithError("vault not built");
    return;
  }
  const fs::path a = v.root / "a", b = v.root / "b";
  App app(v);
  for (auto _ : state) {
    // Emptying the folders and flushing pending writes happen off the clock; otherwise the timed
    // part would also pay for writes left over from earlier work.
    state.PauseTiming();
    reset_destinations(a, b);
    (void)std::system("sync");
    state.ResumeTiming();
    // A run that returns without an error can still have stored fewer copies, so the count is
    // checked against the two folders.
    auto run = run_backup(app, std::vector<std::string>{a.string(), b.string()}, true);
    if (!run || run->stored != 2) state.SkipWithError("backup failed");
  }
  // Counts the database size once per iteration, although two copies are written. The tools'
  // benchmark counts the same way, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) *
                                                    fs::file_size(v.paths.database)));
}

// The floor: the tools do the same work with the same flushes.
void BM_ToolsBackupTwoFolders(benchmark::State& state) {
  BenchVault& v = vault();
  if (!v.ok || std::system("command -v sqlcipher >/dev/null && command -v b3sum >/dev/null") != 0) {
    state.SkipWithError("tools missing");
    return;
  }
  const fs::path a = v.root / "a", b = v.root / "b", snap = v.root / "snap.db";
  auto key = derive_database_key(v.vault_key);
  const fs::path sql = v.root / "vacuum.sql";
  // The x'...' form hands sqlcipher the raw key, so no passphrase derivation is added to the
  // tool's time. The temporary stream closes at the end of this statement, which puts the whole
  // script on disk before the shell reads it.
  std::ofstream(sql) << "PRAGMA key = \"x'" << hex(key->bytes()) << "'\";\nVACUUM INTO '"
                     << snap.string() << "';\n";
  // Joined with && so that a failure in any step gives a nonzero status. The single quotes allow
  // spaces in the paths, but a path must not itself contain a single quote.
  const std::string copy_a = "cp '" + snap.string() + "' '" + a.string() + "/vault.db' && sync '" +
                             a.string() + "/vault.db' && b3sum --no-names '" + a.string() +
                             "/vault.db' >/dev/null";
  const std::string copy_b = "cp '" + snap.string() + "' '" + b.string() + "/vault.db' && sync '" +
                             b.string() + "/vault.db' && b3sum --no-names '" + b.string() +
                             "/vault.db' >/dev/null";
  const std::string vacuum = "sqlcipher -batch '" + v.paths.database.string() + "' < '" +
                             sql.string() + "' >/dev/null && sync '" + snap.string() +
                             "' && b3sum --no-names '" + snap.string() + "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    reset_destinations(a, b);
    // VACUUM INTO refuses a target file that already has content, so the last iteration's snapshot
    // has to go first.
    fs::remove(snap);
    (void)std::system("sync");
    state.ResumeTiming();
    // The order matters: both copies read the snapshot that the first command writes, and || stops
    // at the first failure.
    if (std::system(vacuum.c_str()) != 0 || std::system(copy_a.c_str()) != 0 ||
        std::system(copy_b.c_str()) != 0) {
      state.SkipWithError("tool failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) *
                                                    fs::file_size(v.paths.database)));
}

// The copy of a restore: vault.db and vault.header into the restore folder,
// flushed and hashed again (the unlock and audit checks come on top).
void BM_RestoreCopy(benchmark::State& state) {
  BenchVault& v = vault();
  if (!v.ok) {
    state.SkipWithError("vault not built");
    return;
  }
  const fs::path a = v.root / "a", b = v.root / "b";
  // Clears what BM_BackupTwoFolders left. The backup made next stays in folder a after this
  // benchmark, and BM_ToolsRestoreCopy reads it there.
  reset_destinations(a, b);
  App app(v);
  auto run = run_backup(app, std::vector<std::string>{a.string()}, true);
  if (!run || run->stored != 1) {
    state.SkipWithError("backup failed");
    return;
  }
  // Folder a was emptied just before this single backup, so its first entry is taken as the
  // backup's folder.
  fs::path folder = fs::directory_iterator(a)->path();
  auto manifest = read_backup_folder(folder);
  if (!manifest) {
    state.SkipWithError("backup unreadable");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration prepares its restore folder off the clock, so only the copying is measured.
    auto restore = prepare_restore_folder(v.paths);
    (void)std::system("sync");
    state.ResumeTiming();
    // The test of restore comes first because the calls after it dereference it. The header goes
    // before the database, and a failed step skips the rest.
    if (!restore ||
        !copy_backup_into_restore_folder(restore->folder(), folder, "vault.header",
                                         manifest->header) ||
        !copy_backup_into_restore_folder(restore->folder(), folder, "vault.db",
                                         manifest->database)) {
      state.SkipWithError("copy failed");
    }
  }
  // Only the database is counted; the header is copied in the timed part but left out of the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) *
                                                    manifest->database.size));
}

void BM_ToolsRestoreCopy(benchmark::State& state) {
  BenchVault& v = vault();
  if (!v.ok || std::system("command -v b3sum >/dev/null") != 0) {
    state.SkipWithError("tools missing");
    return;
  }
  const fs::path a = v.root / "a";
  // The existence test has to come first, since is_empty throws on a missing path. Selecting this
  // benchmark alone ends here, because nothing has filled folder a.
  if (!fs::exists(a) || fs::is_empty(a)) {
    state.SkipWithError("run BM_RestoreCopy first");
    return;
  }
  const fs::path folder = fs::directory_iterator(a)->path();
  const fs::path target = v.root / "restore-tools.db";
  const std::string copy = "cp '" + (folder / "vault.db").string() + "' '" + target.string() +
                           "' && sync '" + target.string() + "' && b3sum --no-names '" +
                           target.string() + "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    // Removed off the clock so that cp creates a new file each time instead of overwriting the old
    // one.
    fs::remove(target);
    (void)std::system("sync");
    state.ResumeTiming();
    if (std::system(copy.c_str()) != 0) state.SkipWithError("tool failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::uint64_t>(state.iterations()) *
                                                    fs::file_size(folder / "vault.db")));
}

// Benchmarks run in the order they are registered, and BM_RestoreCopy must stay ahead of
// BM_ToolsRestoreCopy, which needs its backup. Real time is needed because the tools work in child
// processes, whose CPU time is not counted for this one.
BENCHMARK(BM_BackupTwoFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolsBackupTwoFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RestoreCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ToolsRestoreCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
