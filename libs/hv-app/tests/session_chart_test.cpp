// Chart loading on crafted stored rows: chain order, left-over versions,
// forks, validity of each version, the comparison with the audit log, and
// the record views built from a loaded chart.

#include "crafted_rows.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

using namespace records_testing;

// Most tests here start a fresh vault, write rows through it with create, next or craft, load the
// patient's chart and check how the rows were ordered and judged. The row that a write returns is
// used twice: as the parent of a later write, and as the source of the ids the chart must show. A
// crafted row starts from a sound creation, and the test bends the properties it is about. Three
// judgements are kept apart throughout: whether one version is valid, whether the record is
// intact, and whether it is live. The last test skips storage and sets those flags by hand.
hv::Uuid id_of(const store::RecordVersionRow& row) { return hv::Uuid{row.version_id}; }
hv::Uuid record_of(const store::RecordVersionRow& row) { return hv::Uuid{row.record_id}; }

std::vector<hv::Uuid> version_ids(const RecordVersions& r) {
  std::vector<hv::Uuid> out;
  for (const ChartVersion& v : r.versions) out.push_back(v.version.version_id);
  return out;
}
std::vector<bool> validity(const RecordVersions& r) {
  std::vector<bool> out;
  for (const ChartVersion& v : r.versions) out.push_back(v.valid);
  return out;
}

// Returns a reference into the chart, so the chart must outlive the result. The size check is an
// EXPECT because a fatal gtest assertion can't be used in a function that returns a value.
const RecordVersions& only_record(const ChartVersions& chart) {
  EXPECT_EQ(chart.records.size(), 1u);
  return chart.records.front();
}

TEST(ChartLoading, CreatedAndAmendedTwiceShowsTheSecondAmendment) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // Read before the first write, because the clock moves later and the view must still give this
  // moment as the time of first recording.
  const hv::Timestamp created_at = vault.clock->now();
  const auto v1 = vault.create(p, allergy());
  // Each version gets its own recording time. With one shared time the view could confuse the
  // first version with the newest and the checks below would still pass.
  vault.clock->advance_ms(60'000);
  const auto v2 =
      vault.next(p, v1, domain::Amended{"уточнення"}, allergy(domain::Criticality::Low));
  vault.clock->advance_ms(60'000);
  const auto v3 = vault.next(p, v2, domain::Amended{"ще раз"}, allergy(domain::Criticality::High));

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_TRUE(chart->records_intact);
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(r.chain_length, 3u);
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1), id_of(v2), id_of(v3)}));
  EXPECT_EQ(validity(r), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(r.intact);
  EXPECT_TRUE(r.live);
  EXPECT_EQ(r.live_version_id, id_of(v3));
  EXPECT_EQ(r.head_signature, v3.signature);
  EXPECT_EQ(chart->accounted.size(), 3u);

  auto view = current_record_view(*vault.session, r);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->version_id, id_of(v3));
  EXPECT_EQ(view->record_id, record_of(v1));
  EXPECT_EQ(view->status, RecordStatus::Amended);
  EXPECT_EQ(view->first_recorded_at, created_at);
  // Two steps of 60,000 ms put the third version 120 s after the creation, so this is the time of
  // the head and not of the first amendment, which lies at 60 s.
  EXPECT_EQ(view->recorded_at, (hv::Timestamp{created_at.secs + 120, created_at.nanos}));
  EXPECT_EQ(view->version_count, 3u);
  EXPECT_TRUE(view->signature_valid);
  EXPECT_TRUE(view->live);
  EXPECT_EQ(view->author.display_name, "Доктор Я");
  EXPECT_EQ(view->author.role, Role::Doctor);
  EXPECT_EQ(view->record, allergy(domain::Criticality::High));
}

