// The header commit on a real vault: a failure in each phase leaves what the
// phase table says, and every member can still sign in; the identity and
// generation rules; the list edits of the four commits.

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/lock.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/test_support/kill_points.hpp>
#include "session/header_commit.hpp"

#include "commit_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

namespace hv::app {
namespace {

using namespace commit_testing;
using vault_testing::read_file;
using vault_testing::write_file;
namespace refusal = header_commit_refusal;

// Replaces the doctor's passphrase in the commits below. Tests that expect the new one to open the
// slot put it into v.passphrases["dr.petro"] before they call sign_in_checks.
constexpr std::string_view kNewDoctorPass = "a brand new passphrase of the doctor";

// The doctor's slot re-sealed under a new passphrase: the key and template.
struct NewPassphrase {
  // Derived from the passphrase and the salt in slot_template, so the two belong together: a
  // commit given the key of one change and the template of another would seal a slot that the
  // passphrase cannot open.
  crypto::SecretKey32 key;
  store::KeySlot slot_template;
};
// Starts from the session member's current slot, so the slot id, staff id and KDF parameters stay
// and only the salt and key are new. It works for whichever member the session belongs to; the
// admin's tests use it too.
NewPassphrase new_passphrase(const Session& s, std::string_view pass) {
  store::KeySlot t = session_state(s).member.key_slot;
  // Sizes the buffer to the 16 bytes that PassphraseSalt reads below; the zeros are overwritten by
  // the random fill.
  t.salt.assign(16, 0);
  EXPECT_TRUE(crypto::fill_random_bytes(t.salt));
  const SlotKdfPolicy& policy = vault_testing::kTinyPolicy;
  auto key = crypto::derive_passphrase_key(pass, crypto::PassphraseSalt(t.salt.data(), 16), t.kdf,
                                           policy.minimum, policy.maximum);
  EXPECT_TRUE(key);
  return {std::move(*key), std::move(t)};
}

// The actor is the session's own member, so the same draft serves whoever is signed in. A commit
// given a draft returns the appended entry; one given std::nullopt appends none.
AuditEntryDraft changed_draft(const Session& s) {
  AuditEntryDraft d;
  d.action = "staff.passphrase_changed";
  d.actor_id = session_state(s).member.user.staff_id;
  return d;
}

// What the vault looks like from outside the session.
struct Snapshot {
  // The files are held as raw bytes, so a comparison also notices a rewrite that would decode to
  // an equal header.
  std::string header;
  std::string backup;
  std::optional<store::SlotRegistryRow> doctor_row;
  std::uint64_t generation = 0;
  std::uint64_t audit = 0;
};
// Takes the slot id as an argument because it opens its own database connection and never looks
// into the session. The connection closes on return, before the caller goes on to the next commit.
Snapshot snapshot(CommitVault& v, const std::string& doctor_slot) {
  store::VaultDb db = v.admin_db();
  return {read_file(v.paths().header), read_file(v.paths().header_backup),
          registry_row(db, doctor_slot), stored_generation(db), audit_count(db)};
}

// Reads exactly the file named, unlike read_vault_header, which can answer from the copy. A failed
// read is reported and gives 0, which cannot pass for a session generation plus one.
std::uint64_t generation_on_disk(const fs::path& file) {
  auto h = store::read_vault_header_file(file);
  EXPECT_TRUE(h);
  return h ? h->generation : 0;
}

// The five phases a commit can stop in, and what each leaves behind.
enum class Files { Unchanged, PrimaryOnly, Both };
struct PhaseCase {
  const char* name;
  std::function<void(Session&)> arrange;  // arms a fault or spoils an input
  AppErrorKind error;
  Files files;
  // Whether the doctor's registry row must carry a pending hash after the failure. If not, the
  // pending hash must equal what it was before the commit.
  bool staged;
};

// Runs each phase on a vault of its own: the commit fails at the armed point, the files and
// database are compared with the table, the members sign in, and then the same session commits
// again with success. The retry shows that a failed commit blocks neither the vault nor the open
// session.
TEST(HeaderCommit, EveryPhaseLeavesAStateSignInAccepts) {
  // The two header files are written one after the other through the same fault point,
  // "store.write.temp_created". Without a count the first hit fails, which is the one for
  // vault.header; with a count of 1 that hit passes and the one for vault.header.bak fails.
  const std::vector<PhaseCase> cases = {
      {"before staging: generation out of range",
       [](Session& s) {
         // Only the session's copy is spoiled, the files stay good. One more than the largest
         // value would wrap to 0, so the commit has to refuse before it stages anything.
         session_state(s).vault.header.generation = std::numeric_limits<std::uint64_t>::max();
       },
       AppErrorKind::Integrity, Files::Unchanged, false},
      {"staging", [](Session&) { hv::fault::arm_fail("session.header_commit.staging", EIO); },
       AppErrorKind::Storage, Files::Unchanged, false},
      {"header write, vault.header not replaced",
       [](Session&) { hv::fault::arm_fail("store.write.temp_created", EIO); },
       AppErrorKind::Storage, Files::Unchanged, true},
      {"vault.header replaced, vault.header.bak failed",
       [](Session&) { hv::fault::arm_fail("store.write.temp_created", ENOSPC, 1); },
       AppErrorKind::Storage, Files::PrimaryOnly, true},
      {"confirmation",
       [](Session&) { hv::fault::arm_fail("session.header_commit.confirming", EIO); },
       AppErrorKind::Storage, Files::Both, true},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT leaves the test function early; the guard then keeps a fault that is still armed
    // from hitting the tests that follow.
    hv::fault::ScopedDisarm disarm;
    CommitVault v;
    Session s = v.session_of(kDoctorName);
    const std::string slot_id = session_state(s).member.key_slot.slotId;
    const Snapshot before = snapshot(v, slot_id);
    // Taken before arrange runs, because the first case overwrites this field with the largest
    // value. The expected generations and the retry below need the real one.
    const std::uint64_t session_generation = session_state(s).vault.header.generation;
    NewPassphrase change = new_passphrase(s, kNewDoctorPass);

    c.arrange(s);
    // Taken after arrange, so that the comparison below shows what the commit did to the session
    // and not what the case itself spoiled.
    const store::VaultHeader session_header = session_state(s).vault.header;
    auto committed =
        commit_header_for_passphrase_change(s, change.key, change.slot_template, changed_draft(s));
    // The snapshot, the sign-ins and the retry below write and read through the same code, so no
    // fault may remain armed for them.
    hv::fault::disarm_all();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), c.error) << describe(committed.error());
    // The session takes over the new header only when the whole commit succeeds, even if both
    // files on disk already hold it.
    EXPECT_EQ(session_state(s).vault.header, session_header);

