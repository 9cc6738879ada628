// Entering the vault with the recovery code: one new administrator is
// enrolled, the code is spent, and every way it can be refused.

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/recovery_sign_in.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/store/failed_logins.hpp>

#include <gtest/gtest.h>

#include "rotation_fixture.hpp"

namespace hv::app {
namespace {

using namespace rotation_testing;

const domain::NewMember kNewAdmin{"new.admin", "Нова Адміністраторка", domain::Role::Admin,
                                  std::nullopt};
constexpr const char* kNewPassphrase = "a brand new passphrase";

std::size_t failed_logins(const VaultService& s) {
  auto list = store::read_failed_logins(s.paths);
  EXPECT_TRUE(list);
  return list ? list->size() : 0;
}

store::VaultDb open_live(const VaultService& s, Account who) {
  auto opened = open_key_slot_with_passphrase(s, who.username, who.passphrase);
  EXPECT_TRUE(opened) << why(opened);
  auto key = derive_database_key(opened->slot.vault_key);
  auto db = store::open_vault_db(s.paths.database, *key);
  EXPECT_TRUE(db);
  return std::move(*db);
}

TEST(RecoverySignIn, EnrolsOneAdministratorAndSpendsTheCode) {
  SetupVault v;
  const std::string code = crypto::format_recovery_code(*v.recovery);
  auto before = store::read_vault_header(v.paths());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->header.recovery);
  std::uint64_t entries_before = 0;
  {
    store::VaultDb db = open_live(*v.service, SetupVault::kAdminAccount);
    entries_before = (*store::VaultRepo(db).select_audit_head())->seq;
  }
  v.clock->advance_ms(60'000);
  auto r = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
  ASSERT_TRUE(r) << why(r);
  EXPECT_EQ(v.service->lock_holders(), 1);  // nothing kept open

  auto after = store::read_vault_header(v.paths());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->header.recovery);
  EXPECT_EQ(after->header.generation, before->header.generation + 1);
  ASSERT_EQ(after->header.slots.size(), before->header.slots.size() + 1);
  const store::KeySlot& added = after->header.slots.back();
  auto vault_id = domain::parse_vault_id(after->header.vaultId);
  EXPECT_EQ(added.slotId, to_hex(derive_slot_id(*vault_id, kNewAdmin.username)));
  EXPECT_EQ(added.kdf, kTinyPolicy.default_kdf);
  EXPECT_EQ(read_file(v.paths().header), read_file(v.paths().header_backup));

  // The new member signs in normally; the slot holds no clinical key.
  const Account fresh{kNewAdmin.username.c_str(), kNewPassphrase};
  auto opened = open_key_slot_with_passphrase(*v.service, fresh.username, fresh.passphrase);
  ASSERT_TRUE(opened) << why(opened);
  EXPECT_FALSE(opened->slot.clinical_key);
  EXPECT_TRUE(opened->slot.demographics_key);
  EXPECT_EQ(opened->slot.checkpoint_seq, 0u);
  auto state = unlock_by_hand(*v.service, fresh);
  ASSERT_TRUE(state) << why(state);
  EXPECT_EQ(state->member.user.role, domain::Role::Admin);
  EXPECT_FALSE(state->vault.audit_failure);
  ASSERT_TRUE(state->replayed.recovery);
  EXPECT_TRUE(state->replayed.recovery->used_at);

  // The log ends with the two entries of the principal, one after the other.
  store::VaultRepo repo(state->vault.store);
  auto tail = repo.select_audit_page_before(std::nullopt, 2);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  const store::AuditRow& used = (*tail)[1];
  const store::AuditRow& enrolled = (*tail)[0];
  EXPECT_EQ(used.seq, entries_before + 1);
  EXPECT_EQ(enrolled.seq, entries_before + 2);
  EXPECT_EQ(used.action, "vault.recovery_used");
  EXPECT_FALSE(used.detail);
  EXPECT_EQ(enrolled.action, "staff.added");
  const auto principal = state->replayed.recovery->principal_id;
  for (const store::AuditRow* e : {&used, &enrolled}) {
    EXPECT_EQ(e->actor_id, principal.uuid.bytes);
    EXPECT_EQ(e->signer_key, state->replayed.recovery->signing_key);
    EXPECT_EQ(e->at_ms, kDemoNowMs + 60'000);
    EXPECT_EQ(e->device_id, state->vault.device_id);
  }
  auto detail = decode_enrollment_detail(enrolled.detail);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->staff.username, "new.admin");
  EXPECT_EQ(detail->signing_key, to_hex(state->member.signing_key.public_key()));
  EXPECT_EQ(detail->agreement_key,
            to_hex(crypto::compute_agreement_public_key(state->member.agreement_key)));

