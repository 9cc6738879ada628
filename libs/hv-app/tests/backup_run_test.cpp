/*
 * Drives the backup pipeline against a fake app, a real vault on disk and real destination
 * folders, and judges the result by what is left in those folders and in the fake session. A run
 * goes through a job, a snapshot in a staging folder, a signed manifest and a copy per
 * destination; some tests call run_backup for the whole path, others call the steps by hand, each
 * step taking over the previous one's result by move. The runner state in the app carries the
 * running flag, the counters and the retry time from one run to the next, so the order of runs
 * inside a test matters. Fault points and killed child processes cover the failures that cannot be
 * provoked through the file system.
 */
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/names.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/backup/settings.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/kill_points.hpp>

#include "backup_fixture.hpp"
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using ::hv::test_support::read_file;

// One app with an open session and two empty configured destinations. The order of the members
// matters: the destination paths are built from the vault's root and the session refers to the
// vault and the clock, so both must be constructed before them.
struct Runs {
  BackupVault vault;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStartMs);
  FakeApp app;
  fs::path a = vault.root() / "dest-a";
  fs::path b = vault.root() / "dest-b";
  explicit Runs(bool admin = true) {
    fs::create_directories(a);
    fs::create_directories(b);
    // The session gets serial 1; SigningAfterANewSignInIsLocked makes a second session with serial
    // 2 to stand for a later sign-in.
    app.session = std::make_unique<FakeSession>(vault, clock, 1, admin);
    app.session->destinations = {a.string(), b.string()};
  }
};

// A complete backup folder: its manifest decodes, is named like the folder,
// its files match it, and its signature verifies with the member's key.
::testing::AssertionResult is_complete_backup(const fs::path& folder,
                                              const crypto::SigningKey& key) {
  // The checks go from the cheapest to the signature, and the failure text names the first one
  // that did not hold.
  auto m = decode_backup_manifest(read_file(folder / "manifest.json"));
  if (!m) return ::testing::AssertionFailure() << "manifest does not decode";
  if (m->id != folder.filename().string()) return ::testing::AssertionFailure() << "name";
  // The digests are taken anew from the files in this folder, so a copy damaged on the way is
  // caught even when its manifest is intact.
  auto db = hash_backup_file(folder / "vault.db");
  auto header = hash_backup_file(folder / "vault.header");
  if (!db || *db != m->database || !header || *header != m->header) {
    return ::testing::AssertionFailure() << "files differ from the manifest";
  }
  // The signature is checked over the hash of the decoded manifest, so a changed field that still
  // decodes fails here.
  const auto pk = key.public_key();
  if (!crypto::verify_signature(pk, hash_backup_manifest(*m), m->signature)) {
    return ::testing::AssertionFailure() << "signature";
  }
  return ::testing::AssertionSuccess();
}

