/*
 * Checks which clinical records, text fields and change reasons are accepted, and exactly which
 * field and message a refusal carries. Most tests are tables: a valid baseline record is built,
 * one or two fields are altered, and the validator's answer is compared with the expected error or
 * with none. Where two things are wrong at once, the expected error fixes the order in which the
 * checks run. Time is passed in as an argument rather than read from a clock, so the limits can be
 * tested to the nanosecond and at the far ends of the calendar.
 */
#include <hv/domain/catalog.hpp>
#include <hv/domain/validation.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace hv::domain {
namespace {

// Counts units, not bytes: 200 times the Cyrillic ж is 200 characters but 400 bytes, which is how
// the tables tell a character limit from a byte limit.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

using Expect = std::optional<ValidationError>;

// An empty expectation means the input must be accepted; otherwise both the field and the message
// must match.
void expect_result(const Result<void>& r, const Expect& expected, const std::string& what) {
  if (expected) {
    // Reading the error below needs a failed result, so a wrongly accepted input has to stop here.
    // Only this helper returns, and the caller's loop goes on to the next case.
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), *expected) << what << " gave " << r.error().display_text();
  } else {
    // The streamed text is evaluated only when the expectation fails, so the error is not read
    // from a successful result.
    EXPECT_TRUE(r) << what << " gave " << r.error().display_text();
  }
}

TEST(TextField, Cases) {
  struct Case {
    const char* what;
    std::string value;
    std::size_t max;
    bool multi;
    const char* message;  // nullptr: valid
  };
  // The rows fix an order of checks: blank first, then length, then characters. A lone TAB is
  // therefore required rather than a control character, and three BELs with a maximum of 2 are too
  // long. Length counts surrounding spaces, so 2 spaces plus 199 letters make 201 and exceed 200.
  // Malformed UTF-8 is reported as a control character. The NUL row passes an explicit length of
  // 3, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"200 Cyrillic letters", repeat("ж", 200), 200, false, nullptr},
      {"201 Cyrillic letters", repeat("ж", 201), 200, false, "too long"},
      {"three spaces", "   ", 200, false, "required"},
      {"empty", "", 200, false, "required"},
      {"one TAB single-line", "\t", 200, false, "required"},
      {"one TAB multi-line", "\t", 200, true, "required"},
      {"only U+3000 and NBSP", "\u3000\u00A0", 200, false, "required"},
      {"surrounding spaces count", "  " + repeat("a", 199), 200, false, "too long"},
      {"surrounding spaces within limit", " " + repeat("a", 198) + " ", 200, false, nullptr},
      {"line breaks multi-line", "line one\nline two\r\n\tindented", 20000, true, nullptr},
      {"line break single-line", "line one\nline two", 200, false, "control character"},
      {"TAB single-line", "a\tb", 200, false, "control character"},
      {"U+0085 single-line", "a\u0085b", 200, false, "control character"},
      {"U+0085 multi-line", "a\u0085b", 200, true, "control character"},
      {"BEL multi-line", "a\ab", 200, true, "control character"},
      {"DEL", "a\x7f", 200, false, "control character"},
      {"NUL", std::string("a\0b", 3), 200, false, "control character"},
      {"U+202E", "abc\u202Edef", 200, false, "bidirectional control character"},
      {"U+061C", "\u061Cx", 200, true, "bidirectional control character"},
      {"U+200F", "x\u200F", 200, false, "bidirectional control character"},
      {"U+2066", "x\u2066", 200, false, "bidirectional control character"},
      {"U+2069", "x\u2069", 200, false, "bidirectional control character"},
      {"U+200D passes", "x\u200Dy", 200, false, nullptr},
      {"first refused decides (BEL then RLO)", "a\a b\u202E", 200, false, "control character"},
      {"first refused decides (RLO then BEL)", "a\u202E b\a", 200, false,
       "bidirectional control character"},
      {"too long before characters", repeat("\a", 3), 2, false, "too long"},
      {"malformed UTF-8", "ab\xC3", 200, false, "control character"},
      {"overlong UTF-8", "a\xC0\xAF", 200, false, "control character"},
      {"maximum itself", repeat("x", 5), 5, false, nullptr},
  };
  for (const Case& c : cases) {
    // The field name is handed in by the caller and must come back in the error; title is just the
    // name used here.
    auto r = check_text_field("title", c.value, c.max, c.multi);
    expect_result(r, c.message ? Expect(ValidationError{"title", c.message}) : Expect(), c.what);
  }
}

