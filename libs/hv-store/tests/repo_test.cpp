/*
 * Runs the database layer against a real keyed database file in a temporary folder: rows go in
 * through VaultRepo, come back through its reads and are compared with what the same builder
 * function gives. The repository tests share one open transaction per test, which is rolled back
 * at the end, while the snapshot tests commit their rows before copying the database to a new
 * file. Malformed rows are planted with raw SQL, because the typed inserts cannot express them.
 * They separate the tolerant reads, which skip and count such rows, from the strict ones, which
 * fail.
 */
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>

#include "sql.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

namespace hv::store {
namespace {

using testing::TempDir;

// The content depends on seq alone, so audit_row(n) serves both as the row to insert and as the
// value to expect back.
AuditRow audit_row(std::uint64_t seq) {
  AuditRow r;
  r.seq = seq;
  r.device_id.fill(0x11);
  r.at_ms = 1'700'000'000'000ULL + seq;
  // Even rows have an actor and odd rows have none, so a page of neighbours covers both the stored
  // value and NULL.
  if (seq % 2 == 0) r.actor_id = Bytes16{};
  r.action = "record.created";
  r.detail = "{\"n\":" + std::to_string(seq) + "}";
  // Row n's entry_hash and row n + 1's prev_hash are filled with the same byte, so the rows look
  // linked: row 2 ends in 0x03 bytes and row 3 starts from them. No real hash is computed.
  r.prev_hash.fill(static_cast<std::uint8_t>(seq));
  r.entry_hash.fill(static_cast<std::uint8_t>(seq + 1));
  r.signer_key.fill(0x22);
  r.signature.fill(0x33);
  return r;
}

// The one byte is repeated over the whole id. The clinical summary stays unset until the update
// test writes it.
PatientRow patient_row(std::uint8_t id) {
  PatientRow p;
  p.patient_id.fill(id);
  p.key_epoch = 1;
  p.wrapped_demographics_key = {1, 2, 3};
  p.wrapped_clinical_key = {4, 5, 6};
  p.demographics = {7, 8};
  return p;
}

// The record id and the kind tag are the same for all rows built here, so they count as versions
// of one record and can be retagged together. Callers also use a throwaway row just to get at
// these two values.
RecordVersionRow version_row(std::uint8_t id, std::uint8_t patient, std::uint64_t wall,
                             std::uint32_t counter) {
  RecordVersionRow v;
  v.version_id.fill(id);
  v.record_id.fill(0x70);
  v.patient_id.fill(patient);
  v.kind_tag.fill(0xA0);
  v.author_id.fill(0x0A);
  v.hlc_wall_ms = wall;
  v.hlc_counter = counter;
  v.key_epoch = 1;
  v.envelope = {9, 9, 9};
  v.signature.fill(0x44);
  return v;
}

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_vault_db(m_dir.path() / "vault.db", testing::key_of(9));
    ASSERT_TRUE(db) << describe(db.error());
    m_db.emplace(std::move(*db));
    // Opens the transaction that the test body works in. No test commits it, so the rows are
    // visible on this connection alone.
    ASSERT_TRUE(m_db->begin_immediate());
  }
  void TearDown() override {
    // The member is empty when opening failed in SetUp, and TearDown still runs then.
    if (m_db) m_db->rollback_if_open();
  }
  // Each call gives a new repository over the same connection, so all of them see the same
  // uncommitted rows.
  VaultRepo repo() { return VaultRepo(*m_db); }
  // A failed assertion in here ends this helper and marks the test as failed, but the calling test
  // goes on.
  void exec(const std::string& sql) {
    auto r = m_db->execute(sql.c_str());
    ASSERT_TRUE(r) << sql << ": " << describe(r.error());
  }
  // Members are destroyed in reverse order of declaration, so the database goes before the object
  // that stands for its folder.
  TempDir m_dir;
  std::optional<VaultDb> m_db;
};

