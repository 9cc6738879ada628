#pragma once
// What the record-path protocols share: a small vault (an administrator and a
// doctor) with one patient of the doctor's department and one acknowledged
// record, the doctor's session made ready for record work, and the records
// they write.
#include "world.hpp"

#include "commit_fixture.hpp"

#include <hv/app/test_support/patients.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability::record_world {

namespace fs = std::filesystem;

using app::commit_testing::kAdminName;
using app::commit_testing::kAdminPass;
using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;

inline std::vector<world::Account> accounts() {
  return {{std::string(kAdminName), std::string(kAdminPass)},
          {std::string(kDoctorName), std::string(kDoctorPass)}};
}

inline domain::ClinicalRecord allergy() {
  domain::Allergy a;
  a.substance = "Пеніцилін";
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = domain::Criticality::High;
  return a;
}

inline domain::Demographics patient() { return app::test_support::demo_patient(); }

inline hv::Uuid uuid_note(const fs::path& dir, std::string_view key) {
  hv::Uuid id{};
  if (!hv::parse_hex(world::note(dir, key), id.bytes)) world::die("a note", key);
  return id;
}

inline void insert_patient(app::Session& session, const hv::Uuid& patient_id) {
  auto inserted =
      app::test_support::insert_patient_row(session_state(session), patient_id, patient());
  if (!inserted) world::die("inserting the patient", inserted.error());
}

// What record work needs beyond the sign-in (no registration is written for
// the patient, so its demographics count as verified). Empty, or what failed.
inline std::string prepare(app::Session& session, const hv::Uuid& patient_id) {
  app::UnlockedVault& s = session_state(session);
  if (!s.member.kind_tags) {
    auto tags = app::derive_record_kind_tags(*s.member.vault_keys.clinical);
    if (!tags) return "kind tags";
    s.member.kind_tags = *tags;
  }
  auto replay = app::verify_audit_chain(s.vault.store, s.member.genesis_hash);
  if (!replay) return "the audit chain does not verify: " + store::describe(replay.error());
  s.replayed.logged_versions = app::LoggedVersions(replay->logged_versions);
  store::VaultRepo repo(s.vault.store);
  auto hlc = repo.select_max_hlc();
  if (!hlc) return "hlc";
  if (*hlc) s.book.hlc = app::HlcClock({(*hlc)->wall_ms, (*hlc)->counter});
  for (app::PatientIndexEntry& e : s.book.patients) {
    if (e.patient_id == patient_id) {
      e.demographics_verified = true;
      return {};
    }
  }
  s.book.patients.push_back(
      app::build_patient_index_entry(patient_id, patient(), true, std::nullopt));
  return {};
}

// The opening of every record protocol's check after the restart: the log's
// counts read, every member signed in (the set-up writes no registration for
// its patient, see prepare, so demographics_unverified is expected), and the
// patient's chart loaded in the doctor's session made ready for record work.
// `broken` names what could not be opened; the rest is set when it is empty.
struct CheckStart {
  std::string broken;
  std::optional<world::AuditCounts> counts;
  std::vector<std::string> violations;
  std::optional<app::Session> session;
  std::optional<app::ChartVersions> chart;
};

inline CheckStart start_check(const app::VaultService& service, const hv::Uuid& patient_id) {
  CheckStart c;
  std::string why;
  c.counts = world::read_audit(service, accounts().front(), &why);
  if (!c.counts) {
    c.broken = "reading the audit log: " + why;
    return c;
  }
  c.violations = world::sign_in_all(service, accounts(), {"demographics_unverified"});
  auto session = app::sign_in(service, kDoctorName, kDoctorPass);
  if (!session) {
    c.broken = "the doctor cannot sign in: " + app::describe(session.error());
    return c;
  }
  c.session.emplace(std::move(*session));
  if (const std::string e = prepare(*c.session, patient_id); !e.empty()) {
    c.broken = "preparing: " + e;
    return c;
  }
  auto chart = app::load_patient_chart(*c.session, patient_id);
  if (!chart) {
    c.broken = "the chart: " + app::describe(chart.error());
    return c;
  }
  c.chart.emplace(std::move(*chart));
  if (!c.chart->records_intact) c.violations.push_back("the chart's records are not intact");
  return c;
}

// A vault with one patient of the doctor's department and one acknowledged
// record (written, answered success, session locked).
inline void setup(const fs::path& dir) {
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

}  // namespace hv::reliability::record_world