TEST(ChangeValidation, Cases) {
  struct Case {
    const char* what;
    Change change;
    const char* message;
  };
  // The minimum of five characters is counted without surrounding white space: two spaces, abcd
  // and two spaces are eight characters but still too short. It counts characters, not bytes, so
  // the four Cyrillic letters fail although they take eight bytes. Five spaces are required rather
  // than too short, since the blank check comes first. Created has no reason to examine and
  // passes.
  const Case cases[] = {
      {"created", Created{}, nullptr},
      {"four letters in spaces", Amended{"  abcd  "}, "too short"},
      {"five letters", Amended{"abcde"}, nullptr},
      {"five Cyrillic letters", EnteredInError{"помил"}, nullptr},
      {"four Cyrillic letters", EnteredInError{"поми"}, "too short"},
      {"501 characters", Amended{repeat("r", 501)}, "too long"},
      {"500 characters", Amended{repeat("r", 500)}, nullptr},
      {"spaces only", EnteredInError{"     "}, "required"},
      {"line break", Amended{"wrong\nvalue"}, "control character"},
      {"bidi", Amended{"wrong \u202E value"}, "bidirectional control character"},
  };
  for (const Case& c : cases) {
    expect_result(validate_change(c.change),
                  c.message ? Expect(ValidationError{"reason", c.message}) : Expect(), c.what);
  }
}

// 2024-03-05T23:59:00Z
constexpr hv::Timestamp kNow{1709683140, 0};
// The UTC date of kNow, one minute before midnight. The 300 seconds granted to timestamps would
// reach 00:04 on the next day, yet a date of kTomorrow is still refused, so that allowance does
// not extend to dates.
constexpr hv::CivilDate kToday{2024, 3, 5};
constexpr hv::CivilDate kTomorrow{2024, 3, 6};
constexpr hv::CivilDate kYesterday{2024, 3, 4};

// The baselines from here on must be valid as they stand, or a case would fail for a reason other
// than the field it alters. This one relies on the catalog holding I10, as the lookup result is
// dereferenced unchecked.
Condition good_condition() {
  Condition c;
  c.code = *lookup_icd10_coding("I10");
  c.clinical_status = ClinicalStatus::Active;
  return c;
}
Allergy good_allergy() {
  return Allergy{"Пеніцилін", AllergyCategory::Medication, "висип", Severity::Moderate,
                 Criticality::High};
}
Medication good_medication() {
  Medication m;
  m.name = "Metformin";
  m.dose = "500 mg";
  m.frequency = "twice daily";
  // Starting today is the latest date accepted without a local date, which leaves kTomorrow and
  // kYesterday to probe either side.
  m.start = kToday;
  return m;
}
Observation good_observation() {
  // The catalog entry supplies a unit and category that agree with the code, which the mismatch
  // cases then break one at a time. The value 120 lies inside the plausible range, and the time is
  // a minute before kNow.
  return *build_catalog_observation("8480-6", 120, hv::Timestamp{kNow.secs - 60, 0});
}
ClinicalNote good_note() { return ClinicalNote{NoteType::Progress, "Огляд", "Стан задовільний."}; }
Encounter good_encounter() {
  // No end is set, so this is an open encounter, which is valid.
  Encounter e;
  e.encounter_class = EncounterClass::Outpatient;
  e.start = hv::Timestamp{kNow.secs - 3600, 0};
  e.reason = "Контрольний огляд";
  return e;
}
TriageAssessment good_triage() {
  return TriageAssessment{TriageCategory::Delayed, "Біль у нозі", std::nullopt, kNow};
}

// Works on its own copy of the baseline and runs the change at once, so captured locals are needed
// only during the call. Callers must spell out R, as in with<Condition>, because a lambda is not a
// std::function and R cannot be deduced through that parameter. The return converts the record
// into the variant.
template <class R>
ClinicalRecord with(R r, const std::function<void(R&)>& change) {
  change(r);
  return r;
}

