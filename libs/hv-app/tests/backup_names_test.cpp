/*
 * Tests the parts a backup needs around its manifest: making and checking names, checking the list
 * of destinations, probing a destination and finding a backup by name. Names and lists are checked
 * as plain text from tables. The probe and lookup tests work on real folders and bring about
 * refusals with mode bits, mount, chattr or an armed fault. A probe has three outcomes: true,
 * false when its file could not be deleted, and a Storage error when the folder cannot be written.
 */
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/names.hpp>

#include <hv/base/fault.hpp>

#include "audit_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BackupName, ShapeAndRule) {
  domain::VaultId vault{testing::uuid_of(0x1a)};
  // The first four bytes of the vault id become the 1a2b3c4d in the name.
  vault.uuid.bytes[0] = 0x1a;
  vault.uuid.bytes[1] = 0x2b;
  vault.uuid.bytes[2] = 0x3c;
  vault.uuid.bytes[3] = 0x4d;
  // 2025-03-01T10:15:00.999Z: the fraction is dropped, not rounded.
  auto name = make_backup_name(vault, {1740824100, 999'000'000});
  ASSERT_TRUE(name);
  // The prefix is 10 characters, the vault part 8, the time 16 and the random part 8, with two
  // hyphens between them: 44.
  EXPECT_EQ(name->size(), kBackupNameLength);
  EXPECT_TRUE(
      std::regex_match(*name, std::regex("halvorium-1a2b3c4d-20250301T101500Z-[0-9a-f]{8}")))
      << *name;
  EXPECT_TRUE(is_valid_backup_name(*name));
  EXPECT_NE(*make_backup_name(vault, {1740824100, 0}), *name) << "4 fresh random bytes each time";
}