    const Snapshot after = snapshot(v, slot_id);
    // The stored generation and the audit entry belong to the last phase. They stay as they were
    // in all five cases, also where the files are already one generation ahead of the database.
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.audit, before.audit);
    switch (c.files) {
      case Files::Unchanged:
        EXPECT_EQ(after.header, before.header);
        EXPECT_EQ(after.backup, before.backup);
        break;
      case Files::PrimaryOnly:
        EXPECT_NE(after.header, before.header);
        // The copy still holds the old slot here while vault.header holds the new one, so the two
        // files open with different passphrases until the next commit.
        EXPECT_EQ(after.backup, before.backup);
        EXPECT_EQ(generation_on_disk(v.paths().header), session_generation + 1);
        break;
      case Files::Both:
        EXPECT_NE(after.header, before.header);
        EXPECT_EQ(after.backup, after.header);
        EXPECT_EQ(generation_on_disk(v.paths().header_backup), session_generation + 1);
        break;
    }
    ASSERT_TRUE(after.doctor_row && before.doctor_row);
    // The confirmed hash stays that of the old slot in all cases; the new slot's hash waits in
    // pending_hash. With both in the row, sign-in can accept the old header as well as the new
    // one.
    EXPECT_EQ(after.doctor_row->slot_hash, before.doctor_row->slot_hash);
    if (c.staged) {
      EXPECT_TRUE(after.doctor_row->pending_hash.has_value());
    } else {
      EXPECT_EQ(after.doctor_row->pending_hash, before.doctor_row->pending_hash);
    }

    // The member signs in with the passphrase of the header read first.
    if (c.files != Files::Unchanged) v.passphrases["dr.petro"] = std::string(kNewDoctorPass);
    // The fixture's checks return a text that is empty when all went well, so a failure prints its
    // reason.
    EXPECT_EQ(v.sign_in_checks(), "");
    EXPECT_EQ(v.unlock_all(), "");
    // Counted after the sign-ins above, so that entries they may have written are not taken for
    // the retry's. The lambda closes the connection before the session commits again.
    const std::uint64_t entries = [&] {
      store::VaultDb db = v.admin_db();
      return audit_count(db);
    }();

    // The same session commits again: the header ahead of its copy passes.
    session_state(s).vault.header.generation = session_generation;
    // A fresh salt and key, not those of the failed attempt: the retry has to replace the staged
    // slot with a different one.
    NewPassphrase again = new_passphrase(s, kNewDoctorPass);
    auto retried =
        commit_header_for_passphrase_change(s, again.key, again.slot_template, changed_draft(s));
    ASSERT_TRUE(retried) << describe(retried.error());
    // The retry counts on from the file, not from the session's copy. With a session at 7, a
    // failure that left the files unchanged gives 8; one that had already written 8 to
    // vault.header gives 9.
    const std::uint64_t expected =
        (c.files == Files::Unchanged ? session_generation : session_generation + 1) + 1;
    EXPECT_EQ(session_state(s).vault.header.generation, expected);
    // Needed for the unchanged cases, where the old passphrase was valid until the retry
    // succeeded.
    v.passphrases["dr.petro"] = std::string(kNewDoctorPass);
    EXPECT_EQ(v.sign_in_checks(), "");
    store::VaultDb db = v.admin_db();
    EXPECT_EQ(stored_generation(db), expected);
    // Exactly one entry for the retry. The count has to come before unlock_all, whose full
    // sign-ins may add entries of their own.
    EXPECT_EQ(audit_count(db), entries + 1);
    EXPECT_EQ(v.unlock_all(), "");
  }
}

