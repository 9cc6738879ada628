#include <hv/app/vault/sign_in.hpp>

#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/store/failed_logins.hpp>
#include "session/list_rules.hpp"
#include "vault/clinical_rotation.hpp"
#include "vault/unlock.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace hv::app {

namespace {

using unlock_refusal::kMalformedSlot;
using unlock_refusal::kMalformedVaultId;
using unlock_refusal::kSlotMissing;

// Opens the member's slot at `index` of the header with `slot_key`: the
// last step of a sign-in with a passphrase and of the opening with a derived
// key. When the slot does not open, the crypto error, with `loaded` and
// `slot_key` left as they were for the caller's next try.
crypto::Result<OpenedKeySlot> open_slot_at(store::LoadedVaultHeader& loaded,
                                           const domain::VaultId& vault_id,
                                           const domain::StaffId& staff_id, std::size_t index,
                                           const SlotId& slot_id, std::string slot_id_text,
                                           crypto::SecretKey32& slot_key, std::uint64_t now) {
  store::VaultHeader header = loaded.header;
  const crypto::SlotKdf kdf = header.slots[index].kdf;
  const KeySlotContext context{vault_id, staff_id, slot_id, kdf, header.demo};
  auto opened = open_key_slot(slot_key, context, header.slots[index].sealed);
  if (!opened) return hv::fail(opened.error());
  return OpenedKeySlot{std::move(loaded),
                       std::move(header),
                       vault_id,
                       staff_id,
                       index,
                       slot_id,
                       std::move(slot_id_text),
                       kdf,
                       context,
                       std::move(slot_key),
                       std::move(*opened),
                       now};
}

// Every passphrase derivation of a sign-in, the decoy one for an unknown
// name included, passes this point: tests count that each attempt past the
// lock-out costs exactly one derivation.
void reach_derivation() noexcept { (void)hv::fault_point("vault.sign_in.derive"); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An unknown name costs the same derivation as a wrong passphrase, then
// counts as a failure.
AppResult<OpenedKeySlot> refuse_unknown_member(const VaultService& service,
                                               const store::VaultHeader& header,
                                               std::string_view passphrase, std::uint64_t now) {
  const SlotKdfPolicy& policy = service.kdf_policy;
  if (!header.slots.empty()) {
    const crypto::SlotKdf& kdf = header.slots.front().kdf;
    if (crypto::check_kdf_params(kdf, policy.minimum, policy.maximum)) {
      std::array<std::uint8_t, crypto::kPassphraseSaltSize> salt{};
      if (auto r = crypto::fill_random_bytes(salt); !r) return hv::fail(AppError(r.error()));
      reach_derivation();
      (void)crypto::derive_passphrase_key(passphrase, salt, kdf, policy.minimum, policy.maximum);
    }
  }
  HV_TRY_VOID(record_failed_login(service, std::nullopt, now));
  return hv::fail(AppErrorKind::WrongCredentials);
}

// The member's slot in vault.header.bak, opened with the passphrase, when the
// slot in vault.header would not open: a damaged slot in the first copy must
// not refuse a member whose slot in the second is sound. Tried only when the
// copy is this vault's and its slot differs; its derivation is run again only
// when its salt or cost differ. None when it does not open either (the first
// copy's refusal then stands).
AppResult<std::optional<OpenedKeySlot>> open_slot_of_copy(
    const VaultService& service, const store::VaultHeader& header, const store::KeySlot& slot,
    const crypto::SecretKey32& slot_key, std::string_view passphrase, const SlotId& slot_id,
    const std::string& slot_id_text, std::uint64_t now) {
  using None = std::optional<OpenedKeySlot>;
  auto copy = store::read_vault_header_file(service.paths.header_backup);
  if (!copy || copy->vaultId != header.vaultId) return None{};
  const std::optional<std::size_t> index = store::find_name_position(copy->slots, slot_id_text);
  if (!index) return None{};
  const store::KeySlot& other = copy->slots[*index];
  if (other == slot) return None{};
  auto vault_id = domain::parse_vault_id(copy->vaultId);
  auto staff_id = domain::parse_staff_id(other.staffId);
  const SlotKdfPolicy& policy = service.kdf_policy;
  if (!vault_id || !staff_id || other.salt.size() != crypto::kPassphraseSaltSize ||
      !crypto::check_kdf_params(other.kdf, policy.minimum, policy.maximum)) {
    return None{};
  }
  crypto::SecretKey32 key = crypto::clone_secret_key(slot_key);
  if (other.salt != slot.salt || other.kdf != slot.kdf) {
    reach_derivation();
    HV_TRY(key,
           crypto::derive_passphrase_key(passphrase, crypto::PassphraseSalt(other.salt.data(), 16),
                                         other.kdf, policy.minimum, policy.maximum));
  }
  const KeySlotContext context{*vault_id, *staff_id, slot_id, other.kdf, copy->demo};
  auto opened = open_key_slot(key, context, other.sealed);
  if (!opened) return None{};
  const crypto::SlotKdf kdf = other.kdf;
  const std::size_t slot_index = *index;
  store::VaultHeader second = *copy;
  return None(OpenedKeySlot{store::LoadedVaultHeader{std::move(*copy), true}, std::move(second),
                            *vault_id, *staff_id, slot_index, slot_id, slot_id_text, kdf, context,
                            std::move(key), std::move(*opened), now});
}

// The member's slot in vault.header.bak when vault.header has none for the
// name: a header put back from before the member was added must not lock the
// member out while the copy holds the slot. None when the copy is unreadable,
// another vault's or has no slot for the name either (the unknown-name path
// then runs). The passphrase is derived once, as for any other attempt; unlock
// takes the copy only when it agrees with the database.
AppResult<std::optional<OpenedKeySlot>> open_slot_missing_from_primary(
    const VaultService& service, const store::VaultHeader& header, std::string_view passphrase,
    const SlotId& slot_id, const std::string& slot_id_text, std::uint64_t now) {
  using None = std::optional<OpenedKeySlot>;
  auto copy = store::read_vault_header_file(service.paths.header_backup);
  if (!copy || copy->vaultId != header.vaultId || copy->demo != header.demo) return None{};
  const std::optional<std::size_t> index = store::find_name_position(copy->slots, slot_id_text);
  if (!index) return None{};
  const store::KeySlot& slot = copy->slots[*index];
  auto vault_id = domain::parse_vault_id(copy->vaultId);
  auto staff_id = domain::parse_staff_id(slot.staffId);
  const SlotKdfPolicy& policy = service.kdf_policy;
  if (!vault_id || !staff_id || slot.salt.size() != crypto::kPassphraseSaltSize ||
      !crypto::check_kdf_params(slot.kdf, policy.minimum, policy.maximum)) {
    return None{};
  }
  reach_derivation();
  HV_TRY(crypto::SecretKey32 key,
         crypto::derive_passphrase_key(passphrase, crypto::PassphraseSalt(slot.salt.data(), 16),
                                       slot.kdf, policy.minimum, policy.maximum));
  const KeySlotContext context{*vault_id, *staff_id, slot_id, slot.kdf, copy->demo};
  auto opened = open_key_slot(key, context, slot.sealed);
  if (!opened) {
    HV_TRY_VOID(record_failed_login(service, slot_id_text, now));
    return hv::fail(AppErrorKind::WrongCredentials);
  }
  const crypto::SlotKdf kdf = slot.kdf;
  const std::size_t slot_index = *index;
  store::VaultHeader second = *copy;
  OpenedKeySlot result{store::LoadedVaultHeader{std::move(*copy), true},
                       std::move(second),
                       *vault_id,
                       *staff_id,
                       slot_index,
                       slot_id,
                       slot_id_text,
                       kdf,
                       context,
                       std::move(key),
                       std::move(*opened),
                       now};
  result.primary_refused = true;
  return None(std::move(result));
}

}  // namespace

AppResult<void> check_login_lockout(const VaultService& service, std::uint64_t now_ms) {
  return check_login_lockout(service.paths, now_ms);
}

AppResult<void> check_login_lockout(const store::VaultPaths& paths, std::uint64_t now_ms) {
  auto all = store::read_failed_logins(paths);
  if (!all) return hv::fail(AppError(std::move(all).error()));
  const std::vector<store::FailedLogin> counted = recent_failed_logins(*all, now_ms);
  const std::size_t n = counted.size();
  if (n <= kLockoutFreeFailures) return {};
  std::uint64_t latest = 0;
  for (const store::FailedLogin& f : counted) latest = std::max(latest, f.at_ms);
  const unsigned shift = static_cast<unsigned>(
      std::min<std::size_t>(n - (kLockoutFreeFailures + 1), kLockoutDoublingCap));
  const std::uint64_t delay = std::min(kLockoutFirstDelayMs << shift, kLockoutLongestDelayMs);
  const std::uint64_t until = saturating_add(latest, delay);
  if (now_ms >= until) return {};
  const std::uint64_t remaining = until - now_ms;
  return hv::fail(AppError::throttled(remaining / 1000 + (remaining % 1000 != 0 ? 1 : 0)));
}

AppResult<void> record_failed_login(const VaultService& service,
                                    const std::optional<std::string>& slot_id,
                                    std::uint64_t at_ms) {
  return record_failed_login(service.paths, slot_id, at_ms);
}

AppResult<void> record_failed_login(const store::VaultPaths& paths,
                                    const std::optional<std::string>& slot_id,
                                    std::uint64_t at_ms) {
  auto appended = store::append_failed_login(paths, store::FailedLogin{at_ms, slot_id});
  if (!appended) return hv::fail(AppError(std::move(appended).error()));
  return {};
}

AppResult<OpenedKeySlot> open_key_slot_with_passphrase(const VaultService& service,
                                                       std::string_view username,
                                                       std::string_view passphrase) {
  if (!store::vault_header_exists(service.paths)) return hv::fail(AppErrorKind::NoVault);
  auto loaded = store::read_vault_header(service.paths);
  if (!loaded) return hv::fail(AppError(std::move(loaded).error()));
  store::VaultHeader header = loaded->header;
  auto vault_id = domain::parse_vault_id(header.vaultId);
  if (!vault_id) return hv::fail(AppError::integrity(kMalformedVaultId));
  const std::uint64_t now = service.clock->now_ms();

  std::optional<SlotId> slot_id;
  std::string slot_id_text;
  if (auto name = domain::normalize_username(username)) {
    slot_id = derive_slot_id(*vault_id, *name);
    slot_id_text = to_hex(*slot_id);
  }
  HV_TRY_VOID(check_login_lockout(service, now));
  if (!slot_id) return refuse_unknown_member(service, header, passphrase, now);
  const std::optional<std::size_t> index = store::find_name_position(header.slots, slot_id_text);
  if (!index) {
    if (!loaded->from_backup) {
      HV_TRY(
          std::optional<OpenedKeySlot> from_copy,
          open_slot_missing_from_primary(service, header, passphrase, *slot_id, slot_id_text, now));
      if (from_copy) return std::move(*from_copy);
    }
    return refuse_unknown_member(service, header, passphrase, now);
  }

  const store::KeySlot& slot = header.slots[*index];
  auto staff_id = domain::parse_staff_id(slot.staffId);
  if (!staff_id) return hv::fail(AppError::integrity(kMalformedSlot));
  const crypto::SlotKdf& kdf = slot.kdf;
  const SlotKdfPolicy& policy = service.kdf_policy;
  if (!crypto::check_kdf_params(kdf, policy.minimum, policy.maximum)) {
    return hv::fail(AppError::integrity("key slot parameters outside the allowed range"));
  }
  if (slot.salt.size() != crypto::kPassphraseSaltSize) {
    return hv::fail(AppError::integrity(kMalformedSlot));
  }
  reach_derivation();
  HV_TRY(crypto::SecretKey32 slot_key,
         crypto::derive_passphrase_key(passphrase, crypto::PassphraseSalt(slot.salt.data(), 16),
                                       kdf, policy.minimum, policy.maximum));
  auto opened =
      open_slot_at(*loaded, *vault_id, *staff_id, *index, *slot_id, slot_id_text, slot_key, now);
  if (opened) return std::move(*opened);
  if (opened.error() != crypto::CryptoErrorKind::AuthenticationFailed) {
    return hv::fail(AppError::integrity(kMalformedSlot));
  }
  if (!loaded->from_backup) {
    HV_TRY(std::optional<OpenedKeySlot> from_copy,
           open_slot_of_copy(service, header, slot, slot_key, passphrase, *slot_id, slot_id_text,
                             now));
    if (from_copy) return std::move(*from_copy);
  }
  HV_TRY_VOID(record_failed_login(service, slot_id_text, now));
  return hv::fail(AppErrorKind::WrongCredentials);
}

AppResult<OpenedKeySlot> open_key_slot_with_key(const VaultService& service,
                                                std::string_view user_name,
                                                crypto::SecretKey32 slot_key) {
  HV_TRY(store::LoadedVaultHeader loaded, store::read_vault_header(service.paths));
  auto vault_id = domain::parse_vault_id(loaded.header.vaultId);
  if (!vault_id) return hv::fail(AppError::integrity(kMalformedVaultId));
  const SlotId slot_id = derive_slot_id(*vault_id, user_name);
  std::string slot_id_text = to_hex(slot_id);
  const auto index = store::find_name_position(loaded.header.slots, slot_id_text);
  if (!index) return hv::fail(AppError::integrity(kSlotMissing));
  auto staff_id = domain::parse_staff_id(loaded.header.slots[*index].staffId);
  if (!staff_id) return hv::fail(AppError::integrity(kMalformedSlot));
  const std::uint64_t now = service.clock->now_ms();
  auto opened = open_slot_at(loaded, *vault_id, *staff_id, *index, slot_id, std::move(slot_id_text),
                             slot_key, now);
  if (!opened) return hv::fail(AppError::integrity(kMalformedSlot));
  return std::move(*opened);
}

AppResult<Session> sign_in(const VaultService& service, std::string_view username,
                           std::string_view passphrase) {
  std::lock_guard<std::mutex> guard(service.operation_lock);
  HV_TRY(OpenedKeySlot opened, open_key_slot_with_passphrase(service, username, passphrase));
  HV_TRY(Session session, unlock_vault(service, std::move(opened)));
  // Its outcome is an alert in the session; it never fails the sign-in.
  (void)rotate_clinical_key(session);
  return session;
}

}  // namespace hv::app