TEST(RecordValidation, Cases) {
  // Timestamps may run up to 300 seconds ahead of now, the end included; one nanosecond more is
  // refused.
  const hv::Timestamp limit{kNow.secs + 300, 0};
  const hv::Timestamp past_limit{kNow.secs + 300, 1};
  struct Case {
    const char* what;
    ClinicalRecord record;
    // An empty value means the record is valid.
    Expect error;
  };
  const auto err = [](std::string_view f, std::string_view m) {
    return Expect(ValidationError{f, m});
  };
  // The plausible range for this code includes its ends: 40 and 300 pass, 39.9 and 300.1 do not.
  // NaN needs its own row because it compares false with every number, so a check written only as
  // below the minimum or above the maximum would let it through. A wrong category is reported
  // under unit, with the same message as a wrong unit. A coding from the other system counts as an
  // unknown code.
  const Case cases[] = {
      // Condition
      {"bare condition", good_condition(), {}},
      {"onset today at 23:59",
       with<Condition>(good_condition(), [](auto& r) { r.onset = kToday; }),
       {}},
      {"onset tomorrow", with<Condition>(good_condition(), [](auto& r) { r.onset = kTomorrow; }),
       err("onset", "in the future")},
      {"wrong displayEn before onset",
       with<Condition>(good_condition(),
                       [](auto& r) {
                         // Both the coding and the onset are wrong here; the expected error shows
                         // that the code is checked before the date.
                         r.code.display_en = "Hypertension";
                         r.onset = kTomorrow;
                       }),
       err("code", "does not match the catalog")},
      {"unknown ICD-10", with<Condition>(good_condition(), [](auto& r) { r.code.code = "I11"; }),
       err("code", "unknown ICD-10 code")},
      {"LOINC coding in a condition",
       with<Condition>(good_condition(), [](auto& r) { r.code = *lookup_loinc_coding("8480-6"); }),
       err("code", "unknown ICD-10 code")},
      {"blank note", with<Condition>(good_condition(), [](auto& r) { r.note = " "; }),
       err("note", "required")},
      {"note of 2001",
       with<Condition>(good_condition(), [](auto& r) { r.note = repeat("n", 2001); }),
       err("note", "too long")},
      // Allergy
      {"allergy", good_allergy(), {}},
      {"allergy without reaction",
       with<Allergy>(good_allergy(), [](auto& r) { r.reaction.reset(); }),
       {}},
      {"substance 121",
       with<Allergy>(good_allergy(), [](auto& r) { r.substance = repeat("s", 121); }),
       err("substance", "too long")},
      {"reaction with TAB", with<Allergy>(good_allergy(), [](auto& r) { r.reaction = "a\tb"; }),
       err("reaction", "control character")},
      // Medication
      {"medication start today", good_medication(), {}},
      {"medication start today end tomorrow",
       with<Medication>(good_medication(), [](auto& r) { r.end = kTomorrow; }),
       {}},
      {"medication end before start",
       with<Medication>(good_medication(), [](auto& r) { r.end = kYesterday; }),
       err("end", "before start")},
      {"medication start tomorrow",
       with<Medication>(good_medication(), [](auto& r) { r.start = kTomorrow; }),
       err("start", "in the future")},
      {"dose 61", with<Medication>(good_medication(), [](auto& r) { r.dose = repeat("d", 61); }),
       err("dose", "too long")},
      {"frequency blank", with<Medication>(good_medication(), [](auto& r) { r.frequency = ""; }),
       err("frequency", "required")},
      {"name before dose",
       with<Medication>(good_medication(),
                        [](auto& r) {
                          // Two blank fields, of which the name must be the one reported.
                          r.name = "";
                          r.dose = "";
                        }),
       err("name", "required")},
      {"indication bidi",
       with<Medication>(good_medication(), [](auto& r) { r.indication = "\u202Ax"; }),
       err("indication", "bidirectional control character")},
      // Observation
      {"observation", good_observation(), {}},
      {"unit mmHg", with<Observation>(good_observation(), [](auto& r) { r.unit = "mmHg"; }),
       err("unit", "does not match the code")},
      {"laboratory category",
       with<Observation>(good_observation(),
                         [](auto& r) { r.category = ObservationCategory::Laboratory; }),
       err("unit", "does not match the code")},
      {"value 40", with<Observation>(good_observation(), [](auto& r) { r.value = 40; }), {}},
      {"value 300", with<Observation>(good_observation(), [](auto& r) { r.value = 300; }), {}},
      {"value 39.9", with<Observation>(good_observation(), [](auto& r) { r.value = 39.9; }),
       err("value", "outside the plausible range")},
      {"value 300.1", with<Observation>(good_observation(), [](auto& r) { r.value = 300.1; }),
       err("value", "outside the plausible range")},
      {"value NaN",
       with<Observation>(good_observation(),
                         [](auto& r) { r.value = std::numeric_limits<double>::quiet_NaN(); }),
       err("value", "outside the plausible range")},
      {"value infinity",
       with<Observation>(good_observation(),
                         [](auto& r) { r.value = std::numeric_limits<double>::infinity(); }),
       err("value", "outside the plausible range")},
      {"effectiveAt at the limit",
       with<Observation>(good_observation(), [&](auto& r) { r.effective_at = limit; }),
       {}},
      {"effectiveAt one ns past the limit",
       with<Observation>(good_observation(), [&](auto& r) { r.effective_at = past_limit; }),
       err("effectiveAt", "in the future")},
      {"ICD coding in an observation",
       with<Observation>(good_observation(), [](auto& r) { r.code = *lookup_icd10_coding("I10"); }),
       err("code", "unknown LOINC code")},
      // Note
      {"note", good_note(), {}},
      {"note text multi-line with TABs",
       with<ClinicalNote>(good_note(), [](auto& r) { r.text = "a\n\tb\r\nc"; }),
       {}},
      {"note title with line break",
       with<ClinicalNote>(good_note(), [](auto& r) { r.title = "a\nb"; }),
       err("title", "control character")},
      {"note text one TAB", with<ClinicalNote>(good_note(), [](auto& r) { r.text = "\t"; }),
       err("text", "required")},
      {"note text U+0085", with<ClinicalNote>(good_note(), [](auto& r) { r.text = "a\u0085b"; }),
       err("text", "control character")},
      {"note text 20001",
       with<ClinicalNote>(good_note(), [](auto& r) { r.text = repeat("t", 20001); }),
       err("text", "too long")},
      // Encounter
      {"open encounter", good_encounter(), {}},
      {"encounter ending next week",
       with<Encounter>(good_encounter(),
                       [](auto& r) {
                         // Seven days ahead, far beyond the 300 seconds: the end of an encounter
                         // is compared with its start, not with now.
                         r.end = hv::Timestamp{kNow.secs + 7 * 86400, 0};
                       }),
       {}},
      {"encounter start past limit and end before it",
       with<Encounter>(good_encounter(),
                       [&](auto& r) {
                         // The start is too late and the end also precedes it; the check of the
                         // start against now has to win.
                         r.start = past_limit;
                         r.end = hv::Timestamp{kNow.secs, 0};
                       }),
       err("start", "in the future")},
      {"encounter end before start",
       with<Encounter>(good_encounter(),
                       [](auto& r) {
                         // Take the start's whole second as the end, then move the start one
                         // nanosecond later. The two differ only in nanos, so a comparison of
                         // seconds alone would miss it.
                         r.end = hv::Timestamp{r.start.secs, 0};
                         r.start.nanos = 1;
                       }),
       err("end", "before start")},
      {"encounter reason 501",
       with<Encounter>(good_encounter(), [](auto& r) { r.reason = repeat("r", 501); }),
       err("reason", "too long")},
      // Triage
      {"triage", good_triage(), {}},
      {"triage mechanism blank",
       with<TriageAssessment>(good_triage(), [](auto& r) { r.mechanism = ""; }),
       err("mechanism", "required")},
      {"triage complaint blank",
       with<TriageAssessment>(good_triage(), [](auto& r) { r.chief_complaint = " \t"; }),
       err("chiefComplaint", "required")},
      {"triage assessed past limit",
       with<TriageAssessment>(good_triage(), [&](auto& r) { r.assessed_at = past_limit; }),
       err("assessedAt", "in the future")},
  };
  // No local date is passed, so the UTC date of kNow is the bound for dates.
  for (const Case& c : cases) expect_result(validate_record(c.record, kNow), c.error, c.what);
}