// A process killed at any step of a commit leaves a vault every member can
// still sign in to, with the old passphrase or the new one.
TEST(HeaderCommit, KilledAtAnyStepLeavesAStateSignInAccepts) {
  // The names of the fault points that one successful commit passes, in order. A name appears once
  // for each time it is reached, so the two file writes give the same names twice.
  std::vector<std::string> points;
  {
    hv::fault::ScopedDisarm disarm;
    CommitVault v;
    Session s = v.session_of(kDoctorName);
    NewPassphrase change = new_passphrase(s, kNewDoctorPass);
    bool committed = false;
    points = ::hv::test_support::reached_by([&] {
      committed = static_cast<bool>(commit_header_for_passphrase_change(
          s, change.key, change.slot_template, changed_draft(s)));
    });
    ASSERT_TRUE(committed);
  }
  // Guards against an empty or nearly empty list, with which the loop below would pass without
  // testing anything.
  ASSERT_GE(points.size(), 8u);
  // A sample in the normal run: the end of each phase (staged, vault.header
  // replaced, vault.header.bak begun, confirming); every step with HV_FULL=1
  // (scripts/fault-loops.sh).
  const bool full = ::hv::test_support::full_run();
  // Each pair is a point and the number of earlier hits to let pass. {"store.write.temp_created",
  // 1} is therefore the second temporary file of the commit, the one for vault.header.bak.
  const std::set<std::pair<std::string, std::uint64_t>> sample = {
      {"session.header_commit.staging", 0},
      {"store.write.renamed", 0},
      {"store.write.temp_created", 1},
      {"session.header_commit.confirming", 0}};
  // Turns repeated names into hit numbers: the points A, B, A become (A, 0), (B, 0) and (A, 1).
  std::map<std::string, std::uint64_t> seen;
  std::size_t killed = 0;
  for (const std::string& point : points) {
    // The increment has to come before the sample check, since points that are skipped still count
    // towards the hit number of later ones with the same name.
    const std::uint64_t skip = seen[point]++;
    if (!full && !sample.contains({point, skip})) continue;
    ++killed;
    SCOPED_TRACE(point + " #" + std::to_string(skip));
    CommitVault v;
    // No witness write of an earlier round may hold a lock across the fork.
    wait_for_witness_writes(std::chrono::seconds(3));
    // The child signs in on its own, so the parent holds no session on this vault. If the sign-in
    // fails it exits with 3, and if the point is never reached it ends normally; neither counts as
    // killed, so the assertion below catches both.
    const int status = ::hv::test_support::in_child([&] {
      auto s = v.sign_in(kDoctorName, kDoctorPass);
      if (!s) ::_exit(3);
      NewPassphrase change = new_passphrase(*s, kNewDoctorPass);
      // Armed only after the sign-in and the key derivation. Armed earlier, writes made at sign-in
      // could use up the skip count or end the child before the commit began.
      hv::fault::arm_kill(point, skip);
      (void)commit_header_for_passphrase_change(*s, change.key, change.slot_template,
                                                changed_draft(*s));
    });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    ASSERT_TRUE(::hv::test_support::killed(status)) << status;
    // The passphrase that opens the slot depends on whether vault.header was replaced before the
    // kill. Either outcome is allowed, so the old one is tried first and the new one is expected
    // when it fails; the checks below then prove the choice.
    if (!open_key_slot_with_passphrase(*v.service, kDoctorName, kDoctorPass)) {
      v.passphrases["dr.petro"] = std::string(kNewDoctorPass);
    }
    EXPECT_EQ(v.sign_in_checks(), "");
    EXPECT_EQ(v.unlock_all(), "");
    // And the vault takes the next commit.
    auto again = v.sign_in(kDoctorName, v.passphrases.at("dr.petro"));
    ASSERT_TRUE(again) << why(again);
    NewPassphrase next = new_passphrase(*again, kNewDoctorPass);
    ASSERT_TRUE(commit_header_for_passphrase_change(*again, next.key, next.slot_template,
                                                    changed_draft(*again)));
  }
  // All four sampled pairs must really have occurred. If a point is renamed or reached fewer
  // times, its pair matches nothing and the count falls short instead of the test passing with
  // less covered.
  EXPECT_EQ(killed, full ? points.size() : sample.size());
}

