// Record writes and the three record changes on a real vault database: the
// hybrid logical clock, the two transactions, the clinical flags, and every
// refusal of add, amend and entered in error.

#include "crafted_rows.hpp"

#include <hv/base/fault.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

namespace hv::app {
namespace {

using namespace records_testing;

// Rows hold ids as raw bytes, while the session's calls take an hv::Uuid.
hv::Uuid record_of(const store::RecordVersionRow& row) { return hv::Uuid{row.record_id}; }

// Reads through the repo, not the session, so a test sees what was persisted and not what a view
// claims. Callers index the result by position, oldest version first, and so depend on the order
// in which this select returns rows.
std::vector<store::RecordVersionRow> stored_rows(RecordsVault& vault, const hv::Uuid& patient) {
  store::VaultRepo repo(vault.state().vault.store);
  auto rows = repo.select_record_versions_by_patient(patient.bytes);
  EXPECT_TRUE(rows);
  return rows->rows;
}

// An empty field or reason means that part is not compared, so a call that names only the kind
// accepts any field and reason. The fatal assert comes first because error() is read right after
// it; it leaves this helper only, and the calling test goes on.
void expect_error(const AppResult<RecordView>& result, AppErrorKind kind,
                  std::string_view field = {}, std::string_view reason = {}) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind) << describe(result.error());
  if (!field.empty()) {
    EXPECT_EQ(result.error().field(), field);
  }
  if (!reason.empty()) {
    EXPECT_EQ(result.error().reason(), reason);
  }
}

TEST(RecordWrites, AddStoresOneVersionWithItsAuditEntryAndFlags) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // Counted after the patient is added, so that the later difference of one is the record's entry
  // alone.
  const std::uint64_t before = vault.audit_count();
  auto view = add_record(*vault.session, p, allergy());
  HV_ASSERT_OK(view);
  EXPECT_EQ(view->status, RecordStatus::Current);
  EXPECT_EQ(view->version_count, 1u);
  EXPECT_TRUE(view->live);
  EXPECT_TRUE(view->signature_valid);
  EXPECT_EQ(view->author.id, staff_id(Who::Me));
  EXPECT_EQ(view->recorded_at, vault.clock->now());
  EXPECT_EQ(view->record, allergy());

  // One row, one audit entry naming its version and content.
  const auto rows = stored_rows(vault, p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(hv::Uuid{rows[0].version_id}, view->version_id);
  EXPECT_FALSE(rows[0].parent_version_id);
  EXPECT_EQ(vault.audit_count(), before + 1);
  store::VaultRepo repo(vault.state().vault.store);
  auto entry = repo.select_last_audit_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->action, "record.created");
  EXPECT_EQ((*entry)->actor_id, staff_id(Who::Me).uuid.bytes);
  EXPECT_EQ((*entry)->patient_id, p.bytes);
  EXPECT_EQ((*entry)->record_id, view->record_id.bytes);
  // The expected detail is rebuilt from the hash of the row read back from the store. Equality
  // therefore ties the audit entry to the persisted content, not just to the view the call
  // returned.
  auto detail = encode_change_detail(view->version_id, version_content_hash(rows[0]));
  ASSERT_TRUE(detail);
  EXPECT_EQ((*entry)->detail, *detail);
  EXPECT_EQ((*entry)->at_ms, vault.clock->now_ms());

  // The session logs the version...
  ASSERT_FALSE(vault.state().replayed.logged_versions.empty());
  const LoggedVersion& logged = vault.state().replayed.logged_versions.back();
  EXPECT_EQ(logged.change, LoggedChange::Created);
  EXPECT_EQ(logged.version_id, view->version_id);
  EXPECT_EQ(logged.content_hash, version_content_hash(rows[0]));

  // ...and the flags are stored and indexed.
  auto flags = vault.stored_flags(p);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->allergy_count, 1u);
  EXPECT_TRUE(flags->high_risk_allergy);
  EXPECT_EQ(flags->last_activity, vault.clock->now());
  EXPECT_EQ(vault.index_entry(p).flags, flags);
  EXPECT_TRUE(vault.state().book.stale_flags.empty());
}

