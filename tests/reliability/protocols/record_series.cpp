// A series of record writes in one session: a doctor amends a record and
// marks it entered in error, then adds the next one, and so on (4 rounds in
// the sample, the I/O-fault and power-loss runs; 4 x full_repeats rounds in
// the full kill-point run): every write call and labelled step of the series
// is a kill point of its own. The series starts with the amendment of the
// set-up's record, so none of its points is one of record_write's. After a
// crash: every member signs in, the audit chain verifies, what the series
// stored is a prefix of it (every record but the newest has all three
// versions; the versions stored are the acknowledged ones and at most the one
// interrupted), every acknowledged version is there, and record.created,
// record.amended and record.entered_in_error are in the log once per version
// stored.
#include "harness.hpp"
#include "record_world.hpp"
#include "world.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/test_support/session_access.hpp>

#include <algorithm>
#include <map>

namespace hv::reliability {
namespace {

using app::commit_testing::kDoctorName;
using app::commit_testing::kDoctorPass;
using record_world::accounts;
using record_world::allergy;
using record_world::prepare;
using record_world::uuid_note;

constexpr std::size_t kRounds = 4;  // per repeat

domain::ClinicalRecord amended_allergy() {
  domain::ClinicalRecord record = allergy();
  std::get<domain::Allergy>(record).severity = domain::Severity::Moderate;
  return record;
}

void run(const fs::path& dir, Run& r) {
  const hv::Uuid patient_id = uuid_note(dir, "patient");
  hv::Uuid record_id = uuid_note(dir, "acknowledged");
  auto service = world::open(dir);
  auto s = world::must(app::sign_in(*service, kDoctorName, kDoctorPass), "signing in");
  if (const std::string e = prepare(*s, patient_id); !e.empty()) world::die("preparing", e);
  r.begin();
  const std::size_t rounds = kRounds * r.repeats();
  for (std::size_t i = 0; i < rounds; ++i) {
    const std::string id = hv::to_hex(record_id.bytes);
    auto amended = app::amend_record(*s, record_id, amended_allergy(), "severity revised");
    if (!amended) return r.fail(app::describe(amended.error()));
    r.ack("version " + id + " 2");
    auto retracted = app::mark_entered_in_error(*s, record_id, "wrong patient");
    if (!retracted) return r.fail(app::describe(retracted.error()));
    r.ack("version " + id + " 3");
    auto added = app::add_record(*s, patient_id, allergy());
    if (!added) return r.fail(app::describe(added.error()));
    record_id = added->record_id;
    r.ack("version " + hv::to_hex(record_id.bytes) + " 1");
  }
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  const hv::Uuid patient_id = uuid_note(dir, "patient");
  // The versions acknowledged per record of the series (the set-up's one
  // before it).
  std::map<std::string, std::size_t> acknowledged{{world::note(dir, "acknowledged"), 1}};
  for (const std::string& a : acks) {
    if (a.rfind("version ", 0) != 0) continue;
    const auto space = a.rfind(' ');
    std::size_t& n = acknowledged[a.substr(8, space - 8)];
    n = std::max<std::size_t>(n, std::stoul(a.substr(space + 1)));
  }
  std::size_t acknowledged_versions = 0;
  for (const auto& [id, n] : acknowledged) acknowledged_versions += n;

  record_world::CheckStart start = record_world::start_check(*service, patient_id);
  if (!start.broken.empty()) return {{start.broken}, "broken"};
  auto& [broken, counts, violations, session, chart] = start;

  std::size_t versions = 0, amended = 0, retracted = 0, partial = 0;
  std::map<std::string, std::size_t> stored;
  for (const app::RecordVersions& rec : chart->records) {
    if (!rec.intact) violations.push_back("a record is not intact");
    for (const app::ChartVersion& version : rec.versions) {
      if (!version.valid) violations.push_back("a version is not valid");
    }
    const std::string id = hv::to_hex(rec.record_id.bytes);
    const std::size_t n = rec.versions.size();
    versions += n;
    stored[id] = n;
    amended += n >= 2 ? 1 : 0;
    retracted += n >= 3 ? 1 : 0;
    if (n > 3 || n == 0)
      violations.push_back("a record of the series has " + std::to_string(n) + " versions");
    if (n < 3) ++partial;
  }
  for (const auto& [id, n] : acknowledged) {
    const auto it = stored.find(id);
    if (it == stored.end() || it->second < n)
      violations.push_back("the acknowledged version " + std::to_string(n) + " of " + id +
                           " is missing");
  }
  // A prefix of the series: only the newest record short of its three
  // versions, at most one version beyond the acknowledged ones.
  if (partial > 1)
    violations.push_back(std::to_string(partial) + " records of the series are cut short");
  if (versions < acknowledged_versions || versions > acknowledged_versions + 1)
    violations.push_back(std::to_string(versions) + " versions stored, " +
                         std::to_string(acknowledged_versions) + " acknowledged");
  if (session_state(*session).replayed.logged_versions.size() != versions)
    violations.push_back("audit entries and stored versions differ");
  auto expected = world::audit_baseline(dir);
  expected[std::string(app::audit_action::kSessionUnlocked)] += 1;
  expected[std::string(app::audit_action::kRecordCreated)] = chart->records.size();
  expected[std::string(app::audit_action::kRecordAmended)] += amended;
  expected[std::string(app::audit_action::kRecordEnteredInError)] += retracted;
  for (std::string& s : world::audit_as_expected(*counts, expected)) violations.push_back(s);
  (void)app::lock_session(std::move(*session));
  v.violations = std::move(violations);
  v.outcome = versions > acknowledged_versions ? "the interrupted write kept"
                                               : "no write beyond the acknowledged ones";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "record_series",
    .steps = "session.",
    .setup = record_world::setup,
    .run = run,
    .check = check,
    .sample = 6,
    .full_repeats = 5,
});

}  // namespace
}  // namespace hv::reliability