TEST_F(RepoTest, AuditRowsRoundTripAndPageInBothDirections) {
  auto r = repo();
  // On an empty log the reads succeed with an empty value. "Nothing there" is kept apart from an
  // error, and callers have to check both levels.
  auto empty_head = r.select_audit_head();
  HV_ASSERT_OK(empty_head);
  EXPECT_FALSE(empty_head->has_value());
  auto empty_end = r.select_audit_page_end(0, 10);
  HV_ASSERT_OK(empty_end);
  EXPECT_FALSE(empty_end->has_value());

  for (std::uint64_t seq = 0; seq < 6; ++seq) HV_ASSERT_OK(r.insert_audit_row(audit_row(seq)));

  auto head = r.select_audit_head();
  HV_ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->seq, 5u);
  EXPECT_EQ((*head)->entry_hash, audit_row(5).entry_hash);

  // The start is inclusive and the second argument is the page size: from 2 with 3 rows gives 2, 3
  // and 4.
  auto page = r.select_audit_page_from(2, 3);
  HV_ASSERT_OK(page);
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->skipped, 0u);
  EXPECT_EQ(page->rows[0], audit_row(2));
  EXPECT_EQ(page->rows[2], audit_row(4));
  // Called with the page's own arguments, this gives the seq of its last row. The fallback 99 is
  // no seq in the log, so an empty answer shows up as a mismatch.
  auto end = r.select_audit_page_end(2, 3);
  HV_ASSERT_OK(end);
  EXPECT_EQ(end->value_or(99), 4u);

  // Pages in this direction run from newest to oldest, and an absent bound means starting at the
  // newest row.
  auto newest = r.select_audit_page_before(std::nullopt, 2);
  HV_ASSERT_OK(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].seq, 5u);
  EXPECT_EQ((*newest)[1].seq, 4u);
  // Here the bound is exclusive: before 2 leaves rows 1 and 0, fewer than the ten asked for.
  auto older = r.select_audit_page_before(2, 10);
  HV_ASSERT_OK(older);
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0].seq, 1u);

  auto by_seq = r.select_audit_entry_by_seq(3);
  HV_ASSERT_OK(by_seq);
  EXPECT_EQ(by_seq->value_or(AuditRow{}), audit_row(3));
  auto missing = r.select_audit_entry_by_seq(42);
  HV_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  auto last = r.select_last_audit_entry();
  HV_ASSERT_OK(last);
  EXPECT_EQ(last->value_or(AuditRow{}), audit_row(5));

  // A seq can be stored once. The second insert is refused by the engine and not by a check in
  // front of it, hence the Sqlite kind.
  auto dup = r.insert_audit_row(audit_row(5));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), StoreErrorKind::Sqlite);
}

TEST_F(RepoTest, UnsignedValuesAboveTheSignedRangeAreRefusedBeforeTheEngine) {
  auto r = repo();
  // This is 2^63, the first value that does not fit SQLite's signed 64-bit integers. Passed on
  // unchecked it would turn negative.
  const std::uint64_t too_big =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  AuditRow a = audit_row(1);
  a.seq = too_big;
  AuditRow b = audit_row(2);
  b.at_ms = too_big;
  RecordVersionRow v = version_row(1, 1, too_big, 0);
  // The patient has to exist before the version is inserted. Otherwise the missing patient would
  // be a second reason for a refusal.
  HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
  std::vector<Result<void>> results;
  results.push_back(r.insert_audit_row(a));
  results.push_back(r.insert_audit_row(b));
  results.push_back(r.insert_record_version(v));
  for (const auto& res : results) {
    ASSERT_FALSE(res);
    // The kind is Invalid and not Sqlite, which shows that the value was stopped before a
    // statement ran.
    EXPECT_EQ(res.error().kind(), StoreErrorKind::Invalid);
    EXPECT_EQ(res.error().text(), "integer out of range");
  }
  // The reads check their bounds in the same way: a seq that is too large is an error, not merely
  // an empty result.
  for (auto res : {r.select_audit_entry_by_seq(too_big).has_value(),
                   r.select_audit_page_before(too_big, 1).has_value(),
                   r.select_audit_page_from(too_big, 1).has_value()}) {
    EXPECT_FALSE(res);
  }
  auto page = r.select_audit_page_from(0, 10);
  HV_ASSERT_OK(page);
  EXPECT_TRUE(page->rows.empty());
}

// Malformed rows planted with raw SQL: the tolerant reads skip and count
// them, the strict reads fail.
TEST_F(RepoTest, MalformedAuditRowsAreSkippedByTolerantReadsOnly) {
  auto r = repo();
  // Sound rows on both sides of the bad one show that a tolerant read carries on after the row it
  // skips.
  HV_ASSERT_OK(r.insert_audit_row(audit_row(1)));
  HV_ASSERT_OK(r.insert_audit_row(audit_row(3)));
  // seq 2 with a 31-byte prev_hash.
  exec(
      "INSERT INTO audit_log VALUES (2, zeroblob(16), 5, NULL, 'x', NULL, NULL, NULL, "
      "zeroblob(31), zeroblob(32), zeroblob(32), zeroblob(64))");
  auto page = r.select_audit_page_from(0, 10);
  HV_ASSERT_OK(page);
  EXPECT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->skipped, 1u);
  auto strict = r.select_audit_page_before(std::nullopt, 10);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), StoreErrorKind::Sqlite);
  // A value that cannot be converted has the same kind as an engine error, so is_conversion is
  // what tells the two apart.
  EXPECT_TRUE(strict.error().is_conversion());
  EXPECT_FALSE(r.select_audit_entry_by_seq(2));
}