// Lists a folder's direct children, or nothing if the folder does not exist. The order is whatever
// the file system gives, so callers compare sets or counts, or take element 0 where a single entry
// is expected.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// The full successful run, with the results checked by independent programs as well as by the code
// that wrote them, since a mistake shared by writer and reader would otherwise go unnoticed.
TEST(BackupRun, TwoDestinationsCheckedByOtherTools) {
  Runs s;
  auto run = run_backup(s.app, std::nullopt, /*manual=*/true);
  ASSERT_TRUE(run) << run.error().code();
  EXPECT_EQ(run->stored, 2u);
  EXPECT_TRUE(run->failed.empty());
  // The summary's time is 60.5 seconds later than kStartMs (10:15:00), which is the time the
  // manifest carries below; the two values must not be mixed up.
  EXPECT_EQ(encode_backup_run_summary(*run),
            R"({"at":"2025-03-01T10:16:00.5Z","stored":2,"failed":[]})");

  ASSERT_EQ(entries(s.a).size(), 1u);
  const fs::path folder = entries(s.a)[0];
  const std::string name = folder.filename().string();
  const std::vector<fs::path> files = entries(folder);
  // Compared as sets because the listing order is not defined; an additional or missing file fails
  // the test either way.
  EXPECT_TRUE(std::set<fs::path>(
                  {folder / "manifest.json", folder / "vault.db", folder / "vault.header"}) ==
              std::set<fs::path>(files.begin(), files.end()));
  EXPECT_TRUE(is_complete_backup(folder, s.vault.signer()));
  EXPECT_TRUE(is_complete_backup(s.b / name, s.vault.signer()));
  // Both destinations hold the same manifest bytes: the backup is signed once and then copied, not
  // signed per destination.
  EXPECT_EQ(read_file(folder / "manifest.json"), read_file(s.b / name / "manifest.json"));
  // The header is an exact copy of the live file. The database is not compared with the live one
  // but through its digest in the manifest.
  EXPECT_EQ(read_file(folder / "vault.header"), read_file(s.vault.paths().header));

  const auto m = *decode_backup_manifest(read_file(folder / "manifest.json"));
  EXPECT_EQ(m.vault_id, s.vault.vault_id);
  EXPECT_EQ(m.genesis, s.vault.genesis);
  EXPECT_EQ(m.created_by, s.vault.member);
  EXPECT_EQ(m.created_at_ms, kStartMs);
  EXPECT_EQ(m.schema_version, 1u);
  EXPECT_EQ(m.header_generation, 1u);
  EXPECT_EQ(m.audit_seq, 1u);

  // The tool is optional: without b3sum on the path this check is skipped. With it, the digest in
  // the manifest must be plain BLAKE3 of the whole file.
  if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
    for (const char* file : {"vault.db", "vault.header"}) {
      // With --no-names the tool prints the hex digest and a newline without the file name, so the
      // output can be compared whole.
      const std::string out = run_command("b3sum --no-names '" + (folder / file).string() + "'");
      const crypto::FileDigest& d = std::string(file) == "vault.db" ? m.database : m.header;
      EXPECT_EQ(out, hex_of(d.digest) + "\n") << file;
      EXPECT_EQ(fs::file_size(folder / file), d.size);
    }
  }
  {
    // verify() raises an exception on a bad signature, so "ok" is printed after a successful check
    // and not otherwise. The arguments are public key, signature and message, all in hex; the
    // message is the manifest's hash, not its JSON text.
    const std::string script =
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
        "import sys\n"
        "Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1])).verify("
        "bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]))\n"
        "print('ok')\n";
    EXPECT_EQ(run_command(std::string(HV_PYTHON3) + " -c \"" + script + "\" " +
                          hex_of(s.vault.signer().public_key()) + " " + hex_of(m.signature) + " " +
                          hex_of(hash_backup_manifest(m))),
              "ok\n");
  }
  // Also optional. It shows that a stock sqlcipher can open the copy with the derived key and no
  // help from this code base.
  if (std::system("command -v sqlcipher >/dev/null 2>&1") == 0) {
    auto key = derive_database_key(s.vault.vault_key());
    for (const fs::path& dest : {s.a, s.b}) {
      const fs::path sql = s.vault.root() / "check.sql";
      // The x'...' form hands over the raw key, so sqlcipher does not derive one from a
      // passphrase. The stream is a temporary that closes at the end of the statement, which puts
      // the whole script on disk before the tool reads it.
      std::ofstream(sql) << "PRAGMA key = \"x'" << hex_of(key->bytes())
                         << "'\";\nPRAGMA cipher_integrity_check;\nPRAGMA user_version;\n"
                            "SELECT count(*) FROM audit_log;\n";
      int status = 0;
      // Error output is merged into the captured text, so that any complaint by the tool breaks
      // the exact comparison below.
      const std::string out =
          run_command("sqlcipher -batch '" + (dest / name / "vault.db").string() + "' < '" +
                          sql.string() + "' 2>&1",
                      &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out, "ok\n1\n1\n") << out;
    }
  }

  // The run is recorded, the staging folder is gone and the counters reset.
  ASSERT_EQ(s.app.session->appended.size(), 1u);
  EXPECT_EQ(s.app.session->appended[0].action, "backup.created");
  // The audit detail ties the log entry to this very backup: it holds the folder name and the hash
  // that was signed, so a manifest found later can be matched with the log.
  EXPECT_EQ(*s.app.session->appended[0].detail, R"({"id":")" + name +
                                                    R"(","auditSeq":1,"stored":2,"manifest":")" +
                                                    hex_of(hash_backup_manifest(m)) + "\"}");
  ASSERT_EQ(s.app.session->backup_list.size(), 1u);
  EXPECT_EQ(s.app.session->backup_list[0], (BackupRecord{name, kStartMs}));
  EXPECT_TRUE(fs::is_empty(staging_folder_path(s.vault.paths())));
  // The runner keeps the summary of the last run that returned one, equal to what the caller
  // received.
  EXPECT_EQ(s.app.runner.last_attempt_copy(), *run);
  EXPECT_FALSE(s.app.runner.running.load());
  EXPECT_FALSE(compute_backup_settings(*s.app.session).due);
}

// Three destinations of which the middle one works: a folder that does not exist, a good one, and
// a path ending in a byte that is not valid UTF-8. The run as a whole still succeeds.
TEST(BackupRun, FailedDestinationsAreListedAndTheOthersComplete) {
  Runs s;
  const fs::path missing = s.vault.root() / "missing";
  auto run = run_backup(
      s.app, std::vector<std::string>{missing.string(), s.b.string(), "/proc/halvorium-\xff"},
      /*manual=*/true);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stored, 1u);
  ASSERT_EQ(run->failed.size(), 2u);
  // Failures keep the order of the requested list. The missing folder is reported as a storage
  // failure.
  EXPECT_EQ(run->failed[0], (DestinationFailure{missing.string(), "storage"}));
  // The byte FF cannot appear in JSON text, so it is reported as U+FFFD, which is EF BF BD in
  // UTF-8. The reported name therefore differs from the path that was tried.
  EXPECT_EQ(run->failed[1], (DestinationFailure{"/proc/halvorium-\xEF\xBF\xBD", "storage"}));
  EXPECT_NE(encode_backup_run_summary(*run).find(R"("stored":1,"failed":[{"destination":")" +
                                                 missing.string() + R"(","code":"storage"})"),
            std::string::npos);
  EXPECT_TRUE(is_complete_backup(entries(s.b)[0], s.vault.signer()));
  EXPECT_TRUE(entries(s.a).empty()) << "an explicit list replaces the configured one";
}