TEST(ChartLoading, ARetractedIntactRecordIsNotLiveAndShowsTheRetraction) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, note());
  const auto v2 = vault.next(p, v1, domain::EnteredInError{"не той пацієнт"}, note());
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  const RecordVersions& r = only_record(*chart);
  EXPECT_TRUE(r.intact);
  EXPECT_FALSE(r.live);
  auto view = current_record_view(*vault.session, r);
  // A retracted record still yields a view. It shows the retraction itself, with its valid
  // signature, and not the note as it stood before.
  ASSERT_TRUE(view);
  EXPECT_EQ(view->version_id, id_of(v2));
  EXPECT_EQ(view->status, RecordStatus::EnteredInError);
  EXPECT_EQ(view->version_count, 2u);
  EXPECT_TRUE(view->signature_valid);
  EXPECT_FALSE(view->live);
}

TEST(ChartLoading, AnUnloggedVersionMakesTheRecordTamperedButStaysShown) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  Craft c;
  c.record_id = record_of(v1);
  c.parent = v1;
  c.change = domain::Amended{"без запису в журналі"};
  c.record = allergy(domain::Criticality::Low);
  // The row is chained to its parent and signed like a sound one; what it lacks is the entry in
  // the audit log. That makes the log comparison the one check that can fail here.
  c.logged = false;
  const auto v2 = vault.craft(p, c);

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_FALSE(chart->records_intact);
  EXPECT_FALSE(chart->accounted.contains(id_of(v2)));
  const RecordVersions& r = only_record(*chart);
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(validity(r), (std::vector<bool>{true, true}));
  auto view = current_record_view(*vault.session, r);
  ASSERT_TRUE(view);
  // Both versions are valid on their own, yet the view's flag is false: it also needs the record
  // to be intact, and the unlogged row breaks that.
  EXPECT_FALSE(view->signature_valid);
  EXPECT_EQ(view->version_id, id_of(v2));  // the newest of the leading valid run
  EXPECT_TRUE(view->live);
}

TEST(ChartLoading, AForkEndsTheChainAtTheParentAndLeavesBothChildrenOver) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  const auto a = vault.next(p, v1, domain::Amended{"перша гілка"}, allergy());
  // Names v1 as parent, like the row before it. With two children the chain has no single way on,
  // so it stops at v1 with length 1.
  const auto b = vault.next(p, v1, domain::Amended{"друга гілка"}, allergy());

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_FALSE(chart->records_intact);
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(r.chain_length, 1u);
  // Chained versions come first and the left-over ones follow in stored order. Both children are
  // marked not valid although each was written as a normal amendment, since a version outside the
  // chain doesn't count as valid.
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1), id_of(a), id_of(b)}));
  EXPECT_EQ(validity(r), (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(r.intact);
  EXPECT_EQ(r.head_signature, b.signature);  // a left-over version's
  EXPECT_TRUE(r.live);
  EXPECT_EQ(r.live_version_id, id_of(v1));
}

TEST(ChartLoading, AForkContinuesThroughAnAccountedRetraction) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  const auto a = vault.next(p, v1, domain::Amended{"перша гілка"}, allergy());
  // Written after the amendment but second in the expected order: the fork is decided for the
  // retraction, so the chain runs v1, retraction, and the amendment becomes the left-over version.
  const auto retraction = vault.next(p, v1, domain::EnteredInError{"помилковий запис"}, allergy());
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(r.chain_length, 2u);
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1), id_of(retraction), id_of(a)}));
  EXPECT_EQ(validity(r), (std::vector<bool>{true, true, false}));
  // Settling the fork doesn't repair the record. The losing amendment is still outside the chain,
  // so the record stays not intact.
  EXPECT_FALSE(r.intact);
  EXPECT_FALSE(r.live);  // retracted, and the retraction is accounted

  // An unlogged retraction does not win the fork.
  RecordsVault other;
  const hv::Uuid q = other.add_patient();
  const auto w1 = other.create(q, allergy());
  other.next(q, w1, domain::Amended{"перша гілка"}, allergy());
  Craft c;
  c.record_id = record_of(w1);
  c.parent = w1;
  c.change = domain::EnteredInError{"помилковий запис"};
  c.logged = false;
  other.craft(q, c);
  auto forked = other.chart(q);
  HV_ASSERT_OK(forked);
  // Same shape as the fork above, but the retraction has no log entry, so the chain stops at the
  // root as in a fork of two amendments. Otherwise an unlogged row could retract a record.
  EXPECT_EQ(only_record(*forked).chain_length, 1u);
}