// Follows one commit through to its end and compares the four places that must agree: the returned
// entry, the session's header, the two files and the database.
TEST(HeaderCommit, SuccessPromotesStoresTheGenerationAndAppendsTheEntry) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  const std::uint64_t generation = session_state(s).vault.header.generation;
  NewPassphrase change = new_passphrase(s, kNewDoctorPass);
  store::VaultDb db = v.admin_db();
  const std::uint64_t entries = audit_count(db);

  auto committed =
      commit_header_for_passphrase_change(s, change.key, change.slot_template, changed_draft(s));
  ASSERT_TRUE(committed) << describe(committed.error());
  // The result has two levels: the outer one tells whether the commit succeeded, the inner one
  // holds the appended entry and is filled here because a draft was given.
  ASSERT_TRUE(committed->has_value());
  EXPECT_EQ((*committed)->action, "staff.passphrase_changed");
  EXPECT_EQ((*committed)->seq, entries + 1);

  auto on_disk = store::read_vault_header(v.paths());
  ASSERT_TRUE(on_disk);
  // Shows that vault.header itself was readable; the loaded header would look the same if it had
  // come from the copy.
  EXPECT_FALSE(on_disk->from_backup);
  EXPECT_EQ(on_disk->header, session_state(s).vault.header);
  EXPECT_EQ(on_disk->header.generation, generation + 1);
  EXPECT_EQ(read_file(v.paths().header), read_file(v.paths().header_backup));
  EXPECT_EQ(stored_generation(db), generation + 1);
  // After confirmation the pending hash is gone and the confirmed hash is that of the slot as it
  // now stands on disk. The slot is looked up by id, so its position in the list does not matter.
  const auto row = registry_row(db, change.slot_template.slotId);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->pending_hash);
  const auto pos = store::find_name_position(on_disk->header.slots, change.slot_template.slotId);
  ASSERT_TRUE(pos);
  EXPECT_EQ(row->slot_hash, hash_key_slot(on_disk->header.slots[*pos]));

  // The old passphrase no longer opens the slot; the new one does.
  EXPECT_FALSE(open_key_slot_with_passphrase(*v.service, kDoctorName, kDoctorPass));
  v.passphrases["dr.petro"] = std::string(kNewDoctorPass);
  EXPECT_EQ(v.sign_in_checks(), "");
}

TEST(HeaderCommit, IdentityAndGenerationRules) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  // The smallest possible commit: it seals the member's slot again under the same key and template
  // and writes no audit entry. Passphrases stay valid, so the differences seen below come from the
  // identity and generation rules alone.
  const auto reseal = [&](Session& session) {
    const crypto::SecretKey32 key =
        crypto::clone_secret_key(session_state(session).member.slot_key);
    const store::KeySlot tmpl = session_state(session).member.key_slot;
    return commit_header(
        session,
        [&](store::VaultHeader& h) -> AppResult<std::vector<SlotChange>> {
          HV_TRY(SlotChange change, reseal_own_key_slot(session, h, key, tmpl));
          return std::vector<SlotChange>{change};
        },
        std::nullopt);
  };
  // Reads the header afresh at each call and returns it by value, so a test can alter the result
  // without touching the vault.
  auto disk = [&] { return store::read_vault_header(v.paths())->header; };

  // A header ahead of the session's copy: one more than the header's.
  store::VaultHeader ahead = disk();
  // If the session stands at generation 7, the file now says 12 and the commit must write 13.
  // Counting on from the session would give 8, which is lower than a header already written.
  ahead.generation += 5;
  ASSERT_TRUE(store::write_vault_header(v.paths(), ahead));
  auto done = reseal(s);
  ASSERT_TRUE(done) << describe(done.error());
  // Success without an entry: the commit was given std::nullopt in place of a draft.
  EXPECT_FALSE(done->has_value());
  EXPECT_EQ(session_state(s).vault.header.generation, ahead.generation + 1);
  EXPECT_EQ(v.sign_in_checks(), "");

  // The session's copy holding another genesis text: the header's genesis in
  // lower-case hex is accepted, and every written header carries that form.
  const auto put = [&](const store::VaultHeader& h) {
    auto bytes = store::encode_vault_header(h);
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    write_file(v.paths().header, text);
    write_file(v.paths().header_backup, text);
  };
  // One text that is no hex at all and one that has the form of a hash but another value in upper
  // case. Both are put only into the session's copy; the header on disk keeps the right genesis.
  for (std::string other : {std::string("something else"), std::string(64, 'A')}) {
    session_state(s).vault.header.genesis = other;
    done = reseal(s);
    ASSERT_TRUE(done) << describe(done.error());
    // The written text comes from the member's genesis_hash, so the session's wrong text reaches
    // neither the file nor the session's header after the commit.
    EXPECT_EQ(*disk().genesis, hv::to_hex(session_state(s).member.genesis_hash));
    EXPECT_EQ(*session_state(s).vault.header.genesis,
              hv::to_hex(session_state(s).member.genesis_hash));
  }
  EXPECT_EQ(v.sign_in_checks(), "");

  // Refusals that write nothing.
  const std::string before = read_file(v.paths().header);
  struct Spoil {
    const char* name;
    std::function<void(store::VaultHeader&)> spoil;
    std::string_view message;
  };
  // The first three cases change what identifies the vault and share one message. The last keeps
  // the identity but leaves no room for a higher generation, this time in the file and not in the
  // session as in the phase test.
  const std::vector<Spoil> spoils = {
      {"no genesis", [](store::VaultHeader& h) { h.genesis.reset(); }, refusal::kHeaderChanged},
      {"other vault",
       [](store::VaultHeader& h) { h.vaultId = "00000000-0000-4000-8000-000000000001"; },
       refusal::kHeaderChanged},
      {"demo flag", [](store::VaultHeader& h) { h.demo = !h.demo; }, refusal::kHeaderChanged},
      {"largest generation",
       [](store::VaultHeader& h) { h.generation = std::numeric_limits<std::uint64_t>::max(); },
       refusal::kGenerationOutOfRange},
  };
  for (const Spoil& sp : spoils) {
    SCOPED_TRACE(sp.name);
    store::VaultHeader h = disk();
    sp.spoil(h);
    // Written without the store's checks where they would refuse it.
    put(h);
    // The spoiled text as it stands before the attempt; a refused commit must not repair it or
    // overwrite it.
    const std::string text = read_file(v.paths().header);
    const store::VaultHeader session_header = session_state(s).vault.header;
    auto refused = reseal(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Integrity);
    EXPECT_EQ(refused.error().message(), sp.message);
    EXPECT_EQ(read_file(v.paths().header), text);
    EXPECT_EQ(session_state(s).vault.header, session_header);
    write_file(v.paths().header, before);
    write_file(v.paths().header_backup, before);
  }
}