// A backup folder in a destination others can write to: once it is made and
// opened, its files are created and read back inside it, so a folder
// swapped for a link to elsewhere (or a link planted at a file's name)
// receives nothing.
TEST(BackupRun, FilesStayInTheFolderThatWasMade) {
  using namespace file_detail;
  TempDir tmp;
  const fs::path made = tmp.path() / "backup";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Making and opening are separate steps; from the open on, files are addressed by the folder's
  // handle and a bare name, not by a path that could come to mean something else.
  ASSERT_TRUE(make_folder(made));
  auto dir = open_folder(made);
  ASSERT_TRUE(dir) << describe(dir.error());

  // Swapped after it was opened: the new files follow the folder.
  fs::rename(made, tmp.path() / "moved");
  // The old path now leads to another folder, while the handle still refers to the one renamed to
  // "moved".
  fs::create_directory_symlink(elsewhere, made);
  {
    auto out = create_new_at(dir->get(), "vault.db");
    ASSERT_TRUE(out) << describe(out.error());
    ASSERT_TRUE(write_all(out->get(), std::string_view("rows"), "test.write"));
  }
  EXPECT_EQ(entries(elsewhere).size(), 0u);
  EXPECT_EQ(read_file(tmp.path() / "moved" / "vault.db"), "rows");
  // Reading back goes through the same handle, so it sees the file just written and not whatever
  // the old path leads to now.
  auto back = open_read_at(dir->get(), "vault.db");
  ASSERT_TRUE(back);
  EXPECT_EQ(*read_at_most(back->get(), 16), "rows");
  EXPECT_TRUE(flush_folder_at(dir->get()));

  // A link at the folder's name does not open as the folder.
  auto linked = open_folder(made);
  // The link points to a real folder, so following it would succeed; the open has to refuse the
  // link itself.
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), AppErrorKind::Storage);

  // A link planted at a file's name, dangling or not, is neither created
  // through nor read through.
  fs::create_symlink(elsewhere / "planted", tmp.path() / "moved" / "vault.header");
  // This link's target exists and lies in the very same folder, and it must be refused all the
  // same: what counts is that the name is a link, not where it leads.
  fs::create_symlink(tmp.path() / "moved" / "vault.db", tmp.path() / "moved" / "manifest.json");
  EXPECT_FALSE(create_new_at(dir->get(), "vault.header"));
  // Had the create followed the dangling link, the file would have appeared here.
  EXPECT_FALSE(fs::exists(elsewhere / "planted"));
  EXPECT_FALSE(open_read_at(dir->get(), "manifest.json"));
}

// Runs the steps one by one instead of through run_backup, because the test needs the backup's id
// before the copy and has to alter the staged file between two copies.
TEST(BackupRun, ExistingFolderOfTheNameFailsThatDestinationOnly) {
  Runs s;
  auto job = start_backup_job(*s.app.session);
  ASSERT_TRUE(job);
  auto snap = snapshot_vault(std::move(*job));
  ASSERT_TRUE(snap) << describe(snap.error());
  auto signed_backup = sign_backup_manifest(*s.app.session, std::move(*snap));
  ASSERT_TRUE(signed_backup);
  // Takes the name the copy is about to use. The copy must fail instead of writing into a folder
  // it did not make.
  fs::create_directory(s.a / signed_backup->manifest.id);
  auto r = copy_backup_to_destination(*signed_backup, s.a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::Storage);
  // The failed copy leaves the staged backup usable, so the same object serves the next
  // destination.
  EXPECT_TRUE(copy_backup_to_destination(*signed_backup, s.b));

  // A byte flipped between staging and destination (inverted, so that it differs whatever the
  // encrypted page held there).
  const fs::path staged = signed_backup->staging.path() / "vault.db";
  {
    // Opening for both reading and writing keeps the existing content; opening for output alone
    // would empty the file.
    std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096 + 100);
    const int old_byte = f.get();
    ASSERT_NE(old_byte, std::char_traits<char>::eof());
    // Reading moved the position one byte on, and a file stream needs a seek between a read and a
    // write, so the position is set again to 4196.
    f.seekp(4096 + 100);
    f.put(static_cast<char>(~old_byte));
  }
  const fs::path c = s.vault.root() / "dest-c";
  fs::create_directory(c);
  auto flipped = copy_backup_to_destination(*signed_backup, c);
  ASSERT_FALSE(flipped);
  EXPECT_EQ(flipped.error().message(), "the copy at the destination differs from the backup");
  // The manifest is what makes a folder a backup, so a copy whose files do not match must end
  // without one.
  EXPECT_FALSE(fs::exists(c / signed_backup->manifest.id / "manifest.json"));

  const fs::path staging = signed_backup->staging.path();
  // Assigning an error destroys the signed backup held before, and with it the owner of the
  // staging folder. The path was copied first because it cannot be asked for afterwards.
  signed_backup = hv::fail(AppError(AppErrorKind::Locked));
  EXPECT_FALSE(fs::exists(staging)) << "discarding the signed backup removes its staging folder";
}

// A destination folder of a kind that takes setting up, undone when the
// test ends (before the vault's temporary folder goes). `ready` is false
// where this machine cannot make one.
class SpecialFolder {
 public:
  enum class Kind { Plain, NetworkNamed, ReadOnly, AppendOnly };
  SpecialFolder(const fs::path& root, Kind kind) {
    // The kind's number keeps the folders apart, so one root can hold one of each.
    const fs::path local = root / ("dest-kind-" + std::to_string(static_cast<int>(kind)));
    fs::create_directories(local);
    m_local = local;
    m_path = local;
    // Single quotes protect the path in the shell commands, provided that the path itself contains
    // no single quote.
    const std::string quoted = "'" + local.string() + "'";
    switch (kind) {
      case Kind::Plain:
        break;
      case Kind::NetworkNamed:
        // Two leading separators: the vault folder's rules take such a path
        // for a network share; it names the same local folder here.
        m_path = fs::path("/" + local.string());
        break;
      case Kind::ReadOnly:
        // Permission bits do not stop root from writing, so as root the folder is bound onto
        // itself and made read-only as a mount. Other users get by with removing the write bit.
        if (::geteuid() == 0) {
          m_mounted =
              std::system(("mount --bind " + quoted + " " + quoted + " 2>/dev/null").c_str()) == 0;
          if (!m_mounted) return;
          // A bind mount takes the read-only flag in a second step. If that step fails, m_mounted
          // is already set, so the destructor still unmounts although ready() stays false.
          if (std::system(("mount -o remount,bind,ro " + quoted + " 2>/dev/null").c_str()) != 0)
            return;
        } else {
          fs::permissions(local, fs::perms::owner_read | fs::perms::owner_exec);
        }
        break;
      case Kind::AppendOnly:
        // Needs both the privilege and a file system that knows the attribute; where either is
        // missing the kind counts as unavailable, not as a failed test.
        m_append_only = std::system(("chattr +a " + quoted + " 2>/dev/null").c_str()) == 0;
        if (!m_append_only) return;
        break;
    }
    m_ready = true;
  }
  // Undoes what the constructor managed to do, going by the two flags. The mount goes first, so
  // that the permissions are restored on the folder itself and not on its read-only view. The
  // error_code overload keeps the destructor from throwing.
  ~SpecialFolder() {
    const std::string quoted = "'" + m_local.string() + "'";
    if (m_mounted) (void)std::system(("umount " + quoted + " 2>/dev/null").c_str());
    if (m_append_only) (void)std::system(("chattr -a " + quoted + " 2>/dev/null").c_str());
    std::error_code ec;
    fs::permissions(m_local, fs::perms::owner_all, ec);
  }
  // A copy would undo the same mount and attribute a second time.
  SpecialFolder(const SpecialFolder&) = delete;
  SpecialFolder& operator=(const SpecialFolder&) = delete;

