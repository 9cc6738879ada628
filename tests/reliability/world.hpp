#pragma once
// What the protocols share: the folder a protocol works on (the vault folder
// and a real witness folder beside it), opening it as a start of the program
// does, notes the set-up leaves for the run and the check, and the checks
// every protocol makes after a crash.
//
//   dir/vault     the vault folder
//   dir/witness   the witness folder (FileWitnessStore)
//   dir/notes     key=value lines written by the set-up

#include <hv/app/session/session.hpp>
#include <hv/app/vault/service.hpp>

#include "vault_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability::world {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kNowMs = 1'765'000'000'000ULL;

inline fs::path vault_dir(const fs::path& dir) { return dir / "vault"; }
inline fs::path witness_dir(const fs::path& dir) { return dir / "witness"; }

// A start of the program over `dir`: the vault service with the file witness
// and the tests' tiny passphrase costs, its clock at kNowMs + `later_ms`.
// Aborts the process when the service does not open.
std::shared_ptr<app::VaultService> open(const fs::path& dir, std::uint64_t later_ms = 0);
// The same, none when the service does not open (`why` says why).
std::shared_ptr<app::VaultService> try_open(const fs::path& dir, std::uint64_t later_ms,
                                            std::string* why);

struct Account {
  std::string username;
  std::string passphrase;
};

// Copies a vault folder made elsewhere (by a test fixture) into `dir`.
void adopt_vault(const fs::path& vault_folder, const fs::path& dir);

void put_note(const fs::path& dir, std::string_view key, std::string_view value);
std::string note(const fs::path& dir, std::string_view key);  // aborts when missing

// The accounts that sign in, kept in the notes ("account:<name>=<pass>")
// in the order given, and read back.
void put_accounts(const fs::path& dir, const std::vector<Account>& accounts);
std::vector<Account> accounts(const fs::path& dir);
// The account whose user name is the note `key` (e.g. "admin", "doctor").
Account account(const fs::path& dir, std::string_view key);

// The audit log read with `who`'s keys without signing in (nothing is
// written): entries per action, their number, the chain's verdict.
struct AuditCounts {
  std::map<std::string, std::size_t> by_action;
  std::uint64_t entries = 0;   // rows in the log
  std::uint64_t head_seq = 0;  // the head's number (= entries when no gap)
  std::uint64_t unreadable = 0;
  std::optional<std::string> chain_failure;
  std::size_t of(std::string_view action) const;
};
std::optional<AuditCounts> read_audit(const app::VaultService& service, const Account& who,
                                      std::string* why);

// The set-up's audit counts kept in the notes ("audit:<action>=n"), and
// read back: what the check's expectations start from.
void put_audit_baseline(const fs::path& dir, const app::VaultService& service, const Account& who);
std::map<std::string, std::size_t> audit_baseline(const fs::path& dir);

// The real sign-in of every account; a violation for each that fails or
// whose unlock raised an integrity alert (other than the `tolerated` codes).
// The sessions are locked again.
std::vector<std::string> sign_in_all(const app::VaultService& service,
                                     const std::vector<Account>& accounts,
                                     const std::vector<std::string>& tolerated = {});

// Violations of the audit log as counted: the chain verifies, has no gap,
// and for each action in `expected` holds exactly that many entries.
std::vector<std::string> audit_as_expected(const AuditCounts& counts,
                                           const std::map<std::string, std::size_t>& expected);

// Aborts the process with `what` and `why` (set-up and run failures: the
// harness reports the child's death).
[[noreturn]] void die(std::string_view what, std::string_view why);

template <class R>
R must(R r, std::string_view what) {
  if (!r) die(what, app::vault_testing::why(r));
  return r;
}

// A session fixture's vault and its members' accounts (see session_fixture.hpp).
template <class Fixture>
void adopt_fixture(const Fixture& f, const fs::path& dir) {
  adopt_vault(f.paths().dir, dir);
  std::vector<Account> members;
  for (const auto& m : f.members) members.push_back({m.username, m.passphrase});
  put_accounts(dir, members);
}

// A session fixture's vault, its members' accounts, and the notes "admin",
// "doctor" and "nurse" naming one member of each role.
template <class Fixture>
void adopt_fixture_with_roles(const Fixture& f, const fs::path& dir) {
  adopt_fixture(f, dir);
  put_note(dir, "admin", f.admin().username);
  put_note(dir, "doctor", f.doctor().username);
  put_note(dir, "nurse", f.nurse().username);
}

}  // namespace hv::reliability::world
