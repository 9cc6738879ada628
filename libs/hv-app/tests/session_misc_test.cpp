// The settings screens' session operations: the recovery code and its
// status, the settings and update-start entries.

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <hv/app/vault/key_grant.hpp>
#include <hv/store/header.hpp>

#include "chain_session_fixture.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::app {
namespace {

using testing::ChainSessionVault;
namespace act = audit_action;

// A code the log holds unused is set only while the header holds its grant
// (a restore drops a grant spent or replaced in the vault it replaced).
TEST(SessionRecoveryStatus,
     FollowsTheReplayedRecoveryStateAndTheHeadersGrantForAdministratorsOnly) {
  ChainSessionVault vault(0);
  Session s = vault.session(vault.admin);
  // On a new vault neither the replayed log nor the header knows of a recovery code, so both flags
  // are false. The first flag says that a code is set, the second that it has been used.
  auto none = recovery_status(s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (RecoveryStatus{false, false}));

  RecoveryPrincipal principal;
  principal.principal_id = domain::StaffId{testing::uuid_of(0x60)};
  // Log state and header are set directly in the session, without writing an entry or a file, so
  // each combination of the two can be tried alone. recovery_status has to combine them on every
  // call.
  session_state(s).replayed.recovery = principal;
  store::KeyGrant grant;
  grant.recipient = domain::format_entity_id(principal.principal_id);
  const struct {
    std::optional<std::string> recipient;
    RecoveryStatus expected;
  } cases[] = {
      {grant.recipient, {true, false}},
      {std::nullopt, {false, false}},
      {domain::format_entity_id(domain::StaffId{testing::uuid_of(0x61)}), {false, false}},
  };
  // The log's principal stays 0x60 throughout while the header's grant varies. A matching
  // recipient gives {true, false}; no grant, or one made out to 0x61, gives {false, false},
  // because the code the log knows could then open nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient.value_or("no grant"));
    if (c.recipient) {
      grant.recipient = *c.recipient;
      session_state(s).vault.header.recovery = grant;
    } else {
      session_state(s).vault.header.recovery.reset();
    }
    EXPECT_EQ(*recovery_status(s), c.expected);
  }
  // The header still holds the grant for 0x61 from the last case. The status is {true, true} all
  // the same: once the log shows the code as used, a matching grant in the header is no longer
  // needed for the first flag.
  session_state(s).replayed.recovery->used_at = 12;
  EXPECT_EQ(*recovery_status(s), (RecoveryStatus{true, true}));

  for (const testing::Member* m : {&vault.doctor, &vault.nurse}) {
    Session other = vault.session(*m);
    auto r = recovery_status(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);
  }
}