// A strict read's conversion failure names the column that failed.
TEST_F(RepoTest, StrictReadFailuresNameTheColumn) {
  // Each row has one bad column: an id of 15 bytes, a negative time, a one-byte optional id and a
  // signature of 63 bytes. The third shows that a column which may be NULL still needs the right
  // length when it is set.
  const struct {
    const char* values;
    const char* column;
  } cases[] = {
      {"(1, zeroblob(15), 5, NULL, 'x', NULL, NULL, NULL, zeroblob(32), zeroblob(32), "
       "zeroblob(32), zeroblob(64))",
       "device_id"},
      {"(1, zeroblob(16), -5, NULL, 'x', NULL, NULL, NULL, zeroblob(32), zeroblob(32), "
       "zeroblob(32), zeroblob(64))",
       "at_ms"},
      {"(1, zeroblob(16), 5, NULL, 'x', NULL, x'01', NULL, zeroblob(32), zeroblob(32), "
       "zeroblob(32), zeroblob(64))",
       "record_id"},
      {"(1, zeroblob(16), 5, NULL, 'x', NULL, NULL, NULL, zeroblob(32), zeroblob(32), "
       "zeroblob(32), zeroblob(63))",
       "signature"},
  };
  for (const auto& c : cases) {
    // All cases use seq 1, so the row of the previous case has to go first.
    exec("DELETE FROM audit_log");
    exec(std::string("INSERT INTO audit_log VALUES ") + c.values);
    auto row = repo().select_audit_entry_by_seq(1);
    ASSERT_FALSE(row) << c.column;
    EXPECT_TRUE(row.error().is_conversion()) << c.column;
    EXPECT_NE(row.error().message().find(c.column), std::string::npos)
        << c.column << ": " << row.error().message();
  }
}

TEST_F(RepoTest, BrokenTextEndsATolerantReadInsteadOfBeingSkipped) {
  auto r = repo();
  HV_ASSERT_OK(r.insert_audit_row(audit_row(1)));
  // The cast stores the bytes 80 FF as text, which is not valid UTF-8.
  exec(
      "INSERT INTO audit_log VALUES (2, zeroblob(16), 5, NULL, CAST(x'80ff' AS TEXT), NULL, NULL, "
      "NULL, zeroblob(32), zeroblob(32), zeroblob(32), zeroblob(64))");
  // A blob of the wrong length is skipped and counted, but broken text fails the whole page,
  // including the sound row 1. The skipped count therefore does not cover this kind of damage.
  auto page = r.select_audit_page_from(0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), StoreErrorKind::Sqlite);
}