TEST(RecordWrites, HybridLogicalClock) {
  // A newer wall time is taken over and the counter restarts at 0. With an equal or older wall
  // time the stored 100 stays and only the counter moves, 7 to 8, so a timestamp never sorts
  // before the one it follows.
  EXPECT_EQ(tick_hlc({100, 7}, 101), (HlcTimestamp{101, 0}));
  EXPECT_EQ(tick_hlc({100, 7}, 100), (HlcTimestamp{100, 8}));
  EXPECT_EQ(tick_hlc({100, 7}, 50), (HlcTimestamp{100, 8}));  // the clock went back
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The counter stops at its maximum. Wrapping to 0 would give {100, 0}, which sorts before
  // timestamps already handed out; repeating the same value keeps the order from running
  // backwards.
  EXPECT_EQ(tick_hlc({100, kMax}, 100), (HlcTimestamp{100, kMax}));

  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const std::uint64_t t = vault.clock->now_ms();
  HV_ASSERT_OK(add_record(*vault.session, p, note()));
  HV_ASSERT_OK(add_record(*vault.session, p, note()));
  // The third write happens at t - 5000, but the clock still remembers t, so it must get {t, 2}
  // and not an earlier wall time.
  vault.clock->advance_ms(-5'000);
  HV_ASSERT_OK(add_record(*vault.session, p, note()));
  const auto rows = stored_rows(vault, p);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ((HlcTimestamp{rows[0].hlc_wall_ms, rows[0].hlc_counter}), (HlcTimestamp{t, 0}));
  EXPECT_EQ((HlcTimestamp{rows[1].hlc_wall_ms, rows[1].hlc_counter}), (HlcTimestamp{t, 1}));
  EXPECT_EQ((HlcTimestamp{rows[2].hlc_wall_ms, rows[2].hlc_counter}), (HlcTimestamp{t, 2}));

  // At the counter's end the clock time repeats; the versions still sort
  // and chain (by version id).
  vault.state().book.hlc = HlcClock({t, kMax});
  // The machine's clock still stands at t - 5000 and the counter is at its end, so neither part
  // can grow. Both adds and the amendment below all get {t, kMax}, which leaves the timestamp
  // unable to tell them apart.
  auto a = add_record(*vault.session, p, note("перший"));
  auto b = add_record(*vault.session, p, note("другий"));
  HV_ASSERT_OK(a);
  HV_ASSERT_OK(b);
  EXPECT_EQ(vault.state().book.hlc.newest(), (HlcTimestamp{t, kMax}));
  auto amended = amend_record(*vault.session, a->record_id, note("перший"), "уточнення");
  HV_ASSERT_OK(amended);
  EXPECT_EQ(amended->version_count, 2u);
  EXPECT_TRUE(amended->signature_valid);
}

// The clock ticks before the transaction and is not part of its rollback. A failed write therefore
// uses up its timestamp, and the next write in the same millisecond would get counter 1 instead of
// reusing 0.
TEST(RecordWrites, TheClockTickStaysWhenTheWriteFails) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // Declared before the fault is armed, so that leaving the test by any path, a fatal assert
  // included, does not leave the failure armed for the tests that follow.
  hv::fault::ScopedDisarm disarm;
  hv::fault::arm_fail("session.record.audit", EIO);
  const std::uint64_t entries = vault.audit_count();
  expect_error(add_record(*vault.session, p, note()), AppErrorKind::Storage);
  EXPECT_EQ(vault.state().book.hlc.newest(), (HlcTimestamp{vault.clock->now_ms(), 0}));
  // The first transaction rolled back: neither the row nor its entry.
  EXPECT_EQ(vault.stored_versions(p), 0u);
  EXPECT_EQ(vault.audit_count(), entries);
  EXPECT_TRUE(vault.state().replayed.logged_versions.empty());
  EXPECT_FALSE(vault.state().vault.store.in_transaction());
}

