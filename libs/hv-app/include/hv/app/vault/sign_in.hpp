#pragma once
// Opening a member's key slot with a passphrase, and the sign-in lock-out:
// every failed attempt is journalled, and from the fifth failure within 15
// minutes further attempts are refused for a growing time, whatever user
// name they were made with.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/store/header.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

inline constexpr std::size_t kLockoutFreeFailures = 4;
inline constexpr std::uint64_t kLockoutFirstDelayMs = 30'000;
inline constexpr unsigned kLockoutDoublingCap = 10;
inline constexpr std::uint64_t kLockoutLongestDelayMs = 900'000;

// What a successful slot opening hands to unlock.
struct OpenedKeySlot {
  store::LoadedVaultHeader loaded;
  store::VaultHeader header;  // a second copy
  domain::VaultId vault_id;
  domain::StaffId staff_id;
  std::size_t slot_index = 0;
  SlotId slot_id{};
  std::string slot_id_text;
  crypto::SlotKdf kdf;
  KeySlotContext context;
  crypto::SecretKey32 slot_key;
  KeySlotPlaintext slot;
  std::uint64_t signed_in_at_ms = 0;
  // vault.header was refused for this member (it lacks the member's slot)
  // and the slot came from vault.header.bak: unlock takes the copy only when
  // it agrees with the database, and then writes vault.header back from it.
  bool primary_refused = false;
};

// The lock-out check and the journal of failed attempts over the vault
// folder itself: an open session changing its passphrase has no service.
AppResult<void> check_login_lockout(const store::VaultPaths& paths, std::uint64_t now_ms);
AppResult<void> record_failed_login(const store::VaultPaths& paths,
                                    const std::optional<std::string>& slot_id, std::uint64_t at_ms);

AppResult<OpenedKeySlot> open_key_slot_with_passphrase(const VaultService& service,
                                                       std::string_view username,
                                                       std::string_view passphrase);

// Nothing while fewer than five failures lie in the window; else Throttled
// with the seconds to wait (rounded up) until the delay after the latest
// failure has passed. Storage when the journal cannot be read.
AppResult<void> check_login_lockout(const VaultService& service, std::uint64_t now_ms);

// Appends one failed attempt to the journal.
AppResult<void> record_failed_login(const VaultService& service,
                                    const std::optional<std::string>& slot_id, std::uint64_t at_ms);

// Signing in: under the service's operation lock, the lock-out check and the
// slot opened with the passphrase, the unlock, then the clinical key rotation
// a vault key rotation left pending (whose outcome is only an alert).
AppResult<Session> sign_in(const VaultService& service, std::string_view username,
                           std::string_view passphrase);

}  // namespace hv::app