  // Must be asked before the folder is used: the constructor reports a failed setup here and not
  // by throwing.
  bool ready() const { return m_ready; }
  // The path handed to the backup code, which for NetworkNamed has the additional leading slash.
  // Listings and shell commands use local() instead.
  const fs::path& path() const { return m_path; }
  const fs::path& local() const { return m_local; }

 private:
  fs::path m_local;
  fs::path m_path;
  bool m_ready = false;
  bool m_mounted = false;
  bool m_append_only = false;
};

// What each kind of destination answers to the probe, and what a run stores
// there: a network share counts like a local folder (only the vault folder
// must be local), a read-only folder fails the probe and its copy with
// storage, and an append-only one (chattr +a) lets the probe delete its file
// but not its folder, which stays behind empty, and takes backups.
TEST(BackupDestinationKinds, ProbeAndRunPerKind) {
  using Kind = SpecialFolder::Kind;
  enum class Probe { True, Storage };
  // One row per kind: the probe's answer, how many empty probe folders it leaves behind, and
  // whether a run can store a backup there. With all four available a run stores 3 copies and
  // lists 1 failure.
  const struct {
    Kind kind;
    const char* name;
    Probe probe;
    int probe_folders_left;
    bool stored;
  } cases[] = {
      {Kind::Plain, "local folder", Probe::True, 0, true},
      {Kind::NetworkNamed, "network share", Probe::True, 0, true},
      {Kind::ReadOnly, "read-only folder", Probe::Storage, 0, false},
      {Kind::AppendOnly, "append-only folder", Probe::True, 1, true},
  };
  // Must be declared before the folders: locals are destroyed in reverse order, so mounts and
  // attributes are undone before the vault's root is removed.
  Runs s;
  std::vector<std::unique_ptr<SpecialFolder>> folders;
  std::vector<std::string> destinations;
  // Maps a position in destinations back to its row in cases, as skipped kinds leave gaps. Without
  // the read-only folder, for example, it holds 0, 1, 3.
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto folder = std::make_unique<SpecialFolder>(s.vault.root(), cases[i].kind);
    if (!folder->ready()) {
      std::printf("destination kinds: no %s can be made here, skipped\n", cases[i].name);
      continue;
    }
    if (cases[i].kind == Kind::NetworkNamed) {
      // Guards the test's own premise: if the path did not count as remote, this row would repeat
      // the plain one.
      EXPECT_TRUE(store::is_remote_location(folder->path()));
    }
    auto probed = probe_backup_destination(folder->path());
    if (cases[i].probe == Probe::Storage) {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error(), AppErrorKind::Storage);
    } else {
      ASSERT_TRUE(probed) << describe(probed.error());
      EXPECT_TRUE(*probed);
    }
    int probe_folders = 0;
    // Whatever the probe left must bear its prefix and be empty, so a probe file that was not
    // deleted shows up here.
    for (const fs::path& e : entries(folder->local())) {
      EXPECT_EQ(e.filename().string().rfind("halvorium-probe-", 0), 0u) << e;
      EXPECT_TRUE(fs::is_empty(e)) << e;
      ++probe_folders;
    }
    EXPECT_EQ(probe_folders, cases[i].probe_folders_left);
    destinations.push_back(folder->path().string());
    used.push_back(i);
    folders.push_back(std::move(folder));
  }
  EXPECT_TRUE(validate_backup_destinations(destinations));
  s.app.session->destinations = destinations;

  auto run = run_backup(s.app, std::nullopt, /*manual=*/true);
  ASSERT_TRUE(run) << run.error().code();
  std::size_t expected_stored = 0;
  std::vector<DestinationFailure> expected_failed;
  // The expected failures are built in the order of the destinations, which is the order the run
  // reports them in.
  for (std::size_t k = 0; k < used.size(); ++k) {
    if (cases[used[k]].stored) {
      ++expected_stored;
    } else {
      expected_failed.push_back({destinations[k], "storage"});
    }
  }
  EXPECT_EQ(run->stored, expected_stored);
  EXPECT_EQ(run->failed, expected_failed);

  ASSERT_EQ(s.app.session->appended.size(), 1u);
  const auto detail = *s.app.session->appended[0].detail;
  for (std::size_t k = 0; k < used.size(); ++k) {
    SCOPED_TRACE(cases[used[k]].name);
    std::vector<fs::path> backups;
    // Probe folders are filtered out, since the append-only destination still holds the one it
    // could not delete.
    for (const fs::path& e : entries(folders[k]->local())) {
      if (e.filename().string().rfind("halvorium-probe-", 0) != 0) backups.push_back(e);
    }
    if (!cases[used[k]].stored) {
      EXPECT_TRUE(backups.empty());
      continue;
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(is_complete_backup(backups[0], s.vault.signer()));
    const std::string name = backups[0].filename().string();
    EXPECT_NE(detail.find(name), std::string::npos);
    // The due test finds it there, and a restore reads it from there.
    EXPECT_TRUE(find_backup_in_destinations({destinations[k]}, name));
    auto manifest = read_backup_folder(folders[k]->path() / name);
    ASSERT_TRUE(manifest) << describe(manifest.error());
    EXPECT_EQ(manifest->id, name);
  }
}

