#pragma once
// Ways to damage or change a vault between two sign-ins, for the unlock
// tests: entries appended to the log, a member's key slot re-sealed with
// other contents, the header rewritten, witness stores that fail or hold
// garbage.

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hv::app::unlock_testing {

using session_testing::Member;
using session_testing::SessionFixture;

inline crypto::SecretKey32 random_key() { return std::move(*crypto::generate_secret_key()); }

inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  (void)crypto::fill_random_bytes(out);
  return out;
}

// Appends one entry as `role`'s session would (signed by `signer` when
// given), at `at_ms` (the clock's time when 0).
inline store::AuditRow append_entry(SessionFixture& f, domain::Role role, AuditEntryDraft draft,
                                    std::uint64_t at_ms = 0,
                                    const crypto::SigningKey* signer = nullptr) {
  Session s = f.sign_in(role);
  UnlockedVault& v = session_state(s);
  if (!draft.actor_id) draft.actor_id = v.member.user.staff_id;
  auto row = append_audit_in_transaction(v.vault.store, std::move(draft), v.vault.device_id,
                                         signer != nullptr ? *signer : v.member.signing_key,
                                         at_ms != 0 ? at_ms : f.clock->now_ms());
  EXPECT_TRUE(row) << vault_testing::why(row);
  return row ? *row : store::AuditRow{};
}

inline AuditEntryDraft draft_of(std::string_view action, std::optional<std::string> detail = {}) {
  AuditEntryDraft d;
  d.action = std::string(action);
  d.detail = std::move(detail);
  return d;
}

// Works on the database of a session of `role`.
inline void with_database(SessionFixture& f, domain::Role role,
                          const std::function<void(UnlockedVault&, store::VaultRepo&)>& change) {
  Session s = f.sign_in(role);
  store::VaultRepo repo(session_state(s).vault.store);
  change(session_state(s), repo);
}

inline store::VaultHeader header_on_disk(const SessionFixture& f) {
  auto loaded = store::read_vault_header(f.paths());
  EXPECT_TRUE(loaded);
  return loaded->header;
}

inline void write_header(const SessionFixture& f, const store::VaultHeader& header) {
  auto written = store::write_vault_header(f.paths(), header);
  ASSERT_TRUE(written) << vault_testing::why(written);
}

// How a re-sealed slot reaches the vault.
enum class Reseal : std::uint8_t {
  Registered,  // the registry holds the new slot's hash (a completed commit)
  Staged,      // only staged as the pending hash; the header one generation ahead
  Unrecorded,  // the registry is left as it was
};

// Re-seals the key slot of `m` with the contents `change` gives it, and
// writes the header (its generation raised by `generation_step`).
inline void reseal_slot(SessionFixture& f, const Member& m,
                        const std::function<void(KeySlotPlaintext&)>& change,
                        Reseal mode = Reseal::Registered, std::uint64_t generation_step = 0) {
  Session s = f.sign_in(m);
  UnlockedVault& v = session_state(s);
  KeySlotPlaintext plain{crypto::clone_secret_key(*v.member.vault_keys.vault),
                         v.member.vault_keys.demographics
                             ? std::optional<crypto::SecretKey32>(
                                   crypto::clone_secret_key(*v.member.vault_keys.demographics))
                             : std::nullopt,
                         v.member.vault_keys.clinical
                             ? std::optional<crypto::SecretKey32>(
                                   crypto::clone_secret_key(*v.member.vault_keys.clinical))
                             : std::nullopt,
                         crypto::load_signing_key(v.member.signing_key.seed()),
                         crypto::clone_secret_key(v.member.agreement_key),
                         v.member.genesis_hash,
                         v.member.logout_checkpoint.seq,
                         v.member.logout_checkpoint.entry_hash};
  change(plain);
  const auto slot_id = decode_hex32(v.member.key_slot.slotId);
  ASSERT_TRUE(slot_id);
  const KeySlotContext context{v.vault.vault_id, v.member.user.staff_id, *slot_id,
                               v.member.key_slot.kdf, v.vault.header.demo};
  auto sealed = seal_key_slot(v.member.slot_key, context, plain);
  ASSERT_TRUE(sealed);
  store::VaultHeader header = header_on_disk(f);
  const auto index = store::find_name_position(header.slots, v.member.key_slot.slotId);
  ASSERT_TRUE(index);
  header.slots[*index].sealed.assign(sealed->begin(), sealed->end());
  header.generation += generation_step;
  store::VaultRepo repo(v.vault.store);
  const store::ByteString id(slot_id->begin(), slot_id->end());
  const Hash32 hash = hash_key_slot(header.slots[*index]);
  if (mode == Reseal::Registered) {
    ASSERT_TRUE(repo.upsert_slot_registry_row(
        store::SlotRegistryRow{id, v.member.user.staff_id.uuid.bytes, hash, std::nullopt}));
  } else if (mode == Reseal::Staged) {
    ASSERT_TRUE(repo.stage_pending_slot_hash(id, hash));
  }
  write_header(f, header);
}

// Witness stores that fail to load, or hold bytes that are no witness file.
class FailingWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey&) const override {
    return hv::fail(std::make_error_code(std::errc::io_error));
  }
  hv::Result<void, std::error_code> save(const WitnessKey&,
                                         std::span<const std::uint8_t>) const override {
    return hv::fail(std::make_error_code(std::errc::io_error));
  }
};

class GarbageWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey&) const override {
    const std::string text = "not a witness file";
    return std::optional<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  hv::Result<void, std::error_code> save(const WitnessKey&,
                                         std::span<const std::uint8_t>) const override {
    return {};
  }
};

}  // namespace hv::app::unlock_testing