// The version with its audit entry and the flags are stored in separate steps. A failure in the
// second one must not undo or hide the first; the patient is remembered in stale_flags so that the
// flags can be stored later.
TEST(RecordWrites, AFailedFlagsStepKeepsTheVersionAndStoresTheFlagsAtLock) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  hv::fault::ScopedDisarm disarm;
  hv::fault::arm_fail("session.flags.store", EIO);
  // The version is committed: the write answers its view (an error would
  // have the user write the record a second time).
  auto added = add_record(*vault.session, p, allergy(domain::Criticality::High));
  HV_ASSERT_OK(added);
  EXPECT_EQ(added->version_count, 1u);
  EXPECT_TRUE(added->signature_valid);
  EXPECT_EQ(added->record, allergy(domain::Criticality::High));
  // The version stays stored and logged; the stored flags missed it.
  EXPECT_EQ(vault.stored_versions(p), 1u);
  EXPECT_EQ(vault.state().replayed.logged_versions.size(), 1u);
  // This was the patient's first write, so with the flags step failed there is no older value to
  // find: the stored flags are absent, not merely out of date.
  EXPECT_FALSE(vault.stored_flags(p));
  EXPECT_TRUE(vault.state().book.stale_flags.contains(p));
  // The list shows the high-risk allergy at once.
  ASSERT_TRUE(vault.index_entry(p).flags);
  EXPECT_TRUE(vault.index_entry(p).flags->high_risk_allergy);

  // At lock the stale flags are stored.
  HV_ASSERT_OK(store_stale_clinical_flags(*vault.session));
  // Read from the store again, since the index already held the right flags before the lock step
  // and would prove nothing here.
  auto stored = vault.stored_flags(p);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->high_risk_allergy);
  EXPECT_EQ(stored->allergy_count, 1u);
  EXPECT_TRUE(vault.state().book.stale_flags.empty());
}

TEST(RecordWrites, AFailedFlagsStepIsMendedByThePatientsNextWrite) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  // Kept outside the block because the amendment needs the record id after the first fault's scope
  // has ended.
  std::optional<RecordView> added;
  {
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("session.flags.store", EIO);
    auto view = add_record(*vault.session, p, medication(true));
    HV_ASSERT_OK(view);
    added = std::move(*view);
  }
  EXPECT_TRUE(vault.state().book.stale_flags.contains(p));
  {
    // An amendment whose flags step fails answers its view too.
    hv::fault::ScopedDisarm disarm;
    hv::fault::arm_fail("session.flags.store", EIO);
    const std::size_t versions = vault.stored_versions(p);
    auto amended = amend_record(*vault.session, added->record_id, medication(true), "уточнення");
    HV_ASSERT_OK(amended);
    EXPECT_EQ(amended->version_count, 2u);
    EXPECT_EQ(vault.stored_versions(p), versions + 1);
  }
  EXPECT_TRUE(vault.state().book.stale_flags.contains(p));
  // This write runs with no fault armed. Its own note adds nothing to the medication count, so the
  // count of 1 below can only come from deriving the flags from the whole chart, not from adding
  // the new record to the old flags.
  HV_ASSERT_OK(add_record(*vault.session, p, note()));
  auto stored = vault.stored_flags(p);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->critical_medication_count, 1u);
  EXPECT_FALSE(vault.state().book.stale_flags.contains(p));
  // Nothing left for the lock.
  HV_ASSERT_OK(store_stale_clinical_flags(*vault.session));
}

