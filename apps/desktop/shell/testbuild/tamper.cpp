// Damages a vault on purpose, for the end-to-end tests only (built beside halvorium-e2e, never
// shipped). It opens the vault of the per-user data folders (HOME / XDG_DATA_HOME /
// XDG_CONFIG_HOME, as the program finds them) with a member's passphrase, read as the first line
// of standard input, through the program's own service and sign-in, changes one stored row, and
// locks the session as the program does. The program must not be running on the same folders.
//
//   hv-e2e-tamper <username> record <record id>   flips one byte of the stored signature of the
//                                                 record's latest version: the row no longer
//                                                 matches its audit entry, and the patient's
//                                                 records count as changed outside the program
//   hv-e2e-tamper <username> forged <record id>   stores one more version of the record (an
//                                                 amendment with the same content) through the
//                                                 program's own sealing and with a genuine audit
//                                                 entry, but signed with a key that is not the
//                                                 author's: that version fails verification while
//                                                 the patient's records stay intact
//   hv-e2e-tamper <username> audit <seq>|latest   changes the stored detail of audit entry <seq>
//                                                 (latest: the newest entry, the tool's own
//                                                 sign-in) so that its hash no longer matches:
//                                                 the chain breaks there. Members enrolled after
//                                                 the break can no longer sign in.
//   hv-e2e-tamper <username> page <patient id>    flips one byte in the page of the vault file
//                                                 that holds the patient's entries of the index
//                                                 of record versions by patient (a page after
//                                                 the first two): sign-in still works, but
//                                                 opening the patient's chart or writing a record
//                                                 for the patient meets the damage. Names the
//                                                 page.
//
// Prints one line of JSON saying what was changed; exits 0 when the change took, 1 on failure and
// 2 on a usage error.

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/repo.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hv/shell/app_state.hpp"
#include "hv/shell/folders.hpp"
#include "hv/shell/generated_config.hpp"

