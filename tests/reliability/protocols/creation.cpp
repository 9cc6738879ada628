// Creation (initialize_vault with three founding members). After a crash the
// vault either exists, and opens for every founding member, or it does not,
// and creating it again works (whatever the crash left is moved aside). A
// creation that answered success is never undone.
#include "harness.hpp"
#include "world.hpp"

#include <hv/app/audit/entry.hpp>
#include <hv/app/vault/creation.hpp>

#include <algorithm>

namespace hv::reliability {
namespace {

// One row per founding member. Both the credentials given to creation and the accounts used for
// the later sign-ins come from this table, so the two cannot drift apart.
struct Founder {
  const char* name;
  const char* pass;
  domain::Role role;
  std::optional<domain::Department> dept;
};
constexpr Founder kFounders[] = {
    {"admin", "Admin passphrase 4 tests", domain::Role::Admin, std::nullopt},
    {"doctor", "Doctor passphrase 4 tests", domain::Role::Doctor,
     domain::Department::InternalMedicine},
    {"nurse", "Nurse passphrase 4 tests", domain::Role::Nurse,
     domain::Department::InternalMedicine},
};

// Keeps the table's order: check takes front(), the admin, to read the audit log.
std::vector<world::Account> accounts() {
  std::vector<world::Account> out;
  for (const Founder& f : kFounders) out.push_back({f.name, f.pass});
  return out;
}

// Shared by the run and by the second attempt in check, so both create the same members with the
// same ids.
app::AppResult<std::optional<crypto::RecoverySecret>> create(const app::VaultService& service) {
  std::vector<app::StaffCredentials> founding;
  std::uint8_t n = 1;
  for (const Founder& f : kFounders) {
    domain::StaffProfile profile;
    profile.id.uuid.bytes = {};
    profile.id.uuid.bytes[0] = 0x40;
    profile.id.uuid.bytes[6] = 0x40;  // version 4
    profile.id.uuid.bytes[8] = 0x80;
    // The counter goes in the last byte and keeps the ids distinct: the doctor, second in the
    // table, gets 40000000-0000-4000-8000-000000000002.
    profile.id.uuid.bytes[15] = n++;
    profile.username = f.name;
    profile.display_name = std::string("Test ") + f.name;
    profile.role = f.role;
    profile.department = f.dept;
    founding.emplace_back(std::move(profile), std::string_view(f.pass));
  }
  return app::initialize_vault(service, founding, app::PatientSeeding{}, false);
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) return {{"the vault service does not open after the crash: " + why}, "broken"};
  const bool acknowledged = std::find(acks.begin(), acks.end(), "created") != acks.end();
  std::error_code ec;
  // Either copy of the header counts as a vault. With only the backup left, nothing is created
  // again, and the reads and sign-ins below have to work from what is there.
  if (fs::exists(service->paths.header, ec) || fs::exists(service->paths.header_backup, ec)) {
    v.outcome = "left a vault";
  } else {
    if (acknowledged) v.violations.push_back("the acknowledged vault is gone");
    auto again = create(*service);
    if (!again) {
      v.violations.push_back("creating again after the crash: " + app::describe(again.error()));
      return v;
    }
    v.outcome = "left none, created again";
  }
  // Read before the sign-ins below, since an unlock adds its own entry and the count expected here
  // is zero.
  auto counts = world::read_audit(*service, accounts().front(), &why);
  if (!counts) {
    v.violations.push_back("reading the audit log: " + why);
  } else {
    // The same counts hold on both paths: one creation and three enrolments, so a log with six
    // enrolments would be reported.
    for (std::string& s : world::audit_as_expected(
             *counts, {{std::string(app::audit_action::kVaultCreated), 1},
                       {std::string(app::audit_action::kStaffEnrolled), std::size(kFounders)},
                       {std::string(app::audit_action::kSessionUnlocked), 0}}))
      v.violations.push_back(std::move(s));
  }
  for (std::string& s : world::sign_in_all(*service, accounts()))
    v.violations.push_back(std::move(s));
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "creation",
    .steps = "vault.",
    .setup = [](const fs::path&) {},
    .run =
        [](const fs::path& dir, Run& run) {
          auto service = world::open(dir);
          run.begin();
          auto created = create(*service);
          if (!created) return run.fail(app::describe(created.error()));
          // Sent only after success. A crash just before it leaves a vault without an
          // acknowledgement, which check accepts.
          run.ack("created");
        },
    .check = check,
});

}  // namespace
}  // namespace hv::reliability
