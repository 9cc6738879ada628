// The restore journal: replacing the vault folder, recovering at start after
// a crash at every step, the retry loop, and pruning.

#include "vault_fixture.hpp"

#include <hv/app/vault/restore_journal.hpp>
#include <hv/base/fault.hpp>
#include <hv/store/header.hpp>
#include <hv/test_support/kill_points.hpp>
#include "forms/backup_forms.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

namespace hv::app {
namespace {

using namespace vault_testing;

// Vault folders are built on disk with a marker text in each, a replacement or a recovery is run
// on them, and the markers then show which folder ended up where. A replacement is two renames
// with a journal around them: the live vault goes to a named folder under vault.replaced, then the
// waiting copy takes its place. Faults are injected by point name, and a skip count picks which of
// the two renames is hit. Armed faults and the retry pause are shared by the whole process, so
// folders are prepared before arming, and the fixture restores the pause after a test.
constexpr std::string_view kVaultId = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A vault folder whose header validates, with a marker file.
void make_vault(const fs::path& dir, std::string_view marker, std::uint64_t generation = 1,
                std::string_view vault_id = kVaultId,
                std::optional<std::string> genesis = std::string(64, 'a')) {
  // Missing parents are created too, so a vault can be placed under vault.replaced before that
  // folder exists.
  fs::create_directories(dir);
  store::VaultHeader h;
  h.vaultId = std::string(vault_id);
  h.genesis = std::move(genesis);
  h.generation = generation;
  // No test here signs in, so the salt and the sealed part can hold filler bytes.
  store::KeySlot slot;
  slot.slotId = std::string(64, 'b');
  slot.staffId = "00000000-0000-4000-8000-000000000001";
  slot.kdf = {19456, 2, 1};
  slot.salt.assign(16, 1);
  slot.sealed.assign(211, 2);
  h.slots.push_back(slot);
  // A failed assertion leaves only this helper, not the calling test, which then goes on without
  // the marker.
  ASSERT_TRUE(store::write_vault_header(store::resolve_vault_paths(dir), h));
  write_file(dir / "marker", marker);
}

// Members are initialised in the order they are declared: the temporary folder first, then the
// vault path, then the three paths derived from it. The disarm guard stands first and is therefore
// destroyed last.
struct JournalFixture : ::testing::Test {
  hv::fault::ScopedDisarm disarm;
  TempDir tmp;
  fs::path dir = tmp.path() / "vault";
  fs::path restore = restore_folder_path(dir);
  fs::path journal = restore_journal_path(dir);
  fs::path replaced = replaced_folder_path(dir);
  // A fixed time makes the front part of generated folder names predictable; only the eight hex
  // digits differ between runs.
  hv::Timestamp now{1'740'824'100, 0};  // 2025-03-01T10:15:00Z

  // Without the zero pause, the tests that use up 21 attempts would sleep between them. The
  // setting outlives the fixture, so TearDown has to put the normal pause back.
  void SetUp() override { set_rename_retry_pause(std::chrono::milliseconds(0)); }
  void TearDown() override { set_rename_retry_pause(kRenameRetryPause); }

  // A missing folder sets the error code and gives an empty list instead of throwing. Directory
  // order is unspecified, so the names are sorted before tests compare them.
  std::vector<std::string> replaced_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(replaced, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs the start-up recovery alone, without opening a service on the folder.
  AppResult<void> recover() { return apply_restore_journal(store::resolve_vault_paths(dir), now); }
};

TEST_F(JournalFixture, ReplacedNamesAndTheirValidation) {
  auto name = make_replaced_name(now);
  HV_ASSERT_OK(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("20250301T101500Z-[0-9a-f]{8}"))) << *name;
  // A generated name has 16 + 1 + 8 = 25 characters, so with the prefix it has 33, inside the
  // limit of 64.
  EXPECT_TRUE(is_valid_replaced_name("discard-" + *name));
  EXPECT_TRUE(is_valid_replaced_name(std::string(64, 'A')));
  EXPECT_FALSE(is_valid_replaced_name(std::string(65, 'A')));
  EXPECT_FALSE(is_valid_replaced_name(""));
  // Dots, slashes and underscores are refused, so a name taken from a journal can't lead out of
  // the replaced folder when it is appended to that path.
  EXPECT_FALSE(is_valid_replaced_name("a.b"));
  EXPECT_FALSE(is_valid_replaced_name("../x"));
  EXPECT_FALSE(is_valid_replaced_name("a_b"));
  EXPECT_EQ(restore.filename(), "vault.restore");
  EXPECT_EQ(journal.filename(), "vault.journal");
  EXPECT_EQ(replaced.filename(), "vault.replaced");
}

TEST_F(JournalFixture, ReplacementMovesTheVaultAsideAndTheCopyIn) {
  make_vault(dir, "old");
  make_vault(restore, "new");
  {
    // The inner scope ends the copy's lifetime first, so the checks below see the disk as it is
    // after its destructor has run.
    RestoreCopy copy(restore);
    HV_ASSERT_OK(replace_vault_with_copy(dir, copy, now, ""));
  }
  EXPECT_EQ(read_file(dir / "marker"), "new");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(restore));
  const auto names = replaced_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("20250301T101500Z-[0-9a-f]{8}")));
  EXPECT_EQ(read_file(replaced / names[0] / "marker"), "old");