namespace {

using hv::app::Session;

int fail(const std::string& what) {
  std::fprintf(stderr, "hv-e2e-tamper: %s\n", what.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: hv-e2e-tamper <username> record|forged <record id>\n"
               "       hv-e2e-tamper <username> audit <seq>|latest\n"
               "       hv-e2e-tamper <username> page <patient id>\n"
               "(the member's passphrase is read from the first line of standard input)\n");
  return 2;
}

std::string sql_blob(std::span<const std::uint8_t> bytes) { return "x'" + hv::to_hex(bytes) + "'"; }

// The record's latest version: the one no other version names as its parent.
int tamper_record(Session& session, const hv::Uuid& record_id) {
  hv::store::VaultRepo repo(session.db());
  auto versions = repo.select_record_versions_by_record(record_id.bytes);
  if (!versions) return fail("the record's versions cannot be read");
  const hv::store::RecordVersionRow* head = nullptr;
  for (const auto& row : *versions) {
    bool parent = false;
    for (const auto& other : *versions)
      if (other.parent_version_id == row.version_id) parent = true;
    if (!parent) head = &row;
  }
  if (head == nullptr) return fail("no version of that record is stored");
  hv::store::Bytes64 signature = head->signature;
  signature[0] ^= 0x01;
  const std::string sql = "UPDATE record_versions SET signature = " + sql_blob(signature) +
                          " WHERE version_id = " + sql_blob(head->version_id);
  if (!session.db().execute(sql.c_str())) return fail("the signature cannot be changed");
  std::printf("{\"recordId\":\"%s\",\"versionId\":\"%s\",\"patientId\":\"%s\"}\n",
              hv::domain::format_entity_id(record_id).c_str(),
              hv::domain::format_entity_id(hv::Uuid{head->version_id}).c_str(),
              hv::domain::format_entity_id(hv::Uuid{head->patient_id}).c_str());
  return 0;
}

// write_record_version's steps, with the version sealed under a key of its own.
int forge_record(Session& session, const hv::Uuid& record_id) {
  using namespace hv::app;
  if (!session.member().kind_tags) return fail("the member has no clinical access");
  auto patient_id = find_record_patient(session, record_id);
  if (!patient_id) return fail("the record is not found: " + describe(patient_id.error()));
  auto chart = load_patient_chart(session, *patient_id);
  if (!chart) return fail("the chart cannot be loaded: " + describe(chart.error()));
  const RecordVersions* found = find_chart_record(*chart, record_id);
  if (found == nullptr || found->chain_length == 0) return fail("the record has no chain");
  const ChartVersion& last = found->versions[found->chain_length - 1];
  auto key = load_patient_row(session, *patient_id);
  if (!key) return fail("the patient's key cannot be opened: " + describe(key.error()));
  auto stranger = hv::crypto::generate_signing_key();
  if (!stranger) return fail("no signing key");

  const hv::Timestamp recorded_at = session.vault().clock->now();
  const HlcTimestamp hlc = session.hlc().tick(session.vault().clock->now_ms());
  auto version_id = hv::domain::generate_time_ordered_id();
  if (!version_id) return fail("no version id");
  RecordVersionHeader header;
  header.version_id = *version_id;
  header.record_id = record_id;
  header.patient_id = *patient_id;
  header.author_id = session.member().user.staff_id;
  header.hlc_wall_ms = hlc.wall_ms;
  header.hlc_counter = hlc.counter;
  header.key_epoch = key->key_epoch;
  header.kind = hv::domain::record_kind(last.version.record);
  header.parent = VersionParent{last.version.version_id, hash_parent_signature(last.signature)};
  const hv::domain::Change change = hv::domain::Amended{"Checked again"};
  auto row = seal_record_version(key->key, *session.member().kind_tags, *stranger, header,
                                 recorded_at, change, last.version.record);
  if (!row) return fail("the version cannot be sealed: " + describe(row.error()));
  auto detail = encode_change_detail(header.version_id, version_content_hash(*row));
  if (!detail) return fail("the audit detail cannot be encoded");
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kRecordAmended);
  draft.actor_id = session.member().user.staff_id;
  draft.patient_id = *patient_id;
  draft.record_id = record_id;
  draft.detail = std::move(*detail);
  if (auto stored = insert_version_in_transaction(
          session.db(), *row, session.vault().device_id, session.member().signing_key,
          session.vault().clock->now_ms(), std::move(draft));
      !stored)
    return fail("the version cannot be stored: " + describe(stored.error()));
  std::printf("{\"recordId\":\"%s\",\"versionId\":\"%s\",\"patientId\":\"%s\"}\n",
              hv::domain::format_entity_id(record_id).c_str(),
              hv::domain::format_entity_id(header.version_id).c_str(),
              hv::domain::format_entity_id(*patient_id).c_str());
  return 0;
}

// One blank more at the end of the entry's detail (an empty detail for an entry without one):
// the entry still reads the same, but its stored hash no longer covers it.
int tamper_audit(Session& session, std::uint64_t seq) {
  hv::store::VaultRepo repo(session.db());
  if (seq == 0) {
    auto head = repo.select_last_audit_entry();
    if (!head || !*head) return fail("the audit log cannot be read");
    seq = (*head)->seq;
  }
  auto entry = repo.select_audit_entry_by_seq(seq);
  if (!entry) return fail("the audit log cannot be read");
  if (!*entry) return fail("there is no audit entry " + std::to_string(seq));
  const std::string sql =
      "UPDATE audit_log SET detail = CASE WHEN detail IS NULL THEN '' ELSE detail || ' ' END "
      "WHERE seq = " +
      std::to_string(seq);
  if (!session.db().execute(sql.c_str())) return fail("the entry cannot be changed");
  auto replay = hv::app::verify_audit_chain(session.db(), session.member().genesis_hash);
  if (!replay) return fail("the audit log cannot be verified");
  if (!replay->failure || replay->failure->seq != seq)
    return fail("the chain does not break at " + std::to_string(seq) +
                (replay->failure ? " but at " + std::to_string(replay->failure->seq) : ""));
  std::printf("{\"seq\":%llu,\"reason\":\"%s\"}\n", static_cast<unsigned long long>(seq),
              replay->failure->reason.c_str());
  return 0;
}

