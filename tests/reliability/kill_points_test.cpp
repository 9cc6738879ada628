// Kill points: a protocol runs in a child process that is killed (SIGKILL)
// at one of its steps; the parent then opens the vault afresh, as the next
// start of the program would, and checks what must hold after any crash.
//
// The steps are every fault point the protocol passes (its own steps and the
// store's file-system steps: temporary file written, flushed, renamed, folder
// flushed), found by a counting run. The normal test run takes a sample,
// seeded from the commit (or HV_RELIABILITY_SEED) so each commit tries other
// points and a failure replays; HV_FULL=1 takes every point.
#include "commit_fixture.hpp"
#include "session_fixture.hpp"

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/records.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/domain/ids.hpp>

#include <hv/base/fault.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using session_testing::kFixtureNowMs;
using session_testing::Member;
using vault_testing::FakeClock;
using vault_testing::TempDir;
using vault_testing::why;

struct KillPoint {
  std::string name;
  std::uint64_t skip = 0;  // earlier hits of the same name let through
  std::string label() const { return name + " +" + std::to_string(skip); }
};

std::uint64_t sample_seed() {
  if (const char* s = std::getenv("HV_RELIABILITY_SEED")) return std::strtoull(s, nullptr, 0);
  std::uint64_t seed = 0;
  const std::string cmd = std::string("git -C '") + HV_SOURCE_DIR + "' rev-parse HEAD 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr)
      seed = std::strtoull(std::string(buf, 15).c_str(), nullptr, 16);
    ::pclose(p);
  }
  return seed;
}

std::vector<KillPoint> points_of(const std::vector<std::string>& reached) {
  std::vector<KillPoint> out;
  std::map<std::string, std::uint64_t> seen;
  for (const std::string& name : reached) out.push_back({name, seen[name]++});
  return out;
}

// Every point with HV_FULL=1; else every protocol step of `own` and a seeded
// quarter of the file-system steps.
std::vector<KillPoint> sample(std::vector<KillPoint> all, std::string_view own) {
  if (std::getenv("HV_FULL") != nullptr) return all;
  const std::uint64_t seed = sample_seed();
  std::printf("reliability sample seed: HV_RELIABILITY_SEED=0x%llx\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::vector<KillPoint> out;
  for (const KillPoint& p : all) {
    const bool keep = p.name.rfind(own, 0) == 0 || rng() % 4 == 0;
    if (keep) out.push_back(p);
  }
  return out;
}

// Runs `op` in a child killed at `point`; true when it died of SIGKILL.
template <class Op>
bool run_killed_at(const KillPoint& point, Op&& op) {
  wait_for_witness_writes(std::chrono::seconds(5));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    hv::fault::arm_kill(point.name, point.skip);
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<Member> founding_members() {
  std::vector<Member> out;
  const struct {
    const char* name;
    const char* pass;
    domain::Role role;
    std::optional<domain::Department> dept;
  } rows[] = {
      {"admin", "Admin passphrase 4 tests", domain::Role::Admin, std::nullopt},
      {"doctor", "Doctor passphrase 4 tests", domain::Role::Doctor,
       domain::Department::InternalMedicine},
      {"nurse", "Nurse passphrase 4 tests", domain::Role::Nurse,
       domain::Department::InternalMedicine},
  };
  std::uint8_t n = 1;
  for (const auto& r : rows) {
    Member m;
    m.username = r.name;
    m.passphrase = r.pass;
    m.role = r.role;
    m.department = r.dept;
    m.id.uuid.bytes = {};
    m.id.uuid.bytes[0] = 0x40;
    m.id.uuid.bytes[6] = 0x40;
    m.id.uuid.bytes[8] = 0x80;
    m.id.uuid.bytes[15] = n++;
    out.push_back(std::move(m));
  }
  return out;
}

AppResult<std::optional<crypto::RecoverySecret>> create(const VaultService& service,
                                                        const std::vector<Member>& members) {
  std::vector<StaffCredentials> founding;
  for (const Member& m : members) {
    domain::StaffProfile profile;
    profile.id = m.id;
    profile.username = m.username;
    profile.display_name = "Test " + m.username;
    profile.role = m.role;
    profile.department = m.department;
    founding.emplace_back(std::move(profile), std::string_view(m.passphrase));
  }
  return initialize_vault(service, founding, PatientSeeding{}, false);
}

std::shared_ptr<VaultService> restart(const fs::path& dir) {
  auto opened = vault_testing::open_service(dir, std::make_shared<FakeClock>(kFixtureNowMs));
  if (!opened) return nullptr;
  return *opened;
}

// After a crash during creation the vault either exists, and opens for every
// founding member, or it does not, and creating it again works (whatever the
// crash left is moved aside) and then opens for every member.
TEST(KillPoints, CreationLeavesNoVaultOrAWholeOne) {
  const std::vector<Member> members = founding_members();
  std::vector<KillPoint> all;
  {
    TempDir probe;
    auto service = restart(probe.path() / "vault");
    ASSERT_TRUE(service);
    hv::fault::start_counting();
    auto created = create(*service, members);
    all = points_of(hv::fault::reached_points());
    hv::fault::disarm_all();
    ASSERT_TRUE(created) << why(created);
  }
  ASSERT_GT(all.size(), 5u);
  const std::vector<KillPoint> points = sample(all, "vault.");
  std::size_t killed = 0, existed = 0, recreated = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.label());
    TempDir temp;
    const fs::path dir = temp.path() / "vault";
    auto service = restart(dir);
    ASSERT_TRUE(service);
    ASSERT_TRUE(run_killed_at(point, [&] { (void)create(*service, members); }))
        << "the child got past the point";
    ++killed;
    service.reset();  // the restarted program holds the vault's lock alone
    service = restart(dir);
    ASSERT_TRUE(service) << "the vault service does not open after the crash";
    std::error_code ec;
    if (fs::exists(service->paths.header, ec) || fs::exists(service->paths.header_backup, ec)) {
      ++existed;
    } else {
      auto again = create(*service, members);
      ASSERT_TRUE(again) << "creating again after the crash: " << why(again);
      ++recreated;
    }
    for (const Member& m : members) {
      auto session = sign_in(*service, m.username, m.passphrase);
      EXPECT_TRUE(session) << m.username << ": " << why(session);
    }
    wait_for_witness_writes(std::chrono::seconds(5));
  }
  std::printf("creation: %zu points in all, %zu killed, %zu left a vault, %zu created again\n",
              all.size(), killed, existed, recreated);
}

