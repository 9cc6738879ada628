/*
 * Decides whether clinical records and changes to them may be accepted, reporting the first rule
 * that fails as a field name and a message. validate_record first turns the current time into a
 * TimeBasis, then visits the record with RecordChecks, whose overload for each record kind applies
 * the rules in a fixed order. Calendar dates are compared with the basis's day, instants with its
 * limit, which includes the clock tolerance. Texts of records and change reasons go through
 * check_text_field.
 */
#include <hv/domain/catalog.hpp>
#include <hv/domain/validation.hpp>

#include "civil_time.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hv::domain {

namespace {

constexpr std::string_view kRequired = "required";
constexpr std::string_view kTooLong = "too long";
constexpr std::string_view kControl = "control character";
constexpr std::string_view kBidi = "bidirectional control character";
constexpr std::string_view kInFuture = "in the future";
constexpr std::string_view kBeforeStart = "before start";
constexpr std::string_view kOutOfRange = "out of range";

// Dates and instants of records start with year 0001: the exchange formats
// the records are exported in have no year 0000.
constexpr std::int32_t kFirstRecordYear = 1;
constexpr std::int64_t kFirstRecordSecs = -62135596800;  // 0001-01-01T00:00:00Z

// Two overloads, so that dates and instants are tested alike. Year 0 is refused and 0001-01-01 is
// the first day accepted.
bool before_first_year(const hv::CivilDate& d) noexcept { return d.year < kFirstRecordYear; }
bool before_first_year(const hv::Timestamp& t) noexcept { return t.secs < kFirstRecordSecs; }

// Representable instants: -009999-01-02T01:59:59Z .. 9999-12-30T22:00:00Z.
constexpr std::int64_t kMinSecs = -377705023201;
constexpr std::int64_t kMaxSecs = 253402207200;

// These characters are invisible but can reorder the text around them on screen, so a reader could
// see something other than what is stored.
bool is_bidi_control(char32_t c) noexcept {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Covers U+0000 to U+001F, and DEL together with U+0080 to U+009F. Tab and line breaks are
// included; check_text_field makes the exception for them.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The latest day a date may fall on and the latest instant a timestamp may hold.
struct TimeBasis {
  hv::CivilDate today;
  hv::Timestamp limit;
};

Result<TimeBasis> time_basis(hv::Timestamp now) {
  // The tolerance is subtracted from the constants rather than added to now.secs, so an extreme
  // clock value cannot overflow before it is refused.
  if (now.nanos > 999'999'999u || now.secs > kMaxSecs - kClockToleranceSecs ||
      now.secs < kMinSecs - kClockToleranceSecs) {
    return hv::fail(ValidationError{"time", "out of range"});
  }
  const hv::Timestamp limit{now.secs + kClockToleranceSecs, now.nanos};
  if (limit.secs < kMinSecs) return hv::fail(ValidationError{"time", "out of range"});
  // The day comes from now itself and not from limit, so the tolerance never lets in tomorrow's
  // date shortly before midnight.
  return TimeBasis{detail::utc_parts(now.secs).date, limit};
}

// An absent value passes, but a present one must not be blank: an optional text is left out, not
// stored empty.
Result<void> check_optional_text(std::string_view field, const std::optional<std::string>& value,
                                 std::size_t max) {
  if (!value) return {};
  return check_text_field(field, *value, max, false);
}

Result<void> fail_if(bool condition, std::string_view field, std::string_view message) {
  if (condition) return hv::fail(ValidationError{field, message});
  return {};
}

struct RecordChecks {
  // Held by reference, so the basis must outlive the visitor; both validate_record overloads keep
  // it in a local during the visit.
  const TimeBasis& basis;

  Result<void> operator()(const Condition& r) const {
    HV_TRY_VOID(check_coding(r.code, CodeSystem::Icd10));
    if (r.onset) {
      HV_TRY_VOID(fail_if(before_first_year(*r.onset), "onset", kOutOfRange));
      HV_TRY_VOID(fail_if(*r.onset > basis.today, "onset", kInFuture));
    }
    return check_optional_text("note", r.note, 2000);
  }

  Result<void> operator()(const Allergy& r) const {
    HV_TRY_VOID(check_text_field("substance", r.substance, 120, false));
    return check_optional_text("reaction", r.reaction, 200);
  }

  Result<void> operator()(const Medication& r) const {
    HV_TRY_VOID(check_text_field("name", r.name, 120, false));
    HV_TRY_VOID(check_text_field("dose", r.dose, 60, false));
    HV_TRY_VOID(check_text_field("frequency", r.frequency, 80, false));
    HV_TRY_VOID(check_optional_text("indication", r.indication, 200));
    HV_TRY_VOID(fail_if(before_first_year(r.start), "start", kOutOfRange));
    HV_TRY_VOID(fail_if(r.start > basis.today, "start", kInFuture));
    // Only the order is checked, so a planned end in the future is allowed. As start is already in
    // year 1 or later, an end that passes is too.
    if (r.end) HV_TRY_VOID(fail_if(*r.end < r.start, "end", kBeforeStart));
    return {};
  }

  Result<void> operator()(const Observation& r) const {
    HV_TRY_VOID(check_coding(r.code, CodeSystem::Loinc));
    const CatalogObservation* row = find_loinc_code(r.code.code);
    // Without a row there is no unit or range to compare with, and the lines below dereference it.
    if (row == nullptr) return hv::fail(ValidationError{"code", "unknown LOINC code"});
    // A wrong category is reported under "unit" as well.
    HV_TRY_VOID(fail_if(r.unit != row->unit || r.category != row->category, "unit",
                        "does not match the code"));
    HV_TRY_VOID(fail_if(
        !std::isfinite(r.value) || r.value < row->plausible.low || r.value > row->plausible.high,
        "value", "outside the plausible range"));
    HV_TRY_VOID(fail_if(before_first_year(r.effective_at), "effectiveAt", kOutOfRange));
    return fail_if(r.effective_at > basis.limit, "effectiveAt", kInFuture);
  }

  Result<void> operator()(const ClinicalNote& r) const {
    HV_TRY_VOID(check_text_field("title", r.title, 200, false));
    return check_text_field("text", r.text, 20000, true);
  }

  Result<void> operator()(const Encounter& r) const {
    HV_TRY_VOID(check_text_field("reason", r.reason, 500, false));
    HV_TRY_VOID(fail_if(before_first_year(r.start), "start", kOutOfRange));
    HV_TRY_VOID(fail_if(r.start > basis.limit, "start", kInFuture));
    if (r.end) HV_TRY_VOID(fail_if(*r.end < r.start, "end", kBeforeStart));
    return {};
  }

  Result<void> operator()(const TriageAssessment& r) const {
    HV_TRY_VOID(check_text_field("chiefComplaint", r.chief_complaint, 500, false));
    HV_TRY_VOID(check_optional_text("mechanism", r.mechanism, 200));
    HV_TRY_VOID(fail_if(before_first_year(r.assessed_at), "assessedAt", kOutOfRange));
    return fail_if(r.assessed_at > basis.limit, "assessedAt", kInFuture);
  }
};

}  // namespace

Result<void> check_text_field(std::string_view field, std::string_view value, std::size_t max_chars,
                              bool multi_line) {
  // A text of white space alone counts as missing. The trimmed view serves this test only; the
  // length below includes the outer spaces.
  if (detail::trim_white_space(value).empty()) return hv::fail(ValidationError{field, kRequired});
  // Count characters; a malformed UTF-8 sequence is refused outright, as a
  // control character, since no well-behaved input can produce one.
  std::size_t count = 0;
  bool malformed = false;
  // This pass only counts, so that the length is judged before the content: a text that is too
  // long and also holds a control character is reported as too long. A malformed sequence counts
  // as one step, and the loop needs pos to advance over it.
  for (std::size_t pos = 0; pos < value.size(); ++count) {
    char32_t cp = 0;
    if (!detail::next_code_point(value, pos, cp)) malformed = true;
  }
  if (count > max_chars) return hv::fail(ValidationError{field, kTooLong});
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t cp = 0;
    if (!detail::next_code_point(value, pos, cp)) return hv::fail(ValidationError{field, kControl});
    if (is_bidi_control(cp)) return hv::fail(ValidationError{field, kBidi});
    if (is_control(cp)) {
      // Tab, line feed and carriage return, accepted in multi-line fields only.
      const bool line_char = cp == 0x09 || cp == 0x0A || cp == 0x0D;
      if (!(multi_line && line_char)) return hv::fail(ValidationError{field, kControl});
    }
  }
  if (malformed) return hv::fail(ValidationError{field, kControl});
  return {};
}