constexpr std::size_t kPageSize = 4096;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string flip_page(std::string bytes, std::size_t page) {
  const std::size_t at = (page - 1) * kPageSize + 200;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

// With every connection closed: the first page from 3 on whose damage fails the read of one
// patient's versions by the index while the whole-table reads of sign-in and the log still pass,
// and after which the member still signs in. The file is left with that page damaged.
int tamper_index_page(const hv::app::VaultService& service, std::string_view username,
                      const std::string& passphrase, const hv::store::DatabaseKey& key,
                      const hv::Uuid& patient_id) {
  const std::filesystem::path& file = service.paths.database;
  const auto clean = read_whole(file);
  if (!clean || clean->size() % kPageSize != 0) return fail("the vault file cannot be read");
  const std::optional<hv::store::Bytes16> patient = patient_id.bytes;
  for (std::size_t page = 3; page <= clean->size() / kPageSize; ++page) {
    if (!write_whole(file, flip_page(*clean, page)))
      return fail("the vault file cannot be written");
    bool index_only = false;
    {
      auto db = hv::store::open_vault_db(file, key);
      if (db) {
        hv::store::VaultRepo repo(*db);
        index_only = repo.select_all_record_versions() && repo.select_all_patients() &&
                     repo.select_audit_page_before(std::nullopt, 1'000'000) &&
                     !repo.select_record_versions_by_patient(*patient);
      }
    }
    if (index_only) {
      auto session = hv::app::sign_in(service, username, passphrase);
      if (session && hv::app::lock_session(std::move(*session))) {
        hv::app::wait_for_witness_writes(std::chrono::seconds(3));
        std::printf("{\"page\":%zu}\n", page);
        return 0;
      }
      hv::app::wait_for_witness_writes(std::chrono::seconds(3));
      const auto now = read_whole(file);
      if (!now) return fail("the vault file cannot be read");
      if (now->size() != clean->size()) return fail("the vault file changed while it was probed");
    }
  }
  (void)write_whole(file, *clean);
  return fail("no page holds the index alone");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view username = argv[1];
  const std::string_view mode = argv[2];
  const std::string_view target = argv[3];
  std::optional<hv::Uuid> record_id;
  std::optional<hv::Uuid> patient_id;
  std::uint64_t seq = 0;
  if (mode == "record" || mode == "forged") {
    auto parsed = hv::domain::parse_uuid(target);
    if (!parsed) return usage();
    record_id = *parsed;
  } else if (mode == "page") {
    auto parsed = hv::domain::parse_uuid(target);
    if (!parsed) return usage();
    patient_id = *parsed;
  } else if (mode == "audit") {
    auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), seq);
    if (target != "latest" &&
        (ec != std::errc() || end != target.data() + target.size() || seq == 0))
      return usage();
  } else {
    return usage();
  }
  std::string passphrase;
  if (!std::getline(std::cin, passphrase) || passphrase.empty()) return usage();

  auto folders = hv::shell::resolve_data_folders(hv::shell::detail::generated_config().identifier);
  if (!folders) return fail(folders.error());
  hv::shell::AppState state(folders->local, folders->witness());
  auto service = state.app_service();
  if (!service) return fail("the vault cannot be opened: " + hv::app::describe(service.error()));
  auto session = hv::app::sign_in(**service, username, passphrase);
  if (!session) {
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    return fail("the sign-in failed: " + hv::app::describe(session.error()));
  }
  if (mode == "page") {
    const auto& vault_key = session->member().vault_keys.vault;
    if (!vault_key) return fail("the member holds no vault key");
    auto key = hv::app::derive_database_key(*vault_key);
    auto locked = hv::app::lock_session(std::move(*session));
    hv::app::wait_for_witness_writes(std::chrono::seconds(3));
    int code = 1;
    if (!key || !locked)
      code = fail("the vault's key cannot be taken");
    else
      code = tamper_index_page(**service, username, passphrase, *key, *patient_id);
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    return code;
  }
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  const int code = !record_id         ? tamper_audit(*session, seq)
                   : mode == "record" ? tamper_record(*session, *record_id)
                                      : forge_record(*session, *record_id);
  auto locked = hv::app::lock_session(std::move(*session));
  hv::app::wait_for_witness_writes(std::chrono::seconds(3));
  if (!locked) return fail("the session cannot be locked: " + hv::app::describe(locked.error()));
  return code;
}
