// Changing a member's passphrase on a real signed-in session: the current
// passphrase checked against the slot on disk (a wrong one journalled and
// counted by the lock-out), the policy for the new one, and the re-sealed
// slot committed to the header and the slot registry.

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>

#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::app {
namespace {

using session_testing::SessionFixture;
using vault_testing::why;

store::KeySlot slot_on_disk(const SessionFixture& f, const Session& s) {
  auto loaded = store::read_vault_header(f.paths());
  EXPECT_TRUE(loaded);
  const auto at =
      store::find_name_position(loaded->header.slots, session_state(s).member.key_slot.slotId);
  EXPECT_TRUE(at);
  return loaded->header.slots.at(at.value_or(0));
}

std::vector<store::FailedLogin> failed_logins(const SessionFixture& f) {
  auto all = store::read_failed_logins(f.paths());
  EXPECT_TRUE(all);
  return all ? *all : std::vector<store::FailedLogin>{};
}

store::AuditRow last_entry(Session& s) {
  store::VaultRepo repo(session_state(s).vault.store);
  auto last = repo.select_last_audit_entry();
  EXPECT_TRUE(last && *last);
  return last && *last ? **last : store::AuditRow{};
}

TEST(SessionChangePassphrase, ReSealsTheSlotUnderTheNewPassphrase) {
  SessionFixture f;
  const auto& doctor = f.doctor();
  Session s = f.sign_in(doctor);
  const store::KeySlot before = slot_on_disk(f, s);
  ASSERT_TRUE(store::append_failed_login(f.paths(), {f.clock->now_ms() - 5000, std::nullopt}));

  const std::string fresh = "A completely new phrase 77";
  auto changed = change_passphrase(s, doctor.passphrase, fresh);
  ASSERT_TRUE(changed) << why(changed);

  const store::KeySlot after = slot_on_disk(f, s);
  EXPECT_EQ(after.slotId, before.slotId);
  EXPECT_EQ(after.staffId, before.staffId);
  EXPECT_NE(after.salt, before.salt);
  EXPECT_EQ(after.salt.size(), 16u);
  EXPECT_EQ(after.kdf, f.service->kdf_policy.default_kdf);
  EXPECT_NE(after.sealed, before.sealed);
  EXPECT_EQ(session_state(s).member.key_slot, after);

  // The registry holds the new slot's hash, promoted.
  store::VaultRepo repo(session_state(s).vault.store);
  std::vector<std::uint8_t> slot_id(32);
  const SlotId id = derive_slot_id(session_state(s).vault.vault_id, doctor.username);
  slot_id.assign(id.begin(), id.end());
  auto row = repo.select_slot_registry_row(slot_id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->slot_hash, hash_key_slot(after));
  EXPECT_EQ((*row)->pending_hash, std::nullopt);

  const store::AuditRow last = last_entry(s);
  EXPECT_EQ(last.action, audit_action::kStaffPassphraseChanged);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(doctor.id.uuid.bytes));
  EXPECT_EQ(last.detail, std::nullopt);

  // The earlier failed sign-in stays in the journal.
  EXPECT_EQ(failed_logins(f).size(), 1u);

  // The old passphrase no longer opens the slot; the new one does.
  auto old_sign_in = f.try_sign_in(doctor);
  ASSERT_FALSE(old_sign_in);
  EXPECT_EQ(old_sign_in.error().kind(), AppErrorKind::WrongCredentials);
  session_testing::Member renewed = doctor;
  renewed.passphrase = fresh;
  auto new_sign_in = f.try_sign_in(renewed);
  ASSERT_TRUE(new_sign_in) << why(new_sign_in);
}

