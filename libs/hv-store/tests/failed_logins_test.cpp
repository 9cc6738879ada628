/*
 * Checks the journal of failed logins, a text file in the vault folder with one JSON entry per
 * line. Entries are appended, read back through a tolerant line decoder and cleared, and several
 * tests write the file by hand to present damaged or oversized content. The fixture supplies a
 * fresh vault folder without a journal and a read helper that turns a read error into a test
 * failure. Limits on file size, bytes read and entry count come from the library's own constants.
 */
#include <hv/store/failed_logins.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

namespace hv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FailedLogins : public ::testing::Test {
 protected:
  // Resolving the paths does not create anything, so the folder is made here. The journal itself
  // is left missing.
  void SetUp() override {
    m_paths = resolve_vault_paths(m_dir.path() / "vault");
    fs::create_directory(m_paths.dir);
  }
  // The failure is not fatal: the test is marked failed and goes on with an empty list.
  std::vector<FailedLogin> read() {
    auto r = read_failed_logins(m_paths);
    EXPECT_TRUE(r) << describe(r.error());
    return r ? *r : std::vector<FailedLogin>{};
  }
  TempDir m_dir;
  VaultPaths m_paths;
};

// Clearing is tried with no journal, after an append and once more after the file is gone. An
// absent file counts as success.
TEST_F(FailedLogins, MissingJournalIsEmptyAndClearingIsIdempotent) {
  EXPECT_TRUE(read().empty());
  HV_ASSERT_OK(clear_failed_logins(m_paths));
  HV_ASSERT_OK(append_failed_login(m_paths, {5, std::nullopt}));
  HV_ASSERT_OK(clear_failed_logins(m_paths));
  HV_ASSERT_OK(clear_failed_logins(m_paths));
  EXPECT_FALSE(fs::exists(m_paths.failed_logins));
}

TEST_F(FailedLogins, AppendsCompactLines) {
  HV_ASSERT_OK(append_failed_login(m_paths, {1700000000000, std::nullopt}));
  HV_ASSERT_OK(append_failed_login(m_paths, {7, std::string("slot \"a\"")}));
  // The exact bytes are pinned: at_ms before slot_id, no spaces, null for a missing slot, escaped
  // quotes and a line feed after the last entry.
  EXPECT_EQ(testing::read_file(m_paths.failed_logins),
            "{\"at_ms\":1700000000000,\"slot_id\":null}\n{\"at_ms\":7,\"slot_id\":\"slot "
            "\\\"a\\\"\"}\n");
  EXPECT_EQ(read(), (std::vector<FailedLogin>{{1700000000000, std::nullopt},
                                              {7, std::string("slot \"a\"")}}));
}