// --- record write ---------------------------------------------------------

domain::ClinicalRecord allergy() {
  domain::Allergy a;
  a.substance = "Пеніцилін";
  a.category = domain::AllergyCategory::Medication;
  a.severity = domain::Severity::Severe;
  a.criticality = domain::Criticality::High;
  return a;
}

// A vault with one patient of the doctor's department and one acknowledged
// record (written, answered success, session locked).
struct RecordVault {
  commit_testing::CommitVault v;
  hv::Uuid patient_id = *domain::generate_random_id();
  domain::Demographics patient;
  hv::Uuid acknowledged{};

  RecordVault() {
    patient.family_name = "Коваленко";
    patient.given_name = "Ірина";
    patient.birth_date = hv::CivilDate{1975, 2, 3};
    patient.department = domain::Department::Surgery;
    Session s = v.session_of(commit_testing::kDoctorName);
    insert_patient(s);
    prepare(s);
    auto a = add_record(s, patient_id, allergy());
    if (!a) {
      ADD_FAILURE() << describe(a.error());
      std::abort();
    }
    acknowledged = a->record_id;
    if (!lock_session(std::move(s))) std::abort();
    wait_for_witness_writes(std::chrono::seconds(3));
  }

  void insert_patient(Session& session) {
    UnlockedVault& s = session.state();
    crypto::SecretKey32 clinical = std::move(*crypto::generate_patient_key());
    crypto::SecretKey32 demographics_key = std::move(*crypto::generate_patient_key());
    store::PatientRow row;
    row.patient_id = patient_id.bytes;
    row.key_epoch = 1;
    auto wd = crypto::wrap_patient_key(*s.vault_keys.demographics, patient_id.bytes,
                                       crypto::PatientKeyKind::Demographics, 1, demographics_key);
    auto wc = crypto::wrap_patient_key(*s.vault_keys.clinical, patient_id.bytes,
                                       crypto::PatientKeyKind::Clinical, 1, clinical);
    auto sealed = seal_demographics(demographics_key, patient_id, 1, patient);
    if (!wd || !wc || !sealed) std::abort();
    row.wrapped_demographics_key.assign(wd->begin(), wd->end());
    row.wrapped_clinical_key.assign(wc->begin(), wc->end());
    row.demographics.assign(sealed->begin(), sealed->end());
    store::VaultRepo repo(s.store);
    if (!repo.insert_patient_row(row)) std::abort();
  }