// Walks one patient through changes that must lower flags as well as raise them. Each step reads
// the stored flags, so the order of the writes matters: later expectations build on the records
// left by earlier ones.
TEST(RecordWrites, FlagsFollowTheCountedVersions) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const hv::Timestamp now = vault.clock->now();
  auto only_allergy = add_record(*vault.session, p, allergy());
  HV_ASSERT_OK(only_allergy);
  // The retracted allergy stays stored as a version but no longer counts, so the count returns
  // from 1 to 0 and the high-risk flag is cleared with it.
  auto retracted = mark_entered_in_error(*vault.session, only_allergy->record_id, "не той пацієнт");
  HV_ASSERT_OK(retracted);
  EXPECT_EQ(vault.stored_flags(p)->allergy_count, 0u);
  EXPECT_FALSE(vault.stored_flags(p)->high_risk_allergy);

  // An encounter that began an hour ago and has no end makes the patient admitted. The amendment
  // gives the same start and an end at now, which clears the flag.
  auto stay = add_record(*vault.session, p, encounter(hv::Timestamp{now.secs - 3600, 0}));
  HV_ASSERT_OK(stay);
  EXPECT_TRUE(vault.stored_flags(p)->admitted);
  HV_ASSERT_OK(amend_record(*vault.session, stay->record_id,
                            encounter(hv::Timestamp{now.secs - 3600, 0}, now), "виписка"));
  EXPECT_FALSE(vault.stored_flags(p)->admitted);

  HV_ASSERT_OK(add_record(*vault.session, p, triage(domain::TriageCategory::Immediate, now)));
  // Both triages are built with the same now, so only the recording time, one second apart,
  // separates them. The flag must follow the later one, Minor, and not the graver one, Immediate.
  vault.clock->advance_ms(1'000);
  HV_ASSERT_OK(add_record(*vault.session, p, triage(domain::TriageCategory::Minor, now)));
  EXPECT_EQ(vault.stored_flags(p)->triage, domain::TriageCategory::Minor);

  HV_ASSERT_OK(add_record(*vault.session, p, condition()));
  HV_ASSERT_OK(add_record(*vault.session, p, medication(false)));
  // The earlier allergy was retracted and the stay ended, so this snapshot holds one active
  // condition, the triage and a medication that is not critical.
  const ClinicalFlags before_note = *vault.stored_flags(p);
  EXPECT_EQ(before_note.active_condition_count, 1u);
  EXPECT_EQ(before_note.critical_medication_count, 0u);
  vault.clock->advance_ms(60'000);
  HV_ASSERT_OK(add_record(*vault.session, p, note()));
  const ClinicalFlags after_note = *vault.stored_flags(p);
  EXPECT_EQ(after_note.last_activity, vault.clock->now());
  // Copies the earlier flags and replaces last_activity alone. Comparing whole objects then
  // catches a note that changes any other flag, including ones this test does not name.
  ClinicalFlags expected = before_note;
  expected.last_activity = after_note.last_activity;
  EXPECT_EQ(after_note, expected);
}

// A write judges the rows its own transaction committed (opened on the
// chart's workers while the commit is flushed): its view and the flags it
// stores are those of a chart loaded afresh right after it, on a chart long
// enough to be opened in parallel, with a version whose signature fails and
// one the log does not vouch for.
TEST(RecordWrites, AWriteAnswersWhatAFreshChartShows) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  std::vector<store::RecordVersionRow> heads;
  // Records 0, 3, 6 and 9 become allergies and the other eight become notes, so the flags have
  // several records to count and several to pass over.
  for (int i = 0; i < 12; ++i) {
    heads.push_back(vault.create(p, i % 3 == 0 ? allergy() : note("Огляд " + std::to_string(i))));
  }
  heads[1] = vault.next(p, heads[1], domain::Amended{"уточнення"}, note("Огляд 1а"));
  // An amendment with a bad signature on top of record 2's good first version. It becomes that
  // record's head, and the retraction further down has to build on it.
  Craft bad;
  bad.record_id = record_of(heads[2]);
  bad.parent = heads[2];
  bad.change = domain::Amended{"уточнення"};
  bad.record = note("Огляд 2а");
  bad.bad_signature = true;
  heads[2] = vault.craft(p, bad);
  // A record of its own whose only version is not in the log. Being an allergy, it would change
  // the allergy count if the write and the fresh chart judged it differently.
  Craft unlogged;
  unlogged.record_id = *domain::generate_random_id();
  unlogged.record = allergy(domain::Criticality::Low);
  unlogged.logged = false;
  vault.craft(p, unlogged);

  // Loads the chart anew after each change and compares three things with it: the answered view,
  // the stored flags and the flags in the index. The fatal asserts inside leave only this lambda.
  const auto fresh_view = [&](const RecordView& answered) {
    auto chart = vault.chart(p);
    HV_ASSERT_OK(chart);
    const RecordVersions* record = find_chart_record(*chart, answered.record_id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(current_record_view(*vault.session, *record), answered);
    EXPECT_EQ(vault.stored_flags(p), derive_chart_flags(*chart));
    EXPECT_EQ(vault.index_entry(p).flags, derive_chart_flags(*chart));
  };
  auto added = add_record(*vault.session, p, allergy(domain::Criticality::Low));
  HV_ASSERT_OK(added);
  fresh_view(*added);
  // Record 4 is a note, as 4 % 3 is 1, and still has only its first version, so this is the plain
  // case beside the damaged records.
  auto amended = amend_record(*vault.session, record_of(heads[4]), note("Огляд 4а"), "уточнення");
  HV_ASSERT_OK(amended);
  fresh_view(*amended);
  auto retracted = mark_entered_in_error(*vault.session, record_of(heads[2]), "не той пацієнт");
  HV_ASSERT_OK(retracted);
  fresh_view(*retracted);
  // Writing a new retraction does not turn the record's signature_valid back to true.
  EXPECT_FALSE(retracted->signature_valid);
  // 12 first versions, the amendment of record 1, the badly signed version and the unlogged one
  // make 15; the add, the amendment and the retraction bring it to 18.
  EXPECT_EQ(vault.stored_versions(p), 18u);
}

TEST(RecordWrites, FlagsOfAChartWithoutCountingVersionsAreEmpty) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  vault.next(p, v1, domain::Amended{"гілка"}, allergy());
  vault.next(p, v1, domain::Amended{"гілка"}, allergy());  // a fork: not intact
  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  // Three allergy versions are stored, yet two amendments share the parent v1 and the record is
  // not intact. None of them counts, so the result equals default flags, last_activity included.
  EXPECT_EQ(derive_chart_flags(*chart), ClinicalFlags{});
}

