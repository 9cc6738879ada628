// Record write (add_record by a doctor). After a crash: every member signs
// in, the audit chain verifies, the record acknowledged before and the one
// acknowledged in the run are there, the interrupted one is there whole or
// not at all, every version has exactly one audit entry and no other entry
// was lost or doubled.
#include "harness.hpp"
#include "record_world.hpp"
#include "world.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;
using record_world::accounts;
using record_world::allergy;
using record_world::prepare;
using record_world::setup;
using record_world::uuid_note;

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
  record_world::CheckStart start = record_world::start_check(*service, patient_id);
  if (!start.broken.empty()) return {{start.broken}, "broken"};
  auto& [broken, counts, violations, session, chart] = start;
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
  if (session_state(*session).replayed.logged_versions.size() != versions)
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
