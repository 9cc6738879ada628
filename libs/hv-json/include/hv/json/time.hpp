#pragma once
// Instants (RFC 3339) and calendar dates (YYYY-MM-DD) as the stored forms
// write and read them.

#include <hv/base/result.hpp>
#include <hv/base/types.hpp>

#include <string>
#include <string_view>

namespace hv::json {

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC; the fraction only when the
// nanoseconds are not zero, with the fewest digits (at most nine). Fails for
// years outside 0000..9999 or nanoseconds above 999999999.
hv::Result<std::string, std::string> format_timestamp(const hv::Timestamp& t);

// An RFC 3339 date-time with "Z" or a numeric offset ("+HH:MM"/"-HH:MM") and
// at most nine fraction digits; 'T' and 'Z' may be lower case. Nothing may
// follow. An instant whose UTC year falls outside 0000..9999 is refused, so
// that every instant read can be written again. The error is the parser's
// message.
hv::Result<hv::Timestamp, std::string> parse_timestamp(std::string_view text);

// "YYYY-MM-DD"; fails for years outside 0000..9999 or a date that does not
// exist.
hv::Result<std::string, std::string> format_civil_date(const hv::CivilDate& d);
hv::Result<hv::CivilDate, std::string> parse_civil_date(std::string_view text);

}  // namespace hv::json