  // Without a live vault there is nothing to move aside.
  fs::remove_all(dir);
  make_vault(restore, "newer");
  RestoreCopy copy(restore);
  HV_ASSERT_OK(replace_vault_with_copy(dir, copy, now, "discard-"));
  EXPECT_EQ(read_file(dir / "marker"), "newer");
  // Still just the folder from the first replacement: the discard- prefix would show up only if a
  // vault had been moved aside.
  EXPECT_EQ(replaced_names().size(), 1u);
}

// Runs a replacement in a child killed at the (skip + 1)-th matching point.
int replace_in_child(const fs::path& dir, const char* point, std::uint64_t skip,
                     hv::Timestamp now) {
  // The result is a wait status. A child that gets past the kill point leaves through _exit with 0
  // or 4, which the caller can tell from death by a signal.
  return ::hv::test_support::in_child([&] {
    set_rename_retry_pause(std::chrono::milliseconds(0));
    // Armed in the child, so the parent's faults are untouched. With store.rename and a skip of 1,
    // the move aside passes and the child dies at the move of the copy.
    hv::fault::arm_kill(point, skip);
    RestoreCopy copy(restore_folder_path(dir));
    auto r = replace_vault_with_copy(dir, copy, now, "");
    ::_exit(r ? 0 : 4);
  });
}

TEST_F(JournalFixture, AKillAfterEveryStepIsFinishedAtTheNextStart) {
  const struct {
    const char* point;
    std::uint64_t skip;
    const char* state;  // what the crash leaves
  } steps[] = {
      {"backup.replace.journal_written", 0, "journal written, nothing renamed"},
      {"store.rename", 0, "about to move the vault aside"},
      {"backup.replace.moved_aside", 0, "vault aside, copy not yet in"},
      {"store.rename", 1, "about to move the copy in"},
      {"backup.replace.moved_in", 0, "both renamed, journal still there"},
      {"backup.replace.journal_removed", 0, "journal removed"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    // Each step needs the same starting state, whatever the previous crash and recovery left
    // behind.
    fs::remove_all(tmp.path() / "vault");
    fs::remove_all(restore);
    fs::remove_all(replaced);
    fs::remove(journal);
    make_vault(dir, "old");
    make_vault(restore, "new");
    const int status = replace_in_child(dir, s.point, s.skip, now);
    // A normal exit would mean that the point was not reached and the step tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string named;
    // After the last step the journal is already gone. The name then stays empty and the
    // comparison with it is skipped below.
    if (fs::exists(journal)) {
      auto j = decode_restore_journal(read_file(journal));
      ASSERT_TRUE(j);
      ASSERT_TRUE(j->replaced);
      named = *j->replaced;
    }
    auto service = open_service(dir, std::make_shared<FakeClock>());
    HV_ASSERT_OK(service);
    // Recovery goes forward even from the first step, where nothing had been renamed yet, because
    // the copy is still waiting in the restore folder.
    EXPECT_EQ(read_file(dir / "marker"), "new") << "the copy is in place";
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(restore));
    const auto names = replaced_names();
    ASSERT_EQ(names.size(), 1u);
    if (!named.empty()) {
      EXPECT_EQ(names[0], named) << "moved aside under the journal's name";
    }
    EXPECT_EQ(read_file(replaced / names[0] / "marker"), "old");
  }
}