TEST(RecordChanges, AddRefusals) {
  RecordsVault nurse(Role::Nurse);
  const hv::Uuid own = nurse.add_patient(Department::Surgery);
  const hv::Uuid other = nurse.add_patient(Department::Neurology);
  // The patient is in reach, as the allergy on the next line shows, so this refusal comes from the
  // nurse's role and the kind of record.
  expect_error(add_record(*nurse.session, own, medication()), AppErrorKind::Forbidden);
  HV_ASSERT_OK(add_record(*nurse.session, own, allergy()));
  expect_error(add_record(*nurse.session, other, note()), AppErrorKind::BreakGlassRequired);
  expect_error(add_record(*nurse.session, *domain::generate_random_id(), note()),
               AppErrorKind::NotFound);
  // A substance of one space is treated as missing, hence "required" and not a complaint about its
  // form.
  expect_error(add_record(*nurse.session, own, allergy(domain::Criticality::High, " ")),
               AppErrorKind::Invalid, "substance", "required");

  // Break glass on the chart opens the patient while the grant lasts, but a
  // nurse still writes no medication.
  HV_ASSERT_OK(nurse.session->ensure_patient_access(
      other, BreakGlassRequest{BreakGlassReason::EmergencyCare, "Пацієнт у важкому стані"}));
  HV_ASSERT_OK(add_record(*nurse.session, other, note()));
  expect_error(add_record(*nurse.session, other, medication()), AppErrorKind::Forbidden);
  // One hour, 3'600'000 ms, outlasts the grant. The note that was accepted a moment ago is then
  // refused as it was before break glass.
  nurse.clock->advance_ms(3'600'000);
  expect_error(add_record(*nurse.session, other, note()), AppErrorKind::BreakGlassRequired);

  RecordsVault admin(Role::Admin, std::nullopt);
  const hv::Uuid p = admin.add_patient();
  // An admin gets Forbidden and not BreakGlassRequired: breaking the glass would not give this
  // role the right to write.
  expect_error(add_record(*admin.session, p, note()), AppErrorKind::Forbidden);

  // A doctor may write records, so the refusal below comes from the third argument and not from
  // the role.
  RecordsVault no_key(Role::Doctor, Department::Surgery, false);
  const hv::Uuid q = no_key.add_patient();
  expect_error(add_record(*no_key.session, q, note()), AppErrorKind::Forbidden);
  EXPECT_EQ(no_key.stored_versions(q), 0u);
}

