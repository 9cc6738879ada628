#include <hv/app/vault/sign_in.hpp>

#include <hv/app/session/list_rules.hpp>
#include <hv/app/vault/clinical_rotation.hpp>
#include <hv/app/vault/unlock.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/store/failed_logins.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace hv::app {

namespace {

constexpr std::string_view kMalformedSlot = "malformed key slot";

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
  if (!vault_id) return hv::fail(AppError::integrity("malformed vault id"));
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
  if (!index) return refuse_unknown_member(service, header, passphrase, now);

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
  const KeySlotContext context{*vault_id, *staff_id, *slot_id, kdf, header.demo};
  auto opened = open_key_slot(slot_key, context, slot.sealed);
  if (!opened) {
    if (opened.error() == crypto::CryptoErrorKind::AuthenticationFailed) {
      HV_TRY_VOID(record_failed_login(service, slot_id_text, now));
      return hv::fail(AppErrorKind::WrongCredentials);
    }
    return hv::fail(AppError::integrity(kMalformedSlot));
  }
  const std::size_t slot_index = *index;
  return OpenedKeySlot{std::move(*loaded),
                       std::move(header),
                       *vault_id,
                       *staff_id,
                       slot_index,
                       *slot_id,
                       std::move(slot_id_text),
                       kdf,
                       context,
                       std::move(slot_key),
                       std::move(*opened),
                       now};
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
