// Creation over a folder whose header was lost: the database files found
// there are the records of a vault and are moved aside (under the
// replaced-vaults folder), never deleted. After a crash or power cut at any
// point they are still somewhere: in the vault folder or moved aside whole.
// A creation that answered success is never undone, and its two founding
// members sign in.
#include "harness.hpp"
#include "world.hpp"

#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/domain/staff.hpp>
#include <hv/test_support/files.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace hv::reliability {
namespace {

constexpr const char* kAdmin = "admin.olena";
constexpr const char* kAdminPass = "Admin passphrase 4 tests";
constexpr const char* kDoctor = "dr.petro";
constexpr const char* kDoctorPass = "Doctor passphrase 4 tests";

// What the lost vault's files held (no real database is needed: creation
// only moves them).
const std::pair<const char*, std::string>& stale(std::size_t i) {
  static const std::pair<const char*, std::string> files[] = {
      {"vault.db", std::string(8192, 'D') + "the records of a vault whose header was lost"},
      {"vault.db-wal", std::string(4096, 'W') + "its write-ahead log"},
  };
  return files[i];
}
constexpr std::size_t kStaleFiles = 2;

using ::hv::test_support::read_file;

// Whether `name` with the stale content is in the vault folder or in one of
// the folders it was moved aside into.
bool stale_kept(const fs::path& dir, std::size_t i) {
  const auto& [name, content] = stale(i);
  const fs::path vault = world::vault_dir(dir);
  std::error_code ec;
  if (fs::exists(vault / name, ec) && read_file(vault / name) == content) return true;
  const fs::path aside = app::replaced_folder_path(vault);
  for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / name, ec) && read_file(it->path() / name) == content) return true;
  }
  return false;
}

app::AppResult<crypto::RecoverySecret> create(const app::VaultService& service) {
  const domain::NewMember admin{kAdmin, "Олена Адмін", domain::Role::Admin, std::nullopt};
  const domain::NewMember doctor{kDoctor, "Петро Лікар", domain::Role::Doctor,
                                 domain::Department::Surgery};
  return app::create_vault_with_staff(service, admin, kAdminPass, doctor, kDoctorPass);
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  for (std::size_t i = 0; i < kStaleFiles; ++i) {
    if (!stale_kept(dir, i))
      v.violations.push_back(std::string("the lost vault's ") + stale(i).first + " is gone");
  }
  std::string why;
  auto service = world::try_open(dir, 60'000, &why);
  if (!service) {
    v.violations.push_back("the vault service does not open after the crash: " + why);
    v.outcome = "broken";
    return v;
  }
  const bool acknowledged = std::find(acks.begin(), acks.end(), "created") != acks.end();
  std::error_code ec;
  if (fs::exists(service->paths.header, ec) || fs::exists(service->paths.header_backup, ec)) {
    v.outcome = "left a vault";
    for (std::string& s :
         world::sign_in_all(*service, {{kAdmin, kAdminPass}, {kDoctor, kDoctorPass}}))
      v.violations.push_back(std::move(s));
  } else {
    if (acknowledged) v.violations.push_back("the acknowledged vault is gone");
    v.outcome = "left no vault";
  }
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "creation_over_lost_header",
    .steps = "vault.",
    .setup =
        [](const fs::path& dir) {
          std::error_code ec;
          fs::create_directories(world::vault_dir(dir), ec);
          for (std::size_t i = 0; i < kStaleFiles; ++i) {
            std::ofstream out(world::vault_dir(dir) / stale(i).first, std::ios::binary);
            out << stale(i).second;
          }
        },
    .run =
        [](const fs::path& dir, Run& run) {
          auto service = world::open(dir);
          run.begin();
          auto created = create(*service);
          if (!created) return run.fail(app::describe(created.error()));
          run.ack("created");
        },
    .check = check,
    .sample = 16,
});

}  // namespace
}  // namespace hv::reliability