// The export formats have no year 0000: a record's dates begin with 0001,
// and the refusal names the date's field.
TEST(RecordValidation, YearZeroDatesAreOutOfRange) {
  const hv::CivilDate year0{0, 3, 5};
  const hv::CivilDate year1{1, 1, 1};
  // The nanos count forward from secs even when secs is negative, so this instant is one
  // nanosecond before year1_start.
  const hv::Timestamp year0_end{-62135596801, 999'999'999};  // 0000-12-31T23:59:59.999999999Z
  const hv::Timestamp year1_start{-62135596800, 0};          // 0001-01-01T00:00:00Z
  // Lies 306 days before year1_start, well inside year 0000 rather than at its edge.
  const hv::Timestamp year0_march{-62162035200, 0};          // 0000-03-01T00:00:00Z
  struct Case {
    const char* what;
    ClinicalRecord record;
    Expect error;
  };
  // The message is the same for every refusal in this table; only the field differs.
  const auto err = [](std::string_view f) { return Expect(ValidationError{f, "out of range"}); };
  const Case cases[] = {
      {"condition onset 0000-03-05",
       with<Condition>(good_condition(), [&](auto& r) { r.onset = year0; }), err("onset")},
      {"condition onset 0001-01-01",
       with<Condition>(good_condition(), [&](auto& r) { r.onset = year1; }),
       {}},
      {"condition onset year -1",
       with<Condition>(good_condition(),
                       [&](auto& r) {
                         // Years are signed, and a negative one is refused just as year 0 is.
                         r.onset = hv::CivilDate{-1, 1, 1};
                       }),
       err("onset")},
      {"medication start in year 0000",
       with<Medication>(good_medication(), [&](auto& r) { r.start = year0; }), err("start")},
      {"medication start 0001-01-01",
       with<Medication>(good_medication(), [&](auto& r) { r.start = year1; }),
       {}},
      {"observation at 0000-03-01T00:00:00Z",
       with<Observation>(good_observation(), [&](auto& r) { r.effective_at = year0_march; }),
       err("effectiveAt")},
      {"observation at the last instant of year 0000",
       with<Observation>(good_observation(), [&](auto& r) { r.effective_at = year0_end; }),
       err("effectiveAt")},
      {"observation at the first instant of year 0001",
       with<Observation>(good_observation(), [&](auto& r) { r.effective_at = year1_start; }),
       {}},
      {"encounter start in year 0000",
       with<Encounter>(good_encounter(), [&](auto& r) { r.start = year0_march; }), err("start")},
      {"triage assessed in year 0000",
       with<TriageAssessment>(good_triage(), [&](auto& r) { r.assessed_at = year0_march; }),
       err("assessedAt")},
  };
  for (const Case& c : cases) expect_result(validate_record(c.record, kNow), c.error, c.what);
}

