// Vault creation (with its genesis block and the recovery grant), key slot
// opening with a passphrase and the sign-in lock-out, and the vault status.

#include "vault_fixture.hpp"

#include <hv/app/forms/audit_details.hpp>
#include <hv/app/vault/creation.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/restore_journal.hpp>
#include <hv/app/vault/rotation.hpp>
#include <hv/app/vault/sign_in.hpp>
#include <hv/app/vault/status.hpp>
#include <hv/base/fault.hpp>
#include <hv/mock/generator.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/repo.hpp>
#include <hv/test_support/kill_points.hpp>
#include "forms/backup_forms.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace hv::app {
namespace {

using namespace vault_testing;
namespace d = hv::domain;

// Exercises a vault on disk from creation to sign-in, in a temporary folder and with a clock the
// tests set by hand. The usual path creates the vault, opens a member's key slot with a
// passphrase, derives the database key from the slot's vault key and compares the audit log with
// the header. Failed sign-ins go to a journal beside the vault, and the lock-out is worked out
// from that journal and the clock, so failures within a test add up. Fault points make header
// writes fail or kill a child process part-way, to check what an interrupted creation leaves
// behind.
constexpr std::string_view kAdminPass = "granite harbor lamp";
constexpr std::string_view kDoctorPass = "velvet comet orchard";

// The capitals in the user name are deliberate: creation stores it as "admin.olena", which the
// enrollment entry is checked for. An administrator has no department, while a doctor must have
// one.
d::NewMember admin_member() { return {"Admin.Olena", "Олена Адмін", d::Role::Admin, std::nullopt}; }
d::NewMember doctor_member() {
  return {"dr.petro", "Петро Лікар", d::Role::Doctor, d::Department::Surgery};
}

// Opening the service does not create the vault folder; a later test relies on this when it checks
// that a refused creation left no folder. The vault itself is made by create(), so a test can
// first put files in place or arm a fault.
struct VaultFixture : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<VaultService> service;

  void SetUp() override {
    auto opened = open_service(dir, clock);
    ASSERT_TRUE(opened) << why(opened);
    service = *opened;
  }

  // Returns the recovery secret of a vault with one administrator (slot 0) and one doctor (slot
  // 1).
  AppResult<crypto::RecoverySecret> create() {
    return create_vault_with_staff(*service, admin_member(), kAdminPass, doctor_member(),
                                   kDoctorPass);
  }
};

// The database key is not stored in the slot but derived from its vault key, so any member's
// opened slot leads to the same database.
store::VaultDb open_db(const VaultFixture& f, const OpenedKeySlot& opened) {
  auto key = derive_database_key(opened.slot.vault_key);
  auto db = store::open_vault_db(f.service->paths.database, *key);
  EXPECT_TRUE(db) << why(db);
  return std::move(*db);
}

