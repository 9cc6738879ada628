/*
 * Builds a real vault once per fixture and then signs members in by reading its header and
 * database anew each time. Every session gets a database connection of its own but takes the lock,
 * clock, summarizer and witness store from the one service. try_sign_in returns the error, for
 * tests that expect a refusal; the constructor, member and sign_in abort the process instead,
 * because no test can go on without their result.
 */
#pragma once
// A vault created in a private temporary folder with three founding members
// ("admin", "doctor" and "nurse", both clinicians in internal medicine, with
// a recovery code), and sessions on it opened with a member's passphrase:
// the slot opened as sign-in opens it (lock-out and failed-attempt journal
// included), the header checked against the database, the chain verified for
// the replayed state. Clinical grants addressed to the member are opened as
// sign-in opens them.

#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/app/vault/unlock.hpp>

#include "vault_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::admin_testing {

using vault_testing::FakeClock;
using vault_testing::TempDir;
using vault_testing::why;

// The passphrase stays in plain text so that a test can sign the member in at any later point. The
// department is empty for the admin.
struct Member {
  std::string username;
  std::string passphrase;
  domain::StaffId id;
  domain::Role role = domain::Role::Doctor;
  std::optional<domain::Department> department;
};

class SessionFixture {
  // Declared first and so destroyed last: the service and the clock members are released before
  // the folder object.
  TempDir m_temp;

 public:
  // Starts from a fixed time, so that times do not depend on the machine. The members must be
  // added before the founding list is built from them, and the service must be open before the
  // vault is created in it.
  SessionFixture() : clock(std::make_shared<FakeClock>(1'765'000'000'000ULL)) {
    auto opened = vault_testing::open_service(m_temp.path() / "vault", clock);
    if (!opened) die("opening the vault service", why(opened));
    service = std::move(*opened);
    add("admin", "Admin passphrase 4 tests", domain::Role::Admin, std::nullopt);
    add("doctor", "Doctor passphrase 4 tests", domain::Role::Doctor,
        domain::Department::InternalMedicine);
    add("nurse", "Nurse passphrase 4 tests", domain::Role::Nurse,
        domain::Department::InternalMedicine);
    // Each passphrase is passed as a view into members, which must not change until
    // initialize_vault returns.
    std::vector<StaffCredentials> founding;
    for (const Member& m : members) {
      domain::StaffProfile p;
      p.id = m.id;
      p.username = m.username;
      p.display_name = "Test " + m.username;
      p.role = m.role;
      p.department = m.department;
      founding.emplace_back(std::move(p), std::string_view(m.passphrase));
    }
    auto created = initialize_vault(*service, founding, PatientSeeding{}, false);
    if (!created) die("creating the vault", why(created));
  }
  // Runs before any field is destroyed, so witness writes still under way get three seconds to end
  // while the service and the folder exist.
  ~SessionFixture() { wait_for_witness_writes(std::chrono::seconds(3)); }
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  // Gives the first member with the role. The three founding roles differ, so the answer is unique
  // as long as no test adds to the public list.
  const Member& member(domain::Role role) const {
    for (const Member& m : members) {
      if (m.role == role) return m;
    }
    die("finding a member", "no member with that role");
  }
  const Member& admin() const { return member(domain::Role::Admin); }
  const Member& doctor() const { return member(domain::Role::Doctor); }
  const Member& nurse() const { return member(domain::Role::Nurse); }
  const store::VaultPaths& paths() const { return service->paths; }