// The blocks build on each other: the vault and the replaced folders left by one are the starting
// state of the next, so their order matters.
TEST_F(JournalFixture, StartUpTableRows) {
  const auto journal_naming = [&](std::optional<std::string> name) {
    write_file(journal, encode_restore_journal(Journal{std::move(name)}));
  };
  {
    SCOPED_TRACE("copy and vault, the named copy exists already: a fresh name");
    make_vault(dir, "live");
    make_vault(restore, "copy");
    make_vault(replaced / "taken", "earlier");
    journal_naming("taken");
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "copy");
    // The earlier folder, plus a new one for the vault that was live until now.
    EXPECT_EQ(replaced_names().size(), 2u);
    EXPECT_EQ(read_file(replaced / "taken" / "marker"), "earlier");
  }
  fs::remove_all(replaced);
  {
    SCOPED_TRACE("copy and vault, an invalid name: a fresh name");
    make_vault(restore, "copy2");
    journal_naming("../escape");
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "copy2");
    const auto names = replaced_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(is_valid_replaced_name(names[0]));
    // Appended to the replaced folder, this name would resolve to a folder next to the vault.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  }
  {
    SCOPED_TRACE("no copy, no vault, the named copy exists: roll back");
    fs::remove_all(dir);
    const std::string name = replaced_names()[0];
    journal_naming(name);
    HV_ASSERT_OK(recover());
    // The second block moved the vault marked "copy" aside when "copy2" went in, so that is the
    // one that returns.
    EXPECT_EQ(read_file(dir / "marker"), "copy");
    EXPECT_TRUE(replaced_names().empty());
  }
  {
    SCOPED_TRACE("no copy, vault present: the replacement had completed");
    journal_naming("whatever");
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "copy");
    EXPECT_FALSE(fs::exists(journal));
  }
  {
    SCOPED_TRACE("no copy, no vault, nothing named: nothing");
    fs::remove_all(dir);
    journal_naming(std::nullopt);
    HV_ASSERT_OK(recover());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(journal));
  }
  {
    SCOPED_TRACE("copy, no vault, null name: finish");
    make_vault(restore, "first");
    journal_naming(std::nullopt);
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "first");
  }
  {
    SCOPED_TRACE("65 characters name no folder");
    make_vault(restore, "second");
    // Written as raw text, so the encoder plays no part. The name is one character over the limit,
    // and the vault "first" is still live.
    write_file(journal, "{\"replaced\":\"" + std::string(65, 'a') + "\"}");
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "second");
  }
}

TEST_F(JournalFixture, AnUnusableJournalKeepsTheCopyAside) {
  make_vault(restore, "unverified");
  write_file(journal, "not json");
  auto service = open_service(dir, std::make_shared<FakeClock>());
  HV_ASSERT_OK(service);
  EXPECT_FALSE(fs::exists(dir)) << "the service starts with no vault";
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(restore));
  const auto names = replaced_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(replaced / names[0] / "marker"), "unverified");
  // The service is dropped before the folders it was opened on are changed again.
  service->reset();

  // A journal that is a folder is unusable too, and removed.
  fs::create_directories(journal / "inner");
  make_vault(dir, "live");
  make_vault(restore, "copy");
  // Here the unusable journal meets a live vault: the copy is deleted, whereas above, with no
  // vault, it was kept under vault.replaced.
  HV_ASSERT_OK(recover());
  EXPECT_EQ(read_file(dir / "marker"), "live") << "with a live vault nothing is renamed";
  // The inner folder makes this one non-empty, so removing it takes a recursive delete.
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(restore)) << "the leftover copy is removed";
}

