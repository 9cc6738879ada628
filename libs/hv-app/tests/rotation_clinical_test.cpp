// The clinical key rotation after sign-in: its outcome is only ever an alert
// in the session; on success the patients' clinical keys are re-wrapped, the
// record versions re-tagged and the listed members granted the new key.

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/base/fault.hpp>
#include "vault/clinical_rotation.hpp"
#include "vault/unlock.hpp"
#include "vault/unlock_alerts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rotation_fixture.hpp"
#include "session_fixture.hpp"

namespace hv::app {
namespace {

using rotation_testing::count_kill_points;
using rotation_testing::KillPoint;
using rotation_testing::run_killed_after_setup;
using rotation_testing::sample_kill_points;
using session_testing::Member;
using session_testing::SessionFixture;
using vault_testing::why;
namespace fs = std::filesystem;

std::uint64_t head_of(Session& s) {
  auto head = store::VaultRepo(session_state(s).vault.store).select_audit_head();
  return head && *head ? (*head)->seq : 0;
}

std::set<store::Bytes32> stored_kind_tags(Session& s) {
  std::set<store::Bytes32> out;
  auto versions = store::VaultRepo(session_state(s).vault.store).select_all_record_versions();
  EXPECT_TRUE(versions);
  for (const store::RecordVersionRow& v : versions->rows) out.insert(v.kind_tag);
  return out;
}

std::set<store::Bytes32> tag_set(const RecordKindTags& tags) {
  std::set<store::Bytes32> out;
  for (const RecordKindTag& t : tags) out.insert(t.tag);
  return out;
}

std::vector<std::string> alert_codes(const Session& s) {
  std::vector<std::string> out;
  for (const IntegrityAlert& a : session_state(s).book.alerts) out.push_back(a.code);
  return out;
}

// Rotates the vault's keys as the administrator: the log then shows a
// clinical key rotation as pending.
void rotate_vault_keys_as_admin(const SessionFixture& f) {
  SessionSlot slot(f.sign_in(f.admin()));
  auto r = rotate_keys_keeping_staff(*f.service, slot);
  ASSERT_TRUE(r) << why(r);
}

// A member's session straight from the unlock (without the rotation that
// sign-in runs after it), with the rotation pending; `holders` replaces the
// unlock's list when given.
Session pending_session(const SessionFixture& f, const Member& who,
                        std::optional<std::vector<hv::Uuid>> holders = std::nullopt) {
  std::lock_guard<std::mutex> operation(f.service->operation_lock);
  auto opened = open_key_slot_with_passphrase(*f.service, who.username, who.passphrase);
  EXPECT_TRUE(opened) << why(opened);
  auto s = unlock_vault(*f.service, std::move(*opened));
  EXPECT_TRUE(s) << why(s);
  if (holders) session_state(*s).book.clinical_rotation_holders = std::move(holders);
  return std::move(*s);
}

TEST(ClinicalRotation, NothingPendingReadsAndWritesNothing) {
  SessionFixture f(2);
  Session s = f.sign_in(f.doctor());
  session_state(s).book.clinical_rotation_holders.reset();
  const std::uint64_t head = head_of(s);
  const std::vector<IntegrityAlert> alerts = session_state(s).book.alerts.list();
  EXPECT_TRUE(rotate_clinical_key(s));
  EXPECT_EQ(head_of(s), head);
  EXPECT_EQ(session_state(s).book.alerts.list(), alerts);
}

TEST(ClinicalRotation, RotatesTheKeyRetagsVersionsAndGrantsTheListedMembers) {
  SessionFixture f(3);
  const Member doctor = f.doctor();
  const Member other = f.members[1];  // the second doctor
  ASSERT_EQ(other.role, domain::Role::Doctor);
  rotate_vault_keys_as_admin(f);
  Session s = pending_session(f, doctor, std::vector<hv::Uuid>{other.id.uuid, hv::Uuid{{0x99}}});
  const auto old_key = crypto::clone_secret_key(*session_state(s).member.vault_keys.clinical);
  const auto old_tags = derive_record_kind_tags(old_key);
  ASSERT_TRUE(old_tags);
  EXPECT_EQ(stored_kind_tags(s).size() > 0, true);
  const std::uint64_t head = head_of(s);
  const std::size_t alerts = session_state(s).book.alerts.size();

  EXPECT_TRUE(rotate_clinical_key(s));
  EXPECT_EQ(session_state(s).book.alerts.size(), alerts);
  EXPECT_FALSE(session_state(s).book.clinical_rotation_holders);
  ASSERT_TRUE(session_state(s).member.vault_keys.clinical);
  EXPECT_FALSE(
      std::ranges::equal(session_state(s).member.vault_keys.clinical->bytes(), old_key.bytes()));
  const auto new_tags = derive_record_kind_tags(*session_state(s).member.vault_keys.clinical);
  ASSERT_TRUE(new_tags && session_state(s).member.kind_tags);
  EXPECT_EQ(tag_set(*session_state(s).member.kind_tags), tag_set(*new_tags));

  // One entry with the new key's id and no unreadable patient.
  auto last = store::VaultRepo(session_state(s).vault.store).select_last_audit_entry();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->seq, head + 1);
  EXPECT_EQ((*last)->action, "vault.clinical_key_rotated");
  auto detail = decode_clinical_rotated_detail((*last)->detail);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->clinical, to_hex(*derive_key_id(*session_state(s).member.vault_keys.clinical)));
  EXPECT_EQ(detail->unreadable, 0u);

