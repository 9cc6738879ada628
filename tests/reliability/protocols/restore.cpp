// Restore with its journal: an administrator restores an earlier backup of
// the vault over the live vault (which has moved on since), killed at any of
// its steps: the copy into the restore folder, the unlock, check and lock of
// the copy, the journal and the two renames of the replacement.
//
// After the crash the next start finishes or rolls back what the journal
// records, and then exactly one of two vaults opens, whole: the old one (its
// log exactly as before the restore) or the restored one (the backup's log,
// then vault.restored and session.locked); never a mix of the two. When the
// restored one is in place, the old vault is kept whole in the replaced
// folder. No journal and no restore folder are left, every member signs in,
// and when the old vault is still in place, restoring again succeeds.

#include <hv/app/audit/entry.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/restore_sessions.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/base/hex.hpp>

#include "../harness.hpp"
#include "../session_backup_app.hpp"
#include "backup_world.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::reliability {
namespace {

using namespace backup_world;

constexpr std::uint64_t kBackupLater = 600'000;
constexpr std::uint64_t kRunLater = 3'600'000;
constexpr std::uint64_t kCheckLater = 7'200'000;

fs::path backups(const fs::path& dir) { return dir / "backups"; }

using App = hv::reliability::SessionBackupApp;
const hv::Timestamp kWallClock{1'765'000'600, 0};

// The one backup folder of the world.
fs::path backup_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(backups(dir))) return e.path();
  return {};
}

// The head of a log: its length and last entry hash, as one text.
std::string head_of(const AuditRows& read) {
  if (read.rows.empty()) return "empty";
  return std::to_string(read.rows.size()) + ":" + hv::to_hex(read.rows.back().entry_hash);
}

// A demo vault, backed up by the administrator; then the vault moves on (a
// doctor signs in and locks), so the old vault and the backup differ.
void setup(const fs::path& dir) {
  create_demo_vault(dir);
  fs::create_directories(backups(dir));
  {
    auto service = world::open(dir, kBackupLater);
    App app(kWallClock);
    app.session.emplace(*world::must(app::sign_in(*service, admin().username, admin().passphrase),
                                     "the administrator's sign-in"));
    auto backed_up = app::run_backup(app, std::vector<std::string>{backups(dir).string()}, true);
    if (!backed_up || backed_up->stored != 1) world::die("the backup", "not stored");
    (void)world::must(app::lock_session(std::move(*app.session)), "the administrator's lock");
    app.session.reset();
  }
  auto service = world::open(dir, 2 * kBackupLater);
  auto moved_on = world::must(app::sign_in(*service, doctor().username, doctor().passphrase),
                              "the doctor's sign-in");
  (void)world::must(app::lock_session(std::move(*moved_on)), "the doctor's lock");
  app::wait_for_witness_writes(std::chrono::seconds(5));
  const AuditRows old = read_rows(*service, admin());
  if (!old.failure.empty()) world::die("the old vault's log", old.failure);
  write_text(dir / "old-head", head_of(old));
}

void run(const fs::path& dir, Run& run) {
  auto service = world::open(dir, kRunLater);
  const fs::path folder = backup_folder(dir);
  app::VaultRestoreSessions sessions;
  run.begin();
  auto restored =
      app::restore_from_backup(*service, sessions, folder, admin().username, admin().passphrase);
  if (!restored) return run.fail(app::describe(restored.error()));
  run.ack("restored");
}

// Whether `read` is the restored vault: the backup's log up to its manifest's
// entry, then vault.restored, ending with session.locked.
bool is_restored(const AuditRows& read, const app::BackupManifest& m) {
  if (read.rows.size() <= m.audit_seq || m.audit_seq == 0) return false;
  if (read.rows[m.audit_seq - 1].entry_hash != m.audit_hash) return false;
  const auto restored = std::find_if(
      read.rows.begin() + static_cast<std::ptrdiff_t>(m.audit_seq), read.rows.end(),
      [](const store::AuditRow& r) { return r.action == app::audit_action::kVaultRestored; });
  return restored != read.rows.end() && read.rows.back().action == "session.locked";
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  const auto violation = [&](std::string text) { v.violations.push_back(std::move(text)); };
  std::string why;
  auto service = world::try_open(dir, kCheckLater, &why);
  if (!service) {
    violation("the next start does not open the vault service: " + why);
    return v;
  }
  const fs::path live_dir = service->paths.dir;
  if (fs::exists(app::restore_journal_path(live_dir))) violation("the start left the journal");
  if (fs::exists(app::restore_folder_path(live_dir)))
    violation("the start left the restore folder");

  auto manifest = app::read_backup_folder(backup_folder(dir));
  if (!manifest) {
    violation("the backup no longer reads: " + app::describe(manifest.error()));
    return v;
  }
  const std::string old_head = read_file(dir / "old-head");
  const AuditRows live = read_rows(*service, admin());
  if (!live.failure.empty()) {
    violation("no whole vault in place: " + live.failure);
    return v;
  }
  const bool old = head_of(live) == old_head;
  const bool restored = !old && is_restored(live, *manifest);
  if (!old && !restored)
    violation("the vault in place is neither the old one nor the restored one");
  if (!restored && std::find(acks.begin(), acks.end(), "restored") != acks.end())
    violation("the restore answered success but the old vault is in place");

  // The old vault, moved aside by the restore, is kept whole.
  if (restored) {
    bool kept = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app::replaced_folder_path(live_dir), ec)) {
      const auto aside = service_for_reading(e.path());
      const AuditRows read = read_rows(*aside, admin());
      if (read.failure.empty() && head_of(read) == old_head && slot_checks(*aside).empty())
        kept = true;
    }
    if (!kept) violation("the old vault is not kept whole in the replaced folder");
  }

  if (std::string bad = slot_checks(*service); !bad.empty()) violation("sign-in checks: " + bad);
  // A restored vault tells its members of the restore (and asks for it to be
  // confirmed): those alerts are expected there, any other is not.
  std::vector<std::string> signed_in = world::sign_in_all(*service, members());
  if (restored) {
    signed_in = without_alert(std::move(signed_in), app::unlock_alert::kVaultRestored);
    signed_in = without_alert(std::move(signed_in), app::unlock_alert::kVaultRestoreUnconfirmed);
  }
  add_all(v.violations, std::move(signed_in));

  // With the old vault still in place, the restore can be made again.
  if (old) {
    app::VaultRestoreSessions sessions;
    auto again = app::restore_from_backup(*service, sessions, backup_folder(dir), admin().username,
                                          admin().passphrase);
    if (!again) violation("restoring again fails: " + app::describe(again.error()));
  }
  app::wait_for_witness_writes(std::chrono::seconds(5));
  v.outcome = old ? "old vault in place" : restored ? "restored vault in place" : "neither";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "restore_with_journal",
    .steps = "backup.replace.",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 6,
});

}  // namespace
}  // namespace hv::reliability
