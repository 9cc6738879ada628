/*
 * Reports whether a vault exists and whether it is a demo one, from the header alone and without a
 * passphrase. For a demo vault, read_vault_status also passes the account table through a filter
 * that keeps the rows whose name derives to a slot id found in the header.
 */
#include <hv/app/vault/status.hpp>

#include <hv/app/vault/key_slot.hpp>
#include <hv/domain/staff.hpp>

namespace hv::app {

bool demo_account_has_slot(const std::optional<domain::VaultId>& vault_id,
                           std::span<const store::KeySlot> slots, const DemoAccountRow& row) {
  if (!vault_id) return false;
  auto name = domain::normalize_username(row.username);
  if (!name) return false;
  // The id depends on the vault as well as the name, so it is derived again for each row and
  // compared as hex text, as sign-in does.
  const std::string slot_id = to_hex(derive_slot_id(*vault_id, *name));
  for (const store::KeySlot& slot : slots) {
    if (slot.slotId == slot_id) return true;
  }
  return false;
}

std::vector<DemoAccount> collect_demo_accounts(std::span<const DemoAccountRow> table,
                                               const std::optional<domain::VaultId>& vault_id,
                                               const store::VaultHeader& header) {
  std::vector<DemoAccount> out;
  for (const DemoAccountRow& row : table) {
    if (!demo_account_has_slot(vault_id, header.slots, row)) continue;
    out.push_back(DemoAccount{std::string(row.username), std::string(row.passphrase),
                              std::string(row.display_name), row.role, row.department});
  }
  return out;
}

AppResult<VaultStatus> read_vault_status(const VaultService& service) {
  VaultStatus status;
  // No header is a normal answer, not an error: the status goes back with its defaults.
  if (!store::vault_header_exists(service.paths)) return status;
  auto loaded = store::read_vault_header(service.paths);
  if (!loaded) return hv::fail(AppError(std::move(loaded).error()));
  const store::VaultHeader& header = loaded->header;
  std::optional<domain::VaultId> vault_id;
  // A malformed vault id does not fail the call; it leaves vault_id empty, which matches no row,
  // so the demo list comes out empty.
  if (auto parsed = domain::parse_vault_id(header.vaultId)) vault_id = *parsed;
  status.exists = true;
  status.demo = header.demo;
  if (header.demo) status.demo_accounts = collect_demo_accounts(kDemoAccounts, vault_id, header);
  return status;
}

}  // namespace hv::app