TEST_F(RepoTest, AuditHeadIsReadTolerantly) {
  // Two columns are unusable here, a negative seq and an entry hash of two bytes, and the row is
  // the only one in the log.
  exec(
      "INSERT INTO audit_log VALUES (-5, zeroblob(16), 5, NULL, 'x', NULL, NULL, NULL, "
      "zeroblob(32), x'0102', zeroblob(32), zeroblob(64))");
  auto head = repo().select_audit_head();
  HV_ASSERT_OK(head);
  ASSERT_TRUE(head->has_value());
  // Unusable values read as zero while the row itself still counts as the head, so a zero seq or
  // hash here does not prove that a sound row holds zeros.
  EXPECT_EQ((*head)->seq, 0u);
  EXPECT_EQ((*head)->entry_hash, Bytes32{});
  // The page starts at 0 and the only row lies below it at -5, so there is no last row to report.
  auto end = repo().select_audit_page_end(0, 5);
  HV_ASSERT_OK(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(RepoTest, RecordVersionsOrderSkipAndRetag) {
  auto r = repo();
  HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
  // The rows go in against the order expected below. Wall time decides first, 100 before 200. The
  // two rows at time 100 share counter 7 as well, so the version id breaks the tie and 1 comes
  // before 2.
  HV_ASSERT_OK(r.insert_record_version(version_row(3, 1, 200, 0)));
  HV_ASSERT_OK(r.insert_record_version(version_row(2, 1, 100, 7)));
  HV_ASSERT_OK(r.insert_record_version(version_row(1, 1, 100, 7)));
  // Patient 2 was not inserted, so the database refuses the row.
  auto orphan = r.insert_record_version(version_row(9, 2, 1, 0));
  ASSERT_FALSE(orphan) << "a version needs its patient";

  auto by_record = r.select_record_versions_by_record(version_row(0, 1, 0, 0).record_id);
  HV_ASSERT_OK(by_record);
  ASSERT_EQ(by_record->size(), 3u);
  EXPECT_EQ((*by_record)[0].version_id[0], 1);
  EXPECT_EQ((*by_record)[1].version_id[0], 2);
  EXPECT_EQ((*by_record)[2], version_row(3, 1, 200, 0));

  // Rows the max-clock query must ignore, and which the tolerant list skips.
  exec("INSERT INTO record_versions VALUES (x'" + std::string(32, 'e') + "', x'" +
       std::string(32, '1') + "', x'" + "01010101010101010101010101010101" +
       "', NULL, zeroblob(32), zeroblob(16), -1, 0, 1, x'00', zeroblob(64))");
  // The wall time outweighs the counter: 200 with counter 0 is newer than 100 with counter 7. The
  // planted row has a time of -1 and is no candidate.
  auto hlc = r.select_max_hlc();
  HV_ASSERT_OK(hlc);
  EXPECT_EQ(hlc->value_or(HlcValue{}), (HlcValue{200, 0}));

  auto by_patient = r.select_record_versions_by_patient(patient_row(1).patient_id);
  HV_ASSERT_OK(by_patient);
  // The planted row belongs to this patient too. It is left out of the list but shows up in the
  // count.
  EXPECT_EQ(by_patient->rows.size(), 3u);
  EXPECT_EQ(by_patient->skipped, 1u);
  auto all = r.select_all_record_versions();
  HV_ASSERT_OK(all);
  EXPECT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->skipped, 1u);

  Bytes32 new_tag;
  new_tag.fill(0xB0);
  // The planted row has a tag of zeros and keeps it, so three rows change. A tag that no row has
  // gives a count of zero and no error, unlike the updates by key.
  auto moved = r.retag_record_versions(version_row(0, 1, 0, 0).kind_tag, new_tag);
  HV_ASSERT_OK(moved);
  EXPECT_EQ(*moved, 3u);
  Bytes32 unused_tag;
  unused_tag.fill(0xEE);
  auto none = r.retag_record_versions(unused_tag, new_tag);
  HV_ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
}

// A patient's versions come back in stored order exactly as the engine's own
// ORDER BY hlc_wall_ms, hlc_counter, version_id gives them, with many ties
// in the clock, other patients' rows in between and rows of several kinds
// (the index the read walks orders by kind first).
TEST_F(RepoTest, PatientVersionsComeInTheEnginesStoredOrder) {
  auto r = repo();
  HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
  HV_ASSERT_OK(r.insert_patient_row(patient_row(2)));
  // A fixed seed gives the same rows on each run, so a failure can be repeated. The generator only
  // shifts and XORs, so a state of zero would stay zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int n = 0; n < 300; ++n) {
    // Every third row goes to patient 2, which makes 100 of the 300 and leaves the 200 that are
    // checked for patient 1.
    RecordVersionRow v = version_row(0, n % 3 == 0 ? 2 : 1, 0, 0);
    for (auto& b : v.version_id) b = static_cast<std::uint8_t>(next());
    v.kind_tag.fill(static_cast<std::uint8_t>(next() % 7));
    v.hlc_wall_ms = next() % 5;  // few values: ties on the wall time
    v.hlc_counter = static_cast<std::uint32_t>(next() % 3);
    // The largest 32-bit counter and, on the next line, the largest signed 64-bit time would sort
    // wrongly if a comparison narrowed them or treated them as signed 32-bit values. Rows 50 and
    // 41 carry them for patient 1.
    if (n % 50 == 0) v.hlc_counter = 4'294'967'295U;
    if (n % 41 == 0) v.hlc_wall_ms = 9'223'372'036'854'775'807ULL;
    // Envelopes from 0 to 699 bytes give the rows very different sizes.
    v.envelope.assign(next() % 700, static_cast<std::uint8_t>(n));
    HV_ASSERT_OK(r.insert_record_version(v));
  }
  auto listed = r.select_record_versions_by_patient(patient_row(1).patient_id);
  HV_ASSERT_OK(listed);
  EXPECT_EQ(listed->skipped, 0u);
  // The reference query runs on the same connection, since the rows are not committed and another
  // connection would not see them.
  auto s = Statement::prepare(VaultDbAccess::handle(*m_db),
                              "SELECT version_id FROM record_versions WHERE patient_id = ?1 "
                              "ORDER BY hlc_wall_ms, hlc_counter, version_id");
  HV_ASSERT_OK(s);
  HV_ASSERT_OK(s->bind_blob(1, patient_row(1).patient_id));
  std::vector<Bytes16> expected;
  while (*s->step()) expected.push_back(*s->fixed<16>(0));
  // The sizes must agree before the loop uses one index for both lists.
  ASSERT_EQ(listed->rows.size(), expected.size());
  ASSERT_EQ(expected.size(), 200u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(listed->rows[i].version_id, expected[i]) << "row " << i;
  }
}

