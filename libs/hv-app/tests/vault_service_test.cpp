/*
 * Checks the numbering and texts of the application errors, the system clock's local date, and
 * what opening a vault path does to its neighbours on disk. The opening tests use a temporary
 * folder where the lock, staging, restore and journal entries sit beside the vault folder and
 * share its name. A successful open holds the lock and has cleared leftovers or finished a
 * journalled restore by the time it returns.
 */
#include "vault_fixture.hpp"

#include <hv/app/vault/restore_journal.hpp>
#include <hv/base/fault.hpp>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace hv::app {
namespace {

using namespace vault_testing;

// The row index is the expected numeric value, from NoVault at 0 to Crypto at 15, so reordering
// the enumerators or inserting one between them fails here.
TEST(VaultError, KindsKeepTheirPositionsAndCodes) {
  const std::pair<AppErrorKind, std::string_view> table[] = {
      {AppErrorKind::NoVault, "no_vault"},
      {AppErrorKind::AlreadyOpen, "already_open"},
      {AppErrorKind::InUse, "in_use"},
      {AppErrorKind::RestoreInterrupted, "restore_interrupted"},
      {AppErrorKind::VaultExists, "vault_exists"},
      {AppErrorKind::WrongCredentials, "wrong_credentials"},
      {AppErrorKind::KeysChanged, "keys_changed"},
      {AppErrorKind::Throttled, "throttled"},
      {AppErrorKind::Locked, "locked"},
      {AppErrorKind::Forbidden, "forbidden"},
      {AppErrorKind::BreakGlassRequired, "break_glass_required"},
      {AppErrorKind::NotFound, "not_found"},
      {AppErrorKind::Integrity, "integrity"},
      {AppErrorKind::Invalid, "invalid"},
      {AppErrorKind::Storage, "storage"},
      {AppErrorKind::Crypto, "crypto"},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(error_code(table[i].first), table[i].second);
  }
  const AppError t = AppError::throttled(42);
  EXPECT_EQ(t.retry_after_secs(), 42u);
  const AppError v = AppError::invalid("admin.role", "invalid");
  EXPECT_EQ(v.field(), "admin.role");
  EXPECT_EQ(v.reason(), "invalid");
  // Copy initialisation compiles only while AppError converts implicitly from store and crypto
  // errors; the crypto one must also keep its original kind.
  const AppError s = store::StoreError(store::StoreErrorKind::Corrupt);
  EXPECT_EQ(s.kind(), AppErrorKind::Storage);
  const AppError c = crypto::CryptoError(crypto::CryptoErrorKind::AuthenticationFailed);
  EXPECT_EQ(c.kind(), AppErrorKind::Crypto);
  EXPECT_EQ(c.crypto_error(), crypto::CryptoErrorKind::AuthenticationFailed);
}

// The system clock's date follows the time zone the process runs in, also
// when it changes while the process runs. POSIX zone texts need no zone data:
// "EET-2" is two hours east of UTC, "EST5" five hours west.
TEST(SystemClock, LocalDateFollowsTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv; nullopt records that
  // TZ was unset.
  const std::optional<std::string> original =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  const hv::Timestamp at{1'773'095'400, 0};  // 2026-03-09T22:30:00Z
  const SystemClock clock;
  struct Case {
    const char* zone;
    hv::CivilDate date;
  };
  // 22:30 UTC is 00:30 on the 10th two hours east and 17:30 on the 9th five hours west, so only
  // the middle row changes date.
  const Case cases[] = {
      {"UTC0", {2026, 3, 9}},
      {"EET-2", {2026, 3, 10}},
      {"EST5", {2026, 3, 9}},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    // No tzset call comes between setenv and this one, so the clock has to pick up the new zone
    // itself.
    EXPECT_EQ(clock.local_date(at), c.date) << c.zone;
  }
  if (original) {
    ::setenv("TZ", original->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // A clock without a zone of its own answers the UTC date.
  vault_testing::FakeClock fake(1'773'095'400'000ULL);
  EXPECT_EQ(fake.local_date(fake.now()), (hv::CivilDate{2026, 3, 9}));
}

TEST(VaultService, OpensOnAMissingFolderAndHoldsTheLockUntilDropped) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>();
  const fs::path dir = tmp.path() / "data" / "vault";
  auto first = open_service(dir, clock);
  HV_ASSERT_OK(first);
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "vault.lock"));
  EXPECT_FALSE(fs::exists(dir)) << "opening creates no vault";
  EXPECT_EQ((*first)->lock_holders(), 1);
  EXPECT_EQ((*first)->kdf_policy.default_kdf, kTinyPolicy.default_kdf);

  auto second = open_service(dir, clock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), AppErrorKind::AlreadyOpen);

  {
    // The copied share outlives the service: reset drops the first holder, and the lock stays
    // taken until this block ends. The open after the block succeeds only if that last share
    // released it.
    VaultLockShare session_share = (*first)->vault_lock;
    EXPECT_EQ((*first)->lock_holders(), 2);
    first->reset();
    auto while_shared = open_service(dir, clock);
    ASSERT_FALSE(while_shared) << "a session's share keeps the lock";
  }
  HV_ASSERT_OK(open_service(dir, clock));
}

// With no journal beside it, a restore folder is discarded, not put in place. The nested file
// makes sure that a staging folder with contents goes too.
TEST(VaultService, RemovesALeftoverStagingFolderAndRestoreFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "vault";
  fs::create_directories(tmp.path() / "vault.staging" / "inner");
  write_file(tmp.path() / "vault.staging" / "inner" / "vault.db", "x");
  fs::create_directories(tmp.path() / "vault.restore");
  HV_ASSERT_OK(open_service(dir, std::make_shared<FakeClock>()));
  EXPECT_FALSE(fs::exists(tmp.path() / "vault.staging"));
  EXPECT_FALSE(fs::exists(tmp.path() / "vault.restore"));
}

TEST(VaultService, AJournalThatCannotBeFinishedKeepsTheServiceClosedAndTheLockFree) {
  hv::fault::ScopedDisarm disarm;
  set_rename_retry_pause(std::chrono::milliseconds(0));
  TempDir tmp;
  const fs::path dir = tmp.path() / "vault";
  fs::create_directories(tmp.path() / "vault.restore");
  write_file(tmp.path() / "vault.restore" / "vault.header", "{}");
  write_file(tmp.path() / "vault.journal", "{\"replaced\":null}");
  auto clock = std::make_shared<FakeClock>();

  // With renames failing, the restore copy can't be moved into place, which must be reported as
  // RestoreInterrupted with journal and copy both kept.
  hv::fault::arm_fail("store.rename", EBUSY, 0, 0);
  auto blocked = open_service(dir, clock);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), AppErrorKind::RestoreInterrupted);
  EXPECT_TRUE(fs::exists(tmp.path() / "vault.journal")) << "left for the next attempt";
  EXPECT_TRUE(fs::exists(tmp.path() / "vault.restore"));
  hv::fault::disarm_all();

  // Also shows that the failed attempt let go of the lock, since a held one would give AlreadyOpen
  // here.
  auto opened = open_service(dir, clock);
  HV_ASSERT_OK(opened);
  EXPECT_EQ(read_file(dir / "vault.header"), "{}") << "the copy was put in place";
  EXPECT_FALSE(fs::exists(tmp.path() / "vault.journal"));
  set_rename_retry_pause(kRenameRetryPause);
}

}  // namespace
}  // namespace hv::app