// Reads one creation back from the header, both slots, the audit log, the registry and the
// recovery grant, and checks that they agree with each other.
TEST_F(VaultFixture, CreationWritesTheGenesisBlockSlotsHeaderAndRegistry) {
  auto secret = create();
  HV_ASSERT_OK(secret);
  auto loaded = store::read_vault_header(service->paths);
  HV_ASSERT_OK(loaded);
  const store::VaultHeader& h = loaded->header;
  EXPECT_EQ(h.format, "halvorium-vault");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.generation, 1u);
  EXPECT_FALSE(h.demo);
  ASSERT_EQ(h.slots.size(), 2u);
  EXPECT_TRUE(h.grants.empty());
  ASSERT_TRUE(h.recovery);
  EXPECT_EQ(h.recovery->keys, 3);
  // Both header copies must be identical, since either one may have to serve alone.
  EXPECT_EQ(read_file(dir / "vault.header"), read_file(dir / "vault.header.bak"));

  // Spaces around the name and its letter case do not matter at sign-in: this finds "admin.olena".
  auto admin = open_key_slot_with_passphrase(*service, "  ADMIN.olena ", kAdminPass);
  HV_ASSERT_OK(admin);
  EXPECT_EQ(admin->slot_index, 0u);
  EXPECT_TRUE(admin->slot.demographics_key);
  EXPECT_FALSE(admin->slot.clinical_key) << "an administrator's slot holds flags 1";
  EXPECT_EQ(to_hex(admin->slot.genesis), *h.genesis);
  // A new slot has seen no sign-out yet, so its checkpoint is sequence 0 with an all-zero hash.
  EXPECT_EQ(admin->slot.checkpoint_seq, 0u);
  EXPECT_EQ(admin->slot.checkpoint_hash, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(admin->kdf, kTinyPolicy.default_kdf);
  auto doctor = open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass);
  HV_ASSERT_OK(doctor);
  EXPECT_EQ(doctor->slot_index, 1u);
  EXPECT_TRUE(doctor->slot.demographics_key);
  EXPECT_TRUE(doctor->slot.clinical_key) << "a doctor's slot holds flags 3";
  // Each slot seals its own copy of one shared vault key; different keys would shut one member out
  // of the database.
  EXPECT_TRUE(std::ranges::equal(admin->slot.vault_key.bytes(), doctor->slot.vault_key.bytes()));

  store::VaultDb db = open_db(*this, *admin);
  store::VaultRepo repo(db);
  auto page = repo.select_audit_page_from(1, 100);
  HV_ASSERT_OK(page);
  ASSERT_EQ(page->rows.size(), 5u);
  const char* actions[] = {"vault.created", "staff.enrolled", "staff.enrolled", "vault.seeded",
                           "vault.recovery_configured"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(page->rows[i].action, actions[i]);
    EXPECT_EQ(page->rows[i].at_ms, clock->now_ms());
    // The first four entries carry no actor. Only the last, at index 4, is made in the
    // administrator's name and signed with the key from that slot.
    EXPECT_EQ(page->rows[i].actor_id.has_value(), i == 4);
  }
  // The vault's genesis value is the hash of its first audit entry, which ties the header and the
  // slots to this log.
  EXPECT_EQ(to_hex(page->rows[0].entry_hash), *h.genesis);
  EXPECT_EQ(page->rows[3].detail, "{\"patients\":0,\"versions\":0}");
  EXPECT_EQ(page->rows[4].actor_id, admin->staff_id.uuid.bytes);
  EXPECT_EQ(page->rows[4].signer_key, admin->slot.signing_key.public_key());
  auto genesis = decode_genesis_detail(page->rows[0].detail);
  ASSERT_TRUE(genesis);
  ASSERT_TRUE(genesis->keys);
  EXPECT_EQ(genesis->keys->vault, to_hex(*derive_key_id(admin->slot.vault_key)));
  // The clinical key can only be taken from the doctor's slot, because the administrator's has
  // none.
  EXPECT_EQ(genesis->keys->clinical, to_hex(*derive_key_id(*doctor->slot.clinical_key)));
  // The genesis entry names the device key in its detail and is itself signed with that key.
  EXPECT_EQ(genesis->device_key, to_hex(page->rows[0].signer_key));
  auto enrolled = decode_enrollment_detail(page->rows[1].detail);
  ASSERT_TRUE(enrolled);
  EXPECT_EQ(enrolled->staff.username, "admin.olena") << "administrator first";
  EXPECT_EQ(enrolled->signing_key, to_hex(admin->slot.signing_key.public_key()));
  EXPECT_EQ(enrolled->agreement_key,
            to_hex(crypto::compute_agreement_public_key(admin->slot.agreement_secret)));

  auto generation = repo.select_meta_value(store::kMetaHeaderGeneration);
  HV_ASSERT_OK(generation);
  // Database and header start at the same generation, 1; a header below the stored one would be
  // refused at unlock.
  EXPECT_EQ(*generation, store::encode_header_generation(1));
  for (const store::KeySlot& slot : h.slots) {
    const auto raw = *parse_hex_32(slot.slotId);
    // The header writes slot ids as 64 hex digits, while the registry is keyed by the 32 raw
    // bytes.
    auto registry = repo.select_slot_registry_row(store::ByteString(raw.begin(), raw.end()));
    HV_ASSERT_OK(registry);
    ASSERT_TRUE(*registry);
    EXPECT_EQ((*registry)->slot_hash, hash_key_slot(slot));
    // Creation registers the slots directly, so no staged commit is left for the first unlock to
    // complete.
    EXPECT_FALSE((*registry)->pending_hash);
  }

  // The recovery grant opens with the code's agreement key, to the principal
  // that the last audit entry announces, and carries no clinical key.
  auto recovery_keys = crypto::derive_recovery_keys(*secret);
  HV_ASSERT_OK(recovery_keys);
  auto configured = decode_recovery_configured_detail(page->rows[4].detail);
  ASSERT_TRUE(configured);
  EXPECT_EQ(d::format_entity_id(configured->principal), h.recovery->recipient);
  EXPECT_EQ(configured->signing_key, to_hex(recovery_keys->signing.public_key()));
  Genesis g{};
  std::copy_n(parse_hex_32(*h.genesis)->begin(), 32, g.begin());
  // Opening needs the vault id, the genesis hash and the principal besides the agreement key, so
  // the values read back from the header and the log are tested here too.
  auto granted = open_key_grant(admin->vault_id, g, configured->principal, recovery_keys->agreement,
                                *h.recovery);
  HV_ASSERT_OK(granted);
  EXPECT_EQ(granted->key_set(), 3);
}