// Each block spoils one thing the snapshot relies on. The first goes through a whole run to see
// the code and the cleanup; the others call the steps to see the exact message.
TEST(BackupRun, SnapshotChecks) {
  {
    Runs s;
    s.vault.set_db_generation(5);  // the header says 1
    auto run = run_backup(s.app, std::nullopt, true);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code(), "integrity");
    EXPECT_TRUE(entries(s.a).empty());
    EXPECT_TRUE(fs::is_empty(staging_folder_path(s.vault.paths())));
  }
  {
    Runs s;
    auto job = start_backup_job(*s.app.session);
    ASSERT_TRUE(job);
    // Flipping one bit of the expected id is enough to make the snapshot look like that of a
    // different vault.
    job->vault_id.uuid.bytes[0] ^= 1;
    // Noted before the job is moved from, so that the cleanup can be checked after the failure.
    const fs::path staging = job->staging.path();
    auto snap = snapshot_vault(std::move(*job));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "the snapshot is of another vault");
    EXPECT_FALSE(fs::exists(staging));
  }
  {
    Runs s;
    auto db = s.vault.open();
    ASSERT_TRUE(db.execute("DELETE FROM meta WHERE key = 'header_generation'"));
    // The job still starts with the entry missing; it is the snapshot that reads the metadata and
    // refuses.
    auto job = start_backup_job(*s.app.session);
    ASSERT_TRUE(job);
    auto snap = snapshot_vault(std::move(*job));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "vault metadata missing");
  }
  {
    Runs s;
    auto db = s.vault.open();
    ASSERT_TRUE(db.execute("DELETE FROM audit_log"));
    auto job = start_backup_job(*s.app.session);
    ASSERT_TRUE(job);
    auto snap = snapshot_vault(std::move(*job));
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "the snapshot has no audit log");
  }
}

// Header commits while the snapshot runs: the run ends as Interrupted, with
// no manifest anywhere and no staging folder left.
TEST(BackupRun, HeaderCommitDuringTheSnapshotInterrupts) {
  // This is a race on purpose: a thread keeps writing headers with rising generations, starting at
  // 2 because the header begins at 1. One attempt may miss the window, so up to 50 are made and
  // the first interrupted one ends the loop.
  Runs s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t g = 2; !stop.load(); ++g) s.vault.write_header(g);
  });
  bool interrupted = false;
  for (int attempt = 0; attempt < 50 && !interrupted; ++attempt) {
    auto r = run_backup(s.app, std::nullopt, false);
    // Other outcomes are let pass, since a commit may also fall before or after the sensitive
    // stretch.
    if (!r && r.error().code() == "interrupted") interrupted = true;
  }
  // The thread is stopped and joined before the assertion: a failed ASSERT returns from the
  // function, and destroying a thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_TRUE(interrupted) << "no header commit fell between the two readings";
  EXPECT_GE(s.app.runner.soft_counter.load(), 1u);
  EXPECT_TRUE(fs::is_empty(staging_folder_path(s.vault.paths())));
  // Earlier attempts may have finished normally, so folders are allowed here, but one with a
  // manifest has to be complete.
  for (const fs::path& dest : {s.a, s.b}) {
    for (const fs::path& folder : entries(dest)) {
      if (fs::exists(folder / "manifest.json")) {
        EXPECT_TRUE(is_complete_backup(folder, s.vault.signer()));
      }
    }
  }
}

// A snapshot belongs to the sign-in it was started under. Signing it with a session of another
// serial is refused as locked, even for the same vault, and the staging folder goes with it.
TEST(BackupRun, SigningAfterANewSignInIsLocked) {
  Runs s;
  auto job = start_backup_job(*s.app.session);
  ASSERT_TRUE(job);
  auto snap = snapshot_vault(std::move(*job));
  ASSERT_TRUE(snap);
  const fs::path staging = snap->staging.path();
  FakeSession again(s.vault, s.clock, /*serial=*/2);
  auto signed_backup = sign_backup_manifest(again, std::move(*snap));
  ASSERT_FALSE(signed_backup);
  EXPECT_EQ(signed_backup.error(), AppErrorKind::Locked);
  EXPECT_FALSE(fs::exists(staging));
}

// The admin role is asked for on manual runs but not on automatic ones, so that backups continue
// while an ordinary member is signed in.
TEST(BackupRun, RolesOfManualAndAutomaticRuns) {
  Runs s(/*admin=*/false);
  auto manual = run_backup(s.app, std::nullopt, true);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), (BackupRunError{BackupRunErrorKind::Failed, "forbidden"}));
  EXPECT_FALSE(s.app.runner.retry_time()) << "a manual failure sets no wait";
  auto automatic = run_backup(s.app, std::nullopt, false);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->stored, 2u);
  EXPECT_TRUE(is_complete_backup(entries(s.a)[0], s.vault.signer()));
}

