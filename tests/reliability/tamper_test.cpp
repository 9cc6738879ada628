// The tamper table: one real demo vault (created, signed in, written to,
// backed up and locked through the real code), then every kind of change an
// outsider or an insider can make to its files, each on its own copy of the
// vault, followed by the real sign-in (or the real restore for a backup). For
// every case the test asserts which layer caught it, or that it is one of
// the changes the design leaves harmless or undetectable, and prints the
// tally for RELIABILITY.md.
//
// The normal test run takes a sample of each family, seeded from the commit
// (or HV_RELIABILITY_SEED); HV_FULL=1 runs every case.
#include "session_backup_app.hpp"
#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/restore.hpp>
#include <hv/app/backup/restore_sessions.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/forms/witness_forms.hpp>
#include <hv/app/session/backup_access.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/process.hpp>
#include "vault/unlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using session_testing::Member;
using session_testing::SessionFixture;
using vault_testing::FakeClock;
using vault_testing::read_file;
using vault_testing::TempDir;
using vault_testing::why;
using vault_testing::write_file;

// ---- Sampling ----------------------------------------------------------------------------------

bool full_run() { return std::getenv("HV_FULL") != nullptr; }

std::uint64_t sample_seed() {
  if (const char* s = std::getenv("HV_RELIABILITY_SEED")) return std::strtoull(s, nullptr, 0);
  std::uint64_t seed = 0;
  const std::string cmd = std::string("git -C '") + HV_SOURCE_DIR + "' rev-parse HEAD 2>/dev/null";
  const std::string head = ::hv::test_support::run_command(cmd);
  if (!head.empty()) seed = std::strtoull(head.substr(0, 15).c_str(), nullptr, 16);
  return seed;
}

// The cases of a family: all of 0..n-1 in the full run, else `k` of them
// drawn with the seed (the family's name mixed in, so families differ).
std::vector<std::size_t> sample(std::size_t n, std::size_t k, std::string_view family) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  if (full_run() || n <= k) return all;
  const std::uint64_t seed = sample_seed();
  std::printf("tamper sample of %.*s: HV_RELIABILITY_SEED=0x%llx\n",
              static_cast<int>(family.size()), family.data(),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed ^ std::hash<std::string_view>{}(family));
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(k);
  std::sort(all.begin(), all.end());
  return all;
}

// ---- The tally ---------------------------------------------------------------------------------

// (family, what was changed, detecting layer or design reason, result) -> count.
class Tally {
 public:
  explicit Tally(std::string family) : m_family(std::move(family)) {}
  ~Tally() {
    std::printf(
        "\ntamper table: %s\n| case | count | detecting layer | result |\n|---|---|---|---|\n",
        m_family.c_str());
    std::size_t total = 0;
    for (const auto& [key, n] : m_rows) {
      std::printf("| %s: %s | %zu | %s | %s |\n", m_family.c_str(), std::get<0>(key).c_str(), n,
                  std::get<1>(key).c_str(), std::get<2>(key).c_str());
      total += n;
    }
    std::printf("%s: %zu cases\n", m_family.c_str(), total);
  }
  void add(const std::string& what, const std::string& layer, const std::string& result) {
    ++m_rows[{what, layer, result}];
  }

 private:
  std::string m_family;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> m_rows;
};

// ---- Files -------------------------------------------------------------------------------------

// The regular files of a folder, by name.
using Snapshot = std::map<std::string, std::string>;

Snapshot take(const fs::path& dir) {
  Snapshot out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

void put(const Snapshot& files, const fs::path& dir) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  for (const auto& [name, bytes] : files) {
    write_file(dir / name, bytes);
    ::chmod((dir / name).c_str(), 0600);
  }
}

std::string flipped_bit(std::string bytes, std::size_t bit) {
  const unsigned mask = 1U << (bit % 8);
  bytes[bit / 8] = static_cast<char>(static_cast<unsigned char>(bytes[bit / 8]) ^ mask);
  return bytes;
}

// ---- The vault under test ----------------------------------------------------------------------

domain::ClinicalRecord allergy() {
  domain::Allergy a;
  a.substance = "Пеніцилін";
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = domain::Criticality::High;
  return a;
}

using App = hv::reliability::SessionBackupApp;
const hv::Timestamp kWallClock{static_cast<std::int64_t>(session_testing::kFixtureNowMs / 1000), 0};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tamper vault: %s\n", what.c_str());
  std::abort();
}

// A demo vault with three patients, then: the administrator sets a recovery
// code and locks (the older copy is taken here); the doctor writes a record
// and locks; the nurse signs in and locks; the administrator adds a nurse,
// to whom the doctor grants clinical access (the grant waits in the header
// until she signs in); the administrator backs the vault up and locks. Every
// member's last head is in the witness file.
struct TamperVault {
  SessionFixture f{3};
  TempDir keep;  // the backup and the copies
  Snapshot older, current;
  std::string witness_older, witness_current;
  WitnessKey witness_key;
  std::string recovery_code;
  std::string backup_name;
  Snapshot backup;
  std::array<std::uint8_t, 32> db_key{};
  std::optional<crypto::SigningKey> insider;  // the doctor's signing key
  store::Bytes16 device_id{};
  store::VaultHeader header;
  std::uint64_t audit_head = 0;
  std::uint64_t now_ms = 0;
  Member newcomer;  // added after the older copy; her clinical grant waits in the header