// At 00:30 in Kyiv (UTC+2) the UTC date is still yesterday's: a date-only
// field may hold the machine's date, and the chart loaded afterwards counts
// the version as valid. A day past the local date stays in the future.
TEST(RecordChanges, DateOnlyFieldsAcceptTheMachinesDateJustAfterLocalMidnight) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  vault.clock->set_ms(1'773'095'400'000LL);  // 2026-03-09T22:30:00Z
  const hv::CivilDate local_today{2026, 3, 10};
  // Both builders change only the date of an otherwise valid record, so a refusal can concern
  // nothing but that date.
  const auto started = [](hv::CivilDate start) {
    auto record = medication();
    std::get<domain::Medication>(record).start = start;
    return record;
  };
  const auto onset = [](hv::CivilDate date) {
    auto record = condition();
    std::get<domain::Condition>(record).onset = date;
    return record;
  };

  // A clock that knows no time zone judges by the UTC date.
  expect_error(add_record(*vault.session, p, started(local_today)), AppErrorKind::Invalid, "start",
               "in the future");

  // 22:30 UTC plus 7200 seconds is 00:30 on 10 March. The date refused above is now today's, while
  // 11 March is still in the future.
  vault.clock->set_utc_offset_secs(2 * 3600);
  auto med = add_record(*vault.session, p, started(local_today));
  HV_ASSERT_OK(med);
  auto cond = add_record(*vault.session, p, onset(local_today));
  HV_ASSERT_OK(cond);
  HV_ASSERT_OK(amend_record(*vault.session, med->record_id, started(local_today), "уточнення"));
  expect_error(add_record(*vault.session, p, started({2026, 3, 11})), AppErrorKind::Invalid,
               "start", "in the future");
  expect_error(add_record(*vault.session, p, onset({2026, 3, 11})), AppErrorKind::Invalid, "onset",
               "in the future");

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  for (const hv::Uuid& id : {med->record_id, cond->record_id}) {
    const RecordVersions* record = find_chart_record(*chart, id);
    ASSERT_NE(record, nullptr);
    // The reading side judges the dates too. If it used the UTC date while the write used the
    // local one, versions accepted a moment ago would show up as invalid.
    for (const ChartVersion& v : record->versions) EXPECT_TRUE(v.valid);
  }
}

TEST(RecordChanges, RefusalsStoreNothing) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  auto added = add_record(*vault.session, p, allergy());
  HV_ASSERT_OK(added);
  const std::uint64_t entries = vault.audit_count();
  const std::size_t versions = vault.stored_versions(p);
  // Four letters are too few for a reason, though they take eight bytes in UTF-8.
  expect_error(amend_record(*vault.session, added->record_id, allergy(), "коро"),
               AppErrorKind::Invalid, "reason");
  // The reason is long enough here, so the check reaches the kind: an allergy cannot be amended
  // into a condition.
  expect_error(amend_record(*vault.session, added->record_id, condition(), "інший вид"),
               AppErrorKind::Invalid, "record", kKindCantChange);
  expect_error(amend_record(*vault.session, added->record_id,
                            allergy(domain::Criticality::High, ""), "порожня речовина"),
               AppErrorKind::Invalid, "substance");
  expect_error(mark_entered_in_error(*vault.session, added->record_id, "    "),
               AppErrorKind::Invalid, "reason");
  EXPECT_EQ(vault.audit_count(), entries);
  EXPECT_EQ(vault.stored_versions(p), versions);
}

// The same unknown id is used throughout. A short reason gives Invalid and a sufficient one gives
// NotFound, which shows that the reason is checked first and that a short one says nothing about
// whether the record exists.
TEST(RecordChanges, AShortReasonIsRefusedBeforeTheRecordIsLookedUp) {
  RecordsVault vault;
  const hv::Uuid unknown = *domain::generate_random_id();
  expect_error(amend_record(*vault.session, unknown, allergy(), "коро"), AppErrorKind::Invalid,
               "reason");
  expect_error(mark_entered_in_error(*vault.session, unknown, "ні"), AppErrorKind::Invalid,
               "reason");
  expect_error(amend_record(*vault.session, unknown, allergy(), "достатньо"),
               AppErrorKind::NotFound);
  expect_error(mark_entered_in_error(*vault.session, unknown, "достатньо"), AppErrorKind::NotFound);
}