TEST(BackupName, ReadBackRule) {
  // The rule for reading is wider than what make_backup_name writes: an empty rest and upper-case
  // letters pass, up to 64 bytes in total (10 + 54). The prefix is case-sensitive, and a dot or
  // slash is refused, so a name stays a single path component.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"halvorium-", true},
      {"halvorium-ABC", true},
      {"halvorium-" + std::string(54, 'a'), true},
      {"halvorium-" + std::string(55, 'a'), false},  // 65 bytes
      {"halvorium", false},
      {"Halvorium-abc", false},
      {"halvorium-a_b", false},
      {"halvorium-a.b", false},
      {"halvorium-a/b", false},
      {"halvorium-\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_backup_name(c.name), c.ok) << c.name;
}

// Turns the result into one text for the table: ok, or the reason of the error, whose field must
// be destination.
std::string reason_of(const std::vector<std::string>& list) {
  auto r = validate_backup_destinations(list);
  if (r) return "ok";
  EXPECT_EQ(r.error().field(), "destination");
  return std::string(r.error().reason());
}

TEST(BackupDestinations, ListRules) {
  const std::string ukr = "/\xd0\x90";  // "/А": 2 characters, 3 bytes
  // One slash and 1023 two-byte letters make 1024 characters but 2047 bytes, so the limit is
  // counted in characters. One more letter is too long.
  std::string exactly_1024 = "/";
  while (exactly_1024.size() < 1 + 1023 * 2) exactly_1024 += "\xd0\x90";
  // Nine empty entries report the count and not the empty text, so the count is checked first.
  // After that the first bad entry decides, as {"relative", ""} shows. Paths are compared as text:
  // /b and /b/ differ, and so do /Backups and /backups. An empty entry shares the reason of one
  // that is too long.
  const struct {
    std::vector<std::string> list;
    std::string reason;
  } cases[] = {
      {{}, "ok"},
      {std::vector<std::string>(8, "/x"), "duplicate"},
      {{"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"}, "ok"},
      {std::vector<std::string>(9, ""), "too many"},
      {{exactly_1024}, "ok"},
      {{exactly_1024 + "\xd0\x90"}, "too long"},
      {{""}, "too long"},
      {{"/a\tb"}, "control character"},
      {{"/a\xc2\x85"}, "control character"},  // U+0085
      {{"/a\x7f"}, "control character"},
      {{"/a\xc2\xa0"}, "ok"},  // U+00A0
      {{"backups"}, "not an absolute path"},
      {{"C:\\backups"}, "not an absolute path"},
      {{"./backups"}, "not an absolute path"},
      {{"/mnt/nfs/backups", "/media/usb"}, "ok"},
      {{"/Backups", "/backups"}, "ok"},
      {{"/b", "/b/"}, "ok"},
      {{"/b", ukr, "/b"}, "duplicate"},
      {{"relative", ""}, "not an absolute path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(c.list), c.reason) << (c.list.empty() ? "" : c.list[0]);
  }
}

TEST(BackupProbe, WritesAndDeletesItsFiles) {
  TempDir dir;
  auto r = probe_backup_destination(dir.path());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A missing destination is an error and is not created on the way.
  auto missing = probe_backup_destination(dir.path() / "missing" / "deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppErrorKind::Storage);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// A read-only destination: by its mode for an ordinary user, as a read-only
// bind mount for root (skipped where neither can be set up).
TEST(BackupProbe, ReadOnlyFolderFailsWithStorage) {
  TempDir dir;
  const fs::path folder = dir.path() / "read-only";
  fs::create_directory(folder);
  bool mounted = false;
  // Root is not stopped by mode bits, so for root the folder is bound onto itself and then
  // remounted read-only.
  if (::geteuid() == 0) {
    const std::string f = "'" + folder.string() + "'";
    mounted = std::system(("mount --bind " + f + " " + f + " 2>/dev/null").c_str()) == 0;
    if (!mounted) GTEST_SKIP() << "no read-only folder can be made here";
    // When the remount fails the bind mount is already in place, so it has to be undone before
    // skipping.
    if (std::system(("mount -o remount,bind,ro " + f + " 2>/dev/null").c_str()) != 0) {
      (void)std::system(("umount " + f).c_str());
      GTEST_SKIP() << "no read-only folder can be made here";
    }
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = probe_backup_destination(folder);
  // Undone before the first ASSERT, which could leave the test early and leave TempDir a folder it
  // cannot remove.
  if (mounted) {
    (void)std::system(("umount '" + folder.string() + "'").c_str());
  } else {
    fs::permissions(folder, fs::perms::owner_all);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppErrorKind::Storage);
  EXPECT_TRUE(fs::is_empty(folder));
}

// An append-only destination (chattr +a, when the file system and our rights
// allow setting it): the probe file inside the new probe folder can still be
// deleted, so the answer is true, and the probe folder that cannot be removed
// is left behind silently.
TEST(BackupProbe, AppendOnlyDestinationKeepsItsProbeFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "append-only";
  fs::create_directory(folder);
  const std::string set = "chattr +a '" + folder.string() + "' 2>/dev/null";
  if (std::system(set.c_str()) != 0) GTEST_SKIP() << "chattr +a cannot be set here";
  auto r = probe_backup_destination(folder);
  // Cleared before the asserts, since entries of an append-only folder cannot be deleted and
  // TempDir could not clean up.
  const std::string clear = "chattr -a '" + folder.string() + "' 2>/dev/null";
  const int cleared = std::system(clear.c_str());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_TRUE(*r);
  int probes = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename().string().rfind("halvorium-probe-", 0), 0u);
    EXPECT_TRUE(fs::is_empty(e.path()));
    ++probes;
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(cleared, 0);
}

// A share that lets files be created but not deleted: false, and the probe
// folder with its 54-byte file stays.
TEST(BackupProbe, UndeletableFileAnswersFalseAndKeepsTheProbe) {
  hv::fault::ScopedDisarm disarm;
  TempDir dir;
  hv::fault::arm_fail("backup.probe.delete", EPERM);
  auto r = probe_backup_destination(dir.path());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_FALSE(*r);
  int probes = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("halvorium-probe-[0-9a-f]{8}"))) << name;
    EXPECT_EQ(fs::file_size(e.path() / "probe"), kProbeFileText.size());
    ++probes;
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(kProbeFileText.size(), 54u);
}

std::string manifest_named(const std::string& id) {
  // Sets the id alone: a lookup compares the name and does not ask for a valid signature.
  BackupManifest m;
  m.id = id;
  return *encode_backup_manifest(m);
}

void write_file(const fs::path& p, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BackupLookup, NeedsAWellFormedRegularManifestOfThatName) {
  TempDir dir;
  const std::string name = "halvorium-1a2b3c4d-20250301T101500Z-9f0e1d2c";
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c",
                 d = dir.path() / "d";
  for (const auto& p : {a, b, c, d}) fs::create_directories(p / name);
  // a: a link to a good manifest; b: a folder; c: another backup's manifest.
  write_file(dir.path() / "good.json", manifest_named(name));
  fs::create_symlink(dir.path() / "good.json", a / name / "manifest.json");
  fs::create_directory(b / name / "manifest.json");
  write_file(c / name / "manifest.json", manifest_named("halvorium-other"));
  // The list also has a path that does not exist, so an absent destination has to be passed over
  // as well.
  const std::vector<std::string> three = {a.string(), b.string(), c.string(),
                                          (dir.path() / "missing").string()};
  EXPECT_FALSE(find_backup_in_destinations(three, name));
  write_file(d / name / "manifest.json", manifest_named(name));
  auto four = three;
  four.push_back(d.string());
  EXPECT_TRUE(find_backup_in_destinations(four, name));
  // Names that break the rule are not looked for at all.
  EXPECT_FALSE(find_backup_in_destinations(four, name + "_"));
  // A manifest of 65,537 bytes never counts.
  std::string big = manifest_named(name);
  // The padding goes before the closing brace, so the JSON stays valid and the size alone is the
  // reason for refusal.
  big.insert(big.size() - 1, std::string(kMaxManifestSize + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kMaxManifestSize + 1);
  write_file(d / name / "manifest.json", big);
  EXPECT_FALSE(find_backup_in_destinations(four, name));
}

}  // namespace
}  // namespace hv::app