// A vault.header from before one of the session's commits, put back while the
// session is open: written again with a higher generation, it would become
// current and take the added member's slot away for good (her registry entry
// stays, so she could not be added again under that user name).
TEST(HeaderCommit, AHeaderOlderThanTheSessionsIsRefusedAndNothingIsWritten) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  // Kept as bytes before add_staff commits, so it is a header the vault really had: well formed,
  // of the right vault, but one without the nurse's slot.
  const std::string older = read_file(v.paths().header);
  const domain::NewMember nurse{"nurse.iryna", "Ірина Медсестра", domain::Role::Nurse,
                                domain::Department::Surgery};
  constexpr std::string_view kNursePass = "Correct horse battery 99";
  auto added = add_staff(s, nurse, kNursePass);
  ASSERT_TRUE(added) << describe(added.error());
  // Read from the copy, which holds the same content as vault.header after a successful commit and
  // is left alone when the old bytes are put back.
  const std::string current = read_file(v.paths().header_backup);
  ASSERT_NE(current, older);
  const std::uint64_t generation = session_state(s).vault.header.generation;
  const std::uint64_t audit = [&] {
    store::VaultDb db = v.admin_db();
    return audit_count(db);
  }();

  // Only vault.header goes back in time. Locking the session commits the header once more, and
  // that commit has to notice that the file's generation is lower than the session's.
  write_file(v.paths().header, older);
  auto locked = lock_session(std::move(s));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), AppErrorKind::Integrity);
  EXPECT_EQ(locked.error().message(), refusal::kHeaderChanged);
  // Nothing written: both files as they were, the generation as the session
  // left it; only the lock's own entry was logged.
  EXPECT_EQ(read_file(v.paths().header), older);
  EXPECT_EQ(read_file(v.paths().header_backup), current);
  write_file(v.paths().header, current);  // the current header put back
  {
    store::VaultDb db = v.admin_db();
    // The database still has the generation of the commit that added the nurse, so the current
    // header fits it again as soon as it is put back.
    EXPECT_EQ(stored_generation(db), generation);
    EXPECT_EQ(audit_count(db), audit + 1);
  }
  // The member added in the session still signs in.
  v.passphrases.emplace(nurse.username, kNursePass);
  EXPECT_EQ(v.sign_in_checks(), "");
  EXPECT_EQ(v.unlock_all(), "");
}

// The same put-back header left in place after the refused lock: every
// member signs in from vault.header.bak, which agrees with the database, and
// the first sign-in writes vault.header back from it at once. Whoever signs
// in first (the member the old header lacks, or one it holds at an older
// generation) takes the copy.
TEST(HeaderCommit, APutBackHeaderGivesWayToItsSoundCopyAtSignIn) {
  const domain::NewMember nurse{"nurse.iryna", "Ірина Медсестра", domain::Role::Nurse,
                                domain::Department::Surgery};
  constexpr std::string_view kNursePass = "Correct horse battery 99";
  // The nurse has no slot in the old vault.header and the admin has one there, so the two rounds
  // reach the copy by different ways: a name not found, and a slot found in an outdated header.
  for (const std::string_view first : {std::string_view(nurse.username), kAdminName}) {
    SCOPED_TRACE(first);
    CommitVault v;
    Session s = v.session_of(kAdminName);
    const std::string older = read_file(v.paths().header);
    ASSERT_TRUE(add_staff(s, nurse, kNursePass));
    const std::string current = read_file(v.paths().header_backup);
    write_file(v.paths().header, older);
    auto locked = lock_session(std::move(s));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), refusal::kHeaderChanged);
    // The refused lock must leave the old header in place, or the sign-in below would have nothing
    // to recover from.
    ASSERT_EQ(read_file(v.paths().header), older);
    v.passphrases.emplace(nurse.username, kNursePass);

    auto signed_in = v.sign_in(first, v.passphrases.at(std::string(first)));
    ASSERT_TRUE(signed_in) << why(signed_in);
    EXPECT_EQ(read_file(v.paths().header), current) << "written back at sign-in";
    EXPECT_EQ(read_file(v.paths().header_backup), current);
    // Refers into the open session, so it may be used only until the session is moved into
    // lock_session below.
    const std::vector<IntegrityAlert>& alerts = session_state(*signed_in).book.alerts.list();
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts[0].code, "header_from_backup");
    {
      // Audited as the recovered header and its alert, whose detail is the code.
      store::VaultRepo repo(session_state(*signed_in).vault.store);
      auto page = repo.select_audit_page_before(std::nullopt, 10);
      ASSERT_TRUE(page);
      std::set<std::string> details;
      bool recovered = false;
      for (const store::AuditRow& row : *page) {
        recovered = recovered || row.action == "vault.header_recovered";
        if (row.action == "integrity.alert" && row.detail) details.insert(*row.detail);
      }
      EXPECT_TRUE(recovered);
      EXPECT_TRUE(details.contains("header_from_backup"));
    }
    // The lock refused before now succeeds, because the sign-in has made vault.header current
    // again.
    ASSERT_TRUE(lock_session(std::move(*signed_in)));
    EXPECT_EQ(read_file(v.paths().header), read_file(v.paths().header_backup));
    EXPECT_EQ(v.sign_in_checks(), "");
    EXPECT_EQ(v.unlock_all(), "");
  }
}