Result<void> validate_record(const ClinicalRecord& record, hv::Timestamp now) {
  HV_TRY(const TimeBasis basis, time_basis(now));
  return std::visit(RecordChecks{basis}, record);
}

Result<void> validate_record(const ClinicalRecord& record, hv::Timestamp now,
                             hv::CivilDate local_today) {
  HV_TRY(TimeBasis basis, time_basis(now));
  // The later of the two days wins. At 22:30 UTC on 5 March, with 6 March already begun locally, a
  // date of 6 March passes; a local day behind UTC does not tighten the rule. The limit for
  // instants stays as it was.
  basis.today = std::max(basis.today, local_today);
  return std::visit(RecordChecks{basis}, record);
}

Result<void> validate_change(const Change& change) {
  // Stays null for kinds of change other than these two, which then pass unchecked.
  const std::string* reason = nullptr;
  if (const auto* a = std::get_if<Amended>(&change)) reason = &a->reason;
  if (const auto* e = std::get_if<EnteredInError>(&change)) reason = &e->reason;
  if (reason == nullptr) return {};
  HV_TRY_VOID(check_text_field("reason", *reason, 500, false));
  // The minimum is counted without outer white space, so "  abcd  " has four characters and is too
  // short, while the maximum of 500 above applies to the text as given.
  const std::string_view trimmed = detail::trim_white_space(*reason);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size(); ++count) {
    char32_t cp = 0;
    (void)detail::next_code_point(trimmed, pos, cp);
  }
  if (count < 5) return hv::fail(ValidationError{"reason", "too short"});
  return {};
}

}  // namespace hv::domain