TEST_F(VaultFixture, MembersAreValidatedWithPrefixedFields) {
  // Each case has one thing wrong. The field is prefixed with "admin." or "doctor." so that a form
  // with both members can place the message. When the names clash, the doctor is blamed: "
  // ADMIN.OLENA " is trimmed and lower-cased to "admin.olena", which the administrator already
  // holds.
  const struct {
    const char* name;
    d::NewMember admin, doctor;
    std::string_view admin_pass;
    const char* field;
    const char* reason;
  } cases[] = {
      {"admin with the doctor role",
       {"admin.x", "X", d::Role::Doctor, d::Department::Surgery},
       doctor_member(),
       kAdminPass,
       "admin.role",
       "invalid"},
      {"doctor without a department",
       admin_member(),
       {"dr.y", "Y", d::Role::Doctor, std::nullopt},
       kAdminPass,
       "doctor.department",
       "required for clinical staff"},
      {"same user name up to case and spaces",
       admin_member(),
       {" ADMIN.OLENA ", "Y", d::Role::Doctor, d::Department::Surgery},
       kAdminPass,
       "doctor.username",
       "already taken"},
      {"bad user name",
       {"1admin", "X", d::Role::Admin, std::nullopt},
       doctor_member(),
       kAdminPass,
       "admin.username",
       "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'"},
      {"empty display name",
       {"admin.x", "  ", d::Role::Admin, std::nullopt},
       doctor_member(),
       kAdminPass,
       "admin.displayName",
       "required"},
      {"weak passphrase", admin_member(), doctor_member(), "password1234", "admin.passphrase",
       "too common"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = create_vault_with_staff(*service, tc.admin, tc.admin_pass, tc.doctor, kDoctorPass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Invalid);
    EXPECT_EQ(r.error().field(), tc.field);
    EXPECT_EQ(r.error().reason(), tc.reason);
  }
  // Checked once after all the cases, so none of them may have created the folder: validation
  // comes before the first write.
  EXPECT_FALSE(fs::exists(dir)) << "a refused member touches nothing";
  // Only fields of a staff member get the prefix. Another field, or an error that has no field,
  // passes through unchanged.
  EXPECT_EQ(prefix_staff_field(AppError::invalid("other", "x"), "admin").field(), "other");
  EXPECT_EQ(prefix_staff_field(AppErrorKind::NoVault, "admin").kind(), AppErrorKind::NoVault);
}

TEST_F(VaultFixture, AnExistingHeaderOrBackupCopyRefusesCreation) {
  fs::create_directories(dir);
  // The backup copy alone counts as an existing vault. Its content is not even a valid header, yet
  // creation must refuse, and must do so before it moves the database aside.
  write_file(dir / "vault.header.bak", "kept");
  write_file(dir / "vault.db", "records");
  auto r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::VaultExists);
  EXPECT_EQ(read_file(dir / "vault.db"), "records");
  EXPECT_FALSE(fs::exists(replaced_folder_path(dir)));
}