  // Each step needs the one before: the passphrase opens the slot, the slot's vault key gives the
  // database key, and the open database is needed to check the header and replay the chain.
  AppResult<Session> try_sign_in(const Member& m) const {
    HV_TRY(OpenedKeySlot opened, open_key_slot_with_passphrase(*service, m.username, m.passphrase));
    auto db_key = derive_database_key(opened.slot.vault_key);
    if (!db_key) return hv::fail(AppError(db_key.error()));
    auto db = store::open_vault_db(paths().database, *db_key);
    if (!db) return hv::fail(AppError(std::move(db).error()));
    const store::KeySlot slot = opened.header.slots[opened.slot_index];
    HV_TRY(std::optional<std::uint64_t> promote,
           check_header_against_database(*db, opened.slot_id, slot, opened.header.generation));
    // A value here names a slot commit that is still pending; it is completed before the chain is
    // read.
    if (promote) {
      auto done = complete_pending_slot_commit(*db, opened.slot_id, *promote);
      if (!done) return hv::fail(AppError(done.error()));
    }
    auto replay = verify_audit_chain(*db, opened.slot.genesis);
    if (!replay) return hv::fail(AppError(replay.error()));
    HV_TRY(const store::Bytes16 device, read_device_id(*db));

    KeySlotPlaintext& k = opened.slot;
    // A clinical-only grant addressed to the member gives the clinical key.
    const std::string self_text = domain::format_entity_id(opened.staff_id);
    // The slot's own clinical key comes first, and grants are tried only when it has none. If no
    // grant opens either, the key stays empty and the session still opens.
    std::optional<crypto::SecretKey32> clinical = std::move(k.clinical_key);
    if (!clinical) {
      // A grant that does not open is passed over without an error. The loop does not stop at a
      // success, so of several that open, the last in the header counts.
      for (const store::KeyGrant& g : opened.header.grants) {
        if (g.recipient != self_text || g.keys != kKeySetClinical) continue;
        auto key = open_clinical_grant(opened.vault_id, k.genesis, opened.staff_id.uuid,
                                       k.agreement_secret, g);
        if (key) clinical = std::move(*key);
      }
    }
    // Moves the secrets and the connection out of the locals, so the grant loop, which needs
    // agreement_secret, and all work on db have to come before this line.
    UnlockedVault v(std::move(opened.slot_key), std::move(k.signing_key),
                    std::move(k.agreement_secret), std::move(*db));
    // Name, role and department come from the replayed registry and not from the Member passed in.
    // An opened slot is not enough: someone absent from the registry is refused.
    const auto self = replay->staff_registry.find(opened.staff_id);
    if (self == replay->staff_registry.end()) return hv::fail(AppError::integrity("not enrolled"));
    const domain::StaffProfile& p = self->second.profile;
    v.user = {p.username, p.display_name, p.id, p.role, p.department};
    v.key_slot = slot;
    v.vault_keys.vault = std::move(k.vault_key);
    v.vault_keys.demographics = std::move(k.demographics_key);
    v.vault_keys.clinical = std::move(clinical);
    v.genesis_hash = k.genesis;
    v.logout_checkpoint = {k.checkpoint_seq, k.checkpoint_hash};
    // A failure found inside the chain does not refuse the sign-in; the session opens and keeps
    // the sequence number of the failing entry. Only an error of the replay itself returns early.
    v.audit_failure =
        replay->failure ? std::optional<std::uint64_t>(replay->failure->seq) : std::nullopt;
    v.paths = paths();
    v.header = opened.header;
    v.vault_id = opened.vault_id;
    v.device_id = device;
    v.vault_lock = service->vault_lock;
    v.clock = service->clock;
    v.summarizer = service->summarizer;
    v.witness_store = service->witness;
    v.kdf_policy = service->kdf_policy;
    v.staff = replay->staff_registry;
    v.clinical_grants = replay->clinical_grants;
    v.clinical_holders = replay->clinical_receipts;
    v.retired_principals = replay->recovery_uses;
    v.recovery = replay->recovery;
    return Session(std::move(v));
  }
  Session sign_in(const Member& m) const {
    auto s = try_sign_in(m);
    if (!s) die("signing in", why(s));
    return std::move(*s);
  }
  Session sign_in(domain::Role role) const { return sign_in(member(role)); }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<VaultService> service;
  std::vector<Member> members;

 private:
  // Being noreturn lets member() end in this call without a return value.
  [[noreturn]] static void die(const char* what, const std::string& reason) {
    std::fprintf(stderr, "admin session fixture: %s failed: %s\n", what, reason.c_str());
    std::abort();
  }
  // Gives predictable ids in the form of a version 4 UUID: byte 6 carries the version and byte 8
  // the variant. The last byte is the list size plus one, taken before the push, so admin gets 1,
  // doctor 2 and nurse 3.
  void add(std::string username, std::string passphrase, domain::Role role,
           std::optional<domain::Department> department) {
    Member m{std::move(username), std::move(passphrase), {}, role, department};
    m.id.uuid.bytes[0] = 0x40;
    m.id.uuid.bytes[6] = 0x40;
    m.id.uuid.bytes[8] = 0x80;
    m.id.uuid.bytes[15] = static_cast<std::uint8_t>(members.size() + 1);
    members.push_back(std::move(m));
  }
};

}  // namespace hv::app::admin_testing