  // The code is spent: no grant left, so it ends like a wrong code.
  { UnlockedVault closing = std::move(*state); }
  auto again = recover_with_code(
      *v.service, code, {"other.admin", "Інша", domain::Role::Admin, std::nullopt}, kNewPassphrase);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppErrorKind::WrongCredentials);
  EXPECT_EQ(failed_logins(*v.service), 1u);
}

TEST(RecoverySignIn, RefusalsInTheOrderOfTheChecks) {
  SetupVault v;
  const std::string code = crypto::format_recovery_code(*v.recovery);

  // Mistyped codes are refused before anything is recorded.
  std::string bad_checksum = code;
  bad_checksum[0] = bad_checksum[0] == 'A' ? 'B' : 'A';
  for (const std::string& typo : {code.substr(0, 30), code.substr(0, 33) + "U", bad_checksum}) {
    SCOPED_TRACE(typo);
    auto r = recover_with_code(*v.service, typo, kNewAdmin, kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
    EXPECT_EQ(r.error().field(), "code");
    EXPECT_EQ(r.error().reason(), "typo");
  }
  EXPECT_EQ(failed_logins(*v.service), 0u);

  // Another role, a weak passphrase, the name of a current member.
  {
    auto r = recover_with_code(
        *v.service, code, {"new.doc", "Лікар", domain::Role::Doctor, domain::Department::Surgery},
        kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field(), "role");
    EXPECT_EQ(r.error().reason(), "invalid");
    auto weak = recover_with_code(*v.service, code, kNewAdmin, "short");
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().field(), "passphrase");
    auto taken = recover_with_code(
        *v.service, code, {SetupVault::kDoctorAccount.username, "X", domain::Role::Admin, {}},
        kNewPassphrase);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().field(), "username");
    EXPECT_EQ(taken.error().reason(), "already taken");
  }

  // A well-formed code of another vault: a wrong credential, recorded
  // without a slot id.
  {
    auto other = crypto::generate_recovery_secret();
    ASSERT_TRUE(other);
    auto r = recover_with_code(*v.service, crypto::format_recovery_code(*other), kNewAdmin,
                               kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::WrongCredentials);
    auto list = store::read_failed_logins(v.paths());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].slot_id);
    EXPECT_EQ((*list)[0].at_ms, kDemoNowMs);
  }

  // An open session: InUse.
  {
    VaultLockShare session_share = v.service->vault_lock;
    auto r = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::InUse);
  }

  // After five failures the lock-out answers first.
  for (int i = 0; i < 4; ++i) {
    auto other = crypto::generate_recovery_secret();
    (void)recover_with_code(*v.service, crypto::format_recovery_code(*other), kNewAdmin,
                            kNewPassphrase);
  }
  {
    auto r = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Throttled);
  }

  // Without a vault: NoVault.
  {
    TempDir empty;
    auto s = open_service(empty.path() / "vault", v.clock);
    ASSERT_TRUE(s);
    auto r = recover_with_code(**s, code, kNewAdmin, kNewPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::NoVault);
  }
}

TEST(RecoverySignIn, AGrantLeftInTheHeaderAfterTheCodeWasUsedIsRefused) {
  SetupVault v;
  const std::string code = crypto::format_recovery_code(*v.recovery);
  // The final header write fails: the enrolment is complete, the grant stays.
  hv::fault::arm_fail("vault.recovery.grant_removed", EIO);
  auto r = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
  hv::fault::disarm_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  auto h = store::read_vault_header(v.paths());
  ASSERT_TRUE(h && h->header.recovery);
  EXPECT_TRUE(open_key_slot_with_passphrase(*v.service, "new.admin", kNewPassphrase));
  auto again = recover_with_code(*v.service, code,
                                 {"second.admin", "Друга", domain::Role::Admin, std::nullopt},
                                 kNewPassphrase);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(again.error().message(), "the recovery code isn't the vault's, or was used");
  EXPECT_EQ(failed_logins(*v.service), 0u);
}

