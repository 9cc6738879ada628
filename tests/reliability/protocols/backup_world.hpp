#pragma once
// What the backup, restore and update protocols add to the shared world: a
// demo vault (four accounts that sign in, generated staff who only author
// records, a few patients with their histories), the whole audit log read
// through a member's keys with its entry hashes, the sign-in checks of every
// member's slot, and a read-only service over a vault folder that is not
// the live one (a folder moved aside, a copy restored elsewhere).

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/status.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/files.hpp>
#include "vault/unlock.hpp"
#include "vault/unlock_alerts.hpp"

#include "world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability::backup_world {

namespace fs = std::filesystem;

inline constexpr std::size_t kDemoPatients = 6;

inline const world::Account& admin() {
  static const world::Account a{"admin.tkachuk", "trial-boss"};
  return a;
}
inline const world::Account& doctor() {
  static const world::Account a{"dr.koval", "trial-medic1"};
  return a;
}

// The four demo accounts that sign in.
inline std::vector<world::Account> members() {
  std::vector<world::Account> out;
  for (const app::DemoAccountRow& row : app::kDemoAccounts)
    out.push_back({std::string(row.username), std::string(row.passphrase)});
  return out;
}

// Makes the demo vault in `dir` (the world's vault and witness folders).
inline void create_demo_vault(const fs::path& dir) {
  auto service = world::open(dir);
  const mock::DemoDataset dataset = mock::generate_demo_dataset(
      mock::DemoConfig{hv::Timestamp{static_cast<std::int64_t>(world::kNowMs / 1000), 0},
                       mock::kDemoSeed, kDemoPatients});
  (void)world::must(mock::create_demo_vault_from_dataset(*service, dataset), "the demo vault");
  app::wait_for_witness_writes(std::chrono::seconds(5));
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The same, flushed to the disk with its folder entry, for a note that a
// run leaves its check and that must outlive a power cut.
inline void write_durable_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) world::die("writing a note", path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) world::die("writing a note", path.string());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) world::die("flushing a note", path.string());
  ::close(fd);
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

using ::hv::test_support::read_file;

struct AuditRows {
  std::vector<store::AuditRow> rows;       // in sequence order
  std::string failure;                     // empty when read and verified
  std::optional<app::AuditReplay> replay;  // the members and their keys
};

// The whole audit log with `who`'s keys, its chain verified (nothing written).
inline AuditRows read_rows(const app::VaultService& service, const world::Account& who) {
  AuditRows out;
  auto opened = app::open_key_slot_with_passphrase(service, who.username, who.passphrase);
  if (!opened) {
    out.failure = who.username + " opens no key slot: " + app::describe(opened.error());
    return out;
  }
  auto key = app::derive_database_key(opened->slot.vault_key);
  if (!key) {
    out.failure = "database key";
    return out;
  }
  auto db = store::open_vault_db(service.paths.database, *key);
  if (!db) {
    out.failure = "the database does not open: " + store::describe(db.error());
    return out;
  }
  auto replay = app::verify_audit_chain(*db, opened->slot.genesis);
  if (!replay) {
    out.failure = "the audit chain does not verify: " + store::describe(replay.error());
    return out;
  }
  if (replay->failure) {
    out.failure = "the audit chain breaks at " + std::to_string(replay->failure->seq);
    return out;
  }
  out.replay.emplace(std::move(*replay));
  store::VaultRepo repo(*db);
  std::uint64_t from = 1;
  for (;;) {
    auto page = repo.select_audit_page_from(from, app::kAuditPageSize);
    if (!page) {
      out.failure = "the audit log does not read";
      return out;
    }
    if (page->rows.empty()) break;
    for (store::AuditRow& row : page->rows) {
      from = row.seq + 1;
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

// A service over a vault folder that is not the live one, for reads: no
// lock, no journal, a witness of its own.
inline std::unique_ptr<app::VaultService> service_for_reading(const fs::path& folder) {
  auto s = std::make_unique<app::VaultService>();
  s->paths = store::resolve_vault_paths(folder);
  s->clock = std::make_shared<app::vault_testing::FakeClock>(world::kNowMs);
  s->summarizer = std::make_shared<mock::RuleSummarizer>();
  s->witness = std::make_shared<app::vault_testing::MemoryWitness>();
  s->kdf_policy = app::vault_testing::kTinyPolicy;
  return s;
}

// Every member's slot passes the sign-in's checks against the database
// (nothing written); the first refusal, or empty.
inline std::string slot_checks(const app::VaultService& service) {
  for (const world::Account& a : members()) {
    auto opened = app::open_key_slot_with_passphrase(service, a.username, a.passphrase);
    if (!opened) return a.username + ": " + app::describe(opened.error());
    auto key = app::derive_database_key(opened->slot.vault_key);
    if (!key) return a.username + ": database key";
    auto db = store::open_vault_db(service.paths.database, *key);
    if (!db) return a.username + ": " + store::describe(db.error());
    auto checked = app::check_header_against_database(
        *db, opened->slot_id, opened->header.slots[opened->slot_index], opened->header.generation);
    if (!checked) return a.username + ": " + app::describe(checked.error());
  }
  return {};
}

// The sign-in violations without those of one expected alert.
inline std::vector<std::string> without_alert(std::vector<std::string> violations,
                                              std::string_view code) {
  const std::string raised = " raised " + std::string(code) + ":";
  std::erase_if(violations,
                [&](const std::string& v) { return v.find(raised) != std::string::npos; });
  return violations;
}

inline void add_all(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

}  // namespace hv::reliability::backup_world