// Without a copy that agrees with the database the refusals stand: the old
// header in both files (or a copy behind the database) keeps the members it
// holds out with its refusal, and the member it lacks is an unknown name.
TEST(HeaderCommit, APutBackHeaderWithoutASoundCopyIsStillRefused) {
  const domain::NewMember nurse{"nurse.iryna", "Ірина Медсестра", domain::Role::Nurse,
                                domain::Department::Surgery};
  constexpr std::string_view kNursePass = "Correct horse battery 99";
  CommitVault v;
  Session s = v.session_of(kAdminName);
  const std::string older = read_file(v.paths().header);
  ASSERT_TRUE(add_staff(s, nurse, kNursePass));
  // This lock succeeds and leaves the database at the newest generation. Putting the old bytes
  // into both files afterwards means that no file agrees with it.
  ASSERT_TRUE(lock_session(std::move(s)));
  write_file(v.paths().header, older);
  write_file(v.paths().header_backup, older);

  auto admin = v.sign_in(kAdminName, kAdminPass);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().kind(), AppErrorKind::Integrity);
  // The old header does hold the admin's slot, so the name is found and the refusal can say that
  // the header is too old.
  EXPECT_EQ(admin.error().message(), unlock_refusal::kHeaderOlder);
  auto member = v.sign_in(nurse.username, kNursePass);
  ASSERT_FALSE(member);
  // The nurse's slot is in neither file, so her correct passphrase gets the same answer as an
  // unknown name and no hint at the outdated header.
  EXPECT_EQ(member.error().kind(), AppErrorKind::WrongCredentials);
  EXPECT_EQ(read_file(v.paths().header), older);
  EXPECT_EQ(read_file(v.paths().header_backup), older);
}

// The exception passes through commit_header to the caller. The session, the file and the header
// lock must then be as if the commit had not been tried.
TEST(HeaderCommit, AnEditThatThrowsLeavesNothingBehindAndTheLockFree) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  const store::VaultHeader session_header = session_state(s).vault.header;
  const std::string before = read_file(v.paths().header);
  EXPECT_THROW((void)commit_header(
                   s,
                   [](store::VaultHeader& h) -> AppResult<std::vector<SlotChange>> {
                     // Damages the header handed to the edit before throwing. If the edit worked
                     // directly on the session's header, the comparison below would find its slots
                     // gone.
                     h.slots.clear();
                     throw std::runtime_error("edit failed");
                   },
                   std::nullopt),
               std::runtime_error);
  EXPECT_EQ(session_state(s).vault.header, session_header);
  EXPECT_EQ(read_file(v.paths().header), before);
  // The header lock is free again: the next commit runs.
  NewPassphrase change = new_passphrase(s, kNewDoctorPass);
  ASSERT_TRUE(
      commit_header_for_passphrase_change(s, change.key, change.slot_template, changed_draft(s)));
}

TEST(HeaderCommit, DamagedPrimaryIsReadFromTheCopyAndBothAreWritten) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  // No longer parses as a header, while vault.header.bak stays intact; the commit has to take its
  // starting point from the copy.
  write_file(v.paths().header, "{ not a header");
  NewPassphrase change = new_passphrase(s, kNewDoctorPass);
  auto done =
      commit_header_for_passphrase_change(s, change.key, change.slot_template, changed_draft(s));
  ASSERT_TRUE(done) << describe(done.error());
  EXPECT_EQ(read_file(v.paths().header), read_file(v.paths().header_backup));
  auto loaded = store::read_vault_header(v.paths());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->from_backup);
}

TEST(HeaderCommit, StagingAChangedSlotWithoutRegistryRowIsNotFoundBeforeAnyWrite) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  {
    store::VaultDb db = v.admin_db();
    // The registry is keyed by the raw id bytes, the header by their hex text, so the id is
    // converted before the row can be deleted.
    SlotId id{};
    ASSERT_TRUE(hv::parse_hex(session_state(s).member.key_slot.slotId, id));
    store::VaultRepo repo(db);
    ASSERT_TRUE(repo.delete_slot_registry_row(store::ByteString(id.begin(), id.end())));
  }
  const std::string before = read_file(v.paths().header);
  NewPassphrase change = new_passphrase(s, kNewDoctorPass);
  auto refused =
      commit_header_for_passphrase_change(s, change.key, change.slot_template, changed_draft(s));
  ASSERT_FALSE(refused);
  // Asserted and not merely expected, because store_error() below is meant only for an error of
  // the Storage kind.
  ASSERT_EQ(refused.error().kind(), AppErrorKind::Storage);
  EXPECT_EQ(refused.error().store_error().kind(), store::StoreErrorKind::NotFound);
  EXPECT_EQ(read_file(v.paths().header), before);
}