  // What record work needs beyond the sign-in (the test writes no
  // registration for the patient, so its demographics count as verified).
  // Empty, or what failed.
  std::string prepare(Session& session) {
    UnlockedVault& s = session.state();
    if (!s.kind_tags) {
      auto tags = derive_record_kind_tags(*s.vault_keys.clinical);
      if (!tags) return "kind tags";
      s.kind_tags = *tags;
    }
    auto replay = verify_audit_chain(s.store, s.genesis_hash);
    if (!replay) return "the audit chain does not verify: " + store::describe(replay.error());
    s.logged_versions = replay->logged_versions;
    store::VaultRepo repo(s.store);
    auto hlc = repo.select_max_hlc();
    if (!hlc) return "hlc";
    if (*hlc) s.hlc = {(*hlc)->wall_ms, (*hlc)->counter};
    for (PatientIndexEntry& e : s.patients) {
      if (e.patient_id == patient_id) {
        e.demographics_verified = true;
        return {};
      }
    }
    s.patients.push_back(build_patient_index_entry(patient_id, patient, true, std::nullopt));
    return {};
  }
};

// After a crash during a record write: every member signs in, the audit
// chain verifies, the acknowledged record is there, the interrupted one is
// there whole or not at all, and every version has exactly one audit entry.
TEST(KillPoints, RecordWriteKeepsAcknowledgedChangesAndOneAuditEntryPerVersion) {
  std::vector<KillPoint> all;
  {
    RecordVault probe;
    Session s = probe.v.session_of(commit_testing::kDoctorName);
    ASSERT_EQ(probe.prepare(s), "");
    hv::fault::start_counting();
    auto b = add_record(s, probe.patient_id, allergy());
    all = points_of(hv::fault::reached_points());
    hv::fault::disarm_all();
    ASSERT_TRUE(b) << describe(b.error());
    wait_for_witness_writes(std::chrono::seconds(3));
  }
  ASSERT_GT(all.size(), 0u);
  const std::vector<KillPoint> points = sample(all, "session.");
  std::size_t killed = 0, kept = 0, dropped = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.label());
    RecordVault r;
    ASSERT_TRUE(run_killed_at(point, [&] {
      auto s = r.v.sign_in(commit_testing::kDoctorName, commit_testing::kDoctorPass);
      if (!s || !r.prepare(*s).empty()) ::_exit(3);
      (void)add_record(*s, r.patient_id, allergy());
    })) << "the child got past the point";
    ++killed;
    EXPECT_EQ(r.v.sign_in_checks(), "");
    Session s = r.v.session_of(commit_testing::kDoctorName);
    ASSERT_EQ(r.prepare(s), "");
    auto chart = load_patient_chart(s, r.patient_id);
    ASSERT_TRUE(chart) << describe(chart.error());
    EXPECT_TRUE(chart->records_intact);
    ASSERT_GE(chart->records.size(), 1u);
    ASSERT_LE(chart->records.size(), 2u);
    bool found = false;
    std::size_t versions = 0;
    for (const RecordVersions& rec : chart->records) {
      EXPECT_TRUE(rec.intact);
      if (rec.record_id == r.acknowledged) found = true;
      for (const ChartVersion& version : rec.versions) {
        EXPECT_TRUE(version.valid);
        ++versions;
      }
    }
    EXPECT_TRUE(found) << "the acknowledged record is missing";
    EXPECT_EQ(s.state().logged_versions.size(), versions)
        << "audit entries and stored versions differ";
    (chart->records.size() == 2 ? kept : dropped)++;
    wait_for_witness_writes(std::chrono::seconds(3));
  }
  std::printf("record write: %zu points in all, %zu killed, %zu kept the write, %zu dropped it\n",
              all.size(), killed, kept, dropped);
}

}  // namespace
}  // namespace hv::app