TEST(SessionLogSettingsChanged, AnyMemberRecordsTheCallersDetail) {
  ChainSessionVault vault(0);
  Session nurse = vault.session(vault.nurse);
  // The detail is stored exactly as the caller passes it. This text is not JSON, and the row must
  // still hold it unchanged.
  ASSERT_TRUE(log_settings_changed(nurse, std::string_view("contentProtection=off")));
  store::AuditRow last = vault.chain.rows().back();
  EXPECT_EQ(last.action, act::kSettingsChanged);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(vault.nurse.id().uuid.bytes));
  EXPECT_EQ(last.detail, std::optional<std::string>("contentProtection=off"));
  EXPECT_EQ(last.patient_id, std::nullopt);
  EXPECT_EQ(last.signer_key, vault.nurse.signer.public_key());

  Session admin = vault.session(vault.admin);
  // Without a detail the row holds none at all, which differs from an empty text.
  ASSERT_TRUE(log_settings_changed(admin, std::nullopt));
  last = vault.chain.rows().back();
  EXPECT_EQ(last.detail, std::nullopt);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(vault.admin.id().uuid.bytes));

  // With query_only on, SQLite refuses writes on this session's connection but still answers
  // reads. The append therefore fails in the database and must come back as a Storage error, not
  // as a success without an entry.
  ASSERT_TRUE(session_state(admin).vault.store.execute("PRAGMA query_only = ON"));
  auto failed = log_settings_changed(admin, std::string_view("theme=dark"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
}

TEST(SessionLogUpdateStarted, WritesTheDetailOfWellFormedVersionsAndChannel) {
  ChainSessionVault vault(0);
  Session s = vault.session(vault.admin);
  ASSERT_TRUE(log_update_started(s, "0.2.0-alpha.2", "0.3.1-beta+build.7", "beta"));
  const store::AuditRow last = vault.chain.rows().back();
  EXPECT_EQ(last.action, act::kAppUpdateStarted);
  EXPECT_EQ(last.actor_id, std::optional<store::Bytes16>(vault.admin.id().uuid.bytes));
  EXPECT_EQ(last.detail,
            std::optional<std::string>(
                R"({"from":"0.2.0-alpha.2","to":"0.3.1-beta+build.7","channel":"beta"})"));
}

TEST(SessionLogUpdateStarted, RefusesMalformedTextsAndNonAdministrators) {
  ChainSessionVault vault(0);
  Session s = vault.session(vault.admin);
  // These two texts mark the length limit for a version: 64 characters are accepted, 65 are
  // refused.
  const std::string longest(64, '1');
  const std::string too_long(65, '1');
  struct Case {
    std::string from, to, channel;
    bool ok;
  };
  // Besides the length, the cases fix the alphabet. Dots, hyphens and plus signs pass in the test
  // above; a space, an underscore, a slash and a non-ASCII letter fail here. The channel must be
  // one of the known names in lower case, so "Beta" is refused although "beta" is valid.
  const std::vector<Case> cases = {
      {longest, "1", "stable", true},       {"1", "1", "alpha", true},
      {"", "1.0", "stable", false},         {"1.0", "", "stable", false},
      {"1.0 beta", "1.1", "beta", false},   {too_long, "1.1", "beta", false},
      {"1.0", too_long, "beta", false},     {"1.0", "1.1", "Beta", false},
      {"1.0", "1.1", "nightly", false},     {"1.0", "1.1", "", false},
      {"1.0_1", "1.1", "beta", false},      {"1.0", "1.1/", "beta", false},
      {"1.0", "1.\xc3\xa9", "beta", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to + " " + c.channel);
    // Read anew for each case, since every accepted case moves the head on by one entry.
    const std::uint64_t before = vault.head();
    auto r = log_update_started(s, c.from, c.to, c.channel);
    if (c.ok) {
      EXPECT_TRUE(r);
      EXPECT_EQ(vault.head(), before + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
      // Field and reason are the same whichever of the three texts is malformed.
      EXPECT_EQ(r.error().field(), "update");
      EXPECT_EQ(r.error().reason(), "malformed");
      EXPECT_EQ(vault.head(), before);
    }
  }
  // All three texts are well formed here, so only the doctor's role can cause the refusal.
  Session doctor = vault.session(vault.doctor);
  auto refused = log_update_started(doctor, "1.0", "1.1", "stable");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::Forbidden);
}

// ---- create_recovery_code on a real vault ------------------------------------------------

store::VaultHeader header_on_disk(const session_testing::SessionFixture& f) {
  // Reads the file again instead of using the session's copy, so the tests compare what was really
  // committed. If the read fails, the test is marked as failed and gets an empty header to go on
  // with.
  auto loaded = store::read_vault_header(f.paths());
  EXPECT_TRUE(loaded);
  return loaded ? loaded->header : store::VaultHeader{};
}

// Whether the recovery grant of the header opens with the code's keys.
bool opens(const Session& s, const store::KeyGrant& grant, const crypto::RecoverySecret& secret,
           const hv::Uuid& principal) {
  // The code is not used as a key itself: an agreement key is derived from it, and that key has to
  // open the grant for the given vault, genesis hash and principal. A failed derivation counts as
  // not opening.
  auto keys = crypto::derive_recovery_keys(secret);
  if (!keys) return false;
  return open_key_grant(session_state(s).vault.vault_id, session_state(s).member.genesis_hash,
                        principal, keys->agreement, grant)
      .has_value();
}

TEST(SessionCreateRecoveryCode, ANewCodeReplacesTheHeadersRecoveryGrant) {
  session_testing::SessionFixture f;
  Session s = f.sign_in(domain::Role::Admin);

  auto first = create_recovery_code(s);
  ASSERT_TRUE(first) << vault_testing::why(first);
  EXPECT_EQ(*recovery_status(s), (RecoveryStatus{true, false}));
  const store::VaultHeader header = header_on_disk(f);
  ASSERT_TRUE(header.recovery);
  // The grant carries the vault and demographics keys and nothing else.
  EXPECT_EQ(header.recovery->keys, kKeySetVault | kKeySetDemographics);
  ASSERT_TRUE(session_state(s).replayed.recovery);
  const hv::Uuid first_principal = session_state(s).replayed.recovery->principal_id.uuid;
  EXPECT_EQ(header.recovery->recipient, domain::format_entity_id(first_principal));
  // The session's header must follow the commit. A later commit that started from a stale copy
  // would no longer agree with the file.
  EXPECT_EQ(session_state(s).vault.header, header);
  EXPECT_TRUE(opens(s, *header.recovery, *first, first_principal));

  // The entry must be the newest in the log, and its detail must name the same principal as the
  // header's grant. recovery_status relies on that match.
  store::VaultRepo repo(session_state(s).vault.store);
  auto last = repo.select_last_audit_entry();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->action, act::kVaultRecoveryConfigured);
  EXPECT_EQ((*last)->actor_id, std::optional<store::Bytes16>(f.admin().id.uuid.bytes));
  auto detail = decode_recovery_configured_detail(detail_of(**last));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->principal, first_principal);

  auto second = create_recovery_code(s);
  ASSERT_TRUE(second);
  const store::VaultHeader replaced = header_on_disk(f);
  ASSERT_TRUE(replaced.recovery);
  const hv::Uuid second_principal = session_state(s).replayed.recovery->principal_id.uuid;
  // Each code gets a principal of its own, so the log can tell the new grant from the one it
  // replaced.
  EXPECT_NE(second_principal, first_principal);
  EXPECT_GT(replaced.generation, header.generation);
  EXPECT_TRUE(opens(s, *replaced.recovery, *second, second_principal));
  // The first code is tried under both principals. With its own principal alone, a failure might
  // come from the mismatch with the new grant; under the second principal it shows that the old
  // code's keys do not open it.
  EXPECT_FALSE(opens(s, *replaced.recovery, *first, first_principal));
  EXPECT_FALSE(opens(s, *replaced.recovery, *first, second_principal));
}