TEST(ChartLoading, VersionValidityRules) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // Each case becomes the root of its own record, so one bad row can't affect the verdict on
  // another. The name is printed on failure, as the loop below covers all the cases.
  struct Case {
    const char* name;
    Craft craft;
    bool valid;
  };
  // Taken once, and the clock isn't advanced afterwards, so the two cases around the time limit
  // are exact to the second.
  const hv::Timestamp now = vault.clock->now();
  std::vector<Case> cases;
  {
    Case c{"sound", {}, true};
    cases.push_back(std::move(c));
  }
  {
    // This case and the next belong together. The same nurse is accepted for an allergy, so the
    // refusal comes from the pairing of role and record kind, not from the role alone.
    Case c{"a nurse author of a medication", {}, false};
    c.craft.record = medication();
    c.craft.author = Who::Nurse;
    cases.push_back(std::move(c));
  }
  {
    Case c{"a nurse author of an allergy", {}, true};
    c.craft.author = Who::Nurse;
    cases.push_back(std::move(c));
  }
  {
    Case c{"an author the registry lacks", {}, false};
    c.craft.author = Who::Stranger;
    cases.push_back(std::move(c));
  }
  {
    Case c{"an administrator author", {}, false};
    c.craft.author = Who::Admin;
    cases.push_back(std::move(c));
  }
  {
    Case c{"recorded 301 s ahead", {}, false};
    c.craft.recorded_at = hv::Timestamp{now.secs + 301, now.nanos};
    cases.push_back(std::move(c));
  }
  {
    // The limit is inclusive: 300 s ahead of the clock is still valid, 301 s is not.
    Case c{"recorded 300 s ahead", {}, true};
    c.craft.recorded_at = hv::Timestamp{now.secs + 300, now.nanos};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a signature that does not verify", {}, false};
    c.craft.bad_signature = true;
    cases.push_back(std::move(c));
  }
  {
    Case c{"a record failing the domain rules", {}, false};
    c.craft.record = allergy(domain::Criticality::High, " ");
    cases.push_back(std::move(c));
  }
  {
    // The craft has no parent, so this amendment stands as the root. It still forms a chain of one
    // and the record stays intact; the version is what fails.
    Case c{"a root that is not a creation", {}, false};
    c.craft.change = domain::Amended{"без початку"};
    cases.push_back(std::move(c));
  }
  std::vector<hv::Uuid> records;
  for (Case& c : cases) {
    // The id is drawn here and kept at the same index as its case, so the checks can find the
    // record by id without relying on the order of the chart.
    c.craft.record_id = *domain::generate_random_id();
    records.push_back(c.craft.record_id);
    vault.craft(p, c.craft);
  }
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  ASSERT_EQ(chart->records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RecordVersions* r = find_chart_record(*chart, records[i]);
    ASSERT_NE(r, nullptr) << cases[i].name;
    ASSERT_EQ(r->versions.size(), 1u) << cases[i].name;
    EXPECT_EQ(r->versions.front().valid, cases[i].valid) << cases[i].name;
    EXPECT_TRUE(r->intact) << cases[i].name;  // logged and chained: only the version is off
    auto view = current_record_view(*vault.session, *r);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->signature_valid, cases[i].valid) << cases[i].name;
    // Without a leading run the view falls back to the newest version.
    EXPECT_TRUE(view->live) << cases[i].name;
  }
  // Seven of the ten versions are not valid, yet the chart is intact: this flag tells whether
  // rows, chains and log agree, not whether each version passes its own rules.
  EXPECT_TRUE(chart->records_intact);
}

