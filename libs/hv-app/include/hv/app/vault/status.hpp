#pragma once
// Vault status: whether a vault exists, whether it is a demo vault, and the
// demo accounts that can still sign in, read from the header alone.

#include <hv/app/core/error.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/header.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

struct DemoAccount {
  std::string username;
  std::string passphrase;
  std::string display_name;
  domain::Role role{};
  std::optional<domain::Department> department;
  friend bool operator==(const DemoAccount&, const DemoAccount&) = default;
};

struct DemoAccountRow {
  std::string_view username;
  std::string_view passphrase;
  std::string_view display_name;
  domain::Role role{};
  std::optional<domain::Department> department;
};

// The four accounts of every demo vault, the same that the demo generator
// enrols. Their passphrases are shown on the demo sign-in screen.
inline constexpr std::array<DemoAccountRow, 4> kDemoAccounts{{
    {"dr.koval", "trial-medic1", "Андрій Коваль", domain::Role::Doctor,
     domain::Department::InternalMedicine},
    {"dr.melnyk", "trial-medic2", "Олександр Мельник", domain::Role::Doctor,
     domain::Department::Trauma},
    {"nurse.bondar", "trial-nurse", "Ірина Бондар", domain::Role::Nurse,
     domain::Department::Emergency},
    {"admin.tkachuk", "trial-boss", "Ольга Ткачук", domain::Role::Admin, std::nullopt},
}};

struct VaultStatus {
  bool exists = false;
  bool demo = false;
  std::vector<DemoAccount> demo_accounts;  // empty unless demo
  // Why the last lock of this program could not store its checkpoint (the
  // codes of lock_failure_reason); none after a lock that stored it, and
  // after the next sign-in. Filled in by the shell, not read from the vault.
  std::optional<std::string> lock_failure;
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};

// Only an unreadable or invalid header is an error (Storage). Writes nothing.
AppResult<VaultStatus> read_vault_status(const VaultService& service);

// True when the row's account has a key slot in this vault.
bool demo_account_has_slot(const std::optional<domain::VaultId>& vault_id,
                           std::span<const store::KeySlot> slots, const DemoAccountRow& row);

// The rows of `table` with a key slot in the header, in table order.
std::vector<DemoAccount> collect_demo_accounts(std::span<const DemoAccountRow> table,
                                               const std::optional<domain::VaultId>& vault_id,
                                               const store::VaultHeader& header);

}  // namespace hv::app