// For each now, an onset on the expected date must pass and one a day later must fail, which pins
// the computed date from both sides.
TEST(RecordValidation, TodayIsTheUtcDateOfNow) {
  // Dates before 1970 and around leap days follow the proleptic calendar.
  struct Case {
    std::int64_t secs;
    hv::CivilDate today;
  };
  // Second -1 must round down to 31 December 1969; division that truncates toward zero would give
  // 1 January 1970. The 9999 row is one hour into 30 December: two days back from the start of
  // year 10000, plus 3600 seconds.
  const Case cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {951782400, {2000, 2, 29}},
      {-62135596800, {1, 1, 1}},
      {253402300800 - 86400 * 2 + 3600, {9999, 12, 30}},
      {4107542400, {2100, 3, 1}},     // 2100 is no leap year
      {-2203891200, {1900, 3, 1}},    // nor is 1900
      {-11670998400, {1600, 2, 29}},  // 1600 is
      {-377705023201 - 300, {-9999, 1, 2}},
  };
  for (const Case& c : cases) {
    const hv::Timestamp now{c.secs, 0};
    Condition ok = good_condition();
    ok.onset = c.today;
    Condition late = good_condition();
    late.onset = c.today;
    // The day is raised without regard to the month's length, so 29 February 2000 becomes 30
    // February. The validator must still place that after today. The cast is there because the
    // addition yields an int.
    late.onset->day = static_cast<std::uint8_t>(late.onset->day + 1);
    // The last day of the year moves to 1 January of the next: second -1 has 1969-12-31 as today
    // and 1970-01-01 as the late date.
    if (c.today.month == 12 && c.today.day == 31)
      late.onset = hv::CivilDate{c.today.year + 1, 1, 1};
    auto r = validate_record(late, now);
    ASSERT_FALSE(r) << c.secs;
    if (c.today.year < 1) {
      // A clock that far back still validates, but no date before year 0001 is taken.
      EXPECT_EQ(validate_record(ok, now).error(), (ValidationError{"onset", "out of range"}));
      // This onset is also later than today, so the expected message shows that the year range is
      // checked before the future.
      EXPECT_EQ(r.error(), (ValidationError{"onset", "out of range"}));
      continue;
    }
    EXPECT_TRUE(validate_record(ok, now)) << c.secs;
    EXPECT_EQ(r.error(), (ValidationError{"onset", "in the future"}));
  }
}