TEST_F(VaultFixture, ADatabaseWhoseHeadersWereLostIsMovedAsideByteForByte) {
  HV_ASSERT_OK(create());
  const std::string old_db = read_file(dir / "vault.db");
  ASSERT_FALSE(old_db.empty());
  // With both copies gone no vault exists any more, so creation may go ahead, but the old database
  // could still hold records and has to be kept.
  fs::remove(dir / "vault.header");
  fs::remove(dir / "vault.header.bak");
  // The write-ahead log can hold changes not yet in the database file, so it has to move along
  // with it; a file that is not part of the database stays where it is.
  write_file(dir / "vault.db-wal", "wal bytes");
  write_file(dir / "notes.txt", "other files stay");
  HV_ASSERT_OK(create());

  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(replaced_folder_path(dir))) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  const std::string name = aside[0].filename().string();
  EXPECT_TRUE(is_valid_replaced_name(name));
  EXPECT_FALSE(name.starts_with("discard-"));
  EXPECT_EQ(read_file(aside[0] / "vault.db"), old_db);
  EXPECT_EQ(read_file(aside[0] / "vault.db-wal"), "wal bytes");
  EXPECT_EQ(read_file(dir / "notes.txt"), "other files stay");
  // The vault folder now holds a new database, not the old one reused.
  EXPECT_NE(read_file(dir / "vault.db"), old_db);

  // Pruning keeps it: it carries no "discard-" prefix.
  prune_replaced_vaults(service->paths);
  EXPECT_TRUE(fs::exists(aside[0] / "vault.db"));
  HV_ASSERT_OK(open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass));
}

// A header write that fails after the first copy landed (the backup copy,
// or the folder flush after the first copy's rename) must not leave a vault
// behind an error: its recovery code was never handed out.
TEST_F(VaultFixture, AHeaderWriteThatFailsHalfWayLeavesNoVault) {
  struct Case {
    const char* point;
    std::uint64_t skip;
  };
  // `skip` lets that many hits pass before the failure. The two header copies are written one
  // after the other, so +0 hits the first copy and +1 the backup: the cases fail at the folder
  // flush of the first copy, at the backup's temporary file and at the backup's folder flush.
  for (const Case c : {Case{"store.write.folder_flushed", 0}, Case{"store.write.temp_created", 1},
                       Case{"store.write.folder_flushed", 1}}) {
    SCOPED_TRACE(std::string(c.point) + " +" + std::to_string(c.skip));
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail(c.point, EIO, c.skip);
    auto r = create();
    // Disarmed here as well as by the guard, because the second creation below has to run without
    // faults.
    hv::fault::disarm_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
    EXPECT_FALSE(store::vault_header_exists(service->paths)) << "a vault stayed behind the error";
    // The failed attempt must not block a retry: a header left over from it would make this one
    // fail with VaultExists.
    auto again = create();
    HV_ASSERT_OK(again);
    HV_ASSERT_OK(open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass));
    // The next case starts without a vault and without files set aside by this one.
    fs::remove_all(dir);
    fs::remove_all(replaced_folder_path(dir));
  }
}

// ---- Sign-in and the lock-out ------------------------------------------------------------

std::vector<store::FailedLogin> journal(const VaultFixture& f) {
  auto all = store::read_failed_logins(f.service->paths);
  EXPECT_TRUE(all);
  return *all;
}