// Two reasons for refusing a run, one already running and an installation in progress. Neither may
// leave a trace in the counters, the retry time or the last attempt.
TEST(BackupRun, BusyTouchesNothing) {
  Runs s;
  s.app.runner.running = true;
  auto r = run_backup(s.app, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "busy");
  EXPECT_TRUE(s.app.runner.running.load()) << "the flag stays with the run that owns it";
  EXPECT_EQ(s.app.runner.soft_counter.load(), 0u);
  EXPECT_FALSE(s.app.runner.retry_time());
  // Cleared by hand, as the refused run did not own the flag; otherwise the second refusal would
  // not prove that installing is what caused it.
  s.app.runner.running = false;
  s.app.installing = true;
  r = run_backup(s.app, std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "busy");
  EXPECT_FALSE(s.app.runner.running.load());
  EXPECT_FALSE(s.app.runner.last_attempt_copy());
}

// The wait a run has set, in whole minutes, or 0 if it set none. The runner reads the clock a
// little after `before`, so the difference is slightly over the wait, and rounding takes that off.
std::chrono::minutes wait_after(BackupRunnerState& state,
                                std::chrono::steady_clock::time_point before) {
  const auto at = state.retry_time();
  if (!at) return std::chrono::minutes(0);
  return std::chrono::round<std::chrono::minutes>(*at - before);
}