TEST(ChartLoading, AVersionWhoseLoggedChangeDiffersIsNotValid) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  vault.next(p, v1, domain::Amended{"уточнення"}, allergy());
  // Changes the replayed log held by the session and leaves the stored row and its signature
  // alone. The last entry is the amendment, so the log now calls a retraction what the row calls
  // an amendment. This must happen before the chart is loaded.
  std::vector<LoggedVersion> logged = vault.state().replayed.logged_versions.all();
  logged.back().change = LoggedChange::EnteredInError;
  vault.state().replayed.logged_versions = LoggedVersions(std::move(logged));
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_EQ(validity(only_record(*chart)), (std::vector<bool>{true, false}));
  // The log still names the version and the chain still reaches it, so a differing kind of change
  // costs the version its validity but not the record its intactness.
  EXPECT_TRUE(only_record(*chart).intact);
}

TEST(ChartLoading, AMissingParentLeavesTheRowOutAndTheRecordBad) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  Craft c;
  c.record_id = record_of(v1);
  // An id that no stored row has. Unlike a fork's children, a row with such a parent isn't even
  // kept as a left-over version: the record below shows v1 alone.
  c.missing_parent = *domain::generate_random_id();
  c.change = domain::Amended{"батька немає"};
  vault.craft(p, c);
  // A record whose only row names a missing parent does not appear at all,
  // but still makes the chart not intact.
  Craft orphan;
  orphan.record_id = *domain::generate_random_id();
  orphan.missing_parent = *domain::generate_random_id();
  orphan.change = domain::Amended{"батька немає"};
  vault.craft(p, orphan);

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_FALSE(chart->records_intact);
  // The single-record check also proves that the orphan's record is absent.
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1)}));
  EXPECT_FALSE(r.intact);
  EXPECT_TRUE(r.live);
}

TEST(ChartLoading, AnUnreadableRowIsSkippedAndTheChartIsNotIntact) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // The clock stands still between the two writes, so they share a millisecond and differ in the
  // counter. That lets the UPDATE below pick out the second row by its counter alone.
  const auto kept = vault.create(p, allergy());
  const auto broken = vault.create(p, note());
  // A signature of the wrong width cannot be read back (the second write
  // of the millisecond has counter 1).
  ASSERT_EQ(broken.hlc_counter, 1u);
  ASSERT_TRUE(vault.state().vault.store.execute(
      "UPDATE record_versions SET signature = x'0102' WHERE hlc_counter = 1"));
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  EXPECT_FALSE(chart->records_intact);
  ASSERT_EQ(chart->records.size(), 1u);
  EXPECT_EQ(chart->records.front().record_id, record_of(kept));
  EXPECT_EQ(find_chart_record(*chart, record_of(broken)), nullptr);
  // The record's own versions are fine; its log entry names a version the
  // chart could not read, which the comparison reports as missing.
  EXPECT_TRUE(chart->records.front().intact);
}

TEST(ChartLoading, ALongChartIsJudgedAsAShortOne) {
  // Enough rows for the rows to be opened by several workers.
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  std::vector<hv::Uuid> expected;
  auto last = vault.create(p, allergy());
  expected.push_back(id_of(last));
  // A second record stored between the root and the amendments of the first, so the loader has to
  // group rows by record and can't take the stored sequence as one chain.
  const auto other = vault.create(p, note());
  for (int i = 0; i < 40; ++i) {
    Craft c;
    c.record_id = record_of(last);
    c.parent = last;
    c.change = domain::Amended{"уточнення " + std::to_string(i)};
    // The root takes index 0 in the expected list, so amendment i lands at index i + 1: the bad
    // signature made at i = 20 is the version at index 21.
    c.bad_signature = i == 20;
    last = vault.craft(p, c);
    expected.push_back(id_of(last));
  }
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  ASSERT_EQ(chart->records.size(), 2u);
  const RecordVersions& r = chart->records.front();
  EXPECT_EQ(version_ids(r), expected);
  // The root and 40 amendments. The bad signature doesn't cut the chain, and the versions after it
  // are still judged valid; it ends just the leading valid run, at index 20.
  EXPECT_EQ(r.chain_length, 41u);
  for (std::size_t i = 0; i < r.versions.size(); ++i) {
    EXPECT_EQ(r.versions[i].valid, i != 21) << i;
  }
  EXPECT_TRUE(r.intact);
  EXPECT_EQ(r.live_version_id, expected[20]);  // the end of the leading valid run
  EXPECT_EQ(chart->records[1].record_id, record_of(other));
  EXPECT_TRUE(chart->records_intact);
}

