// Backup to 8 folders: an administrator's manual run of a real vault into
// eight destination folders, killed at any of its steps.
//
// After the crash: the live vault is untouched (its log as it was, or with
// the run's backup.created entry when every copy was made) and every member
// signs in; each destination holds either a complete backup that verifies
// (files against the signed manifest, the signature against its member, the
// log it describes against the live one, and a real restore onto a computer
// without a vault) or a folder without manifest.json that nothing takes for
// a backup; the start removed the staging folder; and the next run stores
// all eight copies.

#include <hv/app/audit/entry.hpp>
#include <hv/app/backup/job.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/names.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/restore_sessions.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/crypto/sign.hpp>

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

constexpr std::size_t kDestinations = 8;
constexpr std::uint64_t kRunLater = 3'600'000;
constexpr std::uint64_t kCheckLater = 7'200'000;

std::vector<std::string> destinations(const fs::path& dir) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= kDestinations; ++i)
    out.push_back((dir / ("destination-" + std::to_string(i))).string());
  return out;
}

using App = hv::reliability::SessionBackupApp;
const hv::Timestamp kWallClock{1'765'003'600, 0};

void setup(const fs::path& dir) {
  create_demo_vault(dir);
  for (const std::string& d : destinations(dir)) fs::create_directories(d);
}

void run(const fs::path& dir, Run& run) {
  auto service = world::open(dir, kRunLater);
  auto session = world::must(app::sign_in(*service, admin().username, admin().passphrase),
                             "the administrator's sign-in");
  // The log as the run finds it; the check compares the live vault with it.
  const AuditRows before = read_rows(*service, admin());
  if (!before.failure.empty()) world::die("the log before the run", before.failure);
  write_durable_text(dir / "audit-before", std::to_string(before.rows.size()));
  App app(kWallClock);
  app.session.emplace(std::move(*session));
  run.begin();
  auto result = app::run_backup(app, destinations(dir), true);
  if (!result) return run.fail(std::string(result.error().code()));
  run.ack("stored " + std::to_string(result->stored));
  // Each destination that did not get its copy, for the I/O-fault matrix:
  // "failed destination-<n> <code>".
  for (const app::DestinationFailure& f : result->failed)
    run.ack("failed " + fs::path(f.destination).filename().string() + " " + f.code);
}

// Why the backup folder is not one that verifies (empty when it is).
std::string verify_backup(const fs::path& folder, const AuditRows& live) {
  auto manifest = app::read_backup_folder(folder);
  if (!manifest) return "a manifest that does not read: " + app::describe(manifest.error());
  const app::BackupManifest& m = *manifest;
  for (const auto& [name, expected] : {std::pair{app::kBackupDatabaseFileName, m.database},
                                       std::pair{app::kBackupHeaderFileName, m.header}}) {
    auto landed = app::hash_backup_file(folder / std::string(name));
    if (!landed || *landed != expected) return std::string(name) + " differs from the manifest";
  }
  const auto signer = live.replay->staff_registry.find(m.created_by);
  if (signer == live.replay->staff_registry.end()) return "signed by no member";
  const crypto::Digest32 digest = app::hash_backup_manifest(m);
  if (!crypto::verify_signature(signer->second.signing_key, digest, m.signature))
    return "the signature does not verify";
  if (m.audit_seq == 0 || m.audit_seq > live.rows.size() ||
      live.rows[m.audit_seq - 1].entry_hash != m.audit_hash)
    return "the log it describes is not the live vault's";
  return {};
}

// No staged backup is left beside the vault folder.
bool staging_is_empty(const app::VaultService& service) {
  std::error_code ec;
  return fs::directory_iterator(app::staging_folder_path(service.paths), ec) ==
         fs::directory_iterator();
}

// A real restore of the backup onto a computer without a vault, and the
// sign-in of every member there.
std::string restore_elsewhere(const fs::path& folder, const fs::path& scratch) {
  fs::remove_all(scratch);
  std::string why;
  auto service = world::try_open(scratch, kCheckLater, &why);
  if (!service) return "no service for the trial restore: " + why;
  app::VaultRestoreSessions sessions;
  auto restored =
      app::restore_from_backup(*service, sessions, folder, doctor().username, doctor().passphrase);
  if (!restored) return "the trial restore fails: " + app::describe(restored.error());
  // The restored vault tells its members of the restore and asks for it to
  // be confirmed: those alerts are expected, any other is not.
  const std::vector<std::string> bad = without_alert(
      without_alert(world::sign_in_all(*service, members()), app::unlock_alert::kVaultRestored),
      app::unlock_alert::kVaultRestoreUnconfirmed);
  return bad.empty() ? std::string() : "after the trial restore, " + bad.front();
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  const auto violation = [&](std::string text) { v.violations.push_back(std::move(text)); };
  std::string why;
  auto service = world::try_open(dir, kCheckLater, &why);
  if (!service) {
    violation("the vault service does not open: " + why);
    return v;
  }
  if (!staging_is_empty(*service)) violation("the start left a staged backup");

  // The live vault: its log as the run found it, or with backup.created.
  const AuditRows live = read_rows(*service, admin());
  if (!live.failure.empty()) {
    violation("the live vault: " + live.failure);
    return v;
  }
  const std::size_t before = std::stoull("0" + read_file(dir / "audit-before"));
  std::optional<app::BackupCreatedDetail> logged;
  if (live.rows.size() == before + 1 &&
      live.rows.back().action == app::audit_action::kBackupCreated) {
    logged = app::decode_backup_created_detail(live.rows.back().detail);
    if (!logged) violation("backup.created without its detail");
  } else if (live.rows.size() != before) {
    violation("the live vault's log changed: " + std::to_string(before) + " entries before, " +
              std::to_string(live.rows.size()) + " after");
  }

  // Destinations the run answered as failed: a copy whose only failure was
  // the flush after its manifest was written reads as a backup there, and is
  // not one of the copies the run counted.
  std::vector<std::string> failed_at;
  for (const std::string& a : acks) {
    if (a.rfind("failed ", 0) == 0) failed_at.push_back(a.substr(7, a.rfind(' ') - 7));
  }
  const auto answered_failed = [&](const std::string& target) {
    return std::find(failed_at.begin(), failed_at.end(), fs::path(target).filename().string()) !=
           failed_at.end();
  };

  // Each destination: one complete backup that verifies, or none.
  std::size_t complete = 0, torn = 0, complete_at_failed = 0;
  std::optional<fs::path> first_complete;
  const std::vector<std::string> targets = destinations(dir);
  for (const std::string& target : targets) {
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(target)) {
      ++entries;
      const std::string name = entry.path().filename().string();
      if (!entry.is_directory()) {
        violation(target + ": a file " + name + " outside any backup folder");
        continue;
      }
      if (app::read_backup_folder(entry.path())) {
        if (std::string bad = verify_backup(entry.path(), live); !bad.empty()) {
          violation(name + " in " + target + " reads as a backup but " + bad);
          continue;
        }
        ++complete;
        if (answered_failed(target)) ++complete_at_failed;
        if (logged && logged->id != name) violation("backup.created names another backup");
        if (!first_complete) first_complete = entry.path();
      } else {
        // A torn copy (no manifest.json yet, or one cut short): nothing may
        // take it for a backup.
        ++torn;
        if (app::find_backup_in_destinations({target}, name))
          violation(name + " in " + target + " does not read as a backup yet is found as one");
      }
    }
    if (entries > 1) violation(target + " holds more than one folder after one run");
  }
  // A destination whose copy failed (an I/O error there) is left out: the
  // entry counts the copies that landed, and each of those is complete.
  const std::size_t counted = complete - complete_at_failed;
  if (logged && (counted != logged->stored || logged->stored == 0))
    violation("backup.created logged with " + std::to_string(logged->stored) + " copies, " +
              std::to_string(counted) + " complete");
  for (const std::string& a : acks) {
    if (a.rfind("stored ", 0) != 0) continue;
    const std::size_t stored = std::stoull(a.substr(7));
    if (counted != stored || (stored > 0) != logged.has_value())
      violation("the run answered " + a + " but " + std::to_string(complete) +
                " copies are complete" + (logged ? "" : " and nothing is logged"));
  }
  if (first_complete) {
    if (std::string bad = restore_elsewhere(*first_complete, dir / "elsewhere"); !bad.empty())
      violation(bad);
  }

  if (std::string bad = slot_checks(*service); !bad.empty()) violation("sign-in checks: " + bad);
  add_all(v.violations, world::sign_in_all(*service, members()));

  // The next run stores every copy and cleans its staging folder up.
  {
    App app(kWallClock);
    auto session = app::sign_in(*service, admin().username, admin().passphrase);
    if (!session) {
      violation("the administrator cannot sign in for the next run");
    } else {
      app.session.emplace(std::move(*session));
      auto next = app::run_backup(app, targets, true);
      if (!next) {
        violation("the next run fails: " + std::string(next.error().code()));
      } else if (next->stored != kDestinations) {
        violation("the next run stores " + std::to_string(next->stored) + " copies");
      }
      if (!staging_is_empty(*service)) violation("the next run left its staged backup");
      auto locked = app::lock_session(std::move(*app.session));
      if (!locked) violation("lock after the next run: " + app::describe(locked.error()));
    }
  }
  app::wait_for_witness_writes(std::chrono::seconds(5));
  v.outcome = std::to_string(complete) + " of 8 stored, " + std::to_string(torn) + " torn" +
              (logged ? ", logged" : "");
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "backup_to_8_folders",
    .steps = "backup.manifest.",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 5,
});

}  // namespace
}  // namespace hv::reliability