  // Every stored version carries a tag of the new key; every patient's
  // clinical key opens with it.
  for (const store::Bytes32& t : stored_kind_tags(s)) EXPECT_TRUE(tag_set(*new_tags).count(t));
  auto patients = store::VaultRepo(session_state(s).vault.store).select_all_patients();
  for (const store::PatientRow& p : patients->rows) {
    EXPECT_TRUE(crypto::unwrap_patient_key(*session_state(s).member.vault_keys.clinical,
                                           p.patient_id, crypto::PatientKeyKind::Clinical,
                                           p.key_epoch, p.wrapped_clinical_key));
  }

  // The header: one grant of keys 4 for the other doctor, none for the
  // unknown id.
  auto header = store::read_vault_header(f.paths());
  ASSERT_TRUE(header);
  std::size_t grants = 0;
  for (const store::KeyGrant& g : header->header.grants) {
    if (g.keys != kKeySetClinical) continue;
    ++grants;
    EXPECT_EQ(g.recipient, domain::format_entity_id(other.id));
  }
  EXPECT_EQ(grants, 1u);

  // After the lock the doctor signs in with the new key; so does the other
  // doctor, through the grant.
  const auto new_id = derive_key_id(*session_state(s).member.vault_keys.clinical);
  ASSERT_TRUE(lock_session(std::move(s)));
  for (const Member& m : {doctor, other}) {
    SCOPED_TRACE(m.username);
    auto again = f.try_sign_in(m);
    ASSERT_TRUE(again) << why(again);
    ASSERT_TRUE(session_state(*again).member.vault_keys.clinical);
    EXPECT_EQ(*derive_key_id(*session_state(*again).member.vault_keys.clinical), *new_id);
  }
}

// A vault without patients, and a listed member the log gives no agreement
// key: the rotation succeeds, with nothing to re-wrap or re-tag and no grant
// for that member.
TEST(ClinicalRotation, NoPatientsAndAMemberWithoutAnAgreementKey) {
  SessionFixture f;  // no patients; the nurse is a clinician too
  rotate_vault_keys_as_admin(f);
  Session s = pending_session(f, f.doctor(), std::vector<hv::Uuid>{f.nurse().id.uuid});
  ASSERT_TRUE(store::VaultRepo(session_state(s).vault.store).select_all_patients()->rows.empty());
  EXPECT_TRUE(stored_kind_tags(s).empty());
  session_state(s).replayed.staff.at(f.nurse().id).agreement_key.reset();
  const std::uint64_t head = head_of(s);
  const std::size_t alerts = session_state(s).book.alerts.size();
  const auto grants_before = store::read_vault_header(f.paths())->header.grants.size();

  EXPECT_TRUE(rotate_clinical_key(s));
  EXPECT_EQ(session_state(s).book.alerts.size(), alerts);
  auto last = store::VaultRepo(session_state(s).vault.store).select_last_audit_entry();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->seq, head + 1);
  EXPECT_EQ((*last)->action, "vault.clinical_key_rotated");
  auto detail = decode_clinical_rotated_detail((*last)->detail);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->unreadable, 0u);
  EXPECT_TRUE(stored_kind_tags(s).empty());
  auto header = store::read_vault_header(f.paths());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header.grants.size(), grants_before);
  for (const store::KeyGrant& g : header->header.grants) {
    if (g.keys != kKeySetClinical) continue;
    EXPECT_NE(g.recipient, domain::format_entity_id(f.nurse().id));
  }
}