// Calls reseal_own_key_slot directly on a copy of the header, so no commit runs and no file is
// written.
TEST(HeaderCommit, ResealRefusesAMissingOrMalformedSlot) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  store::VaultHeader h = session_state(s).vault.header;
  store::KeySlot tmpl = session_state(s).member.key_slot;
  // 64 hex digits, so the id is well formed and the refusal can only come from the header holding
  // no such slot.
  tmpl.slotId = std::string(64, 'f');
  auto missing = reseal_own_key_slot(s, h, session_state(s).member.slot_key, tmpl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), refusal::kSlotMissing);
  // One digit short, the right length with a letter that is not hex, and valid hex that is one
  // byte too long.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'g'), std::string(66, 'a')}) {
    // The header's slot gets the same bad id as the template, so the lookup finds it and the
    // malformed id is what decides; otherwise the answer would be kSlotMissing again.
    h.slots[0].slotId = bad;
    tmpl.slotId = bad;
    auto malformed = reseal_own_key_slot(s, h, session_state(s).member.slot_key, tmpl);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), refusal::kMalformedSlot) << bad;
  }
}

TEST(HeaderCommit, SpentRecoveryGrantLeavesAtTheFirstCommit) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  ASSERT_TRUE(session_state(s).vault.header.recovery);
  const std::string principal = session_state(s).vault.header.recovery->recipient;
  auto id = domain::parse_staff_id(principal);
  ASSERT_TRUE(id);
  // Not spent: it stays.
  NewPassphrase first = new_passphrase(s, "the admin's second passphrase");
  ASSERT_TRUE(commit_header_for_passphrase_change(s, first.key, first.slot_template, std::nullopt));
  EXPECT_TRUE(store::read_vault_header(v.paths())->header.recovery);
  // Spent: the next commit drops it.
  session_state(s).replayed.retired_principals.insert(*id);
  NewPassphrase second = new_passphrase(s, "the admin's third passphrase");
  ASSERT_TRUE(
      commit_header_for_passphrase_change(s, second.key, second.slot_template, std::nullopt));
  EXPECT_FALSE(store::read_vault_header(v.paths())->header.recovery);
  EXPECT_FALSE(session_state(s).vault.header.recovery);
}

TEST(HeaderCommit, GrantsReplaceTheSameKeySetOnly) {
  CommitVault v;
  Session s = v.session_of(kDoctorName);
  const std::string nurse = "00000000-0000-4000-8000-0000000000a1";
  // The tag fills both byte fields, so two grants for the same recipient and key set can still be
  // told apart.
  const auto grant = [&](std::uint8_t keys, std::uint8_t tag) {
    return store::KeyGrant{nurse, keys, std::vector<std::uint8_t>(32, tag),
                           std::vector<std::uint8_t>(64, tag)};
  };
  std::optional<AuditReplay> replay;
  ASSERT_TRUE(commit_header_for_grant(s, grant(4, 1), replay, std::nullopt));
  // The commit fills the caller's replay, and the same variable is passed to the later calls.
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->failure);
  ASSERT_TRUE(commit_header_for_grant(s, grant(4, 2), replay, std::nullopt));
  // Key set 6 differs from 4, so this grant is added beside the earlier one; the one before it
  // replaced its predecessor because recipient and key set were both the same.
  ASSERT_TRUE(commit_header_for_grant(s, grant(6, 3), replay, std::nullopt));
  std::vector<store::KeyGrant> to_nurse;
  const store::VaultHeader written = store::read_vault_header(v.paths())->header;
  // Grants to other recipients may be in the header too, so only the nurse's are counted.
  for (const auto& g : written.grants) {
    if (g.recipient == nurse) to_nurse.push_back(g);
  }
  ASSERT_EQ(to_nurse.size(), 2u);
  EXPECT_EQ(to_nurse[0], grant(4, 2));
  EXPECT_EQ(to_nurse[1], grant(6, 3));
  EXPECT_EQ(v.sign_in_checks(), "");
}

TEST(HeaderCommit, NewMemberUnderATakenNameIsRefusedButTheReplayIsHanded) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  NewMemberSlot member;
  member.profile.username = "dr.petro";
  member.slot = session_state(s).member.key_slot;
  // A slot id of its own, so the taken user name is the only conflict with the existing members.
  member.slot.slotId = std::string(64, 'c');
  std::optional<AuditReplay> replay;
  const std::string before = read_file(v.paths().header);
  auto refused = commit_header_for_new_member(s, member, replay, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::Invalid);
  EXPECT_EQ(refused.error().field(), "username");
  EXPECT_EQ(refused.error().reason(), "already taken");
  // The replay is what the name is checked against, and the caller receives it even when the
  // commit is refused.
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->staff_registry.size(), 2u);
  EXPECT_EQ(read_file(v.paths().header), before);
}

