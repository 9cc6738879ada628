/*
 * Sets up a vault and its witness store under one test directory, keeps what a run must remember
 * in a plain "notes" file there, and checks the vault afterwards. Notes are key=value lines: the
 * put functions append them, and the readers scan the file afresh on each call, so nothing is
 * cached in memory. Accounts and the audit baseline share that file and are told apart by key
 * prefix. Setup failures end the process through die, while the checking functions return their
 * findings as text. The baseline has to be written before audit_baseline can supply counts to
 * compare.
 */
#include "world.hpp"

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"

#include "commit_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace hv::reliability::world {

// Aborts instead of throwing, so no destructors run and callers need no path for failure. The
// precision arguments are needed because a string_view need not end in a null byte.
void die(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "reliability: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

// The service gets a fake clock set to kNowMs plus later_ms, so a caller picks the moment of
// opening without waiting for it. On failure the result is null, and the reason is written only if
// why is not null.
std::shared_ptr<app::VaultService> try_open(const fs::path& dir, std::uint64_t later_ms,
                                            std::string* why) {
  auto opened =
      app::open_vault_service(vault_dir(dir), app::vault_testing::kTinyPolicy,
                              std::make_shared<app::vault_testing::FakeClock>(kNowMs + later_ms),
                              std::make_shared<mock::RuleSummarizer>(),
                              std::make_shared<app::FileWitnessStore>(witness_dir(dir)));
  if (!opened) {
    if (why) *why = app::describe(opened.error());
    return nullptr;
  }
  return *opened;
}

std::shared_ptr<app::VaultService> open(const fs::path& dir, std::uint64_t later_ms) {
  std::string why;
  auto service = try_open(dir, later_ms, &why);
  if (!service) die("opening the vault service", why);
  return service;
}

// Pending witness writes are waited for before the folder is copied. The copy passes no overwrite
// option, so a file already present in the destination is an error and ends the run.
void adopt_vault(const fs::path& vault_folder, const fs::path& dir) {
  app::wait_for_witness_writes(std::chrono::seconds(5));
  std::error_code ec;
  fs::create_directories(vault_dir(dir), ec);
  fs::copy(vault_folder, vault_dir(dir), fs::copy_options::recursive, ec);
  if (ec) die("copying the vault folder", ec.message());
}

void put_note(const fs::path& dir, std::string_view key, std::string_view value) {
  std::ofstream out(dir / "notes", std::ios::app);
  out << key << '=' << value << '\n';
  if (!out) die("writing a note", key);
}

std::string note(const fs::path& dir, std::string_view key) {
  std::ifstream in(dir / "notes");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // The split is at the first '=', so a value may contain '=' but a key may not: "k=a=b" gives
    // key "k" and value "a=b". The whole key must match, not just a prefix, and the first match
    // wins, so appending a key again does not change what this returns.
    if (eq != std::string::npos && line.compare(0, eq, key) == 0) return line.substr(eq + 1);
  }
  die("a note is missing", key);
}

void put_accounts(const fs::path& dir, const std::vector<Account>& accounts) {
  for (const Account& a : accounts) put_note(dir, "account:" + a.username, a.passphrase);
}

std::vector<Account> accounts(const fs::path& dir) {
  std::vector<Account> out;
  std::ifstream in(dir / "notes");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.rfind("account:", 0) != 0 || eq == std::string::npos) continue;
    // 8 is the length of "account:". For "account:ann=pw" the '=' is at 11, so the name is the 3
    // characters from 8, and the passphrase is everything after the '='.
    out.push_back({line.substr(8, eq - 8), line.substr(eq + 1)});
  }
  return out;
}

// Looks up in two steps: the note under key holds a username, and that username selects the
// account. Both must have been written beforehand, or the process ends.
Account account(const fs::path& dir, std::string_view key) {
  const std::string name = note(dir, key);
  for (Account& a : accounts(dir)) {
    if (a.username == name) return a;
  }
  die("no account for the note", key);
}

// An action that was never logged counts as 0, which lets audit_as_expected report it as a
// mismatch like any other.
std::size_t AuditCounts::of(std::string_view action) const {
  const auto it = by_action.find(std::string(action));
  return it == by_action.end() ? 0 : it->second;
}

