#pragma once
// A real signed-in session for tests: a vault created in a private temporary
// folder with an administrator, a doctor and a nurse (known passphrases),
// opened through the real sign-in and unlock. With demo patients the vault is
// the demo vault of a generated dataset (its four demo accounts, generated
// staff who only author records, and the patients with their histories).
//
//   session_testing::SessionFixture f;          // no patients
//   Session doctor = f.sign_in(domain::Role::Doctor);
//   session_testing::SessionFixture demo(12);   // 12 generated patients
//
// The clock is a FakeClock (f.clock), the witness store lives in memory, and
// passphrase derivation uses the smallest costs so a sign-in takes
// milliseconds.

#include "vault_fixture.hpp"

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::session_testing {

using vault_testing::FakeClock;
using vault_testing::TempDir;

// One member who can sign in.
struct Member {
  std::string username;
  std::string passphrase;
  domain::StaffId id;
  domain::Role role = domain::Role::Doctor;
  std::optional<domain::Department> department;
};

// The clock of a new fixture: the vault is created at this time.
inline constexpr std::uint64_t kFixtureNowMs = 1'765'000'000'000ULL;

class SessionFixture {
  TempDir m_temp;  // first made, last removed

 public:
  // No patients: a vault created like the set-up screen does (with a recovery
  // code) but with three founding members: "admin", "doctor" and "nurse",
  // both clinicians in internal medicine. With patients: the demo vault of a
  // generated dataset with that many patients.
  explicit SessionFixture(std::size_t demo_patients = 0)
      : clock(std::make_shared<FakeClock>(kFixtureNowMs)) {
    auto opened = vault_testing::open_service(m_temp.path() / "vault", clock);
    if (!opened) die("opening the vault service", vault_testing::why(opened));
    service = std::move(*opened);
    if (demo_patients == 0) {
      create_plain();
    } else {
      create_demo(demo_patients);
    }
  }

  ~SessionFixture() { wait_for_witness_writes(std::chrono::seconds(3)); }
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  // The first member with the role.
  const Member& member(domain::Role role) const {
    for (const Member& m : members) {
      if (m.role == role) return m;
    }
    die("finding a member", "no member with that role");
  }
  const Member& admin() const { return member(domain::Role::Admin); }
  const Member& doctor() const { return member(domain::Role::Doctor); }
  const Member& nurse() const { return member(domain::Role::Nurse); }

  // The real sign-in, as the unlock command runs it.
  AppResult<Session> try_sign_in(const Member& m) const {
    return hv::app::sign_in(*service, m.username, m.passphrase);
  }
  // The same, for a test that needs the session: a failure ends the test
  // program with the reason.
  Session sign_in(const Member& m) const {
    auto session = try_sign_in(m);
    if (!session) die("signing in", vault_testing::why(session));
    return std::move(*session);
  }
  Session sign_in(domain::Role role) const { return sign_in(member(role)); }

  const store::VaultPaths& paths() const { return service->paths; }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<VaultService> service;
  std::vector<Member> members;
  std::optional<crypto::RecoverySecret> recovery;  // plain vault only
  std::optional<mock::DemoDataset> dataset;        // demo vault only

 private:
  [[noreturn]] static void die(const char* what, const std::string& why) {
    std::fprintf(stderr, "session fixture: %s failed: %s\n", what, why.c_str());
    std::abort();
  }

  static Member make_member(std::string username, std::string passphrase, domain::Role role,
                            std::optional<domain::Department> department) {
    Member m;
    m.username = std::move(username);
    m.passphrase = std::move(passphrase);
    m.id.uuid.bytes = {};
    m.role = role;
    m.department = department;
    return m;
  }

  void create_plain() {
    members.push_back(
        make_member("admin", "Admin passphrase 4 tests", domain::Role::Admin, std::nullopt));
    members.push_back(make_member("doctor", "Doctor passphrase 4 tests", domain::Role::Doctor,
                                  domain::Department::InternalMedicine));
    members.push_back(make_member("nurse", "Nurse passphrase 4 tests", domain::Role::Nurse,
                                  domain::Department::InternalMedicine));
    std::vector<StaffCredentials> founding;
    std::uint8_t n = 1;
    for (Member& m : members) {
      m.id.uuid.bytes[0] = 0x40;
      m.id.uuid.bytes[6] = 0x40;  // version 4
      m.id.uuid.bytes[8] = 0x80;
      m.id.uuid.bytes[15] = n++;
      domain::StaffProfile profile;
      profile.id = m.id;
      profile.username = m.username;
      profile.display_name = "Test " + m.username;
      profile.role = m.role;
      profile.department = m.department;
      founding.emplace_back(std::move(profile), std::string_view(m.passphrase));
    }
    auto created = initialize_vault(*service, founding, PatientSeeding{}, false);
    if (!created) die("creating the vault", vault_testing::why(created));
    recovery = std::move(*created);
  }

  void create_demo(std::size_t patients) {
    dataset = mock::generate_demo_dataset(
        mock::DemoConfig{hv::Timestamp{static_cast<std::int64_t>(kFixtureNowMs / 1000), 0},
                         mock::kDemoSeed, patients});
    auto created = create_demo_vault_from_dataset(*service, *dataset);
    if (!created) die("creating the demo vault", vault_testing::why(created));
    for (const mock::DemoStaffMember& s : dataset->staff) {
      if (!s.passphrase) continue;
      Member m = make_member(s.username, *s.passphrase, s.role, s.department);
      m.id = s.id;
      members.push_back(std::move(m));
    }
  }
};

}  // namespace hv::app::session_testing
