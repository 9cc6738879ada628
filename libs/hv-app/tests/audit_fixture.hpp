#pragma once
// A real vault database file in a private temporary folder and a writer of
// audit chains: the genesis block of a vault, then entries by members or the
// recovery principal, each signed and appended through audit_append. Tests
// tamper with the stored rows afterwards through plain SQL.

#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/assert_ok.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::app::testing {

namespace fs = std::filesystem;

using TempDir = ::hv::test_support::TempDir;

inline std::array<std::uint8_t, 32> bytes32(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return b;
}

inline hv::Uuid uuid_of(std::uint8_t tag, std::uint8_t n = 0) {
  hv::Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(tag + i * 3);
  u.bytes[15] = n;
  u.bytes[6] = static_cast<std::uint8_t>(0x40 | (u.bytes[6] & 0x0F));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline store::DatabaseKey db_key() {
  auto b = bytes32(99);
  return store::wrap_database_key(std::span<std::uint8_t, 32>(b));
}

// A signer: its Ed25519 key and an X25519 agreement public key.
struct Signer {
  crypto::SigningKey key;
  store::Bytes32 agreement{};
  store::Bytes32 public_key() const { return key.public_key(); }
};

inline Signer make_signer(std::uint8_t seed) {
  auto s = bytes32(seed);
  Signer out{crypto::load_signing_key(s), {}};
  auto secret = crypto::load_secret_key(bytes32(static_cast<std::uint8_t>(seed + 101)));
  out.agreement = crypto::compute_agreement_public_key(*secret);
  return out;
}

// One staff member of a test vault.
struct Member {
  domain::StaffProfile profile;
  Signer signer;
  domain::StaffId id() const { return profile.id; }
};

inline Member make_member(std::uint8_t n, domain::Role role, std::string username) {
  domain::StaffProfile p;
  p.id = domain::StaffId{uuid_of(0x30, n)};
  p.username = std::move(username);
  p.display_name = "Member " + std::to_string(n);
  p.role = role;
  if (role != domain::Role::Admin) p.department = domain::Department{};
  return Member{std::move(p), make_signer(static_cast<std::uint8_t>(n + 10))};
}

inline std::string enrollment_detail(const Member& m) {
  return *encode_enrollment_detail(
      EnrollmentDetail{m.profile, hex(m.signer.public_key()), hex(m.signer.agreement)});
}

// A vault database file with its audit log, written entry by entry.
class ChainVault {
 public:
  ChainVault() : m_db(open(m_dir.path() / "vault.db")), m_device(make_signer(1)) {}

  static store::VaultDb open(const fs::path& path) {
    auto db = store::open_vault_db(path, db_key());
    if (!db) std::abort();
    return std::move(*db);
  }

  store::VaultDb& db() { return m_db; }
  const fs::path& dir() const { return m_dir.path(); }
  const store::Bytes16& device_id() const { return m_device_id; }
  const Signer& device() const { return m_device; }
  const store::Bytes32& genesis() const { return m_genesis; }
  std::uint64_t next_ms() { return m_clock_ms += 1000; }

  // Appends one entry in a transaction of its own (or in the open batch).
  store::AuditRow append(const crypto::SigningKey& key, AuditEntryDraft draft) {
    if (!m_batch && !m_db.begin_immediate()) std::abort();
    auto row = audit_append(m_db, m_device_id, key, next_ms(), std::move(draft));
    if (!row || (!m_batch && !m_db.commit())) std::abort();
    if (row->seq == 1) m_genesis = row->entry_hash;
    return *row;
  }

  // Appends from now until end_batch go into one transaction.
  void begin_batch() {
    if (!m_db.begin_immediate()) std::abort();
    m_batch = true;
  }
  void end_batch() {
    if (!m_db.commit()) std::abort();
    m_batch = false;
  }

  // seq 1: vault.created by the device key, with the three key ids.
  store::AuditRow create(bool with_keys = true) {
    GenesisDetail g;
    g.vault_id = uuid_of(0x10);
    g.device_id = hv::Uuid{m_device_id};
    g.device_key = hex(m_device.public_key());
    if (with_keys) g.keys = KeyIds{hex(bytes32(51)), hex(bytes32(52)), hex(bytes32(53))};
    return append(m_device.key, {std::string(audit_action::kVaultCreated), std::nullopt,
                                 std::nullopt, std::nullopt, *encode_genesis_detail(g)});
  }
  store::AuditRow enroll(const Member& m) {
    return append(m_device.key, {std::string(audit_action::kStaffEnrolled), std::nullopt,
                                 std::nullopt, std::nullopt, enrollment_detail(m)});
  }
  store::AuditRow system(std::string_view action, std::optional<std::string> detail = {},
                         std::optional<hv::Uuid> patient = {}) {
    return append(m_device.key,
                  {std::string(action), std::nullopt, patient, std::nullopt, std::move(detail)});
  }
  // An entry by a member (actor and signer).
  store::AuditRow by(const Member& m, std::string_view action,
                     std::optional<std::string> detail = {}, std::optional<hv::Uuid> patient = {},
                     std::optional<hv::Uuid> record = {}) {
    return append(m.signer.key, {std::string(action), m.id(), patient, record, std::move(detail)});
  }
  // An entry with any actor and any signer.
  store::AuditRow as(const domain::StaffId& actor, const crypto::SigningKey& key,
                     std::string_view action, std::optional<std::string> detail = {}) {
    return append(key, {std::string(action), actor, std::nullopt, std::nullopt, std::move(detail)});
  }

  // A created vault with an administrator, a doctor and a nurse.
  void standard_genesis(const std::vector<const Member*>& members) {
    create();
    for (const Member* m : members) enroll(*m);
    system(audit_action::kVaultSeeded, std::string(R"({"patients":0,"versions":0})"));
  }

  void exec(const std::string& sql) {
    if (!m_db.execute(sql.c_str())) std::abort();
  }

  std::vector<store::AuditRow> rows() {
    store::VaultRepo repo(m_db);
    auto page = repo.select_audit_page_from(1, 1'000'000);
    if (!page) std::abort();
    return std::move(page->rows);
  }
  // Replaces the stored row that has the seq of `row`.
  void overwrite(const store::AuditRow& row) {
    exec("DELETE FROM audit_log WHERE seq = " + std::to_string(row.seq));
    store::VaultRepo repo(m_db);
    if (!repo.insert_audit_row(row)) std::abort();
  }
  // Rewrites a row with its hash and signature made again by `key`.
  void resign(store::AuditRow row, const crypto::SigningKey& key) {
    row.signer_key = key.public_key();
    row.entry_hash = hash_audit_entry(row);
    row.signature = crypto::sign_message(key, row.entry_hash);
    overwrite(row);
  }

 private:
  TempDir m_dir;
  store::VaultDb m_db;
  Signer m_device;
  store::Bytes16 m_device_id = uuid_of(0x20).bytes;
  store::Bytes32 m_genesis{};
  std::uint64_t m_clock_ms = 1'700'000'000'000;
  bool m_batch = false;
};

}  // namespace hv::app::testing