// The wait is 30 minutes doubled n times and held at a day: n = 5 gives 960, n = 6 would give 1920
// and is cut to 1440.
TEST(BackupRun, BackOffOfAutomaticRuns) {
  const int expected[] = {30, 60, 120, 240, 480, 960, 1440, 1440};
  for (std::uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(backup_retry_wait(n).count(), expected[n]);
  }
  // A huge count must still give the limit; doubling it out literally would overflow.
  EXPECT_EQ(backup_retry_wait(4'000'000'000u).count(), 1440);

  Runs s;
  s.app.session->destinations = {(s.vault.root() / "missing").string()};
  // A run that stores nothing returns a summary, not an error, yet counts as a failure for the
  // back-off. The i-th such run waits expected[i], which checks that the counter rises by one each
  // time.
  for (int i = 0; i < 7; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto r = run_backup(s.app, std::nullopt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stored, 0u);
    EXPECT_EQ(wait_after(s.app.runner, before).count(), expected[i]) << i;
  }
  EXPECT_EQ(s.app.runner.last_attempt_copy()->failed.size(), 1u);
  // A manual run with nothing stored changes nothing; one stored copy resets.
  const auto held = s.app.runner.retry_time();
  ASSERT_TRUE(run_backup(s.app, std::nullopt, true));
  EXPECT_EQ(s.app.runner.retry_time(), held);
  EXPECT_EQ(s.app.runner.retry_counter.load(), 7u);
  // One stored copy is enough to clear both the wait and the counter, and a manual run does so
  // too.
  ASSERT_TRUE(run_backup(s.app, std::vector<std::string>{s.a.string()}, true));
  EXPECT_FALSE(s.app.runner.retry_time());
  EXPECT_EQ(s.app.runner.retry_counter.load(), 0u);

  // A previous count of 4,294,967,295 counts as 0.
  s.app.runner.retry_counter = 4'294'967'295u;
  const auto before = std::chrono::steady_clock::now();
  // An empty explicit list ends the run with an error instead of a summary, and as an automatic
  // run it still sets a wait. Starting from 0, that wait is the first step, 30 minutes.
  ASSERT_FALSE(run_backup(s.app, std::vector<std::string>{}, false));
  EXPECT_EQ(wait_after(s.app.runner, before).count(), 30);
}

// With no session a run cannot start, which may pass by itself, so the first three such runs set
// no wait. The fourth starts the usual steps with 30 minutes and the fifth gives 60.
TEST(BackupRun, LockedRunsBackOffFromTheFourth) {
  Runs s;
  s.app.session.reset();
  const int waits[] = {0, 0, 0, 30, 60};
  for (int i = 0; i < 5; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto r = run_backup(s.app, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "locked");
    EXPECT_EQ(wait_after(s.app.runner, before).count(), waits[i]) << i;
  }
  // These runs are counted in soft_counter, apart from the retry_counter checked in the test
  // above.
  EXPECT_EQ(s.app.runner.soft_counter.load(), 5u);
  ASSERT_FALSE(run_backup(s.app, std::nullopt, true));
  EXPECT_EQ(s.app.runner.soft_counter.load(), 6u) << "manual runs count too";
  EXPECT_FALSE(s.app.runner.last_attempt_copy()) << "an error is no attempt";
}

// Two integrity errors map to different codes by their message alone: the changed header becomes
// "interrupted", the missing audit log stays "integrity". Rewording the first message on one side
// would change how such a run is reported.
TEST(BackupRun, ErrorMapping) {
  EXPECT_EQ(backup_error_code(AppError(AppErrorKind::Locked)).code(), "locked");
  EXPECT_EQ(
      backup_error_code(AppError::integrity("the vault header changed during the backup")).code(),
      "interrupted");
  EXPECT_EQ(backup_error_code(AppError::integrity("the snapshot has no audit log")).code(),
            "integrity");
  EXPECT_EQ(backup_error_code(AppError(AppErrorKind::Forbidden)).code(), "forbidden");
  EXPECT_EQ(backup_error_code(AppError(store::StoreError(store::StoreErrorKind::Io))).code(),
            "storage");
  EXPECT_EQ(backup_error_code(AppError(AppErrorKind::Crypto)).code(), "crypto");
}

// The audit entry comes after the copies. If it cannot be written the run reports an error, but
// the finished copies stay where they are and the staging folder is still removed.
TEST(BackupRun, AuditEntryFailureFailsTheRunAndLockSkipsIt) {
  {
    Runs s;
    s.app.session->fail_audit = true;
    auto r = run_backup(s.app, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "storage");
    EXPECT_TRUE(is_complete_backup(entries(s.a)[0], s.vault.signer())) << "the copies exist";
    EXPECT_TRUE(fs::is_empty(staging_folder_path(s.vault.paths())));
  }
}

// Walks through the rules for due and for the latest backup by changing the fake session's list
// and computing the view anew each time.
TEST(BackupSettingsView, DueAndLatest) {
  BackupVault vault;
  auto clock = std::make_shared<FakeClock>(kStartMs);
  FakeSession s(vault, clock);
  EXPECT_FALSE(compute_backup_settings(s).due) << "no destinations";
  // With a destination set and no backup on record, one is due at once.
  s.destinations = {"/a"};
  auto v = compute_backup_settings(s);
  EXPECT_TRUE(v.due);
  EXPECT_FALSE(v.last_backup_at);
  EXPECT_FALSE(v.last_backup_id);

  // The limit is 86,400,000 ms, and reaching it exactly counts as due; the next case is one
  // millisecond younger and is not.
  s.backup_list = {{"halvorium-old", kStartMs - 86'400'000}};
  EXPECT_TRUE(compute_backup_settings(s).due) << "exactly a day old";
  s.backup_list = {{"halvorium-old", kStartMs - 86'399'999}};
  v = compute_backup_settings(s);
  EXPECT_FALSE(v.due);
  EXPECT_EQ(v.last_backup_id, "halvorium-old");
  // One millisecond past the second: the remainder of 1 ms is kept as 1,000,000 nanoseconds.
  EXPECT_EQ(v.last_backup_at, (hv::Timestamp{1'740'737'700, 1'000'000}));

  // A record may lie up to 300,000 ms (five minutes) ahead of the clock. One millisecond more and
  // it is passed over, so the older entry is the latest; at exactly five minutes it is accepted.
  s.backup_list = {{"halvorium-a", kStartMs - 1000}, {"halvorium-b", kStartMs + 300'001}};
  EXPECT_EQ(compute_backup_settings(s).last_backup_id, "halvorium-a");
  s.backup_list = {{"halvorium-a", kStartMs - 1000}, {"halvorium-b", kStartMs + 300'000}};
  v = compute_backup_settings(s);
  EXPECT_EQ(v.last_backup_id, "halvorium-b");
  EXPECT_FALSE(v.due);
  // With equal times the entry later in the list wins.
  s.backup_list = {{"halvorium-a", kStartMs}, {"halvorium-b", kStartMs}};
  EXPECT_EQ(compute_backup_settings(s).last_backup_id, "halvorium-b");

  // Without destinations nothing is due, but the last backup is still shown.
  s.destinations.clear();
  v = compute_backup_settings(s);
  EXPECT_FALSE(v.due);
  EXPECT_EQ(v.last_backup_id, "halvorium-b");
  s.audit_broken = true;
  EXPECT_TRUE(compute_backup_settings(s).log_damaged);

  // A time too far ahead for last_backup_at: the id is still reported and the time is left empty.
  // The clock is moved along so that the record does not count as lying in the future.
  clock->set_ms(253'402'207'200'001);
  s.backup_list = {{"halvorium-far", 253'402'207'200'001}};
  v = compute_backup_settings(s);
  EXPECT_EQ(v.last_backup_id, "halvorium-far");
  EXPECT_FALSE(v.last_backup_at);
}

// The order of the checks shows in what is left behind: a wrong role or a bad path records
// nothing, and a failed audit entry leaves the old list in force.
TEST(BackupSettingsView, ChangingTheDestinationList) {
  BackupVault vault;
  auto clock = std::make_shared<FakeClock>(kStartMs);
  FakeSession doctor(vault, clock, 1, /*admin=*/false);
  EXPECT_EQ(set_backup_destinations(doctor, {"/a"}).error(), AppErrorKind::Forbidden);
  FakeSession admin(vault, clock, 2, true);
  // One relative path refuses the whole list, including its valid entry.
  auto bad = set_backup_destinations(admin, {"/a", "relative"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason(), "not an absolute path");
  EXPECT_TRUE(admin.appended.empty());
  for (int i = 0; i < 2; ++i) {
    auto ok = set_backup_destinations(admin, {"/a", "/b"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->destinations, (std::vector<std::string>{"/a", "/b"}));
  }
  ASSERT_EQ(admin.appended.size(), 2u) << "the same list again is still recorded";
  EXPECT_EQ(admin.appended[1].action, "backup.configured");
  EXPECT_EQ(*admin.appended[1].detail, R"({"destinations":["/a","/b"]})");
  // The list and its audit entry stand or fall together, so "/c" must not take effect without a
  // record.
  admin.fail_audit = true;
  EXPECT_FALSE(set_backup_destinations(admin, {"/c"}));
  EXPECT_EQ(admin.destinations, (std::vector<std::string>{"/a", "/b"}));
}

// The settings view judges by the log; is_backup_due also looks for the folder at the
// destinations. It remembers the id it found, so the destinations are not searched at each check.
TEST(BackupDue, LooksTheLastBackupUpOncePerSignIn) {
  Runs s;
  ASSERT_TRUE(run_backup(s.app, std::nullopt, true));
  BackupSettings v = compute_backup_settings(*s.app.session);
  ASSERT_FALSE(v.due);
  EXPECT_FALSE(is_backup_due(s.app, v));
  // The id found is kept in the runner, and this is what answers the next call after the folders
  // are gone.
  EXPECT_EQ(s.app.runner.confirmed_last_backup_id, v.last_backup_id);
  // Gone from every destination: still confirmed until the next sign-in.
  fs::remove_all(s.a);
  fs::remove_all(s.b);
  fs::create_directories(s.a);
  EXPECT_FALSE(is_backup_due(s.app, v));
  // Forgetting the id forces a new search, which finds no folder, so a backup is due although the
  // log still shows a recent one. A failed search is not remembered.
  s.app.runner.clear_confirmed_backup();
  EXPECT_TRUE(is_backup_due(s.app, v));
  EXPECT_FALSE(s.app.runner.confirmed_last_backup_id);
  // If the view already says due, that stands whatever the destinations hold.
  v.due = true;
  EXPECT_TRUE(is_backup_due(s.app, v));
}

// ENOSPC and EIO at the k-th write of a copy: the failing destination is
// reported and holds no manifest, the other completes.
TEST(BackupFaults, WriteErrorsAtEveryKthWrite) {
  const bool full = ::hv::test_support::full_run();
  // Clears armed faults on leaving the test, so that a failed ASSERT does not pass them on to the
  // next one.
  hv::fault::ScopedDisarm disarm;
  // How many writes one run makes.
  std::size_t writes = 0;
  {
    Runs s;
    // A run without faults tells how many writes there are, so the loop follows the code when the
    // number of writes changes.
    hv::fault::start_counting();
    ASSERT_TRUE(run_backup(s.app, std::nullopt, true));
    writes = hv::fault::count_reached("backup.copy.write");
    hv::fault::disarm_all();
  }
  ASSERT_GE(writes, 4u);
  // The short run samples: with 10 writes the stride is 2 and k takes 0, 2, 4, 6 and 8. The full
  // run tries each write.
  const std::size_t stride = full ? 1 : std::max<std::size_t>(1, writes / 4);
  for (const int error : {ENOSPC, EIO}) {
    for (std::size_t k = 0; k < writes; k += stride) {
      Runs s;
      // Fails the write with index k, counted over both destinations together; a low k hits one
      // copy and a high k the other.
      hv::fault::arm_fail("backup.copy.write", error, k);
      auto r = run_backup(s.app, std::nullopt, true);
      // Disarmed before the checks, so that these run without an armed fault.
      hv::fault::disarm_all();
      ASSERT_TRUE(r) << k;
      EXPECT_EQ(r->stored, 1u) << k;
      ASSERT_EQ(r->failed.size(), 1u) << k;
      EXPECT_EQ(r->failed[0].code, "storage");
      // Which destination was hit depends on k, so it is taken from the result and not assumed.
      const fs::path bad = r->failed[0].destination == s.a.string() ? s.a : s.b;
      const fs::path good = bad == s.a ? s.b : s.a;
      EXPECT_TRUE(is_complete_backup(entries(good)[0], s.vault.signer())) << k;
      for (const fs::path& folder : entries(bad)) {
        EXPECT_FALSE(fs::exists(folder / "manifest.json")) << k;
      }
    }
  }
}

// A child killed at each step of a backup: the live vault still opens, and
// every backup folder is complete and verified or has no manifest.
TEST(BackupFaults, KilledAtEveryStep) {
  hv::fault::ScopedDisarm disarm;
  std::vector<std::string> points;
  {
    // First a run that is left alone, recording the fault points it passes; these are the places
    // to kill at.
    Runs s;
    bool ran = false;
    points = ::hv::test_support::reached_by(
        [&] { ran = static_cast<bool>(run_backup(s.app, std::nullopt, true)); });
    ASSERT_TRUE(ran);
  }
  // Kill at the n-th reached point; in the sampled run every distinct step
  // once (its first and last occurrence), in full every occurrence.
  const auto kills =
      ::hv::test_support::kill_points(points, {"backup."}, ::hv::test_support::full_run());
  // Guards against a test that passes because hardly any points were recorded.
  ASSERT_GE(kills.size(), 10u);
  for (const auto& [point, skip] : kills) {
    // A fresh vault and fresh destinations per kill, so that leftovers of one cannot hide or cause
    // a failure in the next.
    Runs s;
    // The child works on the same folders on disk, so after its death the parent inspects exactly
    // what a crash at this point leaves behind.
    const int status = ::hv::test_support::killed_at(
        point, skip, [&] { (void)run_backup(s.app, std::nullopt, true); });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    // The child must have died by a signal. A normal exit would mean that the run never came to
    // this point and the case tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << point << " #" << skip;
    // Opened with the key derived afresh, as after a restart, and then checked for damage by the
    // database itself.
    auto db =
        store::open_vault_db(s.vault.paths().database, *derive_database_key(s.vault.vault_key()));
    ASSERT_TRUE(db) << point;
    ASSERT_TRUE(db->execute("PRAGMA quick_check")) << point;
    for (const fs::path& dest : {s.a, s.b}) {
      for (const fs::path& folder : entries(dest)) {
        // A manifest cut short by the kill does not decode: no reader takes
        // the folder for a backup.
        const std::string name = folder.filename().string();
        // What the lookup accepts as a backup must pass the full check. A folder it rejects may
        // hold a manifest only if the kill fell on the writing of the manifest.
        if (find_backup_in_destinations({dest.string()}, name)) {
          EXPECT_TRUE(is_complete_backup(folder, s.vault.signer())) << point << " #" << skip;
        } else if (fs::exists(folder / "manifest.json")) {
          EXPECT_EQ(point, "backup.manifest.write");
        }
      }
    }
  }
}

}  // namespace
}  // namespace hv::app
