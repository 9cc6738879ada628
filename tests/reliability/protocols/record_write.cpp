// Record write (add_record by a doctor). After a crash: every member signs
// in, the audit chain verifies, the record acknowledged before and the one
// acknowledged in the run are there, the interrupted one is there whole or
// not at all, every version has exactly one audit entry and no other entry
// was lost or doubled.
#include "harness.hpp"
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

using app::commit_testing::kAdminName;
using app::commit_testing::kAdminPass;
using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

std::vector<world::Account> accounts() {
  return {{std::string(kAdminName), std::string(kAdminPass)},
          {std::string(kDoctorName), std::string(kDoctorPass)}};
}

domain::ClinicalRecord allergy() {
  domain::Allergy a;
  a.substance = "Пеніцилін";
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = domain::Criticality::High;
  return a;
}

domain::Demographics patient() {
  domain::Demographics p;
  p.family_name = "Коваленко";
  p.given_name = "Ірина";
  p.birth_date = hv::CivilDate{1975, 2, 3};
  p.department = domain::Department::Surgery;
  return p;
}

hv::Uuid uuid_note(const fs::path& dir, std::string_view key) {
  hv::Uuid id{};
  if (!hv::parse_hex(world::note(dir, key), id.bytes)) world::die("a note", key);
  return id;
}

void insert_patient(app::Session& session, const hv::Uuid& patient_id) {
  app::UnlockedVault& s = session.state();
  crypto::SecretKey32 clinical = std::move(*crypto::generate_patient_key());
  crypto::SecretKey32 demographics_key = std::move(*crypto::generate_patient_key());
  store::PatientRow row;
  row.patient_id = patient_id.bytes;
  row.key_epoch = 1;
  auto wd = crypto::wrap_patient_key(*s.vault_keys.demographics, patient_id.bytes,
                                     crypto::PatientKeyKind::Demographics, 1, demographics_key);
  auto wc = crypto::wrap_patient_key(*s.vault_keys.clinical, patient_id.bytes,
                                     crypto::PatientKeyKind::Clinical, 1, clinical);
  auto sealed = app::seal_demographics(demographics_key, patient_id, 1, patient());
  if (!wd || !wc || !sealed) world::die("inserting the patient", "sealing");
  row.wrapped_demographics_key.assign(wd->begin(), wd->end());
  row.wrapped_clinical_key.assign(wc->begin(), wc->end());
  row.demographics.assign(sealed->begin(), sealed->end());
  store::VaultRepo repo(s.store);
  if (!repo.insert_patient_row(row)) world::die("inserting the patient", "row");
}

// What record work needs beyond the sign-in (no registration is written for
// the patient, so its demographics count as verified). Empty, or what failed.
std::string prepare(app::Session& session, const hv::Uuid& patient_id) {
  app::UnlockedVault& s = session.state();
  if (!s.kind_tags) {
    auto tags = app::derive_record_kind_tags(*s.vault_keys.clinical);
    if (!tags) return "kind tags";
    s.kind_tags = *tags;
  }
  auto replay = app::verify_audit_chain(s.store, s.genesis_hash);
  if (!replay) return "the audit chain does not verify: " + store::describe(replay.error());
  s.logged_versions = replay->logged_versions;
  store::VaultRepo repo(s.store);
  auto hlc = repo.select_max_hlc();
  if (!hlc) return "hlc";
  if (*hlc) s.hlc = {(*hlc)->wall_ms, (*hlc)->counter};
  for (app::PatientIndexEntry& e : s.patients) {
    if (e.patient_id == patient_id) {
      e.demographics_verified = true;
      return {};
    }
  }
  s.patients.push_back(app::build_patient_index_entry(patient_id, patient(), true, std::nullopt));
  return {};
}

// A vault with one patient of the doctor's department and one acknowledged
// record (written, answered success, session locked).
void setup(const fs::path& dir) {
  app::commit_testing::CommitVault v;
  const hv::Uuid patient_id = *domain::generate_random_id();
  app::Session s = v.session_of(kDoctorName);
  insert_patient(s, patient_id);
  if (const std::string e = prepare(s, patient_id); !e.empty()) world::die("preparing", e);
  auto a = world::must(app::add_record(s, patient_id, allergy()), "the first record");
  (void)world::must(app::lock_session(std::move(s)), "locking");
  world::adopt_vault(v.dir, dir);
  world::put_note(dir, "patient", hv::to_hex(patient_id.bytes));
  world::put_note(dir, "acknowledged", hv::to_hex(a->record_id.bytes));
  world::put_audit_baseline(dir, *world::open(dir), accounts().front());
}

void run(const fs::path& dir, Run& r) {
  const hv::Uuid patient_id = uuid_note(dir, "patient");
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, kDoctorName, kDoctorPass), "signing in");
  if (const std::string e = prepare(*s, patient_id); !e.empty()) world::die("preparing", e);
  r.begin();
  auto added = app::add_record(*s, patient_id, allergy());
  if (!added) return r.fail(app::describe(added.error()));
  r.ack("record " + hv::to_hex(added->record_id.bytes));
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const hv::Uuid patient_id = uuid_note(dir, "patient");
  std::vector<std::string> acknowledged{world::note(dir, "acknowledged")};
  for (const std::string& a : acks) {
    if (a.rfind("record ", 0) == 0) acknowledged.push_back(a.substr(7));
  }
  auto counts = world::read_audit(*service, accounts().front(), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  // The set-up writes no registration for its patient (see prepare).
  auto violations = world::sign_in_all(*service, accounts(), {"demographics_unverified"});
  auto session = app::sign_in(*service, kDoctorName, kDoctorPass);
  if (!session) return {{"the doctor cannot sign in: " + app::describe(session.error())}, "broken"};
  if (const std::string e = prepare(*session, patient_id); !e.empty())
    return {{"preparing: " + e}, "broken"};
  auto chart = app::load_patient_chart(*session, patient_id);
  if (!chart) return {{"the chart: " + app::describe(chart.error())}, "broken"};
  if (!chart->records_intact) violations.push_back("the chart's records are not intact");
  if (chart->records.empty() || chart->records.size() > 2)
    violations.push_back(std::to_string(chart->records.size()) + " records, 1 or 2 expected");
  std::size_t versions = 0;
  std::vector<std::string> present;
  for (const app::RecordVersions& rec : chart->records) {
    if (!rec.intact) violations.push_back("a record is not intact");
    present.push_back(hv::to_hex(rec.record_id.bytes));
    for (const app::ChartVersion& version : rec.versions) {
      if (!version.valid) violations.push_back("a version is not valid");
      ++versions;
    }
  }
  for (const std::string& a : acknowledged) {
    if (std::find(present.begin(), present.end(), a) == present.end())
      violations.push_back("the acknowledged record " + a + " is missing");
  }
  if (session->state().logged_versions.size() != versions)
    violations.push_back("audit entries and stored versions differ");
  // One sign-in before the write; one record.created per record stored.
  auto expected = world::audit_baseline(dir);
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[std::string(app::audit_action::kRecordCreated)] = chart->records.size();
  for (std::string& s : world::audit_as_expected(*counts, expected)) violations.push_back(s);
  (void)app::lock_session(std::move(*session));
  v.violations = std::move(violations);
  v.outcome = chart->records.size() == 2 ? "kept the write" : "dropped the write";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "record_write",
    .steps = "session.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
