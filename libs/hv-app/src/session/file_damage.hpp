#pragma once
// Damage of the vault file met by a session operation. The engine reports a
// page that fails its authentication, or a structure that cannot be right,
// as a store error; the session answers it as Integrity ("the vault file is
// damaged: restore a backup") and keeps one vault_file_damaged alert, so the
// member is told to restore a backup instead of seeing a bare storage error.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/store/error.hpp>
#include "vault/unlock_alerts.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hv::app::detail {

// The alert's detail: the fixed text, or with the damaged pages named
// "The vault file is damaged: page(s) 5, 9 can't be read. Restore the latest
// backup." (the first ten numbers, then "…").
inline std::string vault_file_damaged_detail(const std::vector<std::uint32_t>& pages) {
  if (pages.empty()) return std::string(unlock_alert_text::kVaultFileDamaged);
  constexpr std::size_t kNamed = 10;
  std::string list;
  for (std::size_t i = 0; i < pages.size() && i < kNamed; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(pages[i]);
  }
  if (pages.size() > kNamed) list += ", \u2026";
  return "The vault file is damaged: page(s) " + list +
         " can't be read. Restore the latest backup.";
}

// Raises vault_file_damaged, once: a later finding that names pages replaces
// the detail of one that named none.
inline void raise_vault_file_damaged(Session& s, const std::vector<std::uint32_t>& pages) {
  if (!s.alerts().raise_once(unlock_alert::kVaultFileDamaged, vault_file_damaged_detail(pages)) &&
      !pages.empty()) {
    s.alerts().replace_detail(unlock_alert::kVaultFileDamaged, vault_file_damaged_detail(pages));
  }
}

// A store failure of a session operation: damage of the file becomes
// Integrity and raises the alert; any other failure stays Storage.
inline AppError session_store_failure(Session& s, store::StoreError error) {
  if (!error.is_damaged_file()) return AppError::storage(std::move(error));
  raise_vault_file_damaged(s, {});
  return AppError::integrity(kVaultFileDamagedMessage);
}

// The same for an AppError that may carry a store failure.
inline AppError session_failure(Session& s, AppError error) {
  if (error.kind() != AppErrorKind::Storage) return error;
  return session_store_failure(s, error.store_error());
}

// The result of a session operation, with damage of the file told as above:
// every operation that reads or writes the vault answers through this, so a
// write that meets a damaged page answers as the reads do.
template <class T>
AppResult<T> told_damage(Session& s, AppResult<T> result) {
  if (!result) return hv::fail(session_failure(s, std::move(result).error()));
  return result;
}

}  // namespace hv::app::detail
