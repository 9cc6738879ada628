#pragma once
// A real vault (an administrator and a doctor) in a temporary folder, the
// real sign-in of its members, and the checks of the header against the
// database that every header commit must leave acceptable: read-only for
// each member (nothing promoted, nothing logged), or a whole unlock.

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/db.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>
#include "vault/unlock.hpp"

#include "vault_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::commit_testing {

namespace fs = std::filesystem;
using vault_testing::FakeClock;
using vault_testing::TempDir;
using vault_testing::why;

inline constexpr std::string_view kAdminName = "admin.olena";
inline constexpr std::string_view kAdminPass = "correct horse battery staple";
inline constexpr std::string_view kDoctorName = "dr.petro";
inline constexpr std::string_view kDoctorPass = "another long passphrase here";

inline store::VaultDb open_db(const store::VaultPaths& paths,
                              const crypto::SecretKey32& vault_key) {
  auto key = derive_database_key(vault_key);
  if (!key) std::abort();
  auto db = store::open_vault_db(paths.database, *key);
  if (!db) {
    ADD_FAILURE() << store::describe(db.error());
    std::abort();
  }
  return std::move(*db);
}

struct CommitVault {
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<VaultService> service;
  // The passphrase each member signs in with now.
  std::map<std::string, std::string> passphrases{
      {std::string(kAdminName), std::string(kAdminPass)},
      {std::string(kDoctorName), std::string(kDoctorPass)}};

  CommitVault() {
    auto opened = vault_testing::open_service(dir, clock);
    if (!opened) {
      ADD_FAILURE() << why(opened);
      std::abort();
    }
    service = *opened;
    const domain::NewMember admin{"Admin.Olena", "Олена Адмін", domain::Role::Admin, std::nullopt};
    const domain::NewMember doctor{"dr.petro", "Петро Лікар", domain::Role::Doctor,
                                   domain::Department::Surgery};
    auto created = create_vault_with_staff(*service, admin, kAdminPass, doctor, kDoctorPass);
    if (!created) {
      ADD_FAILURE() << why(created);
      std::abort();
    }
  }

  const store::VaultPaths& paths() const { return service->paths; }

  // The real sign-in of the member.
  AppResult<Session> sign_in(std::string_view username, std::string_view passphrase) {
    return hv::app::sign_in(*service, username, passphrase);
  }

  Session session_of(std::string_view username) {
    auto s = sign_in(username, passphrases.at(std::string(username)));
    if (!s) {
      ADD_FAILURE() << why(s);
      std::abort();
    }
    return std::move(*s);
  }

  // Whether every member's slot on disk passes the sign-in's checks against
  // the database (read-only: nothing is promoted). Gives the first refusal.
  std::string sign_in_checks() {
    for (const auto& [name, pass] : passphrases) {
      auto opened = open_key_slot_with_passphrase(*service, name, pass);
      if (!opened) return name + ": " + describe(opened.error());
      store::VaultDb db = open_db(paths(), opened->slot.vault_key);
      auto checked = check_header_against_database(
          db, opened->slot_id, opened->header.slots[opened->slot_index], opened->header.generation);
      if (!checked) return name + ": " + describe(checked.error());
    }
    return "";
  }

  // The real sign-in of every member with the passphrase in force; the
  // sessions are dropped again. Gives the first refusal.
  std::string unlock_all() {
    for (const auto& [name, pass] : passphrases) {
      auto session = sign_in(name, pass);
      if (!session) return name + ": " + describe(session.error());
    }
    return "";
  }

  // Reads of the database with the administrator's keys.
  store::VaultDb admin_db() {
    auto opened =
        open_key_slot_with_passphrase(*service, kAdminName, passphrases.at("admin.olena"));
    if (!opened) {
      ADD_FAILURE() << "admin sign-in: " << why(opened);
      std::abort();
    }
    return open_db(paths(), opened->slot.vault_key);
  }
};

inline std::uint64_t audit_count(store::VaultDb& db) {
  store::VaultRepo repo(db);
  auto head = repo.select_audit_head();
  if (!head || !*head) return 0;
  return (*head)->seq;
}

inline std::uint64_t stored_generation(store::VaultDb& db) {
  store::VaultRepo repo(db);
  auto value = repo.select_meta_value(store::kMetaHeaderGeneration);
  if (!value || !*value) return 0;
  return store::decode_header_generation(**value).value_or(0);
}

inline std::optional<store::SlotRegistryRow> registry_row(store::VaultDb& db,
                                                          const std::string& slot_id_hex) {
  SlotId id{};
  if (!hv::parse_hex(slot_id_hex, id)) return std::nullopt;
  store::VaultRepo repo(db);
  auto row = repo.select_slot_registry_row(store::ByteString(id.begin(), id.end()));
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace hv::app::commit_testing
