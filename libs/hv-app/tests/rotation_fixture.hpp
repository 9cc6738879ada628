#pragma once
// What the rotation tests share: a demo vault (four accounts that sign in,
// nine generated staff, a few patients) or a vault made from the set-up
// screen with a recovery code, and an unlocked state of a member built
// straight from the member's key slot and the replayed log.

#include <hv/app/audit/verify.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/mock/demo_seed.hpp>
#include <hv/mock/generator.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/process.hpp>
#include "vault/unlock.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "vault_fixture.hpp"

namespace hv::app::rotation_testing {

using namespace vault_testing;
namespace fs = std::filesystem;

inline constexpr std::uint64_t kDemoNowMs = 1'765'000'000'000ULL;

struct Account {
  const char* username;
  const char* passphrase;
};
inline constexpr Account kDoctor{"dr.koval", "trial-medic1"};
inline constexpr Account kDoctor2{"dr.melnyk", "trial-medic2"};
inline constexpr Account kNurse{"nurse.bondar", "trial-nurse"};
inline constexpr Account kAdmin{"admin.tkachuk", "trial-boss"};

// The unlocked state of a member, without the checks of a real unlock: the
// slot opened with the passphrase, the database with the slot's vault key,
// the log replayed.
inline AppResult<UnlockedVault> unlock_by_hand(const VaultService& service, Account who) {
  HV_TRY(OpenedKeySlot opened,
         open_key_slot_with_passphrase(service, who.username, who.passphrase));
  HV_TRY(store::DatabaseKey db_key, derive_database_key(opened.slot.vault_key));
  HV_TRY(store::VaultDb db, store::open_vault_db(service.paths.database, db_key));
  HV_TRY(AuditReplay replay, verify_audit_chain(db, opened.slot.genesis));
  HV_TRY(store::Bytes16 device, read_device_id(db));
  KeySlotPlaintext& slot = opened.slot;
  UnlockedVault v(std::move(opened.slot_key), std::move(slot.signing_key),
                  std::move(slot.agreement_secret), std::move(db));
  const ReplayedStaff& me = replay.staff_registry.at(opened.staff_id);
  v.member.user = {me.profile.username, me.profile.display_name, me.profile.id, me.profile.role,
                   me.profile.department};
  v.member.key_slot = opened.header.slots[opened.slot_index];
  v.member.vault_keys.vault = std::move(slot.vault_key);
  v.member.vault_keys.demographics = std::move(slot.demographics_key);
  v.member.vault_keys.clinical = std::move(slot.clinical_key);
  v.member.genesis_hash = slot.genesis;
  v.member.logout_checkpoint = {slot.checkpoint_seq, slot.checkpoint_hash};
  if (replay.failure) v.vault.audit_failure = replay.failure->seq;
  v.vault.paths = service.paths;
  v.vault.header = opened.header;
  v.vault.vault_id = opened.vault_id;
  v.vault.device_id = device;
  v.vault.vault_lock = service.vault_lock;
  v.vault.clock = service.clock;
  v.vault.summarizer = service.summarizer;
  v.vault.witness_store = service.witness;
  v.vault.kdf_policy = service.kdf_policy;
  v.replayed.recovery = replay.recovery;
  v.replayed.registered_patients = replay.registered_patients;
  v.replayed.staff = replay.staff_registry;
  v.replayed.clinical_grants = replay.clinical_grants;
  v.replayed.clinical_holders = replay.clinical_receipts;
  return v;
}

// A demo vault with `patients` generated patients in a temporary folder.
struct DemoVault {
  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kDemoNowMs);
  std::shared_ptr<VaultService> service;
  mock::DemoDataset dataset;

  explicit DemoVault(std::size_t patients = 4) {
    auto s = open_service(tmp.path() / "vault", clock);
    if (!s) throw std::runtime_error("service: " + describe(s.error()));
    service = *s;
    dataset = mock::generate_demo_dataset(mock::DemoConfig{
        hv::Timestamp{static_cast<std::int64_t>(kDemoNowMs / 1000), 0}, mock::kDemoSeed, patients});
    auto made = create_demo_vault_from_dataset(*service, dataset);
    if (!made) throw std::runtime_error("demo vault: " + describe(made.error()));
  }

  domain::StaffId id_of(std::string_view username) const {
    for (const auto& m : dataset.staff) {
      if (m.username == username) return m.id;
    }
    throw std::runtime_error("no such member");
  }
  const store::VaultPaths& paths() const { return service->paths; }
};