// 00:30 on 6 March in Kyiv (UTC+2) is 22:30 UTC on 5 March: the machine's
// date is a day ahead of the UTC date. Date-only fields take the later of the
// two; timestamps stay bound to the clock.
TEST(RecordValidation, DateOnlyFieldsTakeTheLaterOfUtcAndLocalDate) {
  // 5340 seconds are 89 minutes, taken from 23:59.
  const hv::Timestamp now{1709683140 - 5340, 0};  // 2024-03-05T22:30:00Z
  const hv::CivilDate kyiv{2024, 3, 6};
  const hv::CivilDate new_york{2024, 3, 5};  // 17:30 the same day: behind UTC's date
  const hv::CivilDate day_after{2024, 3, 7};
  struct Case {
    const char* what;
    hv::CivilDate local;
    ClinicalRecord record;
    Expect error;
  };
  const auto err = [](std::string_view f) { return Expect(ValidationError{f, "in the future"}); };
  // The local date can only widen the bound. With Kyiv at 6 March and UTC at 5 March, 6 March
  // passes and 7 March fails; with New York also at 5 March, 6 March fails.
  const Case cases[] = {
      {"onset on the local date",
       kyiv,
       with<Condition>(good_condition(), [&](auto& r) { r.onset = kyiv; }),
       {}},
      {"medication started on the local date",
       kyiv,
       with<Medication>(good_medication(), [&](auto& r) { r.start = kyiv; }),
       {}},
      {"onset the day after the local date", kyiv,
       with<Condition>(good_condition(), [&](auto& r) { r.onset = day_after; }), err("onset")},
      {"medication started the day after the local date", kyiv,
       with<Medication>(good_medication(), [&](auto& r) { r.start = day_after; }), err("start")},
      {"a local date behind UTC's keeps the UTC date",
       new_york,
       with<Condition>(good_condition(), [](auto& r) { r.onset = kToday; }),
       {}},
      {"a local date behind UTC's refuses the next day", new_york,
       with<Condition>(good_condition(), [&](auto& r) { r.onset = kyiv; }), err("onset")},
      {"a timestamp is not widened by the local date", kyiv,
       with<TriageAssessment>(good_triage(),
                              [&](auto& r) {
                                // One second past the allowance. The baseline's own time will not
                                // do here, since kNow is already 89 minutes after this test's now.
                                r.assessed_at = {now.secs + 301, 0};
                              }),
       err("assessedAt")},
  };
  for (const Case& c : cases) {
    expect_result(validate_record(c.record, now, c.local), c.error, c.what);
  }
  // Without a local date the UTC date alone decides.
  Condition local_onset = good_condition();
  // The same date passed above with the Kyiv date as third argument.
  local_onset.onset = kyiv;
  EXPECT_FALSE(validate_record(local_onset, now));
}

TEST(RecordValidation, TimeBasisOutOfRange) {
  // The field is time, which names the now argument and not a field of the record.
  const ValidationError out{"time", "out of range"};
  struct Case {
    hv::Timestamp now;
    bool ok;
  };
  // Both ends apply to now plus the 300-second allowance, not to now itself. With 253402207200 -
  // 300 the sum lands exactly on the upper end and passes; with 299 it is one second over. At the
  // lower end, now may lie 300 seconds below -377705023201 for the same reason. The largest 64-bit
  // value must be refused even though adding 300 to it would overflow. A nanos value of a full
  // second is out of range too.
  const Case cases[] = {
      {{253402207200 - 300, 0}, true},
      {{253402207200 - 299, 0}, false},
      {{std::numeric_limits<std::int64_t>::max(), 0}, false},
      {{std::numeric_limits<std::int64_t>::min(), 0}, false},
      {{-377705023201 - 300, 0}, true},
      {{-377705023201 - 301, 0}, false},
      {{0, 1'000'000'000}, false},
  };
  for (const Case& c : cases) {
    // A record whose own checks would fail shows that the time is examined first.
    Allergy bad = good_allergy();
    // An allergy as built here carries no date or time, so the time basis is checked even for
    // records that do not use it.
    bad.substance = "";
    auto r = validate_record(bad, c.now);
    ASSERT_FALSE(r);
    const ValidationError required{"substance", "required"};
    // Here ok means only that the time was accepted: the record is then refused for its blank
    // substance, so each case ends in an error and the error tells which check came first.
    EXPECT_EQ(r.error(), c.ok ? required : out) << c.now.secs;
  }
}

}  // namespace
}  // namespace hv::domain