TEST(ClinicalRotation, FailuresBecomeAlertsAndWriteNothing) {
  {
    // A member without the clinical key.
    SessionFixture f(1);
    rotate_vault_keys_as_admin(f);
    Session s = pending_session(f, f.doctor(), std::vector<hv::Uuid>{});
    session_state(s).member.vault_keys.clinical.reset();
    const std::uint64_t head = head_of(s);
    EXPECT_TRUE(rotate_clinical_key(s));
    EXPECT_FALSE(session_state(s).book.clinical_rotation_holders);
    EXPECT_EQ(alert_codes(s).back(), unlock_alert::kClinicalRotationFailed);
    EXPECT_EQ(session_state(s).book.alerts.back().detail,
              "The clinical key couldn't be changed after the vault's keys were rotated; it is "
              "tried again at the next sign-in.");
    EXPECT_EQ(head_of(s), head);
  }
  {
    // A registered patient whose clinical key does not open: blocked, every
    // time.
    SessionFixture f(2);
    rotate_vault_keys_as_admin(f);
    Session s = pending_session(f, f.doctor(), std::vector<hv::Uuid>{});
    store::PatientRow row =
        store::VaultRepo(session_state(s).vault.store).select_all_patients()->rows[0];
    row.wrapped_clinical_key[35] ^= 1;
    ASSERT_TRUE(session_state(s).vault.store.begin_immediate());
    ASSERT_TRUE(store::VaultRepo(session_state(s).vault.store)
                    .update_patient_clinical_key(row.patient_id, row.wrapped_clinical_key));
    ASSERT_TRUE(session_state(s).vault.store.commit());
    const std::uint64_t head = head_of(s);
    const auto key = crypto::clone_secret_key(*session_state(s).member.vault_keys.clinical);
    EXPECT_TRUE(rotate_clinical_key(s));
    EXPECT_EQ(alert_codes(s).back(), unlock_alert::kClinicalRotationBlocked);
    EXPECT_EQ(session_state(s).book.alerts.back().detail,
              "The clinical key can't be changed while a patient's clinical key is damaged: it "
              "stays as it is until that patient is repaired (by restoring a backup).");
    EXPECT_EQ(head_of(s), head);
    EXPECT_TRUE(
        std::ranges::equal(session_state(s).member.vault_keys.clinical->bytes(), key.bytes()));

    // The same patient left out of the registrations: the rotation goes on,
    // the patient keeps the old wrapped key and is counted.
    session_state(s).replayed.registered_patients.erase(hv::Uuid{row.patient_id});
    session_state(s).book.clinical_rotation_holders = std::vector<hv::Uuid>{};
    const std::size_t alerts = session_state(s).book.alerts.size();
    EXPECT_TRUE(rotate_clinical_key(s));
    EXPECT_EQ(session_state(s).book.alerts.size(), alerts);
    auto last = store::VaultRepo(session_state(s).vault.store).select_last_audit_entry();
    auto detail = decode_clinical_rotated_detail((*last)->detail);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->unreadable, 1u);
    auto after = store::VaultRepo(session_state(s).vault.store).select_all_patients();
    EXPECT_EQ(after->rows[0].wrapped_clinical_key, row.wrapped_clinical_key);
  }
  {
    // The header commit fails: the failure alert, the old key kept.
    SessionFixture f(1);
    rotate_vault_keys_as_admin(f);
    Session s = pending_session(f, f.doctor(), std::vector<hv::Uuid>{});
    const auto key = crypto::clone_secret_key(*session_state(s).member.vault_keys.clinical);
    hv::fault::arm_fail("session.header_commit.*", EIO);
    EXPECT_TRUE(rotate_clinical_key(s));
    hv::fault::disarm_all();
    EXPECT_EQ(alert_codes(s).back(), unlock_alert::kClinicalRotationFailed);
    EXPECT_TRUE(
        std::ranges::equal(session_state(s).member.vault_keys.clinical->bytes(), key.bytes()));
  }
}