TEST_F(FailedLogins, LinesAreDecodedOneByOne) {
  struct Case {
    const char* line;
    std::optional<FailedLogin> entry;
  };
  // Accepted are objects with their keys in either order and unknown keys ignored, and arrays of
  // exactly two elements. A missing slot_id reads like null. Times are unsigned 64-bit:
  // 18446744073709551615 is the largest that fits, and one more is refused, as are negative and
  // fractional numbers. Repeated keys, a slot that is not text and anything after the value spoil
  // the line.
  const Case cases[] = {
      {"{\"at_ms\":5,\"slot_id\":\"s1\"}", FailedLogin{5, "s1"}},
      {"{\"slot_id\":null,\"at_ms\":6,\"note\":[1,{\"x\":2}]}", FailedLogin{6, std::nullopt}},
      {"{\"at_ms\":7}", FailedLogin{7, std::nullopt}},
      {"  [8, \"s\"]  ", FailedLogin{8, "s"}},
      {"[9, null]", FailedLogin{9, std::nullopt}},
      {"{\"at_ms\":18446744073709551615,\"slot_id\":null}",
       FailedLogin{18446744073709551615ULL, std::nullopt}},
      {"", std::nullopt},
      {"oops", std::nullopt},
      {"{\"at_ms\":-1}", std::nullopt},
      {"{\"at_ms\":1.5}", std::nullopt},
      {"{\"at_ms\":18446744073709551616}", std::nullopt},
      {"{\"slot_id\":\"s\"}", std::nullopt},
      {"{\"at_ms\":1,\"at_ms\":2}", std::nullopt},
      {"{\"at_ms\":1,\"slot_id\":5}", std::nullopt},
      {"{\"at_ms\":1} {}", std::nullopt},
      {"[1]", std::nullopt},
      {"[1, null, 2]", std::nullopt},
      {"{\"at_ms\":1,\"note\":[}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failed_login(c.line), c.entry) << c.line;
}

TEST_F(FailedLogins, ReaderSkipsBadLinesAndStopsAtBrokenText) {
  // The empty line and "oops" are skipped, and a carriage return before the line feed does no
  // harm. The byte 0xff is not UTF-8 and ends the reading, so entry 8 is lost although its own
  // line is fine.
  testing::write_file(m_paths.failed_logins,
                      "{\"at_ms\":5,\"slot_id\":\"s1\"}\n\noops\r\n"
                      "{\"slot_id\":null,\"at_ms\":6,\"note\":1}\r\n"
                      "{\"at_ms\":7,\"slot_id\":\"\xff\"}\n"
                      "{\"at_ms\":8,\"slot_id\":null}\n");
  EXPECT_EQ(read(), (std::vector<FailedLogin>{{5, "s1"}, {6, std::nullopt}}));
  testing::write_file(m_paths.failed_logins, "{\"at_ms\":1}\n{\"at_ms\":2}");
  EXPECT_EQ(read(), (std::vector<FailedLogin>{{1, std::nullopt}, {2, std::nullopt}}))
      << "the last line needs no line feed";
}

// A slot id that is not UTF-8 would end every later reading at its line and
// hide the attempts after it; it is refused instead of written.
TEST_F(FailedLogins, SlotIdThatIsNotUtf8IsNotWritten) {
  HV_ASSERT_OK(append_failed_login(m_paths, {1, std::string("s1")}));
  // These are three ways to break UTF-8: a byte that never occurs, an encoded surrogate (U+D800)
  // and an overlong form of the slash.
  for (const char* bad : {"\xff", "s\xed\xa0\x80", "\xc0\xaf"}) {
    auto r = append_failed_login(m_paths, {2, std::string(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Corrupt);
    EXPECT_EQ(r.error().text(), "cannot serialize entry");
  }
  HV_ASSERT_OK(append_failed_login(m_paths, {3, std::nullopt}));
  // Entry 3, appended after the refusals, is still readable, so the refused attempts left no bytes
  // behind.
  EXPECT_EQ(read(), (std::vector<FailedLogin>{{1, "s1"}, {3, std::nullopt}}));
}

TEST_F(FailedLogins, AppendDeletesAnOversizedJournalFirst) {
  for (const std::uint64_t size : {kFailedLoginsSizeLimit, kFailedLoginsSizeLimit + 1}) {
    // The blanks plus the line feed give exactly the wanted size. That line does not decode to an
    // entry, so the appended one is what comes back.
    testing::write_file(m_paths.failed_logins, std::string(size - 1, ' ') + "\n");
    HV_ASSERT_OK(append_failed_login(m_paths, {42, std::nullopt}));
    const auto entries = read();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), (FailedLogin{42, std::nullopt}));
    const auto now = fs::file_size(m_paths.failed_logins);
    if (size > kFailedLoginsSizeLimit) {
      // A fresh journal holds just the new 28-byte line, far below 100.
      EXPECT_LT(now, 100u) << "an oversized journal is dropped";
    } else {
      EXPECT_GT(now, size) << "a journal at the limit is kept";
    }
  }
}

// A hostile journal must not turn into unbounded entries or memory.
TEST_F(FailedLogins, HugeJournalIsReadWithinBounds) {
  // Each line is 9 bytes with its line feed, so entries times 9 is the amount of text that was
  // turned into entries. The file is at least four times the read limit, which forces the reader
  // to stop early.
  std::string line = "[1,null]\n";
  std::string content;
  content.reserve(4 * kFailedLoginsReadLimit);
  while (content.size() < 4 * kFailedLoginsReadLimit) content += line;
  testing::write_file(m_paths.failed_logins, content);
  const auto entries = read();
  EXPECT_LE(entries.size(), kFailedLoginsMaxEntries);
  EXPECT_LE(entries.size() * line.size(), kFailedLoginsReadLimit);
  // The lower bound makes sure that the reader keeps what fits and does not drop a large journal
  // altogether.
  EXPECT_GT(entries.size(), 1000u);

  // One endless line is dropped as damage, not held in full.
  testing::write_file(m_paths.failed_logins, "{\"at_ms\":3}\n{\"at_ms\":4,\"slot_id\":\"" +
                                                 std::string(2 * kFailedLoginsReadLimit, 'x') +
                                                 "\"}\n");
  // The entry before the endless line survives, while entry 4 is dropped although its JSON is well
  // formed.
  EXPECT_EQ(read(), (std::vector<FailedLogin>{{3, std::nullopt}}));
  EXPECT_EQ(parse_failed_login_lines("{\"at_ms\":3}\n{\"at_ms\":4}"),
            (std::vector<FailedLogin>{{3, std::nullopt}, {4, std::nullopt}}));
}

TEST_F(FailedLogins, UnreadableJournalIsAnError) {
  // A folder in the journal's place stands for a file that cannot be used. Reading may end empty
  // or fail, but appending and clearing have to report Io.
  fs::create_directory(m_paths.failed_logins);
  auto r = read_failed_logins(m_paths);
  // A folder opens but cannot be read: the list ends quietly (empty).
  if (r) {
    EXPECT_TRUE(r->empty());
  }
  auto a = append_failed_login(m_paths, {1, std::nullopt});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), StoreErrorKind::Io);
  auto c = clear_failed_logins(m_paths);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), StoreErrorKind::Io);
}

}  // namespace
}  // namespace hv::store