// A member's slot opens alike with the passphrase and with the key derived
// from it, and a key that fits no slot is named in the sign-in's words.
TEST_F(VaultFixture, ASlotOpensAlikeWithItsPassphraseOrItsDerivedKey) {
  HV_ASSERT_OK(create());
  auto by_pass = open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass);
  ASSERT_TRUE(by_pass);
  const store::KeySlot& slot = by_pass->header.slots[by_pass->slot_index];
  const auto derived = [&] {
    // Uses the salt and cost recorded in the slot, as sign-in has to; any other salt or cost would
    // give a key that does not fit. The policy's minimum and maximum bound the cost.
    auto key =
        crypto::derive_passphrase_key(kDoctorPass, crypto::PassphraseSalt(slot.salt.data(), 16),
                                      slot.kdf, kTinyPolicy.minimum, kTinyPolicy.maximum);
    EXPECT_TRUE(key);
    return std::move(*key);
  };
  // derived() works the key out anew on each call, since the key is moved out to the caller.
  auto by_key = open_key_slot_with_key(*service, "dr.petro", derived());
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->staff_id, by_pass->staff_id);
  EXPECT_EQ(by_key->slot_index, by_pass->slot_index);
  EXPECT_EQ(by_key->slot_id_text, by_pass->slot_id_text);
  EXPECT_TRUE(std::ranges::equal(by_key->slot.vault_key.bytes(), by_pass->slot.vault_key.bytes()));

  const auto random_key = [] {
    auto key = crypto::generate_secret_key();
    EXPECT_TRUE(key);
    return std::move(*key);
  };
  struct Case {
    const char* name;
    std::string_view user;
    bool derived_key;
    std::string_view text;
  } const cases[] = {
      {"a name with no slot", "dr.nobody", true, "key slot missing"},
      {"a key of no slot", "dr.petro", false, "malformed key slot"},
  };
  // With a ready-made key both failures are Integrity errors that tell a missing slot from a wrong
  // key. Sign-in with a passphrase reports WrongCredentials for both instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_key_slot_with_key(*service, c.user, c.derived_key ? derived() : random_key());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(VaultFixture, WrongPassphrasesAndUnknownNamesAreJournalled) {
  // Without a vault there is nothing to guess at, so this attempt is not journalled; the count of
  // three further down leaves it out.
  auto missing = open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppErrorKind::NoVault);
  HV_ASSERT_OK(create());

  auto wrong = open_key_slot_with_passphrase(*service, "dr.petro", "not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), AppErrorKind::WrongCredentials);
  // An unknown name and a malformed one give the same error kind as a wrong passphrase, so the
  // answer does not show whether the member exists.
  auto unknown = open_key_slot_with_passphrase(*service, "dr.nobody", kDoctorPass);
  EXPECT_EQ(unknown.error().kind(), AppErrorKind::WrongCredentials);
  auto invalid = open_key_slot_with_passphrase(*service, "!!", kDoctorPass);
  EXPECT_EQ(invalid.error().kind(), AppErrorKind::WrongCredentials);
  const auto lines = journal(*this);
  ASSERT_EQ(lines.size(), 3u);
  auto header = store::read_vault_header(service->paths);
  // Only the failure for an existing member names a slot, the doctor's at index 1. The other two
  // are recorded without one but still count towards the lock-out.
  EXPECT_EQ(lines[0].slot_id, header->header.slots[1].slotId);
  EXPECT_FALSE(lines[1].slot_id);
  EXPECT_FALSE(lines[2].slot_id);
  EXPECT_EQ(lines[0].at_ms, clock->now_ms());
}

TEST_F(VaultFixture, EveryAttemptPastTheLockOutCostsOneDerivationAndAThrottledOneNone) {
  HV_ASSERT_OK(create());
  hv::fault::ScopedDisarm disarm;
  const struct {
    const char* name;
    const char* username;
    std::string_view passphrase;
  } attempts[] = {
      {"right passphrase", "dr.petro", kDoctorPass},
      {"wrong passphrase", "dr.petro", "wrong wrong wrong"},
      {"unknown member", "dr.nobody", "wrong wrong wrong"},
      {"invalid user name", "!", "wrong wrong wrong"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    hv::fault::start_counting();
    (void)open_key_slot_with_passphrase(*service, a.username, a.passphrase);
    // One derivation whether or not the member exists: it is the slow part of sign-in, and
    // skipping it for unknown names would give them away by a faster answer.
    EXPECT_EQ(hv::fault::count_reached("vault.sign_in.derive"), 1u);
  }
  // The loop above left three failures. Two more reach the fifth, which starts the lock-out, and
  // the last one is spare.
  for (int i = 0; i < 3; ++i) {
    (void)open_key_slot_with_passphrase(*service, "dr.nobody", "wrong");
  }
  hv::fault::start_counting();
  auto throttled = open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass);
  EXPECT_EQ(throttled.error().kind(), AppErrorKind::Throttled);
  // The lock-out is checked before any key is derived, so even the right passphrase is turned away
  // at no cost.
  EXPECT_EQ(hv::fault::count_reached("vault.sign_in.derive"), 0u);
}