TEST(ClinicalRotation, AVaultRotationLeavesItPendingAndTheNextDoctorSignInCompletesIt) {
  SessionFixture f(2);
  SessionSlot slot(f.sign_in(f.admin()));
  ASSERT_TRUE(rotate_keys_keeping_staff(*f.service, slot));
  Session doctor = f.sign_in(f.doctor());
  for (const IntegrityAlert& a : session_state(doctor).book.alerts) {
    EXPECT_NE(a.code, unlock_alert::kClinicalRotationFailed);
    EXPECT_NE(a.code, unlock_alert::kClinicalRotationBlocked);
  }
  auto last = store::VaultRepo(session_state(doctor).vault.store).select_last_audit_entry();
  ASSERT_TRUE(last && *last);
  bool rotated = false;
  auto page = store::VaultRepo(session_state(doctor).vault.store)
                  .select_audit_page_before(std::nullopt, 20);
  for (const store::AuditRow& e : *page) rotated |= e.action == "vault.clinical_key_rotated";
  EXPECT_TRUE(rotated);
  auto replay = verify_audit_chain(session_state(doctor).vault.store,
                                   session_state(doctor).member.genesis_hash);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->clinical_rotation_pending);
}

// Through the real sign-in: a clinical rotation whose header commit fails
// leaves the sign-in successful with the failure alert, and the next
// sign-in completes it.
TEST(ClinicalRotation, AFailureNeverFailsTheSignInAndTheNextOneCompletesIt) {
  SessionFixture f(2);
  rotate_vault_keys_as_admin(f);
  {
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("session.header_commit.*", EIO);
    auto s = f.try_sign_in(f.doctor());
    ASSERT_TRUE(s) << why(s);
    EXPECT_EQ(alert_codes(*s).back(), unlock_alert::kClinicalRotationFailed);
    auto replay =
        verify_audit_chain(session_state(*s).vault.store, session_state(*s).member.genesis_hash);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->clinical_rotation_pending);
  }
  auto again = f.try_sign_in(f.doctor());
  ASSERT_TRUE(again) << why(again);
  for (const std::string& code : alert_codes(*again)) {
    EXPECT_NE(code, unlock_alert::kClinicalRotationFailed);
    EXPECT_NE(code, unlock_alert::kClinicalRotationBlocked);
  }
  auto replay = verify_audit_chain(session_state(*again).vault.store,
                                   session_state(*again).member.genesis_hash);
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->clinical_rotation_pending);
}

// Kills the clinical rotation at every point it passes; afterwards every
// member signs in, and the rotation is either done or still pending.
TEST(ClinicalRotationCrash, EveryKillPointLeavesAVaultEveryMemberOpens) {
  std::vector<KillPoint> points;
  {
    SessionFixture probe(1);
    rotate_vault_keys_as_admin(probe);
    Session s = pending_session(probe, probe.doctor());
    ASSERT_TRUE(session_state(s).book.clinical_rotation_holders);
    points = count_kill_points([&] { (void)rotate_clinical_key(s); });
  }
  std::erase_if(points, [](const KillPoint& p) { return p.name.rfind("witness.", 0) == 0; });
  ASSERT_GE(points.size(), 2u);
  std::printf("clinical key rotation: %zu kill points\n", points.size());
  for (const KillPoint& point : sample_kill_points(points)) {
    SCOPED_TRACE(point.label());
    SessionFixture f(1);
    rotate_vault_keys_as_admin(f);
    ASSERT_TRUE(run_killed_after_setup(
        point, [&] { return pending_session(f, f.doctor()); },
        [&](Session& s) { (void)rotate_clinical_key(s); }));
    const fs::path dir = f.paths().dir;
    f.service.reset();
    auto restarted = vault_testing::open_service(dir, f.clock);
    ASSERT_TRUE(restarted) << why(restarted);
    f.service = *restarted;
    for (const Member& m : f.members) {
      auto s = f.try_sign_in(m);
      ASSERT_TRUE(s) << m.username << ": " << why(s);
      EXPECT_FALSE(session_state(*s).vault.audit_failure);
      if (m.role != domain::Role::Admin) {
        EXPECT_TRUE(session_state(*s).member.vault_keys.clinical) << m.username;
      }
    }
  }
}

}  // namespace
}  // namespace hv::app