TEST(RecoverySignIn, AFailedConfirmationLeavesTheCodeUsableAndARetryCompletes) {
  SetupVault v;
  const std::string code = crypto::format_recovery_code(*v.recovery);
  auto before = store::read_vault_header(v.paths());
  ASSERT_TRUE(before);
  hv::fault::arm_fail("vault.recovery.confirm", EIO);
  auto r = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
  hv::fault::disarm_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
  auto mid = store::read_vault_header(v.paths());
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->header.generation, before->header.generation + 1);
  EXPECT_TRUE(mid->header.recovery);
  {
    // Not enrolled: the log shows neither entry.
    store::VaultDb db = open_live(*v.service, SetupVault::kAdminAccount);
    auto last = store::VaultRepo(db).select_last_audit_entry();
    ASSERT_TRUE(last && *last);
    EXPECT_NE((*last)->action, "staff.added");
  }
  auto retry = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
  ASSERT_TRUE(retry) << why(retry);
  auto after = store::read_vault_header(v.paths());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header.generation, before->header.generation + 2);
  EXPECT_EQ(after->header.slots.size(), before->header.slots.size() + 1);
  EXPECT_FALSE(after->header.recovery);
  auto state = unlock_by_hand(*v.service, {"new.admin", kNewPassphrase});
  ASSERT_TRUE(state) << why(state);
  EXPECT_FALSE(state->vault.audit_failure);
}

// Kills the recovery at every point it passes, restarts the service, and
// checks that the founding members still open the vault and that the
// recovery either completed or can simply be run again.
TEST(RecoverySignInCrash, EveryKillPointLeavesAVaultThatOpensAndARecoveryThatCompletes) {
  std::vector<KillPoint> points;
  {
    SetupVault probe;
    const std::string code = crypto::format_recovery_code(*probe.recovery);
    points = count_kill_points(
        [&] { ASSERT_TRUE(recover_with_code(*probe.service, code, kNewAdmin, kNewPassphrase)); });
  }
  std::erase_if(points, [](const KillPoint& p) { return p.name == "vault.sign_in.derive"; });
  ASSERT_GE(points.size(), 4u);
  std::printf("recovery sign-in: %zu kill points\n", points.size());
  for (const KillPoint& point : sample_kill_points(points)) {
    SCOPED_TRACE(point.label());
    SetupVault v;
    const std::string code = crypto::format_recovery_code(*v.recovery);
    ASSERT_TRUE(run_killed_at(
        point, [&] { (void)recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase); }));
    v.service.reset();
    auto restarted = open_service(v.tmp.path() / "vault", v.clock);
    ASSERT_TRUE(restarted) << why(restarted);
    v.service = *restarted;
    for (Account who : {SetupVault::kAdminAccount, SetupVault::kDoctorAccount}) {
      auto state = unlock_by_hand(*v.service, who);
      ASSERT_TRUE(state) << who.username << ": " << why(state);
      EXPECT_FALSE(state->vault.audit_failure);
    }
    bool enrolled = false;
    {
      auto state = unlock_by_hand(*v.service, SetupVault::kAdminAccount);
      ASSERT_TRUE(state);
      for (const auto& [id, entry] : state->replayed.staff)
        enrolled |= entry.profile.username == "new.admin";
    }
    if (!enrolled) {
      // The code was not spent: running it again completes.
      auto retry = recover_with_code(*v.service, code, kNewAdmin, kNewPassphrase);
      ASSERT_TRUE(retry) << why(retry);
    }
    auto fresh = unlock_by_hand(*v.service, {"new.admin", kNewPassphrase});
    ASSERT_TRUE(fresh) << why(fresh);
    EXPECT_FALSE(fresh->vault.audit_failure);
    EXPECT_TRUE(fresh->replayed.recovery && fresh->replayed.recovery->used_at);
  }
}

}  // namespace
}  // namespace hv::app