TEST_F(VaultFixture, LockOutDoublesFromTheFifthFailureUpToFifteenMinutes) {
  HV_ASSERT_OK(create());
  const std::uint64_t t0 = clock->now_ms();
  // Failures made with different names add up.
  const char* names[] = {"dr.petro", "admin.olena", "dr.nobody", "!!"};
  // Four failures at t0, two of them for names without a slot. They are counted for the whole
  // vault, not per member.
  for (const char* name : names) {
    EXPECT_EQ(open_key_slot_with_passphrase(*service, name, "wrong wrong wrong").error().kind(),
              AppErrorKind::WrongCredentials);
  }
  // The fifth attempt is still allowed; it fails too.
  EXPECT_EQ(open_key_slot_with_passphrase(*service, "dr.petro", "wrong").error().kind(),
            AppErrorKind::WrongCredentials);
  // Five failures at t0 lock sign-in until t0 + 30'000. At t0 + 28'500 there are 1500 ms left,
  // reported as 2 s; at t0 + 28'000 exactly 2000 ms are left, which must stay 2 s and not become
  // 3.
  clock->set_ms(t0 + 28'500);
  auto throttled = open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass);
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().kind(), AppErrorKind::Throttled);
  EXPECT_EQ(throttled.error().retry_after_secs(), 2u) << "1500 ms remaining rounds up";
  clock->set_ms(t0 + 28'000);
  EXPECT_EQ(check_login_lockout(*service, clock->now_ms()).error().retry_after_secs(), 2u)
      << "exactly 2000 ms";
  EXPECT_EQ(journal(*this).size(), 5u) << "a refused attempt records nothing";
  // The lock ends at exactly 30'000 ms; the delay itself is no longer part of it.
  clock->set_ms(t0 + 30'000);
  HV_ASSERT_OK(open_key_slot_with_passphrase(*service, "dr.petro", kDoctorPass));

  // Delays by count, all failures at t0: 5 -> 30 s ... 9 -> 480 s, 10+ -> 900 s.
  const std::pair<std::size_t, std::uint64_t> table[] = {{5, 30},  {6, 60},   {7, 120}, {8, 240},
                                                         {9, 480}, {10, 900}, {14, 900}};
  // The delay is 30 s doubled for each failure past the fifth: 9 gives 30 * 16 = 480 s, and 10
  // would give 960 s but is capped at 900. The row for 14 shows that the cap holds further on.
  for (const auto& [count, secs] : table) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(store::clear_failed_logins(service->paths));
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(store::append_failed_login(service->paths, {t0, std::nullopt}));
    }
    auto r = check_login_lockout(*service, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().retry_after_secs(), secs);
  }
  // The window: an entry exactly 900000 ms old no longer counts; one at the
  // current millisecond counts; one in the future does not.
  ASSERT_TRUE(store::clear_failed_logins(service->paths));
  // Six lines end up in the journal, but only the four at t0 count, one short of the lock-out. The
  // fifth at t0 below then triggers it.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(store::append_failed_login(service->paths, {t0, std::nullopt}));
  ASSERT_TRUE(store::append_failed_login(service->paths, {t0 - 900'000, std::nullopt}));
  ASSERT_TRUE(store::append_failed_login(service->paths, {t0 + 1, std::nullopt}));
  HV_ASSERT_OK(check_login_lockout(*service, t0));
  ASSERT_TRUE(store::append_failed_login(service->paths, {t0, std::nullopt}));
  EXPECT_FALSE(check_login_lockout(*service, t0));
}

TEST_F(VaultFixture, SlotCostOutsideThePolicyIsAnIntegrityErrorAndRecordsNothing) {
  HV_ASSERT_OK(create());
  // The same vault read by a service whose policy demands more.
  service.reset();
  SlotKdfPolicy strict = kTinyPolicy;
  // The slots were sealed with the tiny policy's default cost, which lies below this raised
  // minimum.
  strict.minimum.iterations = 2;
  auto stricter = open_service(dir, clock, strict);
  HV_ASSERT_OK(stricter);
  // A wrong passphrase on purpose: if the cost were checked only after the derivation, this would
  // come back as WrongCredentials and be journalled.
  auto r = open_key_slot_with_passphrase(**stricter, "dr.petro", "a wrong passphrase");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(r.error().message(), "key slot parameters outside the allowed range");
  EXPECT_TRUE(store::read_failed_logins((*stricter)->paths)->empty());
}

// ---- Vault status -------------------------------------------------------------------------

TEST_F(VaultFixture, StatusOfNoVaultARealVaultAndADemoVault) {
  auto none = read_vault_status(*service);
  HV_ASSERT_OK(none);
  // A missing vault is a normal answer and not an error: the default status, with `exists` false.
  EXPECT_EQ(*none, VaultStatus{});
  HV_ASSERT_OK(create());
  auto real = read_vault_status(*service);
  EXPECT_TRUE(real->exists);
  EXPECT_FALSE(real->demo);
  EXPECT_TRUE(real->demo_accounts.empty());
  fs::remove(dir / "vault.header");
  EXPECT_TRUE(read_vault_status(*service)->exists) << "read from the backup copy";
}

TEST(VaultStatusDemo, ListsTheDemoAccountsThatHaveASlotInTableOrder) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>();
  auto service = open_service(tmp.path() / "vault", clock);
  HV_ASSERT_OK(service);
  std::vector<StaffCredentials> members;
  for (std::size_t i = 0; i < kDemoAccounts.size(); ++i) {
    // Leaves a gap in the middle of the table, so the listing has to skip a missing account and
    // still keep the order of the others.
    if (i == 2) continue;  // the nurse was removed
    const DemoAccountRow& row = kDemoAccounts[i];
    d::StaffProfile p{d::StaffId{*d::generate_random_id()}, std::string(row.username),
                      std::string(row.display_name), row.role, row.department};
    members.emplace_back(std::move(p), row.passphrase);
  }
  // The last argument makes it a demo vault. The result is then an empty optional where a real
  // vault would return its recovery secret.
  auto created = initialize_vault(**service, members, PatientSeeding{}, true);
  HV_ASSERT_OK(created);
  EXPECT_FALSE(*created) << "a demo vault has no recovery code";
  auto status = read_vault_status(**service);
  HV_ASSERT_OK(status);
  EXPECT_TRUE(status->demo);
  ASSERT_EQ(status->demo_accounts.size(), 3u);
  // These are table rows 0, 1 and 3; row 2 has no slot and must not be offered for sign-in.
  EXPECT_EQ(status->demo_accounts[0].username, "dr.koval");
  EXPECT_EQ(status->demo_accounts[1].username, "dr.melnyk");
  EXPECT_EQ(status->demo_accounts[2].username, "admin.tkachuk");
  EXPECT_EQ(status->demo_accounts[2].passphrase, "trial-boss");
  EXPECT_FALSE(status->demo_accounts[2].department);
  auto header = store::read_vault_header((*service)->paths);
  EXPECT_FALSE(header->header.recovery);
  // A demo flag bound into each slot: the demo accounts open.
  HV_ASSERT_OK(open_key_slot_with_passphrase(**service, "dr.koval", "trial-medic1"));
  // Without a vault id nothing is listed.
  EXPECT_TRUE(collect_demo_accounts(kDemoAccounts, std::nullopt, header->header).empty());
}

TEST(VaultStatusDemo, TheTableIsTheGeneratorsFourAccounts) {
  // The accounts on offer come from a table of their own, so this compares it row by row with the
  // generator's staff. A name, role or passphrase changed on one side only would offer an account
  // that does not fit the demo data.
  const mock::DemoDataset dataset =
      mock::generate_demo_dataset(mock::DemoConfig{hv::Timestamp{1'750'000'000, 0}, 1, 1});
  ASSERT_GE(dataset.staff.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dataset.staff[i].username, kDemoAccounts[i].username);
    EXPECT_EQ(dataset.staff[i].display_name, kDemoAccounts[i].display_name);
    EXPECT_EQ(dataset.staff[i].role, kDemoAccounts[i].role);
    EXPECT_EQ(dataset.staff[i].department, kDemoAccounts[i].department);
    EXPECT_EQ(dataset.staff[i].passphrase, std::optional<std::string>(kDemoAccounts[i].passphrase));
  }
}

// ---- Crash safety ------------------------------------------------------------------------------

// Runs a creation in a child process killed at the (skip + 1)-th point
// matching `point`; the exit status of the child.
int create_in_child(const fs::path& dir, const std::string& point, std::uint64_t skip) {
  return ::hv::test_support::in_child([&] {
    auto service = open_service(dir, std::make_shared<FakeClock>());
    // Exit status 3 means the service did not open, 4 that creation returned an error and 0 that
    // it finished without reaching the kill point. _exit ends the child at once, so it never goes
    // on to run the parent's remaining tests.
    if (!service) ::_exit(3);
    // Armed only after the service is open, so that hits while opening it do not use up `skip`.
    hv::fault::arm_kill(point, skip);
    auto r = create_vault_with_staff(**service, admin_member(), kAdminPass, doctor_member(),
                                     kDoctorPass);
    ::_exit(r ? 0 : 4);
  });
}

TEST(VaultCreationCrash, AKilledCreationLeavesNoVaultOrAVaultWhoseSlotsOpen) {
  // The rename of the primary header is the dividing line. Before it there is only a database
  // nobody can open, and the vault counts as absent; from then on the header is complete and both
  // members must get in, even if the backup copy is missing.
  const struct {
    const char* point;
    std::uint64_t skip;
    bool vault_expected;
  } steps[] = {
      {"vault.create.committed", 0, false},     // genesis committed, no header
      {"store.write.temp_flushed", 0, false},   // primary header not yet in place
      {"store.write.renamed", 0, true},         // primary header in place
      {"store.write.temp_flushed", 1, true},    // backup copy being written
      {"store.write.folder_flushed", 1, true},  // both written
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.point) + " +" + std::to_string(s.skip));
    TempDir tmp;
    const fs::path dir = tmp.path() / "vault";
    const int status = create_in_child(dir, s.point, s.skip);
    // Without this check a misspelt point would let the child run to its end, and the test would
    // no longer check a crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was stopped at the point";
    auto service = open_service(dir, std::make_shared<FakeClock>());
    HV_ASSERT_OK(service);
    EXPECT_EQ(read_vault_status(**service)->exists, s.vault_expected);
    if (s.vault_expected) {
      HV_ASSERT_OK(open_key_slot_with_passphrase(**service, "admin.olena", kAdminPass));
      HV_ASSERT_OK(open_key_slot_with_passphrase(**service, "dr.petro", kDoctorPass));
    } else {
      // The killed creation had already committed its database. The bytes are kept here to find
      // the same file again after the second creation.
      const std::string left = read_file(dir / "vault.db");
      ASSERT_FALSE(left.empty());
      HV_ASSERT_OK(create_vault_with_staff(**service, admin_member(), kAdminPass, doctor_member(),
                                           kDoctorPass));
      std::size_t kept = 0;
      for (const auto& e : fs::directory_iterator(replaced_folder_path(dir))) {
        // Compares contents because the name of the folder set aside is not known here; exactly
        // one must hold the leftover database.
        kept += read_file(e.path() / "vault.db") == left ? 1u : 0u;
      }
      EXPECT_EQ(kept, 1u) << "the next creation keeps the old files aside";
      HV_ASSERT_OK(open_key_slot_with_passphrase(**service, "dr.petro", kDoctorPass));
    }
  }
}

}  // namespace
}  // namespace hv::app
