#pragma once
// A session over a real audit chain without the unlock: the chain writer's
// vault (an administrator, a doctor and a nurse enrolled at creation, then
// settings entries by the administrator) and a session of one of them on a
// second connection to the same database, its registry replayed from the log.

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/session.hpp>

#include "audit_fixture.hpp"

#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hv::app::testing {

using domain::Role;

using MemoryWitness = ::hv::app::test_support::MemoryWitness;

// A vault whose log holds the genesis block of an administrator, a doctor
// and a nurse, then `extra` settings entries by the administrator; and a
// session of one of them on a second connection to the same database.
struct ChainSessionVault {
  ChainVault chain;
  Member admin = make_member(1, Role::Admin, "admin");
  Member doctor = make_member(2, Role::Doctor, "doctor");
  Member nurse = make_member(3, Role::Nurse, "nurse");
  std::shared_ptr<MemoryWitness> witness = std::make_shared<MemoryWitness>();

  explicit ChainSessionVault(std::size_t extra) {
    chain.standard_genesis({&admin, &doctor, &nurse});
    chain.begin_batch();
    for (std::size_t i = 0; i < extra; ++i) chain.by(admin, audit_action::kSettingsChanged);
    chain.end_batch();
  }

  std::uint64_t head() {
    store::VaultRepo repo(chain.db());
    return (*repo.select_audit_head())->seq;
  }

  Session session(const Member& who) {
    auto replay = verify_audit_chain(chain.db(), chain.genesis());
    EXPECT_TRUE(replay && !replay->failure);
    UnlockedVault v(std::move(*crypto::generate_secret_key()),
                    make_signer(static_cast<std::uint8_t>(who.profile.id.uuid.bytes[15] + 10)).key,
                    std::move(*crypto::generate_secret_key()),
                    ChainVault::open(chain.dir() / "vault.db"));
    v.member.user = {who.profile.username, who.profile.display_name, who.id(), who.profile.role,
                     who.profile.department};
    v.member.vault_keys.vault = *crypto::generate_secret_key();
    v.member.genesis_hash = chain.genesis();
    v.vault.device_id = chain.device_id();
    v.vault.clock = std::make_shared<::hv::app::test_support::FakeClock>(1'760'000'000'000);
    v.vault.witness_store = witness;
    v.replayed.staff = replay->staff_registry;
    v.replayed.clinical_holders = replay->clinical_receipts;
    return Session(std::move(v));
  }
};

}  // namespace hv::app::testing