  TamperVault() {
    const fs::path dir = f.paths().database.parent_path();
    {
      Session admin = f.sign_in(f.admin());
      std::copy(session_state(admin).member.genesis_hash.begin(),
                session_state(admin).member.genesis_hash.end(), witness_key.genesis.begin());
      witness_key.vault_id = session_state(admin).vault.vault_id.uuid;
      auto secret = create_recovery_code(admin);
      if (!secret) die("recovery code: " + describe(secret.error()));
      recovery_code = crypto::format_recovery_code(*secret);
      if (!lock_session(std::move(admin))) die("admin lock");
    }
    settle();
    older = take(dir);
    witness_older = witness_bytes();
    f.clock->advance_ms(60'000);
    {
      Session doctor = f.sign_in(f.doctor());
      insider.emplace(crypto::load_signing_key(session_state(doctor).member.signing_key.seed()));
      device_id = session_state(doctor).vault.device_id;
      bool written = false;
      const std::vector<PatientIndexEntry> patients = session_state(doctor).book.patients;
      for (const PatientIndexEntry& p : patients) {
        if (add_record(doctor, p.patient_id, allergy())) {
          written = true;
          break;
        }
      }
      if (!written) die("no patient took the doctor's record");
      if (!lock_session(std::move(doctor))) die("doctor lock");
    }
    f.clock->advance_ms(60'000);
    if (!lock_session(f.sign_in(f.nurse()))) die("nurse lock");
    f.clock->advance_ms(60'000);
    {
      newcomer.username = "nurse.nova";
      newcomer.passphrase = "Newcomer passphrase 4 tests";
      newcomer.role = domain::Role::Nurse;
      newcomer.department = f.doctor().department;
      Session admin = f.sign_in(f.admin());
      const domain::NewMember m{newcomer.username, "Нова Медсестра", newcomer.role,
                                newcomer.department};
      auto added = add_staff(admin, m, newcomer.passphrase);
      if (!added) die("adding the nurse: " + describe(added.error()));
      newcomer.id = added->id;
      if (!lock_session(std::move(admin))) die("admin lock after adding staff");
      Session doctor = f.sign_in(f.doctor());
      auto granted = grant_clinical_access(doctor, newcomer.id);
      if (!granted) die("granting clinical access: " + describe(granted.error()));
      if (!lock_session(std::move(doctor))) die("doctor lock after the grant");
    }
    f.clock->advance_ms(60'000);
    {
      const fs::path dest = keep.path() / "backups";
      fs::create_directories(dest);
      App app(kWallClock);
      app.session.emplace(f.sign_in(f.admin()));
      auto run = run_backup(app, std::vector<std::string>{dest.string()}, true);
      if (!run || run->stored != 1) die("backup");
      if (!lock_session(std::move(*app.session))) die("admin lock after the backup");
      for (const auto& e : fs::directory_iterator(dest)) {
        backup_name = e.path().filename().string();
        backup = take(e.path());
      }
    }
    settle();
    current = take(dir);
    witness_current = witness_bytes();
    for (const Snapshot* s : {&older, &current}) {
      auto wal = s->find("vault.db-wal");
      if (wal != s->end() && !wal->second.empty()) die("the snapshot has a write-ahead log");
    }
    auto loaded = store::read_vault_header(f.paths());
    if (!loaded) die("header");
    header = loaded->header;
    auto opened =
        open_key_slot_with_passphrase(*f.service, f.admin().username, f.admin().passphrase);
    if (!opened) die("admin slot");
    auto key = derive_database_key(opened->slot.vault_key);
    if (!key) die("database key");
    std::copy(key->bytes().begin(), key->bytes().end(), db_key.begin());
    auto db = store::open_vault_db(f.paths().database, *key);
    if (!db) die("database");
    store::VaultRepo repo(*db);
    auto head = repo.select_audit_head();
    if (!head || !*head) die("audit head");
    audit_head = (*head)->seq;
    now_ms = f.clock->now_ms() + 60'000;
    if (witness_current.empty() || witness_older.empty()) die("no witness file");
    if (!header.recovery) die("no recovery grant in the header");
    if (header.grants.empty()) die("no key grant in the header");
    std::printf(
        "tamper vault: header %zu bytes, witness file %zu bytes, manifest %zu bytes, "
        "vault.db %zu bytes, %llu audit entries\n",
        current.at("vault.header").size(), witness_current.size(),
        backup.at(std::string(kManifestFileName)).size(), current.at("vault.db").size(),
        static_cast<unsigned long long>(audit_head));
  }

  void settle() const { wait_for_witness_writes(std::chrono::seconds(5)); }

  std::string witness_bytes() const {
    auto loaded = f.service->witness->load(witness_key);
    if (!loaded || !*loaded) return {};
    return std::string((*loaded)->begin(), (*loaded)->end());
  }

  store::DatabaseKey database_key() const {
    std::array<std::uint8_t, 32> copy = db_key;
    return store::wrap_database_key(std::span<std::uint8_t, 32>(copy));
  }

  // The member whose slot has this staff id, if any can sign in.
  const Member* member_of_staff(const std::string& staff_id) const {
    for (const Member& m : f.members) {
      if (domain::format_entity_id(m.id) == staff_id) return &m;
    }
    if (domain::format_entity_id(newcomer.id) == staff_id) return &newcomer;
    return nullptr;
  }
};

const TamperVault& vault() {
  static TamperVault* v = new TamperVault();  // lives to the end of the test program
  return *v;
}

// One copy of the vault with its own witness folder and service.
struct Copy {
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  fs::path witness_dir = tmp.path() / "witness";
  std::shared_ptr<VaultService> service;

  Copy(const Snapshot& folder, const std::string& witness) {
    put(folder, dir);
    if (!witness.empty()) {
      fs::create_directories(witness_dir);
      write_file(build_witness_file_path(witness_dir, vault().witness_key), witness);
    }
  }
  ~Copy() { wait_for_witness_writes(std::chrono::seconds(5)); }

  fs::path file(std::string_view name) const { return dir / std::string(name); }

  void open() {
    auto opened = open_vault_service(
        dir, vault_testing::kTinyPolicy, std::make_shared<FakeClock>(vault().now_ms),
        std::make_shared<mock::RuleSummarizer>(), std::make_shared<FileWitnessStore>(witness_dir));
    ASSERT_TRUE(opened) << why(opened);
    service = *opened;
  }
};

// What a sign-in on a copy found.
struct Outcome {
  bool signed_in = false;
  AppErrorKind kind = AppErrorKind::Storage;
  std::string error;                // describe() of the refusal
  std::vector<std::string> alerts;  // codes, in the order raised
  bool clinical_key = false;        // the session holds a clinical key

  bool has(std::string_view code) const {
    return std::find(alerts.begin(), alerts.end(), code) != alerts.end();
  }
  bool has_any(std::initializer_list<std::string_view> codes) const {
    for (std::string_view c : codes) {
      if (has(c)) return true;
    }
    return false;
  }
  std::string text() const {
    if (!signed_in) return "refused: " + error;
    std::string s = "signed in";
    for (std::size_t i = 0; i < alerts.size(); ++i) s += (i == 0 ? " with " : ", ") + alerts[i];
    return s;
  }
};

Outcome sign_in_outcome(const VaultService& service, const Member& m) {
  Outcome o;
  auto session = sign_in(service, m.username, m.passphrase);
  if (session) {
    o.signed_in = true;
    for (const IntegrityAlert& a : session_state(*session).book.alerts) o.alerts.push_back(a.code);
    o.clinical_key = session_state(*session).member.vault_keys.clinical.has_value();
  } else {
    o.kind = session.error().kind();
    o.error = describe(session.error());
  }
  return o;
}

// The page authentication of every page, checked by the sqlcipher tool under
// the database key: "ok" when every page authenticates, else its report.
std::string page_authentication_report(const fs::path& db, const fs::path& scratch) {
  const fs::path sql = scratch / "check.sql";
  std::ofstream(sql) << "PRAGMA key = \"x'" << hv::to_hex(vault().db_key)
                     << "'\";\nPRAGMA cipher_integrity_check;\n";
  const std::string cmd = "sqlcipher -batch '" + db.string() + "' < '" + sql.string() + "' 2>&1";
  const std::string out = ::hv::test_support::run_command(cmd);
  fs::remove(sql);
  return out;
}

bool pages_authenticate(const std::string& report) { return report == "ok\n"; }

// The table or index each page belongs to ("free" for the rest), by the
// sqlcipher tool's page statistics over `bytes` written to a scratch file.
std::map<std::size_t, std::string> page_owners(const std::string& bytes, const fs::path& scratch) {
  const fs::path db = scratch / "owners.db";
  write_file(db, bytes);
  const fs::path sql = scratch / "owners.sql";
  std::ofstream(sql) << "PRAGMA key = \"x'" << hv::to_hex(vault().db_key)
                     << "'\";\nSELECT pageno, name FROM dbstat;\n";
  std::map<std::size_t, std::string> out;
  const std::string cmd = "sqlcipher -batch '" + db.string() + "' < '" + sql.string() + "' 2>&1";
  std::istringstream lines(::hv::test_support::run_command(cmd));
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    out[std::strtoull(line.substr(0, bar).c_str(), nullptr, 10)] = line.substr(bar + 1);
  }
  fs::remove(db);
  fs::remove(sql);
  return out;
}

// Every row of the database as SQL text, by the sqlcipher tool.
std::string logical_dump(const fs::path& db, const fs::path& scratch) {
  const fs::path sql = scratch / "dump.sql";
  std::ofstream(sql) << "PRAGMA key = \"x'" << hv::to_hex(vault().db_key) << "'\";\n.dump\n";
  const std::string cmd = "sqlcipher -batch '" + db.string() + "' < '" + sql.string() + "' 2>&1";
  const std::string out = ::hv::test_support::run_command(cmd);
  fs::remove(sql);
  return out;
}

// SQLite's own check of the b-trees and indexes, by the sqlcipher tool.
std::string sqlite_integrity(const fs::path& db, const fs::path& scratch) {
  const fs::path sql = scratch / "integrity.sql";
  std::ofstream(sql) << "PRAGMA key = \"x'" << hv::to_hex(vault().db_key)
                     << "'\";\nPRAGMA integrity_check;\n";
  const std::string cmd = "sqlcipher -batch '" + db.string() + "' < '" + sql.string() + "' 2>&1";
  const std::string out = ::hv::test_support::run_command(cmd);
  fs::remove(sql);
  return out;
}

// Signs the member in and loads every chart the member may open: empty when
// all are intact, else what was found.
std::string chart_findings(const VaultService& service, const Member& m) {
  auto session = sign_in(service, m.username, m.passphrase);
  if (!session) return "refused: " + describe(session.error());
  std::vector<hv::Uuid> ids;
  for (const PatientIndexEntry& p : session_state(*session).book.patients)
    ids.push_back(p.patient_id);
  for (const hv::Uuid& id : ids) {
    auto chart = load_patient_chart(*session, id);
    if (!chart) {
      const AppErrorKind k = chart.error().kind();
      if (k == AppErrorKind::Forbidden || k == AppErrorKind::BreakGlassRequired) continue;
      return "chart refused: " + describe(chart.error());
    }
    if (!chart->records_intact) return "a chart is flagged as changed outside the program";
  }
  return "";
}

std::string owner_of(const std::map<std::size_t, std::string>& owners, std::size_t page_number) {
  auto it = owners.find(page_number);
  return it == owners.end() ? "free page" : it->second;
}

bool have_sqlcipher_tool() { return std::system("command -v sqlcipher >/dev/null 2>&1") == 0; }

// The layer a refused sign-in or an alert names.
std::string layer_of(const Outcome& o) {
  if (!o.signed_in) {
    if (o.kind == AppErrorKind::WrongCredentials) return "key slot authentication";
    if (o.kind == AppErrorKind::Crypto) return "key slot derivation (its cost refused)";
    if (o.error.find("audit log does not belong") != std::string::npos)
      return "audit chain (genesis)";
    if (o.error.find("staff member is not enrolled") != std::string::npos)
      return "audit chain (the replay ends before the member's enrolment)";
    if (o.kind == AppErrorKind::Storage) return "store (page authentication or file check)";
    if (o.error.find("key slot") != std::string::npos) return "key slot checks";
    if (o.error.find("vault id") != std::string::npos) return "vault id check";
    return "unlock check";
  }
  if (o.has("header_from_backup")) return "header checks (backup copy used)";
  if (o.has("header_mismatch")) return "header genesis check";
  if (o.has("audit_chain_broken")) return "audit chain";
  if (o.has_any({"audit_truncated", "audit_rewritten"})) {
    return o.has("vault_rolled_back") ? "logout checkpoint and witness" : "logout checkpoint";
  }
  if (o.has("vault_rolled_back")) return "witness";
  if (o.has("witness_invalid")) return "witness (file form and record signatures)";
  if (o.has("recovery_code_unusable")) return "recovery grant check";
  if (!o.alerts.empty()) return "unlock checks";
  return "none";
}

// ---- Header and its backup copy ----------------------------------------------------------------

// Where two headers differ, as a region name.
std::string header_region(const store::VaultHeader& a, const store::VaultHeader& b,
                          std::size_t* slot) {
  if (a.format != b.format || a.version != b.version) return "format";
  if (a.vaultId != b.vaultId) return "vaultId";
  if (a.genesis != b.genesis) return "genesis";
  if (a.generation != b.generation)
    return b.generation < a.generation ? "generation down" : "generation up";
  if (a.demo != b.demo) return "demo";
  if (a.slots.size() != b.slots.size()) return "slots";
  for (std::size_t i = 0; i < a.slots.size(); ++i) {
    if (!(a.slots[i] == b.slots[i])) {
      *slot = i;
      return "slot";
    }
  }
  if (a.grants != b.grants) return "grants";
  if (a.recovery != b.recovery) return "recovery";
  return "same";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The two headers differ only in the letter case of identifier texts.
bool case_only(store::VaultHeader a, store::VaultHeader b) {
  for (store::VaultHeader* h : {&a, &b}) {
    h->vaultId = lower(h->vaultId);
    for (store::KeySlot& slot : h->slots) {
      slot.slotId = lower(slot.slotId);
      slot.staffId = lower(slot.staffId);
    }
    for (store::KeyGrant& g : h->grants) g.recipient = lower(g.recipient);
    if (h->recovery) h->recovery->recipient = lower(h->recovery->recipient);
  }
  return a == b;
}

// One flipped bit of `name` (with `other` removed first when given), signed
// in by the member the change concerns. Returns the row for the tally, after
// asserting that the change was caught or is harmless by design.
void header_case(const std::string& name, std::size_t bit, const std::string& remove,
                 Tally& tally) {
  const TamperVault& v = vault();
  Copy c(v.current, v.witness_current);
  const std::string original = v.current.at(name);
  write_file(c.file(name), flipped_bit(original, bit));
  if (!remove.empty()) fs::remove(c.file(remove));
  c.open();
  ASSERT_TRUE(c.service);
  SCOPED_TRACE(name + " bit " + std::to_string(bit) + " (byte '" +
               std::string(1, original[bit / 8]) + "')");
  const bool primary = name == "vault.header";

  auto loaded = store::read_vault_header(c.service->paths);
  const Member* who = &v.f.admin();
  std::string region = "unreadable";
  std::size_t slot = 0;
  if (loaded) {
    region = (primary && loaded->from_backup) ? "malformed"
                                              : header_region(v.header, loaded->header, &slot);
    if (region != "malformed" && region != "same" && case_only(v.header, loaded->header)) {
      region += ": letter case of an identifier";
    }
    if (region.rfind("grants", 0) == 0) who = &v.newcomer;
    if (region.rfind("slot", 0) == 0) {
      if (const Member* m = v.member_of_staff(v.header.slots[slot].staffId)) {
        who = m;
      } else if (region == "slot") {
        region = "slot of a member without a passphrase";
      }
    }
  }
  const Outcome o = sign_in_outcome(*c.service, *who);
  Outcome seen = o;  // without the alert every sign-in over the backup copy raises
  if (!primary) std::erase(seen.alerts, std::string("header_from_backup"));
  std::string layer = layer_of(seen);
  std::string what = region;

  // A recipient is compared as text: a grant or recovery recipient in other
  // letter case is handled as any other change of that grant.
  const bool recipient_case = region == "grants: letter case of an identifier" ||
                              region == "recovery: letter case of an identifier";
  if (region.find(": letter case of an identifier") != std::string::npos && !recipient_case) {
    // The same identifier: refused where the text is compared as it is (the
    // slot id), harmless where it is parsed.
    if (o.signed_in && primary && o.has("header_from_backup")) {
      // The member's slot in vault.header no longer opens: the copy's does.
      layer = "key slot authentication, then the copy's slot (header checks, backup copy used)";
    } else if (o.signed_in) {
      EXPECT_EQ(o.has("header_from_backup"), !primary) << o.text();
      layer = "none (harmless: the same identifier, read in either case)";
    }
  } else if (region.rfind("grants", 0) == 0) {
    // The grant is opened by its recipient: a changed grant that still names
    // her is refused; one that no longer reads as hers (recipient or key
    // bits changed) is not examined, and she stays without the clinical key.
    EXPECT_TRUE(o.signed_in) << o.text();
    if (o.has("clinical_grant_refused")) {
      layer = "key grant authentication";
    } else {
      EXPECT_FALSE(o.clinical_key) << "a changed grant gave its recipient a clinical key";
      layer =
          "not detected at unlock (the grant no longer reads as the member's and is not "
          "examined; no key is taken up, her access stays pending)";
    }
  } else if (region == "same") {
    EXPECT_TRUE(o.signed_in) << o.text();
    layer = "none (harmless: the same document)";
  } else if (region == "unreadable") {
    // Both copies unusable: the primary's error is reported.
    EXPECT_FALSE(o.signed_in);
    EXPECT_EQ(o.kind, AppErrorKind::Storage);
    layer = "header checks (no sound copy left)";
  } else if (region == "malformed") {
    EXPECT_TRUE(o.signed_in && o.has("header_from_backup")) << o.text();
  } else if (primary && region == "slot" && o.signed_in) {
    // A slot in vault.header that no longer opens while the copy holds
    // another, sound slot for the member: she signs in from the copy, told
    // so, and the next header write puts the copy back in vault.header.
    EXPECT_TRUE(o.has("header_from_backup")) << o.text();
    layer = "key slot authentication, then the copy's slot (header checks, backup copy used)";
  } else if (region == "vaultId" || region == "slot") {
    // The slot's sealing binds the vault id, the slot id and the staff id;
    // its key comes from the salt and cost; the slot hash is registered in
    // the database.
    EXPECT_FALSE(o.signed_in) << o.text();
  } else if (region == "genesis") {
    EXPECT_TRUE(o.signed_in && o.has("header_mismatch")) << o.text();
  } else if (region == "generation down") {
    EXPECT_FALSE(o.signed_in) << o.text();
    EXPECT_NE(o.error.find("vault header is older than the database"), std::string::npos)
        << o.error;
    layer = "header generation check";
  } else if (region == "generation up") {
    // A header ahead of its database is what a commit interrupted before its
    // database confirmation leaves; it is accepted and the next commit writes
    // a newer one.
    EXPECT_TRUE(o.signed_in) << o.text();
    layer = "none (harmless: a generation ahead of the database's is accepted by design)";
  } else if (region.rfind("recovery", 0) == 0) {
    // The recovery grant's recipient is checked at an administrator's unlock;
    // its sealed keys only when the code is used.
    if (!(o.signed_in && o.has("recovery_code_unusable"))) {
      EXPECT_TRUE(o.signed_in) << o.text();
      const domain::NewMember newcomer{"new.admin", "Нова Адміністраторка", domain::Role::Admin,
                                       std::nullopt};
      auto r = recover_with_code(*c.service, v.recovery_code, newcomer,
                                 "a new long passphrase for tests");
      EXPECT_FALSE(r) << "a changed recovery grant still opened";
      layer = r ? "none" : "recovery grant authentication (at recovery sign-in)";
    }
  } else if (region == "slot of a member without a passphrase") {
    EXPECT_TRUE(o.signed_in) << o.text();
    layer = "not exercised (no passphrase for that member's slot)";
  } else {
    ADD_FAILURE() << "unexpected change of the header: " << region << ", " << o.text();
  }
  if (!primary) what = "(primary removed) " + what;
  tally.add(what, layer, o.text());
}

TEST(Tamper, EveryBitOfTheHeader) {
  const TamperVault& v = vault();
  Tally tally("header");
  const std::size_t bits = v.current.at("vault.header").size() * 8;
  for (std::size_t bit : sample(bits, 60, "header")) {
    header_case("vault.header", bit, "", tally);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Tamper, EveryBitOfTheHeaderBackupCopy) {
  const TamperVault& v = vault();
  Tally tally("header backup copy");
  const std::size_t bits = v.current.at("vault.header.bak").size() * 8;
  // The backup copy is read only when the primary cannot be used: each bit
  // is tried with the primary removed, and a sample with the primary sound,
  // where the backup copy is never read.
  for (std::size_t bit : sample(bits, 40, "header.bak")) {
    header_case("vault.header.bak", bit, "vault.header", tally);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (std::size_t bit : sample(bits, full_run() ? 200 : 5, "header.bak sound primary")) {
    Copy c(v.current, v.witness_current);
    write_file(c.file("vault.header.bak"), flipped_bit(v.current.at("vault.header.bak"), bit));
    c.open();
    ASSERT_TRUE(c.service);
    const Outcome o = sign_in_outcome(*c.service, v.f.admin());
    EXPECT_TRUE(o.signed_in && !o.has("header_from_backup")) << o.text();
    tally.add(
        "primary sound",
        "none (harmless: the backup copy is read only when the primary fails; the next header "
        "write replaces it)",
        o.text());
  }
}

// ---- Witness file ------------------------------------------------------------------------------

// The records of a witness file with their hex in lower case, or none.
std::optional<std::vector<StoredRecord>> witness_records(const std::string& bytes) {
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  auto values = parse_witness_document(span);
  if (!values) return std::nullopt;
  std::vector<StoredRecord> out;
  for (const json::Value& value : *values) {
    auto r = witness_record_from_json(value);
    if (!r) return std::nullopt;
    for (std::string* s : {&r->genesis, &r->entry_hash, &r->signature}) {
      std::transform(s->begin(), s->end(), s->begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    }
    out.push_back(*r);
  }
  return out;
}

TEST(Tamper, EveryByteOfTheWitnessFile) {
  const TamperVault& v = vault();
  Tally tally("witness file");
  const std::string& original = v.witness_current;
  const auto records = witness_records(original);
  ASSERT_TRUE(records);
  ASSERT_FALSE(records->empty());
  // Each byte changed twice: its lowest bit, and its letter-case bit.
  const std::uint8_t masks[] = {0x01, 0x20};
  for (std::size_t i : sample(original.size() * 2, 60, "witness")) {
    const std::size_t at = i / 2;
    std::string changed = original;
    changed[at] =
        static_cast<char>(static_cast<unsigned char>(changed[at]) ^ unsigned{masks[i % 2]});
    SCOPED_TRACE("witness byte " + std::to_string(at) + " ^ " + std::to_string(masks[i % 2]));
    Copy c(v.current, changed);
    c.open();
    ASSERT_TRUE(c.service);
    const Outcome o = sign_in_outcome(*c.service, v.f.admin());
    ASSERT_TRUE(o.signed_in) << o.text();
    // A forged or damaged record never passes for evidence of a rollback.
    EXPECT_FALSE(o.has("vault_rolled_back")) << o.text();
    EXPECT_FALSE(o.has("witness_unavailable")) << o.text();
    std::string layer = layer_of(o);
    if (!o.has("witness_invalid")) {
      // Undetected only when the file still says the same: hex digits are
      // read in either case.
      EXPECT_EQ(witness_records(changed), records) << "a changed witness record went unnoticed";
      layer = "none (harmless: the same records, hex digits read in either case)";
    }
    const auto mask = masks[i % 2] == 0x01 ? "low bit" : "case bit";
    tally.add(mask, layer, o.text());
  }
}

// ---- Backup manifest ---------------------------------------------------------------------------

std::string restore_layer(std::string_view error) {
  static const std::pair<std::string_view, std::string_view> kLayers[] = {
      {"not a complete Halvorium backup", "manifest form"},
      {"doesn't carry its backup's name", "manifest name"},
      {"made by a newer version", "manifest schema version"},
      {"backup is of another vault", "manifest vault identity"},
      {"files don't match its manifest", "manifest file digests"},
      {"manifest is of another vault", "manifest vault identity"},
      {"isn't signed by a member", "manifest signature"},
      {"doesn't hold the audit log", "manifest audit head"},
  };
  for (const auto& [text, layer] : kLayers) {
    if (error.find(text) != std::string_view::npos) return std::string(layer);
  }
  return "other refusal";
}

TEST(Tamper, EveryByteOfTheBackupManifest) {
  const TamperVault& v = vault();
  Tally tally("backup manifest");
  const std::string original = v.backup.at(std::string(kManifestFileName));
  const auto decoded = decode_backup_manifest(original);
  ASSERT_TRUE(decoded);
  const std::uint8_t masks[] = {0x01, 0x20};
  for (std::size_t i : sample(original.size() * 2, 40, "manifest")) {
    const std::size_t at = i / 2;
    std::string changed = original;
    changed[at] =
        static_cast<char>(static_cast<unsigned char>(changed[at]) ^ unsigned{masks[i % 2]});
    SCOPED_TRACE("manifest byte " + std::to_string(at) + " ^ " + std::to_string(masks[i % 2]));
    Copy c(v.current, v.witness_current);
    Snapshot backup = v.backup;
    backup[std::string(kManifestFileName)] = changed;
    const fs::path folder = c.tmp.path() / "backups" / v.backup_name;
    put(backup, folder);
    c.open();
    ASSERT_TRUE(c.service);
    VaultRestoreSessions sessions;
    auto restored = restore_from_backup(*c.service, sessions, folder, v.f.admin().username,
                                        v.f.admin().passphrase);
    std::string layer, result;
    if (restored) {
      // Restored only from a manifest that still says the same.
      EXPECT_EQ(decode_backup_manifest(changed), decoded) << "a changed manifest was restored";
      layer = "none (harmless: the same manifest, hex digits read in either case)";
      result = "restored";
    } else {
      result = "refused: " + describe(restored.error());
      layer = restore_layer(result);
      EXPECT_NE(layer, "other refusal") << result;
    }
    tally.add(masks[i % 2] == 0x01 ? "low bit" : "case bit", layer, result);
  }
}

// ---- Database pages ----------------------------------------------------------------------------

constexpr std::size_t kPage = 4096;
constexpr std::size_t kReserve = 80;  // the page's IV (16) and HMAC-SHA512 (64)

TEST(Tamper, DatabasePageFlips) {
  if (!have_sqlcipher_tool()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  const TamperVault& v = vault();
  Tally tally("database page");
  const std::string& db = v.current.at("vault.db");
  ASSERT_EQ(db.size() % kPage, 0u);
  const std::size_t pages = db.size() / kPage;
  // Per page: the first byte of its data (on page 1, the first byte after the
  // file's salt, and the salt itself), a byte in the middle, the IV and the
  // HMAC.
  struct Spot {
    const char* name;
    std::size_t offset;
  };
  const Spot spots[] = {
      {"data start", 0}, {"data middle", kPage / 2}, {"IV", kPage - kReserve}, {"HMAC", kPage - 1}};
  std::vector<std::pair<std::size_t, Spot>> cases;
  cases.push_back({0, {"file salt", 3}});
  for (std::size_t p = 0; p < pages; ++p) {
    for (const Spot& s : spots)
      cases.push_back({p, {s.name, s.offset + (p == 0 && s.offset == 0 ? 16 : 0)}});
  }
  for (std::size_t i : sample(cases.size(), 24, "pages")) {
    const auto& [page, spot] = cases[i];
    SCOPED_TRACE("page " + std::to_string(page + 1) + " " + spot.name);
    Copy c(v.current, v.witness_current);
    std::string changed = db;
    const std::size_t at = page * kPage + spot.offset;
    changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ 0x10U);
    write_file(c.file("vault.db"), changed);
    const std::string report = page_authentication_report(c.file("vault.db"), c.tmp.path());
    EXPECT_FALSE(pages_authenticate(report)) << "a flipped page passed page authentication";
    c.open();
    ASSERT_TRUE(c.service);
    const Outcome o = sign_in_outcome(*c.service, v.f.doctor());
    const std::string layer =
        o.signed_in ? "page authentication (when the page is read; unlock did not read it)"
                    : "page authentication (at unlock)";
    tally.add(spot.name, layer, o.signed_in ? o.text() : "refused: " + o.error);
  }
}

TEST(Tamper, OlderPagesSplicedIn) {
  if (!have_sqlcipher_tool()) GTEST_SKIP() << "the sqlcipher tool is not installed";
  const TamperVault& v = vault();
  Tally tally("older page spliced in");
  const std::string& now = v.current.at("vault.db");
  const std::string& old = v.older.at("vault.db");
  const std::size_t pages = std::min(now.size(), old.size()) / kPage;
  std::vector<std::size_t> differing;
  for (std::size_t p = 0; p < pages; ++p) {
    if (now.compare(p * kPage, kPage, old, p * kPage, kPage) != 0) differing.push_back(p);
  }
  ASSERT_FALSE(differing.empty());
  const std::size_t all_pages = now.size() / kPage;
  TempDir scratch;
  const auto owners = page_owners(now, scratch.path());
  write_file(scratch.path() / "current.db", now);
  const std::string current_rows = logical_dump(scratch.path() / "current.db", scratch.path());
  ASSERT_NE(current_rows.find("CREATE TABLE audit_log"), std::string::npos) << current_rows;
  for (std::size_t i : sample(differing.size() * 2, 16, "splice")) {
    const std::size_t from = differing[i / 2];
    const bool own = i % 2 == 0;
    const std::size_t to = own ? from : (from + 1) % all_pages;
    SCOPED_TRACE("old page " + std::to_string(from + 1) + " at " + std::to_string(to + 1));
    Copy c(v.current, v.witness_current);
    std::string changed = now;
    changed.replace(to * kPage, kPage, old, from * kPage, kPage);
    write_file(c.file("vault.db"), changed);
    const std::string report = page_authentication_report(c.file("vault.db"), c.tmp.path());
    const std::string owner = owner_of(owners, from + 1);
    const bool index_page = current_rows.find("CREATE INDEX " + owner + " ") != std::string::npos ||
                            owner.rfind("sqlite_autoindex", 0) == 0;
    // The dump holds the tables' rows, not the indexes' entries.
    const bool same_rows =
        own && !index_page && logical_dump(c.file("vault.db"), c.tmp.path()) == current_rows;
    const bool btree_sound = own && sqlite_integrity(c.file("vault.db"), c.tmp.path()) == "ok\n";
    c.open();
    ASSERT_TRUE(c.service);
    const Outcome o = sign_in_outcome(*c.service, v.f.doctor());
    std::string layer;
    if (own) {
      // The page's HMAC covers its number and contents, not its age: an
      // older page at its own position authenticates.
      EXPECT_TRUE(pages_authenticate(report)) << report;
      layer = layer_of(o);
      if (layer != "none") {
        layer = "passes page authentication; " + layer;
      } else if (same_rows) {
        layer = "none (harmless: the same rows; the older page differs only in its layout)";
      } else if (const std::string found = chart_findings(*c.service, v.f.doctor());
                 !found.empty()) {
        layer = "passes page authentication; chart loading (" + found + ")";
      } else {
        layer = std::string("none (undetectable by design: older authentic ") +
                (index_page ? "index entries" : "rows") + " at their own position" +
                (btree_sound ? "" : "; SQLite's integrity_check, which nothing runs, finds them") +
                ")";
      }
    } else {
      EXPECT_FALSE(pages_authenticate(report))
          << "a page at another position passed page authentication";
      layer = o.signed_in
                  ? "page authentication (page number bound in the HMAC; when the page is read)"
                  : "page authentication (page number bound in the HMAC; at unlock)";
    }
    tally.add(own ? "at its own position, a page of " + owner : "at another position", layer,
              o.text());
  }
}

// ---- Rollback of the whole vault ---------------------------------------------------------------

TEST(Tamper, WholeVaultRolledBack) {
  const TamperVault& v = vault();
  Tally tally("rollback");
  struct Row {
    const char* what;
    bool database_only;
    const std::string* witness;
    bool detectable;
  };
  const Row rows[] = {
      {"vault.db replaced by an older copy", true, &v.witness_current, true},
      {"vault folder replaced by an older copy", false, &v.witness_current, true},
      {"vault folder and witness file replaced by older copies", false, &v.witness_older, false},
  };
  const std::string none;
  for (const Row& row : rows) {
    for (const Member* m : {&v.f.admin(), &v.f.doctor(), &v.f.nurse()}) {
      SCOPED_TRACE(std::string(row.what) + ", " + m->username);
      Snapshot folder = v.current;
      if (row.database_only) {
        folder["vault.db"] = v.older.at("vault.db");
      } else {
        folder = v.older;
      }
      Copy c(folder, *row.witness);
      c.open();
      ASSERT_TRUE(c.service);
      const Outcome o = sign_in_outcome(*c.service, *m);
      std::string layer = layer_of(o);
      if (row.detectable) {
        EXPECT_TRUE(!o.signed_in ||
                    o.has_any({"vault_rolled_back", "audit_truncated", "audit_rewritten"}))
            << o.text();
        if (!o.signed_in) layer = "header against database (slot registry)";
      } else {
        // Everything the vault and the witness hold is an older, authentic
        // state: nothing is left that saw the newer one.
        EXPECT_TRUE(o.signed_in) << o.text();
        EXPECT_FALSE(o.has("vault_rolled_back"));
        layer = "none (undetectable by design: no file outside the vault saw the newer state)";
      }
      tally.add(std::string(row.what) + " (" + m->username + ")", layer, o.text());
    }
  }
  // The same rollback on a computer without the witness file (a first sign-in
  // there) cannot be told from the older vault itself.
  Copy c(v.older, none);
  c.open();
  ASSERT_TRUE(c.service);
  const Outcome o = sign_in_outcome(*c.service, v.f.admin());
  EXPECT_TRUE(o.signed_in && !o.has("vault_rolled_back")) << o.text();
  tally.add("vault folder replaced by an older copy, no witness file",
            "none (undetectable by design: the witness is the only record outside the vault)",
            o.text());
}

// ---- Audit entries -----------------------------------------------------------------------------

enum class AuditChange { Delete, Swap, Alter, Replace, Truncate, Fork };

const char* name_of(AuditChange c) {
  switch (c) {
    case AuditChange::Delete:
      return "entry deleted";
    case AuditChange::Swap:
      return "entry swapped with the next";
    case AuditChange::Alter:
      return "entry changed (not re-signed)";
    case AuditChange::Replace:
      return "entry replaced (re-signed by a member)";
    case AuditChange::Truncate:
      return "log truncated from the entry";
    case AuditChange::Fork:
      return "log forked from the entry (re-signed by a member)";
  }
  return "?";
}

void exec(store::VaultDb& db, const std::string& sql) {
  auto done = db.execute(sql.c_str());
  ASSERT_TRUE(done) << sql << ": " << store::describe(done.error());
}

// An insider with the database key and one member's signing key changes the
// log at `seq`.
void change_audit(const fs::path& file, AuditChange change, std::uint64_t seq) {
  const TamperVault& v = vault();
  auto db = store::open_vault_db(file, v.database_key());
  ASSERT_TRUE(db) << store::describe(db.error());
  store::VaultRepo repo(*db);
  const std::string at = std::to_string(seq);
  auto insider_entry = [&](std::string_view detail) {
    AuditEntryDraft d;
    d.action = std::string(audit_action::kSettingsChanged);
    d.actor_id = v.f.doctor().id;
    d.detail = std::string(detail);
    auto row = append_audit_in_transaction(*db, std::move(d), v.device_id, *v.insider, v.now_ms);
    ASSERT_TRUE(row) << why(row);
  };
  switch (change) {
    case AuditChange::Delete:
      exec(*db, "DELETE FROM audit_log WHERE seq = " + at);
      break;
    case AuditChange::Swap:
      exec(*db, "UPDATE audit_log SET seq = -1 WHERE seq = " + at + ";UPDATE audit_log SET seq = " +
                    at + " WHERE seq = " + std::to_string(seq + 1) +
                    ";UPDATE audit_log SET seq = " + std::to_string(seq + 1) + " WHERE seq = -1");
      break;
    case AuditChange::Alter:
      exec(*db, "UPDATE audit_log SET at_ms = at_ms + 1 WHERE seq = " + at);
      break;
    case AuditChange::Replace: {
      auto page = repo.select_audit_page_from(seq + 1, 100'000);
      ASSERT_TRUE(page);
      exec(*db, "DELETE FROM audit_log WHERE seq >= " + at);
      insider_entry("replaced");
      for (const store::AuditRow& row : page->rows) ASSERT_TRUE(repo.insert_audit_row(row));
      break;
    }
    case AuditChange::Truncate:
      exec(*db, "DELETE FROM audit_log WHERE seq >= " + at);
      break;
    case AuditChange::Fork:
      exec(*db, "DELETE FROM audit_log WHERE seq >= " + at);
      insider_entry("fork 1");
      insider_entry("fork 2");
      break;
  }
}

TEST(Tamper, AuditEntriesDeletedReorderedReplacedTruncatedForked) {
  const TamperVault& v = vault();
  Tally tally("audit log");
  const AuditChange changes[] = {AuditChange::Delete,  AuditChange::Swap,     AuditChange::Alter,
                                 AuditChange::Replace, AuditChange::Truncate, AuditChange::Fork};
  const std::uint64_t head = v.audit_head;
  const std::size_t per = std::size(changes);
  for (std::size_t i : sample(static_cast<std::size_t>(head) * per, 36, "audit")) {
    const AuditChange change = changes[i % per];
    const std::uint64_t seq = i / per + 1;
    if (change == AuditChange::Swap && seq == head) continue;  // nothing after the head
    SCOPED_TRACE(std::string(name_of(change)) + " at " + std::to_string(seq));
    Copy c(v.current, v.witness_current);
    change_audit(c.file("vault.db"), change, seq);
    if (::testing::Test::HasFatalFailure()) return;
    c.open();
    ASSERT_TRUE(c.service);
    const Outcome o = sign_in_outcome(*c.service, v.f.admin());
    // Where each change must be caught.
    const bool breaks_chain =
        change == AuditChange::Swap || change == AuditChange::Alter ||
        ((change == AuditChange::Delete || change == AuditChange::Replace) && seq < head);
    // The replay of a log cut or broken before the member's enrolment knows
    // no such member: the sign-in is refused.
    const bool before_enrolment =
        !o.signed_in && o.error.find("staff member is not enrolled") != std::string::npos;
    std::string where = seq == 1 ? "entry 1" : seq == head ? "the head" : "inside the log";
    if (seq == 1) {
      EXPECT_FALSE(o.signed_in) << o.text();
    } else if (breaks_chain) {
      EXPECT_TRUE((o.signed_in && o.has("audit_chain_broken")) || before_enrolment) << o.text();
    } else {
      // A fork signed by a member who was not enrolled yet at that point
      // also breaks the chain.
      EXPECT_TRUE(
          (o.signed_in && (o.has_any({"audit_truncated", "audit_rewritten", "vault_rolled_back"}) ||
                           (change == AuditChange::Fork && o.has("audit_chain_broken")))) ||
          before_enrolment)
          << o.text();
    }
    tally.add(std::string(name_of(change)) + " (" + where + ")", layer_of(o), o.text());
  }
}

}  // namespace
}  // namespace hv::app