TEST(ChartLoading, ChainOrderFollowsParentsNotStoredOrder) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  Craft root;
  root.record_id = *domain::generate_random_id();
  // The times are set by hand so that the root is later (2,000) than its child (1,000). Sorting by
  // time would give v2, v1; following the parent gives v1, v2.
  root.hlc = HlcTimestamp{2'000, 0};
  const auto v1 = vault.craft(p, root);
  Craft child;
  child.record_id = root.record_id;
  child.parent = v1;
  child.change = domain::Amended{"годинник відстав"};
  child.hlc = HlcTimestamp{1'000, 0};  // stored before its parent
  const auto v2 = vault.craft(p, child);
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1), id_of(v2)}));
  EXPECT_EQ(r.chain_length, 2u);
  EXPECT_TRUE(r.intact);
}

TEST(ChartLoading, TwoRootsGiveNoChain) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  // With no parent and no change set, this is a second creation under the same record id. Neither
  // root can be preferred, so the chain is empty and both rows are left over.
  Craft second;
  second.record_id = record_of(v1);
  const auto v2 = vault.craft(p, second);
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  const RecordVersions& r = only_record(*chart);
  EXPECT_EQ(r.chain_length, 0u);
  EXPECT_EQ(version_ids(r), (std::vector<hv::Uuid>{id_of(v1), id_of(v2)}));
  EXPECT_EQ(validity(r), (std::vector<bool>{false, false}));
  EXPECT_FALSE(r.intact);
  // No leading run: the newest version that is not a retraction is shown.
  EXPECT_TRUE(r.live);
  EXPECT_EQ(r.live_version_id, id_of(v2));
}

TEST(ChartLoading, RecordsComeInTheOrderOfTheirFirstVersion) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto a = vault.create(p, allergy());
  const auto b = vault.create(p, note());
  // Amends the first record after the second was created. Ordering by the newest version would put
  // the note first; ordering by the first version keeps the allergy there.
  vault.next(p, a, domain::Amended{"уточнення"}, allergy());
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  ASSERT_EQ(chart->records.size(), 2u);
  EXPECT_EQ(chart->records[0].record_id, record_of(a));
  EXPECT_EQ(chart->records[1].record_id, record_of(b));
}

TEST(ChartLoading, LoadingChangesNeitherTheVaultNorTheSession) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  vault.create(p, allergy());
  // Both values are read after the write and before the loads, so any log entry or clock step made
  // by loading would show as a difference.
  const std::uint64_t entries = vault.audit_count();
  const HlcTimestamp hlc = vault.state().book.hlc.newest();
  HV_ASSERT_OK(vault.chart(p));
  HV_ASSERT_OK(vault.chart(p));
  EXPECT_EQ(vault.audit_count(), entries);
  EXPECT_EQ(vault.state().book.hlc.newest(), hlc);
  EXPECT_EQ(vault.stored_versions(p), 1u);
}

TEST(ChartLoading, Refusals) {
  RecordsVault no_key(Role::Doctor, Department::Surgery, false);
  // The patient exists in this vault, so the refusal can't come from a missing row. Reading the
  // patient row alone is refused in the same way as the whole chart.
  const hv::Uuid p = no_key.add_patient();
  auto forbidden = no_key.chart(p);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(), AppErrorKind::Forbidden);
  auto row = load_patient_row(*no_key.session, p);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), AppErrorKind::Forbidden);

  RecordsVault vault;
  auto missing = vault.chart(*domain::generate_random_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppErrorKind::NotFound);
}