// Opens the database with a key derived from the account's own key slot, without going through
// sign_in. An empty result means the log could not be read; a broken chain is still a result,
// carried in chain_failure, so callers must check both.
std::optional<AuditCounts> read_audit(const app::VaultService& service, const Account& who,
                                      std::string* why) {
  auto opened = app::open_key_slot_with_passphrase(service, who.username, who.passphrase);
  if (!opened) {
    if (why) *why = who.username + ": " + app::describe(opened.error());
    return std::nullopt;
  }
  auto key = app::derive_database_key(opened->slot.vault_key);
  if (!key) {
    if (why) *why = "database key";
    return std::nullopt;
  }
  auto db = store::open_vault_db(service.paths.database, *key);
  if (!db) {
    if (why) *why = "database: " + store::describe(db.error());
    return std::nullopt;
  }
  AuditCounts counts;
  store::VaultRepo repo(*db);
  std::uint64_t from = 1;
  for (;;) {
    auto page = repo.select_audit_page_from(from, app::kAuditPageSize);
    if (!page) {
      if (why) *why = "audit page: " + store::describe(page.error());
      return std::nullopt;
    }
    // Added before the empty-page test, so entries skipped on the last page are counted too.
    counts.unreadable += page->skipped;
    if (page->rows.empty()) break;
    for (const store::AuditRow& row : page->rows) {
      ++counts.by_action[row.action];
      ++counts.entries;
      counts.head_seq = row.seq;
      // The next page starts just past the last row seen: after a row with seq 40, from is 41.
      // This is what moves the loop on to the empty page that ends it.
      from = row.seq + 1;
    }
  }
  auto replay = app::verify_audit_chain(*db, opened->slot.genesis);
  if (!replay) {
    if (why) *why = "audit chain: " + store::describe(replay.error());
    return std::nullopt;
  }
  if (replay->failure)
    counts.chain_failure =
        "at " + std::to_string(replay->failure->seq) + ": " + replay->failure->reason;
  return counts;
}

void put_audit_baseline(const fs::path& dir, const app::VaultService& service, const Account& who) {
  std::string why;
  auto counts = read_audit(service, who, &why);
  if (!counts) die("reading the audit log", why);
  // A baseline taken from a chain that is already broken would make later comparisons meaningless,
  // so preparation stops here.
  if (counts->chain_failure) die("the prepared audit chain", *counts->chain_failure);
  for (const auto& [action, n] : counts->by_action)
    put_note(dir, "audit:" + action, std::to_string(n));
}

std::map<std::string, std::size_t> audit_baseline(const fs::path& dir) {
  std::map<std::string, std::size_t> out;
  std::ifstream in(dir / "notes");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.rfind("audit:", 0) != 0 || eq == std::string::npos) continue;
    // 6 is the length of "audit:", so "audit:x=12" stores 12 under "x". Unlike note, a repeated
    // key takes its last value. stoull throws if the count does not start with a number.
    out[line.substr(6, eq - 6)] = std::stoull(line.substr(eq + 1));
  }
  return out;
}

// Signs in and locks each account in turn, returning one line per problem; an empty result means
// every account signed in and locked with no alerts beyond the tolerated codes.
std::vector<std::string> sign_in_all(const app::VaultService& service,
                                     const std::vector<Account>& accounts,
                                     const std::vector<std::string>& tolerated) {
  std::vector<std::string> out;
  for (const Account& a : accounts) {
    std::vector<app::IntegrityAlert> alerts;
    std::string refused;
    // The witness is read with a time-out (3 s) that a machine as loaded as
    // a full run makes can pass: an unreadable witness counts when a second
    // sign-in meets it too.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto session = app::sign_in(service, a.username, a.passphrase);
      if (!session) {
        refused = app::describe(session.error());
        break;
      }
      // Copied out before the session is moved into lock_session. Each attempt replaces the list,
      // so a witness_unavailable from the first try is dropped if the second sign-in succeeds
      // without it.
      alerts = session_state(*session).book.alerts.list();
      if (!app::lock_session(std::move(*session))) out.push_back(a.username + " cannot lock");
      // Lets this session's witness writes finish before the next sign-in reads the witness.
      app::wait_for_witness_writes(std::chrono::seconds(5));
      const bool unavailable =
          std::any_of(alerts.begin(), alerts.end(),
                      [](const app::IntegrityAlert& x) { return x.code == "witness_unavailable"; });
      if (!unavailable) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!refused.empty()) out.push_back(a.username + " cannot sign in: " + refused);
    for (const app::IntegrityAlert& alert : alerts)
      if (std::find(tolerated.begin(), tolerated.end(), alert.code) == tolerated.end())
        out.push_back(a.username + "'s sign-in raised " + alert.code + ": " + alert.detail);
  }
  return out;
}

std::vector<std::string> audit_as_expected(const AuditCounts& counts,
                                           const std::map<std::string, std::size_t>& expected) {
  std::vector<std::string> out;
  if (counts.chain_failure) out.push_back("the audit chain breaks " + *counts.chain_failure);
  if (counts.unreadable != 0)
    out.push_back(std::to_string(counts.unreadable) + " audit entries cannot be read");
  // Numbering starts at 1, so without gaps the highest seq equals the number of entries. Rows 1, 2
  // and 4 give 3 entries with head 4, which is reported.
  if (counts.head_seq != counts.entries)
    out.push_back("the audit log has " + std::to_string(counts.entries) + " entries up to seq " +
                  std::to_string(counts.head_seq));
  // Only actions named in expected are compared, and their counts must match exactly; other
  // actions in the log pass unmentioned.
  for (const auto& [action, n] : expected) {
    if (counts.of(action) != n)
      out.push_back(action + ": " + std::to_string(counts.of(action)) + " audit entries, " +
                    std::to_string(n) + " expected");
  }
  return out;
}

}  // namespace hv::reliability::world