TEST(HeaderCommit, NewMemberRowHoldsAZeroHashUntilConfirmed) {
  CommitVault v;
  Session s = v.session_of(kAdminName);
  NewMemberSlot member;
  member.profile.username = "nurse.iryna";
  // Makes the staff id differ from the existing members'; the slot itself is borrowed from the
  // admin and given new ids below.
  member.staff_id.uuid.bytes[0] = 0x77;
  member.slot = session_state(s).member.key_slot;
  member.slot.staffId = domain::format_entity_id(member.staff_id);
  member.slot_id.fill(0xCD);
  member.slot.slotId = hv::to_hex(member.slot_id);
  // Must come after both ids are set, because the hash is taken over the slot as it will be
  // written.
  member.slot_hash = hash_key_slot(member.slot);
  std::optional<AuditReplay> replay;
  hv::fault::ScopedDisarm disarm;
  // Stops the commit after the row is staged and both files are written. The fault fires once, so
  // the second commit below passes without a disarm.
  hv::fault::arm_fail("session.header_commit.confirming", EIO);
  ASSERT_FALSE(commit_header_for_new_member(s, member, replay, std::nullopt));
  {
    store::VaultDb db = v.admin_db();
    const auto row = registry_row(db, member.slot.slotId);
    ASSERT_TRUE(row);
    // No slot has been confirmed for this row yet, so the confirmed hash is all zeros and the real
    // one is only pending.
    EXPECT_EQ(row->slot_hash, store::Bytes32{});
    EXPECT_EQ(row->pending_hash, member.slot_hash);
  }
  // A second commit for the same slot id deletes the row first.
  auto done = commit_header_for_new_member(s, member, replay, std::nullopt);
  ASSERT_TRUE(done) << describe(done.error());
  store::VaultDb db = v.admin_db();
  const auto row = registry_row(db, member.slot.slotId);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->slot_hash, member.slot_hash);
  EXPECT_FALSE(row->pending_hash);
  const auto& slots = session_state(s).vault.header.slots;
  EXPECT_EQ(slots.back().slotId, member.slot.slotId);
  // The failed commit had already written this slot to the files the second one starts from, so
  // the edit has to replace it; a plain append would give two.
  EXPECT_EQ(std::count_if(slots.begin(), slots.end(),
                          [&](const store::KeySlot& k) { return k.slotId == member.slot.slotId; }),
            1);
  EXPECT_EQ(v.sign_in_checks(), "");
}

TEST(HeaderCommit, ListEdits) {
  // The last argument fills the 32-byte field and serves as a mark that shows which grants
  // survive.
  const auto g = [](std::string r, std::uint8_t keys, std::uint8_t enc) {
    return store::KeyGrant{std::move(r), keys, std::vector<std::uint8_t>(32, enc), {}};
  };
  // Recipient "a" appears with key set 4 twice and with 6 once, so an edit that stops at the first
  // match or ignores the key set gives a wrong list.
  std::vector<store::KeyGrant> grants = {g("a", 4, 1), g("b", 4, 2), g("a", 6, 3), g("c", 4, 4),
                                         g("a", 4, 5)};
  auto superseded = grants;
  // Both grants of "a" with key set 4 go, the first and the last in the list; the one with 6
  // stays, and the order of the rest is kept.
  remove_superseded_grants(superseded, "a", 4);
  EXPECT_EQ(superseded, (std::vector<store::KeyGrant>{g("b", 4, 2), g("a", 6, 3), g("c", 4, 4)}));

  auto rotated = grants;
  // Naming a recipient is not enough: the grant of "a" with key set 6 survives, while those of "a"
  // and "c" with 4 are removed.
  remove_clinical_grants_of(rotated, {"a", "c"});
  EXPECT_EQ(rotated, (std::vector<store::KeyGrant>{g("b", 4, 2), g("a", 6, 3)}));

  auto examined = grants;
  // With the flag false, only the grant of "a" whose 32 bytes are in the given list goes, here the
  // one marked 3.
  remove_taken_up_grants(examined, "a", {std::vector<std::uint8_t>(32, 3)}, false);
  EXPECT_EQ(examined,
            (std::vector<store::KeyGrant>{g("a", 4, 1), g("b", 4, 2), g("c", 4, 4), g("a", 4, 5)}));
  auto holding = grants;
  // With the flag true and an empty list, the key set decides instead: the grants of "a" with 4
  // go, the one with 6 stays.
  remove_taken_up_grants(holding, "a", {}, true);
  EXPECT_EQ(holding, (std::vector<store::KeyGrant>{g("b", 4, 2), g("a", 6, 3), g("c", 4, 4)}));

  std::vector<store::KeySlot> slots(3);
  slots[0].slotId = "x";
  slots[1].slotId = "y";
  slots[2].slotId = "x";
  // Removes all slots with the id, not just the first: "x", "y", "x" leaves "y" alone.
  remove_key_slot_by_id(slots, "x");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].slotId, "y");
}

}  // namespace
}  // namespace hv::app