// A vault of the set-up screen: an administrator, a doctor and a recovery
// code.
struct SetupVault {
  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kDemoNowMs);
  std::shared_ptr<VaultService> service;
  std::optional<crypto::RecoverySecret> recovery;

  static constexpr Account kAdminAccount{"olena.admin", "correct horse battery"};
  static constexpr Account kDoctorAccount{"petro.doctor", "staple grape lantern"};

  SetupVault() {
    auto s = open_service(tmp.path() / "vault", clock);
    if (!s) throw std::runtime_error("service: " + describe(s.error()));
    service = *s;
    domain::NewMember admin{kAdminAccount.username, "Олена Адмін", domain::Role::Admin,
                            std::nullopt};
    domain::NewMember doctor{kDoctorAccount.username, "Петро Лікар", domain::Role::Doctor,
                             domain::Department::Surgery};
    auto made = create_vault_with_staff(*service, admin, kAdminAccount.passphrase, doctor,
                                        kDoctorAccount.passphrase);
    if (!made) throw std::runtime_error("vault: " + describe(made.error()));
    recovery = std::move(*made);
  }
  const store::VaultPaths& paths() const { return service->paths; }
};

using ::hv::test_support::run_command;

inline bool have_sqlcipher_tool() {
  return std::system("command -v sqlcipher >/dev/null 2>&1") == 0;
}

// Opens `db` with the sqlcipher tool under the raw key and counts the audit
// entries; the tool's output (an error text when the key is wrong).
inline std::string sqlcipher_count_audit(const fs::path& db, const store::DatabaseKey& key,
                                         const fs::path& scratch, int* status) {
  const fs::path sql = scratch / "probe.sql";
  std::ofstream(sql) << "PRAGMA key = \"x'" << to_hex(key.bytes())
                     << "'\";\nSELECT count(*) FROM audit_log;\n";
  return run_command("sqlcipher -batch '" + db.string() + "' < '" + sql.string() + "' 2>&1",
                     status);
}

}  // namespace hv::app::rotation_testing

#include <sys/wait.h>
#include <unistd.h>

#include <hv/app/audit/witness.hpp>
#include <hv/base/fault.hpp>
#include <hv/test_support/kill_points.hpp>

#include <chrono>

namespace hv::app::rotation_testing {

// One kill point of a protocol: the point's name and how many earlier hits
// of the same name let through.
struct KillPoint {
  std::string name;
  std::uint64_t skip = 0;
  std::string label() const { return name + " +" + std::to_string(skip); }
};

// Every point `op` passes, in order, from a counting run.
template <class Op>
std::vector<KillPoint> count_kill_points(Op&& op) {
  const std::vector<std::string> reached = ::hv::test_support::reached_by(op);
  std::vector<KillPoint> out;
  std::map<std::string, std::uint64_t> seen;
  for (const std::string& name : reached) out.push_back({name, seen[name]++});
  return out;
}

// In the normal test run every third point and every point of the
// operation's own steps ("vault.*"); all of them with HV_FULL=1.
inline std::vector<KillPoint> sample_kill_points(std::vector<KillPoint> all) {
  if (::hv::test_support::full_run()) return all;
  std::vector<KillPoint> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 3 == 0 || all[i].name.rfind("vault.", 0) == 0) out.push_back(all[i]);
  }
  return out;
}

// Runs `op` in a child process that is killed at `point`; true when the
// child died of SIGKILL (false: it got past the point and exited).
template <class Op>
bool run_killed_at(const KillPoint& point, Op&& op) {
  // No background write may hold a lock the child would need.
  wait_for_witness_writes(std::chrono::seconds(5));
  return ::hv::test_support::killed(::hv::test_support::killed_at(point.name, point.skip, op));
}

// The same with a set-up step in the child before the point is armed; `op`
// takes what `setup` gives.
template <class Setup, class Op>
bool run_killed_after_setup(const KillPoint& point, Setup&& setup, Op&& op) {
  wait_for_witness_writes(std::chrono::seconds(5));
  return ::hv::test_support::killed(::hv::test_support::in_child([&] {
    auto prepared = setup();
    hv::fault::arm_kill(point.name, point.skip);
    op(prepared);
  }));
}

}  // namespace hv::app::rotation_testing