TEST_F(JournalFixture, RenameFailuresAtEveryAttemptCount) {
  // The move-in fails `k` times: up to 20 failures the 21st attempt
  // succeeds; 21 failures put the old vault back.
  for (std::uint64_t k = 0; k <= 21; ++k) {
    SCOPED_TRACE(k);
    fs::remove_all(dir);
    fs::remove_all(replaced);
    make_vault(dir, "old");
    make_vault(restore, "new");
    hv::fault::disarm_all();
    // The skip lets the move aside through, so the failures hit the copy's move. At k = 21 they
    // are used up exactly when the old vault is moved back. Zero must not be armed: a count of 0
    // still makes renames fail, as the last block needs.
    if (k > 0) hv::fault::arm_fail("store.rename", EBUSY, /*skip=*/1, /*times=*/k);
    RestoreCopy copy(restore);
    auto r = replace_vault_with_copy(dir, copy, now, "");
    if (k < 21) {
      HV_ASSERT_OK(r);
      EXPECT_EQ(read_file(dir / "marker"), "new");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppErrorKind::Storage);
      EXPECT_EQ(r.error().store_error().io_error(), std::errc::device_or_resource_busy);
      EXPECT_EQ(read_file(dir / "marker"), "old") << "the old vault is back";
      // With a journal left here, the next start would finish the replacement if it also found the
      // copy.
      EXPECT_FALSE(fs::exists(journal));
      EXPECT_TRUE(replaced_names().empty());
    }
  }
  fs::remove_all(restore);
  {
    SCOPED_TRACE("neither the copy nor the old vault can move: all stays for the next start");
    fs::remove_all(dir);
    make_vault(dir, "old");
    make_vault(restore, "new");
    hv::fault::disarm_all();
    // 42 is 21 attempts to move the copy in and 21 to move the old vault back, after the one
    // rename that is let through.
    hv::fault::arm_fail("store.rename", EBUSY, 1, 42);
    {
      RestoreCopy copy(restore);
      EXPECT_FALSE(replace_vault_with_copy(dir, copy, now, ""));
    }
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(restore)) << "the copy is kept";
    // The old vault is still under its replaced name, so for now no vault is live; the kept
    // journal lets the recovery below finish.
    EXPECT_FALSE(fs::exists(dir));
    hv::fault::disarm_all();
    HV_ASSERT_OK(recover());
    EXPECT_EQ(read_file(dir / "marker"), "new");
  }
  {
    SCOPED_TRACE("moving the vault aside fails: the journal goes, the vault stays");
    make_vault(restore, "newer");
    hv::fault::arm_fail("store.rename", EACCES, 0, 0);
    RestoreCopy copy(restore);
    EXPECT_FALSE(replace_vault_with_copy(dir, copy, now, ""));
    hv::fault::disarm_all();
    // "new" is what the recovery in the block above put in place.
    EXPECT_EQ(read_file(dir / "marker"), "new");
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST_F(JournalFixture, TheRetryPauseIsTakenBeforeEachRetry) {
  set_rename_retry_pause(std::chrono::milliseconds(5));
  // 20 failures with 5 ms after each make at least 100 ms. Only the lower bound is checked, since
  // a sleep may last longer.
  hv::fault::arm_fail("store.rename", EBUSY, 0, 20);
  write_file(tmp.path() / "a", "x");
  const auto start = std::chrono::steady_clock::now();
  auto r = rename_with_retries(tmp.path() / "a", tmp.path() / "b");
  const auto took = std::chrono::steady_clock::now() - start;
  HV_ASSERT_OK(r);
  EXPECT_GE(took, std::chrono::milliseconds(100)) << "20 pauses before the 21st attempt";
  EXPECT_EQ(read_file(tmp.path() / "b"), "x");
  hv::fault::arm_fail("store.rename", ENOSPC, 0, 21);
  auto failed = rename_with_retries(tmp.path() / "b", tmp.path() / "c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, std::errc::no_space_on_device);
  // Tells the caller that the error came before the rename took effect.
  EXPECT_FALSE(failed.error().renamed);
}

TEST_F(JournalFixture, ARotatedCopySwappedInPrunesThePreviousVault) {
  make_vault(dir, "generation 1", 1);
  make_vault(restore, "generation 2", 2);
  // Older than the incoming vault, yet it must survive, because its name lacks the discard-
  // prefix.
  make_vault(replaced / "20250301T101500Z-0000000a", "restored aside", 1);
  auto service = open_service(dir, std::make_shared<FakeClock>());
  HV_ASSERT_OK(service);
  // The service's start removed the leftover restore folder; prepare it again.
  make_vault(restore, "generation 2", 2);
  hv::fault::start_counting();
  RestoreCopy copy(restore);
  HV_ASSERT_OK(swap_in_rotated_vault(**service, copy, now));
  EXPECT_EQ(read_file(dir / "marker"), "generation 2");
  // Four points: journal written, vault moved aside, copy moved in, journal removed.
  EXPECT_EQ(hv::fault::count_reached("backup.replace.*"), 4u);
  // The discard- folder of generation 1 was pruned; the restore's stays.
  EXPECT_EQ(replaced_names(), std::vector<std::string>{"20250301T101500Z-0000000a"});
}

// A folder goes only if its name starts with discard-, its header is readable and has the live
// vault's id, its generation is lower, and its genesis is equal or absent. Against generation 5,
// the folders ending in 1 and 5 meet this; the others each miss one condition.
TEST_F(JournalFixture, PruningRemovesOnlyOlderDiscardedCopiesOfTheLiveVault) {
  make_vault(dir, "live", 5);
  make_vault(replaced / "discard-20250301T101500Z-00000001", "older", 4);
  make_vault(replaced / "discard-20250301T101500Z-00000002", "same generation", 5);
  make_vault(replaced / "discard-20250301T101500Z-00000003", "other vault", 1,
             "11111111-2222-4333-8444-555555555555");
  make_vault(replaced / "discard-20250301T101500Z-00000004", "other chain", 1, kVaultId,
             std::string(64, 'c'));
  make_vault(replaced / "discard-20250301T101500Z-00000005", "no genesis", 2, kVaultId,
             std::nullopt);
  make_vault(replaced / "20250301T101500Z-00000006", "restored aside", 1);
  fs::create_directories(replaced / "discard-unreadable");
  prune_replaced_vaults(store::resolve_vault_paths(dir));
  // In sorted order, as replaced_names returns them: digits come before letters.
  const std::vector<std::string> expected = {
      "20250301T101500Z-00000006", "discard-20250301T101500Z-00000002",
      "discard-20250301T101500Z-00000003", "discard-20250301T101500Z-00000004",
      "discard-unreadable"};
  EXPECT_EQ(replaced_names(), expected);
}

}  // namespace
}  // namespace hv::app