TEST(ChartLoading, FindRecordPatient) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const hv::Uuid q = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  auto found = find_record_patient(*vault.session, record_of(v1));
  HV_ASSERT_OK(found);
  EXPECT_EQ(*found, p);

  auto none = find_record_patient(*vault.session, *domain::generate_random_id());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppErrorKind::NotFound);

  Craft c;
  c.record_id = record_of(v1);
  c.parent = v1;
  c.change = domain::Amended{"інший пацієнт"};
  // Stores the amendment under the second patient while it keeps the first one's record id. The
  // lookup then refuses with an integrity error and doesn't pick either patient. The successful
  // lookup has to come before this write.
  c.stored_patient = q;
  vault.craft(p, c);
  auto split = find_record_patient(*vault.session, record_of(v1));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), AppErrorKind::Integrity);
  EXPECT_EQ(split.error().message(), kRecordUnderTwoPatients);
}

// find_latest_live_version on hand-set flags: the rule itself, apart from
// how the flags came about.
TEST(ChartLoading, LatestLiveVersionRule) {
  auto version = [](std::uint8_t n, bool valid, bool retraction, domain::ClinicalRecord record) {
    ChartVersion v;
    // The last byte is enough to tell the ids apart, which matters when one of them is put among
    // the accounted versions below.
    v.version.version_id.bytes[15] = n;
    v.version.record = std::move(record);
    if (retraction) v.version.change = domain::EnteredInError{"помилка"};
    v.valid = valid;
    return v;
  };
  const RecordTest any = [](const domain::ClinicalRecord&) { return true; };
  const RecordTest notes_only = [](const domain::ClinicalRecord& r) {
    return domain::record_kind(r) == RecordKind::Note;
  };
  std::set<hv::Uuid> accounted;

  RecordVersions r;
  r.chain_length = 3;
  // All three are valid and chained, so the leading run covers the whole list and ends in the
  // retraction. Index 0 is a note and index 1 an allergy, which lets the two record tests give
  // different answers.
  r.versions = {version(1, true, false, note()), version(2, true, false, allergy()),
                version(3, true, true, allergy())};
  r.intact = false;
  // The chained retraction is neither intact nor accounted: go back through
  // the run to the newest version that is not a retraction.
  auto found = find_latest_live_version(r, accounted, any);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 1u);
  EXPECT_EQ(found->place, VersionPlace::LeadingRun);
  // The test refuses it: earlier versions of the run are not tried.
  EXPECT_FALSE(find_latest_live_version(r, accounted, notes_only));
  // Accounting for the retraction is enough to make it count, even with the record not intact.
  // Clearing the set afterwards lets the intact flag be tested by itself.
  accounted.insert(r.versions[2].version.version_id);
  EXPECT_FALSE(find_latest_live_version(r, accounted, any));
  accounted.clear();
  r.intact = true;
  EXPECT_FALSE(find_latest_live_version(r, accounted, any));

  // After the run: from the newest back, skipping retractions.
  RecordVersions after;
  // The chain has length 1 but its version isn't valid, so there is no leading run and the search
  // covers the whole list.
  after.chain_length = 1;
  after.versions = {version(1, false, false, note()), version(2, false, false, allergy()),
                    version(3, false, true, allergy())};
  found = find_latest_live_version(after, accounted, any);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 1u);
  EXPECT_EQ(found->place, VersionPlace::AfterRun);
  // Here a refused version doesn't end the search: the allergy at index 1 fails the test and the
  // note at index 0 is found. Inside a leading run the same refusal gave no result.
  found = find_latest_live_version(after, accounted, notes_only);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 0u);

  RecordVersions empty;
  EXPECT_FALSE(find_latest_live_version(empty, accounted, any));
  // The temporary vault lives until the end of this full expression, so its session is usable for
  // the call. A record without versions gives no view.
  EXPECT_FALSE(current_record_view(*RecordsVault().session, empty));
}

}  // namespace
}  // namespace hv::app