TEST(SessionChangePassphrase, AWrongCurrentPassphraseIsAFailedSignInBeforeThePolicy) {
  SessionFixture f;
  const auto& nurse = f.nurse();
  Session s = f.sign_in(nurse);
  const std::uint64_t head = last_entry(s).seq;
  const store::KeySlot before = slot_on_disk(f, s);

  // The new passphrase would be refused too: the current one is judged first.
  auto wrong = change_passphrase(s, "not the nurse's passphrase", "short");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AppErrorKind::WrongCredentials);
  const auto journal = failed_logins(f);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].slot_id,
            std::optional<std::string>(session_state(s).member.key_slot.slotId));
  EXPECT_EQ(journal[0].at_ms, f.clock->now_ms());
  EXPECT_EQ(last_entry(s).seq, head);  // no audit entry for a failed attempt
  EXPECT_EQ(slot_on_disk(f, s), before);

  for (int i = 0; i < 4; ++i) {
    f.clock->advance_ms(1000);
    auto again = change_passphrase(s, "still not it at all", "A good new phrase 1234");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppErrorKind::WrongCredentials);
  }
  EXPECT_EQ(failed_logins(f).size(), 5u);

  // Five failures within 900 s: both a change and a sign-in wait.
  auto throttled = change_passphrase(s, nurse.passphrase, "A good new phrase 1234");
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().kind(), AppErrorKind::Throttled);
  EXPECT_GT(throttled.error().retry_after_secs(), 0u);
  auto sign_in = f.try_sign_in(nurse);
  ASSERT_FALSE(sign_in);
  EXPECT_EQ(sign_in.error().kind(), AppErrorKind::Throttled);
  EXPECT_EQ(failed_logins(f).size(), 5u);
}

TEST(SessionChangePassphrase, TheNewPassphraseMustPassThePolicy) {
  SessionFixture f;
  const auto& doctor = f.doctor();
  Session s = f.sign_in(doctor);
  const store::KeySlot before = slot_on_disk(f, s);
  struct Case {
    std::string passphrase;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"PASSWORD1234", "too common"},
      // Full-width letters and digits normalise to the same deny-list entry.
      {"\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92"
       "\xef\xbd\x84\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
       "too common"},
      {"elevenchars", "fewer than 12 characters"},
      {std::string(257, 'x') + "y", "too long"},
      {"my DOCTOR phrase", "contains the username"},
      {"zzzzzzZZZZZZ", "one character repeated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    auto r = change_passphrase(s, doctor.passphrase, c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
    EXPECT_EQ(r.error().field(), "passphrase");
    EXPECT_EQ(r.error().reason(), c.reason);
  }
  EXPECT_TRUE(failed_logins(f).empty());
  EXPECT_EQ(slot_on_disk(f, s), before);
}

TEST(SessionChangePassphrase, ASlotCostOutsideThePolicyIsACryptoErrorAndNoFailedSignIn) {
  SessionFixture f;
  const auto& admin = f.admin();
  Session s = f.sign_in(admin);
  // The slot's stored cost now lies below the policy's minimum.
  session_state(s).vault.kdf_policy.minimum.memory_kib =
      session_state(s).member.key_slot.kdf.memory_kib + 1;
  auto r = change_passphrase(s, admin.passphrase, "A good new phrase 1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Crypto);
  EXPECT_TRUE(failed_logins(f).empty());
}

TEST(SessionChangePassphrase, AFailedCommitKeepsTheOldSlotKeyAndSlot) {
  SessionFixture f;
  const auto& admin = f.admin();
  Session s = f.sign_in(admin);
  const store::KeySlot kept = session_state(s).member.key_slot;
  // Another vault's header in its place: the commit refuses it.
  auto loaded = store::read_vault_header(f.paths());
  ASSERT_TRUE(loaded);
  store::VaultHeader other = loaded->header;
  other.demo = !other.demo;
  ASSERT_TRUE(store::write_vault_header(f.paths(), other));
  auto r = change_passphrase(s, admin.passphrase, "A good new phrase 1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(session_state(s).member.key_slot, kept);
}

}  // namespace
}  // namespace hv::app
