/*
 * Changes the signed-in member's passphrase. The current passphrase has to open the member's slot
 * as it stands on disk; then the new one is checked against the policy, a key is derived from it
 * with a fresh salt, and the header commit re-seals the slot under that key. The session takes up
 * the new key last, so a failure in any earlier step leaves it with the key that matches the old
 * slot.
 */
#include <hv/app/session/passphrase.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/store/header.hpp>
#include "session/file_damage.hpp"
#include "session/header_commit.hpp"
#include "session/passphrase_policy.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace hv::app {

namespace {

constexpr std::string_view kSlotMissing = "key slot missing";
constexpr std::string_view kMalformedSlot = "malformed key slot";

}  // namespace

namespace {

AppResult<void> change_passphrase_steps(Session& session, std::string_view current,
                                        std::string_view new_passphrase) {
  const std::uint64_t now_ms = session.vault().clock->now_ms();
  // Comes before the costly derivation, so an attempt during a lockout ends here and is not
  // recorded as a further failure.
  HV_TRY_VOID(check_login_lockout(session.vault().paths, now_ms));

  // The slot is read from disk rather than from the session's copy, so the salt and cost used
  // below belong to the sealed bytes being opened.
  auto loaded = store::read_vault_header(session.vault().paths);
  if (!loaded) return hv::fail(AppError(std::move(loaded).error()));
  const std::vector<store::KeySlot>& slots = loaded->header.slots;
  const auto position = store::find_name_position(slots, session.member().key_slot.slotId);
  if (!position) return hv::fail(AppError::integrity(kSlotMissing));
  const store::KeySlot& on_disk = slots[*position];
  // The salt view below is built from a bare pointer and a fixed length, so a shorter salt would
  // be read past its end.
  if (on_disk.salt.size() != crypto::kPassphraseSaltSize) {
    return hv::fail(AppError::integrity(kMalformedSlot));
  }

  const SlotKdfPolicy& policy = session.vault().kdf_policy;
  {
    auto current_key = crypto::derive_passphrase_key(
        current, crypto::PassphraseSalt(on_disk.salt.data(), crypto::kPassphraseSaltSize),
        on_disk.kdf, policy.minimum, policy.maximum);
    // A derivation that fails is returned as its own error and does not count as a failed sign-in;
    // only a key that does not open the slot does.
    if (!current_key) return hv::fail(AppError(current_key.error()));
    const KeySlotContext context{
        session.vault().vault_id, session.member().user.staff_id,
        derive_slot_id(session.vault().vault_id, session.member().user.username), on_disk.kdf,
        session.vault().header.demo};
    // The opened content is dropped (and wiped) at once: the new slot holds
    // the session's own keys.
    if (!open_key_slot(*current_key, context, on_disk.sealed)) {
      // When the failure cannot be recorded, that error is returned in place of WrongCredentials.
      HV_TRY_VOID(
          record_failed_login(session.vault().paths, session.member().key_slot.slotId, now_ms));
      return hv::fail(AppErrorKind::WrongCredentials);
    }
  }

  // Checked only after the current passphrase was confirmed, so a wrong current passphrase gives
  // WrongCredentials whatever the new one looks like.
  if (auto policy_check = check_passphrase_policy(new_passphrase, session.member().user.username);
      !policy_check) {
    return hv::fail(AppError::invalid(policy_check.error()));
  }

  std::array<std::uint8_t, crypto::kPassphraseSaltSize> salt{};
  if (auto drawn = crypto::fill_random_bytes(salt); !drawn) {
    return hv::fail(AppError(drawn.error()));
  }
  auto new_key = crypto::derive_passphrase_key(new_passphrase, salt, policy.default_kdf,
                                               policy.minimum, policy.maximum);
  if (!new_key) return hv::fail(AppError(new_key.error()));

  // Everything but salt and cost is kept from the member's slot. Both must be the very values
  // new_key was derived with, since the next sign-in derives its key from what the slot stores.
  store::KeySlot slot_template = session.member().key_slot;
  slot_template.salt.assign(salt.begin(), salt.end());
  slot_template.kdf = policy.default_kdf;

  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kStaffPassphraseChanged);
  draft.actor_id = session.member().user.staff_id;

  auto committed =
      commit_header_for_passphrase_change(session, *new_key, slot_template, std::move(draft));
  if (!committed) return hv::fail(std::move(committed).error());

  // Locking re-seals the slot under the key the session holds, so keeping the old key after a
  // successful commit would seal the slot under it again. Doing this before the commit would be as
  // wrong when the commit fails.
  session.adopt_slot_key(std::move(*new_key));
  if (*committed) session.witness_audit_head(**committed);
  return {};
}

}  // namespace

AppResult<void> change_passphrase(Session& session, std::string_view current,
                                  std::string_view new_passphrase) {
  return detail::told_damage(session, change_passphrase_steps(session, current, new_passphrase));
}

}  // namespace hv::app
