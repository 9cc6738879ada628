// One damaged page of an index in a real vault file: sign-in reads no index
// and still works, but the chart, the administrator's verification and the
// backup's snapshot meet the damage. Each must tell it as damage of the vault
// file (Integrity, with the session's vault_file_damaged alert), never as a
// passing storage error.

#include "commit_fixture.hpp"

#include <hv/app/test_support/backup_app.hpp>
#include <hv/app/test_support/patients.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <hv/app/backup/job.hpp>
#include <hv/app/backup/runner.hpp>
#include <hv/app/session/audit_views.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/passphrase.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/settings_log.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/snapshot.hpp>
#include <hv/test_support/files.hpp>
#include "vault/unlock_alerts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace hv::app {
namespace {

using namespace commit_testing;

constexpr std::size_t kPageSize = 4096;

using ::hv::test_support::read_file;

using ::hv::test_support::write_file;

std::string flipped(std::string bytes, std::uint32_t page) {
  const std::size_t at = (page - 1) * kPageSize + 200;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

domain::ClinicalRecord allergy(std::string substance) {
  domain::Allergy a;
  a.substance = std::move(substance);
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = domain::Criticality::High;
  return a;
}

// The member's session sees the patient stored after sign-in as its own.
void take_in_patient(Session& session, const domain::Demographics& patient, const hv::Uuid& id) {
  UnlockedVault& s = session_state(session);
  if (!s.member.kind_tags) {
    auto tags = derive_record_kind_tags(*s.member.vault_keys.clinical);
    ASSERT_TRUE(tags);
    s.member.kind_tags = *tags;
  }
  for (PatientIndexEntry& e : s.book.patients) {
    if (e.patient_id == id) {
      e.demographics_verified = true;
      return;
    }
  }
  s.book.patients.push_back(build_patient_index_entry(id, patient, true, std::nullopt));
}

bool has_damage_alert(const Session& session, std::string* detail = nullptr) {
  int n = 0;
  for (const IntegrityAlert& a : session_state(session).book.alerts) {
    if (a.code != unlock_alert::kVaultFileDamaged) continue;
    ++n;
    if (detail != nullptr) *detail = a.detail;
  }
  EXPECT_LE(n, 1) << "the alert is kept once";
  return n == 1;
}

using App = test_support::OneSessionBackupApp;

void expect_damage(const AppError& error) {
  EXPECT_EQ(error.kind(), AppErrorKind::Integrity) << describe(error);
  EXPECT_EQ(error.message(), kVaultFileDamagedMessage);
}

TEST(DamagedVaultFile, AnIndexPageDamagedOutsideWhatSignInReads) {
  CommitVault v;
  const hv::Uuid patient_id = *domain::generate_random_id();
  const domain::Demographics patient = test_support::demo_patient();
  {
    Session doctor = v.session_of(kDoctorName);
    auto inserted = test_support::insert_patient_row(session_state(doctor), patient_id, patient);
    ASSERT_TRUE(inserted) << inserted.error();
    take_in_patient(doctor, patient, patient_id);
    for (const char* substance : {"Пеніцилін", "Аспірин", "Латекс"}) {
      auto added = add_record(doctor, patient_id, allergy(substance));
      ASSERT_TRUE(added) << describe(added.error());
    }
    ASSERT_TRUE(lock_session(std::move(doctor)));
  }

  // Every connection is closed: the file on disk is whole. Find the page of
  // the index of versions by patient: the one page whose damage fails that
  // read while the reads of sign-in (whole tables, the log) still pass.
  const fs::path file = v.paths().database;
  const std::string clean = read_file(file);
  ASSERT_EQ(clean.size() % kPageSize, 0u);
  auto opened = open_key_slot_with_passphrase(*v.service, kAdminName, kAdminPass);
  ASSERT_TRUE(opened) << why(opened);
  auto db_key = derive_database_key(opened->slot.vault_key);
  ASSERT_TRUE(db_key);
  std::uint32_t index_page = 0;
  for (std::uint32_t page = 3; page <= clean.size() / kPageSize && index_page == 0; ++page) {
    write_file(file, flipped(clean, page));
    auto db = store::open_vault_db(file, *db_key);
    if (!db) continue;
    store::VaultRepo repo(*db);
    if (repo.select_all_record_versions() && repo.select_all_patients() &&
        repo.select_audit_page_before(std::nullopt, 1000) &&
        !repo.select_record_versions_by_patient(patient_id.bytes)) {
      index_page = page;
    }
  }
  ASSERT_NE(index_page, 0u) << "no page holds the index alone";
  write_file(file, flipped(clean, index_page));

  // A fresh session's first write into the damaged index: refused as damage
  // of the file, with the alert, like the reads (not a bare storage error).
  {
    Session doctor = v.session_of(kDoctorName);
    take_in_patient(doctor, patient, patient_id);
    auto added = add_record(doctor, patient_id, allergy("Йод"));
    ASSERT_FALSE(added);
    expect_damage(added.error());
    EXPECT_TRUE(has_damage_alert(doctor));
    EXPECT_EQ(doctor.info().alerts, session_state(doctor).book.alerts.list());
  }

  // The doctor signs in; the chart meets the damage.
  {
    Session doctor = v.session_of(kDoctorName);
    EXPECT_FALSE(has_damage_alert(doctor));
    take_in_patient(doctor, patient, patient_id);
    auto chart = load_patient_chart(doctor, patient_id);
    ASSERT_FALSE(chart);
    expect_damage(chart.error());
    std::string detail;
    ASSERT_TRUE(has_damage_alert(doctor, &detail));
    EXPECT_EQ(detail, unlock_alert_text::kVaultFileDamaged);
    // A second failure keeps the one alert, which the session shows.
    auto again = load_patient_chart(doctor, patient_id);
    ASSERT_FALSE(again);
    expect_damage(again.error());
    EXPECT_TRUE(has_damage_alert(doctor));
    EXPECT_EQ(doctor.info().alerts, session_state(doctor).book.alerts.list());
  }

  // The administrator signs in; the chain is intact, but verification checks
  // the pages too and names the damaged one. The log itself still pages.
  Session admin = v.session_of(kAdminName);
  auto page = audit_page(admin, std::nullopt, 50);
  ASSERT_TRUE(page) << describe(page.error());
  auto verified = verify_audit(admin);
  ASSERT_TRUE(verified) << describe(verified.error());
  EXPECT_FALSE(verified->ok);
  EXPECT_TRUE(verified->file_damaged);
  EXPECT_EQ(verified->failure_seq, std::nullopt) << "the chain itself holds";
  EXPECT_EQ(verified->damaged_pages, std::vector<std::uint64_t>{index_page});
  std::string detail;
  ASSERT_TRUE(has_damage_alert(admin, &detail));
  EXPECT_EQ(detail, "The vault file is damaged: page(s) " + std::to_string(index_page) +
                        " can't be read. Restore the latest backup.");

  // The backup's snapshot reads every page: it fails as damage of the file.
  auto job = start_manual_backup_job(admin);
  ASSERT_TRUE(job) << describe(job.error());
  auto snapshot = snapshot_vault(std::move(*job));
  ASSERT_FALSE(snapshot);
  ASSERT_EQ(snapshot.error().kind(), AppErrorKind::Storage) << describe(snapshot.error());
  EXPECT_TRUE(snapshot.error().store_error().is_damaged_file());
  ASSERT_TRUE(lock_session(std::move(admin)));

  // A backup run by a fresh session: the run answers integrity, and the
  // session that started it shows the alert, as after its own reads.
  const fs::path dest = v.tmp.path() / "backups";
  fs::create_directories(dest);
  App app;
  app.session.emplace(v.session_of(kAdminName));
  ASSERT_FALSE(has_damage_alert(*app.session));
  auto run = run_backup(app, std::vector<std::string>{dest.string()}, /*manual=*/true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code(), "integrity");
  ASSERT_TRUE(has_damage_alert(*app.session, &detail));
  EXPECT_EQ(detail, unlock_alert_text::kVaultFileDamaged);
  EXPECT_EQ(app.session->info().alerts, session_state(*app.session).book.alerts.list());
}

// Every page after the first two damaged under an open session (its cache
// dropped, so the next statement reads the file): each kind of write answers
// Integrity and raises the alert once, whatever it met first.
TEST(DamagedVaultFile, EveryKindOfWriteThatMeetsDamageAnswersIntegrity) {
  struct Write {
    const char* name;
    std::string_view member;
    std::function<AppResult<void>(Session&)> run;
  };
  const domain::NewMember nurse{"nurse.iryna", "Ірина Медсестра", domain::Role::Nurse,
                                domain::Department::Surgery};
  const std::vector<Write> writes = {
      {"settings logged", kAdminName,
       [](Session& s) { return log_settings_changed(s, std::string_view("theme")); }},
      {"staff added", kAdminName,
       [&](Session& s) -> AppResult<void> {
         HV_TRY_VOID(add_staff(s, nurse, "Correct horse battery 99"));
         return {};
       }},
      {"recovery code", kAdminName,
       [](Session& s) -> AppResult<void> {
         HV_TRY_VOID(create_recovery_code(s));
         return {};
       }},
      {"passphrase changed", kDoctorName,
       [](Session& s) {
         return change_passphrase(s, kDoctorPass, "a brand new long passphrase 7");
       }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    CommitVault v;
    Session s = v.session_of(write.member);
    store::VaultDb& db = session_state(s).vault.store;
    ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    const fs::path file = v.paths().database;
    std::string bytes = read_file(file);
    ASSERT_GT(bytes.size() / kPageSize, 2u);
    for (std::uint32_t page = 3; page <= bytes.size() / kPageSize; ++page) {
      bytes = flipped(std::move(bytes), page);
    }
    write_file(file, bytes);
    ASSERT_TRUE(db.execute("PRAGMA shrink_memory"));
    ASSERT_FALSE(has_damage_alert(s));
    auto done = write.run(s);
    ASSERT_FALSE(done);
    expect_damage(done.error());
    EXPECT_TRUE(has_damage_alert(s));
    EXPECT_EQ(s.info().alerts, session_state(s).book.alerts.list());
  }
}

TEST(DamagedVaultFile, AnIntactVaultVerifiesWithoutAlert) {
  CommitVault v;
  Session admin = v.session_of(kAdminName);
  auto verified = verify_audit(admin);
  ASSERT_TRUE(verified) << describe(verified.error());
  EXPECT_TRUE(verified->ok);
  EXPECT_FALSE(has_damage_alert(admin));
}

}  // namespace
}  // namespace hv::app
