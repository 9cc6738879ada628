// Witness write (a session witnessing its audit head: the file witness
// loaded, the carried record taken out, the new one added, pruned to 32
// records, the file replaced), over a witness file that holds records of
// every member.
// After a crash every witness file reads as a witness document (the old or
// the new one, never a torn one), and every member signs in without an
// alert: the file never claims a head the log lacks.
#include "harness.hpp"
#include "world.hpp"

#include "session_fixture.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/files.hpp>

#include <fstream>
#include <iterator>

namespace hv::reliability {
namespace {

// The records of every witness file; a violation for each that does not
// read.
std::size_t witness_records(const fs::path& dir, std::vector<std::string>& violations) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(world::witness_dir(dir), ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto records = app::parse_witness_document(bytes);
    if (!records) {
      violations.push_back("the witness file " + e.path().filename().string() + " does not read");
      continue;
    }
    n += records->size();
  }
  return n;
}

using ::hv::test_support::read_file;

// The witness files of `a` are those of `b`, byte for byte.
bool same_files(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(a, ec)) {
    if (e.path().extension() != ".json") continue;
    if (read_file(e.path()) != read_file(b / e.path().filename())) return false;
  }
  return true;
}

// The fixture's vault with a witness file of every member's records: every
// member signs in and locks a few times (a session carries its own earlier
// record out, so the file holds a few records per member).
void setup(const fs::path& dir) {
  app::session_testing::SessionFixture f;
  world::adopt_fixture_with_roles(f, dir);
  auto service = world::open(dir);
  std::vector<std::string> violations;
  for (int round = 0; round < 8 && witness_records(dir, violations) < app::kMaxWitnessRecords;
       ++round) {
    violations = world::sign_in_all(*service, world::accounts(dir));
    if (!violations.empty()) world::die("filling the witness", violations.front());
  }
  if (witness_records(dir, violations) == 0) world::die("filling the witness", "no record");
  world::put_audit_baseline(dir, *service, world::account(dir, "admin"));
}

// The administrator signs in, then the doctor; the administrator's session
// then witnesses the head the doctor's sign-in made, which replaces the
// administrator's own earlier record in the file.
void run(const fs::path& dir, Run& r) {
  const world::Account admin = world::account(dir, "admin");
  const world::Account doctor = world::account(dir, "doctor");
  auto service = world::open(dir);
  auto a = world::must(app::sign_in(*service, admin.username, admin.passphrase), "signing in");
  app::wait_for_witness_writes(std::chrono::seconds(5));
  auto d = world::must(app::sign_in(*service, doctor.username, doctor.passphrase), "signing in");
  auto head = store::VaultRepo(session_state(*a).vault.store).select_last_audit_entry();
  if (!head || !*head) return r.fail("no audit head");
  app::wait_for_witness_writes(std::chrono::seconds(5));
  std::error_code ec;
  fs::copy(world::witness_dir(dir), dir / "witness-before", fs::copy_options::recursive, ec);
  r.begin();
  a->witness_audit_head(**head);
  app::wait_for_witness_writes(std::chrono::seconds(5));
}

Verdict check(const fs::path& dir, const std::vector<std::string>&) {
  Verdict v;
  std::string why;
  const std::size_t records = witness_records(dir, v.violations);
  const bool same = same_files(world::witness_dir(dir), dir / "witness-before");
  if (records > app::kMaxWitnessRecords)
    v.violations.push_back(std::to_string(records) + " witness records, at most 32 expected");
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open: " + why}, "broken"};
  auto counts = world::read_audit(*service, world::account(dir, "admin"), &why);
  if (!counts) return {{"reading the audit log: " + why}, "broken"};
  auto expected = world::audit_baseline(dir);
  expected[std::string(app::audit_action::kSessionUnlocked)] += 2;
  for (std::string& s : world::audit_as_expected(*counts, expected)) v.violations.push_back(s);
  for (std::string& s : world::sign_in_all(*service, world::accounts(dir)))
    v.violations.push_back(s);
  v.outcome = same ? "file as before" : "file replaced";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "witness_write",
    .steps = "witness.",
    .setup = setup,
    .run = run,
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