TEST(RecordChanges, AmendChainsToTheLastVersion) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  auto added = add_record(*vault.session, p, allergy(domain::Criticality::High));
  HV_ASSERT_OK(added);
  // Moves the clock on so that the amendment is recorded at a different time; otherwise
  // first_recorded_at would match even if it were taken from the wrong version.
  vault.clock->advance_ms(1'000);
  auto amended = amend_record(*vault.session, added->record_id, allergy(domain::Criticality::Low),
                              "уточнена критичність");
  HV_ASSERT_OK(amended);
  EXPECT_EQ(amended->status, RecordStatus::Amended);
  EXPECT_EQ(amended->version_count, 2u);
  EXPECT_EQ(amended->first_recorded_at, added->recorded_at);
  EXPECT_EQ(amended->record, allergy(domain::Criticality::Low));
  EXPECT_TRUE(amended->signature_valid);
  const auto rows = stored_rows(vault, p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].parent_version_id, added->version_id.bytes);
  store::VaultRepo repo(vault.state().vault.store);
  EXPECT_EQ((*repo.select_last_audit_entry())->action, "record.amended");
  EXPECT_EQ(vault.state().replayed.logged_versions.back().change, LoggedChange::Amended);
  // The amendment lowers the criticality from High to Low, so the flag set by the first version
  // must be gone: only the current version of a record counts.
  EXPECT_FALSE(vault.stored_flags(p)->high_risk_allergy);
}

TEST(RecordChanges, RetractionCopiesTheRecordAndEndsIt) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  auto added = add_record(*vault.session, p, medication());
  HV_ASSERT_OK(added);
  // The call takes a reason but no record, so the content of the retraction has to be copied from
  // the version it follows.
  auto retracted = mark_entered_in_error(*vault.session, added->record_id, "не той пацієнт");
  HV_ASSERT_OK(retracted);
  EXPECT_EQ(retracted->status, RecordStatus::EnteredInError);
  EXPECT_EQ(retracted->record, medication());
  EXPECT_FALSE(retracted->live);
  EXPECT_EQ(retracted->version_count, 2u);
  store::VaultRepo repo(vault.state().vault.store);
  EXPECT_EQ((*repo.select_last_audit_entry())->action, "record.entered_in_error");
  EXPECT_EQ(vault.state().replayed.logged_versions.back().change, LoggedChange::EnteredInError);

  // A retraction is final. Both calls carry acceptable reasons, so they get as far as the record's
  // state and are refused there.
  expect_error(mark_entered_in_error(*vault.session, added->record_id, "ще раз"),
               AppErrorKind::Invalid, "record", kWasEnteredInError);
  expect_error(amend_record(*vault.session, added->record_id, medication(), "виправлення"),
               AppErrorKind::Invalid, "record", kWasEnteredInError);
}

TEST(RecordChanges, ANurseMayNotAmendAMedication) {
  RecordsVault nurse(Role::Nurse);
  const hv::Uuid p = nurse.add_patient();
  const auto med = nurse.create(p, medication(), Who::OtherDoctor);
  expect_error(amend_record(*nurse.session, record_of(med), medication(false), "зміна дози"),
               AppErrorKind::Forbidden);
  expect_error(mark_entered_in_error(*nurse.session, record_of(med), "не той пацієнт"),
               AppErrorKind::Forbidden);
  // Only the doctor's own version remains; neither refused change left a row behind.
  EXPECT_EQ(nurse.stored_versions(p), 1u);
}

// A change is given a record id and no patient, so access is judged by the patient the record
// belongs to. The same amendment is refused before break glass and accepted after it.
TEST(RecordChanges, AChangeNeedsAccessToThePatient) {
  RecordsVault doctor;
  const hv::Uuid other = doctor.add_patient(Department::Neurology);
  const auto row = doctor.create(other, note(), Who::OtherDoctor);
  expect_error(amend_record(*doctor.session, record_of(row), note(), "уточнення"),
               AppErrorKind::BreakGlassRequired);
  HV_ASSERT_OK(doctor.session->ensure_patient_access(
      other, BreakGlassRequest{BreakGlassReason::ContinuityOfCare, "Продовження лікування"}));
  HV_ASSERT_OK(amend_record(*doctor.session, record_of(row), note(), "уточнення"));
}

