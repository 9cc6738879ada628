#pragma once
// Record and change validation: pure checks that return the first failure.

#include <hv/base/types.hpp>
#include <hv/domain/error.hpp>
#include <hv/domain/records.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hv::domain {

// Tolerance for clock skew: timestamps may lie up to this far after `now`.
inline constexpr std::int64_t kClockToleranceSecs = 300;

// The text rule: not blank after trimming Unicode white space ("required"),
// at most `max_chars` characters counting the whole value ("too long"), then
// the first refused character decides: a bidirectional formatting character
// ("bidirectional control character") or a C0/C1 control ("control
// character"; TAB, LF and CR pass when `multi_line`). `field` must be a
// constant text; it is kept in the error.
Result<void> check_text_field(std::string_view field, std::string_view value, std::size_t max_chars,
                              bool multi_line);

// The checks of the record's kind against today (UTC date of `now`) and the
// limit (`now` + 300 s).
Result<void> validate_record(const ClinicalRecord& record, hv::Timestamp now);

// The same checks with today taken as the later of the UTC date of `now` and
// `local_today`, the calendar date of `now` on the machine's own clock: just
// after local midnight east of UTC a date-only field may already hold the new
// day. Timestamps are still judged against `now` + 300 s alone.
Result<void> validate_record(const ClinicalRecord& record, hv::Timestamp now,
                             hv::CivilDate local_today);

// A reason of an amendment or retraction: text of at most 500 characters on
// one line and at least 5 characters after trimming.
Result<void> validate_change(const Change& change);

}  // namespace hv::domain