TEST_F(RepoTest, MaxClockIgnoresCountersOutOfRange) {
  auto r = repo();
  HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
  HV_ASSERT_OK(r.insert_record_version(version_row(1, 1, 50, 3)));
  // There is no WHERE, so this has to run while the first row is the only one. It gives that row
  // the latest time but a counter of 2^32, one more than 32 bits hold.
  exec("UPDATE record_versions SET hlc_wall_ms = 900, hlc_counter = 4294967296");
  HV_ASSERT_OK(r.insert_record_version(version_row(2, 1, 60, 1)));
  auto hlc = r.select_max_hlc();
  HV_ASSERT_OK(hlc);
  // Time 900 would win on wall time, but its counter rules the whole row out, so the later insert
  // at 60 is the newest.
  EXPECT_EQ(hlc->value_or(HlcValue{}), (HlcValue{60, 1}));
}

// The one-pass read gives exactly what the two reads give: the same rows and
// skips, and the newest clock time over every row, including rows the list
// leaves out, never one with a negative wall time or a counter beyond 32 bits.
TEST_F(RepoTest, OnePassVersionScanMatchesTheTwoReads) {
  struct Case {
    const char* name;
    std::vector<std::string> edits;  // applied after the three sound rows
  };
  const std::string bad_id = "x'" + std::string(30, 'e') + "'";  // 15 bytes: skipped
  const std::string patient = "x'01010101010101010101010101010101'";
  // The id, the time and the counter are free and the other columns are well formed. A bad id
  // keeps the row out of the list without affecting its clock, which is how a skipped row can
  // still hold the newest time.
  const auto odd_row = [&](const std::string& id, const std::string& wall,
                           const std::string& counter) {
    return "INSERT INTO record_versions VALUES (" + id + ", x'" + std::string(32, '1') + "', " +
           patient + ", NULL, zeroblob(32), zeroblob(16), " + wall + ", " + counter +
           ", 1, x'00', zeroblob(64))";
  };
  // With the row at 900 and counter 2 the list has three rows and one skip, yet the newest time is
  // 900. At 200 the counter 4294967295 beats the sound rows' counter 0. In the last case no row is
  // left to give a time.
  const std::vector<Case> cases = {
      {"sound rows only", {}},
      {"no rows", {"DELETE FROM record_versions"}},
      {"a skipped row holds the newest time", {odd_row(bad_id, "900", "2")}},
      {"a negative wall time is no candidate", {odd_row(bad_id, "-1", "0")}},
      {"a counter beyond 32 bits is no candidate", {odd_row(bad_id, "950", "4294967296")}},
      {"the largest counter that fits counts", {odd_row(bad_id, "200", "4294967295")}},
      {"only rows that are no candidates",
       {"DELETE FROM record_versions", odd_row(bad_id, "-5", "1"),
        odd_row("x'" + std::string(32, 'd') + "'", "7", "-1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Versions refer to patients, so they are deleted first.
    exec("DELETE FROM record_versions");
    exec("DELETE FROM patients");
    auto r = repo();
    HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
    // Two of the sound rows share the time 200 with counter 0, so the newest time is not tied to a
    // single row.
    HV_ASSERT_OK(r.insert_record_version(version_row(3, 1, 200, 0)));
    HV_ASSERT_OK(r.insert_record_version(version_row(2, 1, 100, 7)));
    HV_ASSERT_OK(r.insert_record_version(version_row(1, 1, 200, 0)));
    for (const std::string& edit : c.edits) exec(edit);

    auto all = r.select_all_record_versions();
    auto hlc = r.select_max_hlc();
    // No literal values are expected here: the two separate reads, run on the same rows, are the
    // reference.
    auto scan = r.select_all_record_versions_with_max_hlc();
    HV_ASSERT_OK(all);
    HV_ASSERT_OK(hlc);
    HV_ASSERT_OK(scan);
    EXPECT_EQ(scan->listed.rows, all->rows);
    EXPECT_EQ(scan->listed.skipped, all->skipped);
    EXPECT_EQ(scan->max_hlc, *hlc);
  }
}

TEST_F(RepoTest, UpdatesByKeyMustChangeExactlyOneRow) {
  auto r = repo();
  HV_ASSERT_OK(r.insert_patient_row(patient_row(1)));
  const Bytes16 known = patient_row(1).patient_id;
  const Bytes16 unknown = patient_row(2).patient_id;
  const ByteString value = {0xCC};
  using Update = Result<void> (VaultRepo::*)(const Bytes16&, const ByteString&);
  // The three methods have the same signature, so one loop over member pointers covers them.
  for (Update u :
       {&VaultRepo::update_patient_clinical_key, &VaultRepo::update_patient_demographics_key,
        &VaultRepo::update_patient_summary}) {
    HV_ASSERT_OK((r.*u)(known, value));
    // An UPDATE that matches no row is no error to SQLite, so the repository has to turn it into
    // NotFound. Otherwise a lost key write would pass for a success.
    auto miss = (r.*u)(unknown, value);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind(), StoreErrorKind::NotFound);
  }
  auto row = r.select_patient_row(known);
  HV_ASSERT_OK(row);
  // The three updates write the same value, so one that hit another's column would leave its own
  // unchanged and the comparison would fail. The remaining columns must be as inserted.
  PatientRow expected = patient_row(1);
  expected.wrapped_clinical_key = value;
  expected.wrapped_demographics_key = value;
  expected.clinical_summary = value;
  EXPECT_EQ(row->value_or(PatientRow{}), expected);
}

TEST_F(RepoTest, SlotRegistryTwoPhaseCommit) {
  auto r = repo();
  const ByteString slot(32, 0x51);
  Bytes16 staff;
  staff.fill(0x61);
  Bytes32 first;
  first.fill(0x71);
  Bytes32 second;
  second.fill(0x72);

  // A new row holds its hash as pending and zeros as the committed hash, until it is promoted.
  HV_ASSERT_OK(r.insert_slot_registry_row(slot, staff, first));
  EXPECT_FALSE(r.insert_slot_registry_row(slot, staff, first)) << "one row per slot";
  auto row = r.select_slot_registry_row(slot);
  HV_ASSERT_OK(row);
  EXPECT_EQ(row->value_or(SlotRegistryRow{}), (SlotRegistryRow{slot, staff, Bytes32{}, first}));

  // Promoting moves the pending hash into the committed place and clears it. A second call finds
  // nothing pending and reports NotFound, so a caller cannot repeat it blindly.
  HV_ASSERT_OK(r.promote_pending_slot_hash(slot));
  auto again = r.promote_pending_slot_hash(slot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreErrorKind::NotFound);
  row = r.select_slot_registry_row(slot);
  HV_ASSERT_OK(row);
  EXPECT_EQ(row->value_or(SlotRegistryRow{}), (SlotRegistryRow{slot, staff, first, std::nullopt}));

  // Staging sets the pending hash of an existing row. An unknown slot is NotFound and no row is
  // created for it.
  HV_ASSERT_OK(r.stage_pending_slot_hash(slot, second));
  EXPECT_EQ(r.stage_pending_slot_hash(ByteString(32, 0), second).error().kind(),
            StoreErrorKind::NotFound);
  // An upsert writes the whole row without the pending step: this call replaces the existing row,
  // and the next one adds a second slot for the same staff id.
  HV_ASSERT_OK(r.upsert_slot_registry_row(SlotRegistryRow{slot, staff, second, std::nullopt}));
  HV_ASSERT_OK(
      r.upsert_slot_registry_row(SlotRegistryRow{ByteString(32, 0x52), staff, first, second}));

  // Deleting an unknown slot succeeds with a count of zero, unlike promoting or staging, which
  // need the row to exist.
  auto none = r.delete_slot_registry_row(ByteString(32, 0x99));
  HV_ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
  auto one = r.delete_slot_registry_row(slot);
  HV_ASSERT_OK(one);
  EXPECT_EQ(*one, 1u);
  // Brings the first slot back, so the staff id has two rows and the delete by staff id must
  // remove both.
  HV_ASSERT_OK(r.insert_slot_registry_row(slot, staff, first));
  auto both = r.delete_staff_slot_registry_rows(staff);
  HV_ASSERT_OK(both);
  EXPECT_EQ(*both, 2u);
}

TEST_F(RepoTest, MetaValuesUpsert) {
  auto r = repo();
  HV_ASSERT_OK(r.upsert_meta_value(kMetaHeaderGeneration, encode_header_generation(1)));
  HV_ASSERT_OK(
      r.upsert_meta_value(kMetaHeaderGeneration, encode_header_generation(0x0102030405060708)));
  auto v = r.select_meta_value(kMetaHeaderGeneration);
  HV_ASSERT_OK(v);
  ASSERT_TRUE(v->has_value());
  // The generation is stored as eight bytes with the most significant first: 0x0102030405060708
  // becomes 1, 2 and so on up to 8. The value also shows that the second upsert replaced the
  // first.
  EXPECT_EQ(**v, (ByteString{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(decode_header_generation(**v), 0x0102030405060708u);
  // A stored value of any other length than eight would be ambiguous; seven bytes decode to
  // nothing instead of being padded.
  EXPECT_FALSE(decode_header_generation(ByteString(7, 0)).has_value());
  auto missing = r.select_meta_value(kMetaDeviceId);
  HV_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_vault_db(m_dir.path() / "vault.db", m_key);
    ASSERT_TRUE(db) << describe(db.error());
    m_db.emplace(std::move(*db));
  }
  // Commits before it returns, because SQLite refuses to VACUUM inside an open transaction. The
  // meta values are written with or without audit rows, so a snapshot has two of them in either
  // case.
  void fill(bool with_audit) {
    VaultRepo r(*m_db);
    ASSERT_TRUE(m_db->begin_immediate());
    ASSERT_TRUE(r.upsert_meta_value(kMetaVaultId, ByteString(16, 1)));
    ASSERT_TRUE(r.upsert_meta_value(kMetaDeviceId, ByteString(16, 2)));
    if (with_audit) {
      ASSERT_TRUE(r.insert_audit_row(audit_row(0)));
      ASSERT_TRUE(r.insert_audit_row(audit_row(1)));
    }
    ASSERT_TRUE(m_db->commit());
  }
  // A query on a schema's sqlite_master fails when no database is attached under that name, so the
  // success of the statement is the answer.
  bool attached(const char* name) {
    auto s = m_db->execute((std::string("SELECT * FROM ") + name + ".sqlite_master").c_str());
    return static_cast<bool>(s);
  }
  TempDir m_dir;
  DatabaseKey m_key = testing::key_of(10);
  std::optional<VaultDb> m_db;
};

TEST_F(SnapshotTest, SnapshotReportsItsFactsAndOpensWithTheSameKey) {
  fill(true);
  const auto target = m_dir.path() / "snap.db";
  auto facts = vacuum_into_snapshot(*m_db, target);
  HV_ASSERT_OK(facts);
  EXPECT_EQ(facts->schema_version, 1u);
  ASSERT_TRUE(facts->audit_head.has_value());
  // The rows 0 and 1 were written, so the head is row 1.
  EXPECT_EQ(facts->audit_head->seq, 1u);
  EXPECT_EQ(facts->audit_head->entry_hash, audit_row(1).entry_hash);
  EXPECT_EQ(facts->meta.size(), 2u);
  EXPECT_EQ(facts->meta.at(kMetaDeviceId), ByteString(16, 2));
  // The connection stays in use after a snapshot, so the copy must not remain attached to it.
  EXPECT_FALSE(attached("snapshot"));
  HV_ASSERT_OK(open_vault_db(target, m_key));
}

TEST_F(SnapshotTest, SnapshotOfAnEmptyLogAndIntoAnExistingFile) {
  fill(false);
  const auto target = m_dir.path() / "snap.db";
  auto facts = vacuum_into_snapshot(*m_db, target);
  HV_ASSERT_OK(facts);
  // An empty log is no failure: the head is simply absent and the other facts are still reported.
  EXPECT_FALSE(facts->audit_head.has_value());
  EXPECT_EQ(facts->meta.size(), 2u);
  testing::write_file(m_dir.path() / "taken", "keep me");
  // An existing target is refused with the file_exists code and its content is left alone, so the
  // caller has to choose a free name.
  auto again = vacuum_into_snapshot(*m_db, m_dir.path() / "taken");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreErrorKind::Io);
  EXPECT_EQ(again.error().io_error(), std::errc::file_exists);
  EXPECT_EQ(testing::read_file(m_dir.path() / "taken"), "keep me");
}

TEST_F(SnapshotTest, MalformedHeadInSnapshotIsCorruptAndDetached) {
  fill(false);
  // No transaction is open here, so the row is committed by the statement itself.
  ASSERT_TRUE(m_db->execute(
      "INSERT INTO audit_log VALUES (-1, zeroblob(16), 5, NULL, 'x', NULL, NULL, NULL, "
      "zeroblob(32), zeroblob(32), zeroblob(32), zeroblob(64))"));
  auto facts = vacuum_into_snapshot(*m_db, m_dir.path() / "snap.db");
  ASSERT_FALSE(facts);
  // The repository's head read turns a negative seq into 0, but a snapshot with such a head is
  // refused as corrupt.
  EXPECT_EQ(facts.error().kind(), StoreErrorKind::Corrupt);
  EXPECT_EQ(facts.error().text(), "malformed audit entry");
  // Detaching has to happen on the error path too, or the schema name would stay taken on this
  // connection.
  EXPECT_FALSE(attached("snapshot"));
}

TEST_F(SnapshotTest, RekeyedExportOpensOnlyWithTheNewKey) {
  fill(true);
  const auto target = m_dir.path() / "rotated.db";
  const DatabaseKey new_key = testing::key_of(77);
  HV_ASSERT_OK(export_rekeyed(*m_db, target, new_key));
  EXPECT_FALSE(attached("rekeyed"));
  // The old key must fail on the new file, and with WrongKey, which separates this from a damaged
  // or missing file.
  auto old_key = open_vault_db(target, m_key);
  ASSERT_FALSE(old_key);
  EXPECT_EQ(old_key.error().kind(), StoreErrorKind::WrongKey);
  auto copy = open_vault_db(target, new_key);
  HV_ASSERT_OK(copy);
  VaultRepo r(*copy);
  // Opening proves the key alone; reading the head shows that the rows came across as well.
  auto head = r.select_audit_head();
  HV_ASSERT_OK(head);
  EXPECT_EQ(head->value_or(AuditHead{}).seq, 1u);
  // The first export made the file, so the same target is refused even with the same key.
  auto existing = export_rekeyed(*m_db, target, new_key);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind(), StoreErrorKind::Io);
}

// Under the usual umask 022 every file the vault writes is 0600: the
// database with its -wal and -shm, the snapshot and the re-keyed copy.
TEST_F(SnapshotTest, EveryFileTheVaultWritesIsPrivate) {
  // When stat fails the result is 01000, a value outside the 0777 mask. A missing file therefore
  // cannot pass for one with the expected mode.
  const auto mode_of = [](const std::filesystem::path& p) -> unsigned {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 01000u;
  };
  // The umask belongs to the whole process, so the old one is kept and put back at the end. Under
  // 022 a file created with the common mode 0666 would come out as 0644 and fail the checks.
  const mode_t old = ::umask(022);
  const auto db_path = m_dir.path() / "vault.db";
  {
    auto db = open_vault_db(db_path, m_key);
    HV_ASSERT_OK(db);
    VaultRepo r(*db);
    ASSERT_TRUE(db->begin_immediate());
    ASSERT_TRUE(r.upsert_meta_value(kMetaVaultId, ByteString(16, 1)));
    ASSERT_TRUE(db->commit());
    // The -wal and -shm files are checked while the connection is open, because SQLite normally
    // removes them when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto p = std::filesystem::path(db_path.native() + suffix);
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
    const auto snap = m_dir.path() / "snap.db";
    HV_ASSERT_OK(vacuum_into_snapshot(*db, snap));
    EXPECT_EQ(mode_of(snap), 0600u);
    const auto rotated = m_dir.path() / "rotated.db";
    HV_ASSERT_OK(export_rekeyed(*db, rotated, testing::key_of(77)));
    EXPECT_EQ(mode_of(rotated), 0600u);
  }
  ::umask(old);
}

TEST_F(SnapshotTest, TargetsMustBeUnicode) {
  // The byte 0xFF is not valid UTF-8. A POSIX file name may contain it, so the path can be built
  // and the refusal has to come from the store.
  const std::filesystem::path bad = m_dir.path() / std::string("bad\xff.db");
  auto snap = vacuum_into_snapshot(*m_db, bad);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind(), StoreErrorKind::NonUtf8Path);
  // The export applies the same rule as the snapshot and reports the same kind. The database needs
  // no rows for either check.
  auto exp = export_rekeyed(*m_db, bad, testing::key_of(1));
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().kind(), StoreErrorKind::NonUtf8Path);
}

}  // namespace
}  // namespace hv::store