TEST(SessionCreateRecoveryCode, RefusedWithoutTheDemographicsKeyOrToNonAdministrators) {
  session_testing::SessionFixture f;
  Session s = f.sign_in(domain::Role::Admin);
  Session doctor = f.sign_in(domain::Role::Doctor);
  Session nurse = f.sign_in(domain::Role::Nurse);
  // Header and log head are taken after all three sign-ins, so nothing a sign-in writes can pass
  // for a change made by a refused call.
  const store::VaultHeader before = header_on_disk(f);
  store::VaultRepo repo(session_state(s).vault.store);
  const std::uint64_t head = (*repo.select_audit_head())->seq;

  // The role alone is not enough: the grant has to carry the demographics key, and a session
  // without it has nothing to put there.
  session_state(s).member.vault_keys.demographics.reset();
  auto r = create_recovery_code(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Forbidden);

  for (Session* other : {&doctor, &nurse}) {
    auto refused = create_recovery_code(*other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Forbidden);
  }
  // A refusal must come before anything is written, so both the file and the head of the log are
  // as they were.
  EXPECT_EQ(header_on_disk(f), before);
  EXPECT_EQ((*repo.select_audit_head())->seq, head);
}

TEST(SessionCreateRecoveryCode, AFailedCommitLeavesTheRecoveryStateAlone) {
  session_testing::SessionFixture f;
  Session s = f.sign_in(domain::Role::Admin);
  // A copy, taken before the call, to compare with afterwards.
  const auto recovery_before = session_state(s).replayed.recovery;
  store::VaultHeader other = header_on_disk(f);
  // The header is swapped only after the sign-in, so the session holds the right vault id and the
  // commit meets a file with another one. It must refuse with an Integrity error.
  other.vaultId = domain::format_entity_id(testing::uuid_of(0x70));
  ASSERT_TRUE(store::write_vault_header(f.paths(), other));
  auto r = create_recovery_code(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
  // The session may take over the new principal only once the commit has succeeded. Otherwise it
  // would report a code whose grant never reached the header.
  EXPECT_EQ(session_state(s).replayed.recovery, recovery_before);
}

}  // namespace
}  // namespace hv::app