// An amendment would carry on from a version whose signature fails, so it is refused. A retraction
// is still allowed, since it takes the record out of use.
TEST(RecordChanges, ARecordThatFailsVerificationCanOnlyBeRetracted) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  Craft c;
  c.record_id = *domain::generate_random_id();
  c.bad_signature = true;
  vault.craft(p, c);
  expect_error(amend_record(*vault.session, c.record_id, allergy(), "виправлення"),
               AppErrorKind::Invalid, "record", kFailedVerification);
  auto retracted = mark_entered_in_error(*vault.session, c.record_id, "пошкоджений запис");
  HV_ASSERT_OK(retracted);
  EXPECT_EQ(retracted->status, RecordStatus::EnteredInError);
  EXPECT_FALSE(retracted->signature_valid);
}

// The retraction's parent id and hash come from one version, the last
// chained one, even when the record's head signature is a left-over's.
TEST(RecordChanges, ARetractionOfARecordWithALeftOverVersionOpensAndIsChained) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  vault.next(p, v1, domain::Amended{"перша гілка"}, allergy());
  const auto left_over = vault.next(p, v1, domain::Amended{"друга гілка"}, allergy());
  {
    auto chart = vault.chart(p);
    HV_ASSERT_OK(chart);
    // Shows the trap: head_signature belongs to the second branch, not to v1. Pairing it with v1's
    // id would give a retraction whose parent id and parent hash disagree.
    EXPECT_EQ(chart->records.front().head_signature, left_over.signature);
  }
  auto retracted = mark_entered_in_error(*vault.session, record_of(v1), "роздвоєний запис");
  HV_ASSERT_OK(retracted);
  EXPECT_EQ(retracted->status, RecordStatus::EnteredInError);
  EXPECT_EQ(retracted->version_count, 4u);  // none left out

  auto chart = vault.chart(p);
  HV_ASSERT_OK(chart);
  const RecordVersions& r = chart->records.front();
  ASSERT_EQ(r.versions.size(), 4u);
  // The fork ends the chain at v1, so the retraction is attached there and the chain is v1 plus
  // the retraction. The two branches stay in versions, placed after the chained ones.
  EXPECT_EQ(r.chain_length, 2u);
  EXPECT_EQ(r.versions[1].version.version_id, retracted->version_id);
  EXPECT_TRUE(r.versions[1].valid);
  EXPECT_EQ(r.versions[1].version.parent_version_id, hv::Uuid{v1.version_id});
  EXPECT_FALSE(r.live);
}

TEST(RecordChanges, ARecordWithoutAChainCannotBeChanged) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  // The crafted version has no parent but reuses v1's record id, so the record has two first
  // versions.
  Craft second_root;
  second_root.record_id = record_of(v1);
  vault.craft(p, second_root);
  const std::uint64_t entries = vault.audit_count();
  expect_error(amend_record(*vault.session, record_of(v1), allergy(), "виправлення"),
               AppErrorKind::Invalid, "record", kFailedVerification);
  // Unlike a record with a bad signature, this one cannot even be retracted: with two roots there
  // is no last chained version to serve as the parent.
  expect_error(mark_entered_in_error(*vault.session, record_of(v1), "два корені"),
               AppErrorKind::Invalid, "record", kFailedVerification);
  EXPECT_EQ(vault.audit_count(), entries);
}

TEST(RecordChanges, ARecordStoredUnderTwoPatientsCannotBeChanged) {
  RecordsVault vault;
  const hv::Uuid p = vault.add_patient();
  const hv::Uuid q = vault.add_patient();
  const auto v1 = vault.create(p, allergy());
  Craft c;
  c.record_id = record_of(v1);
  c.parent = v1;
  c.change = domain::Amended{"інший пацієнт"};
  // The version follows v1, which belongs to p, but its row is stored under q, so one record id
  // leads to two patients.
  c.stored_patient = q;
  vault.craft(p, c);
  auto amended = amend_record(*vault.session, record_of(v1), allergy(), "виправлення");
  // The kind is Integrity and not Invalid because the stored data is at fault, not what the caller
  // entered.
  expect_error(amended, AppErrorKind::Integrity);
  EXPECT_EQ(amended.error().message(), kRecordUnderTwoPatients);
  expect_error(mark_entered_in_error(*vault.session, record_of(v1), "виправлення"),
               AppErrorKind::Integrity);
}

}  // namespace
}  // namespace hv::app
