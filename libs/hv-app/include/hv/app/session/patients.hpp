#pragma once
// The patient list and search: one page of the session's patient index,
// filtered by department and by a search text (name in Cyrillic or Latin
// letters, a whole birth date, or any part of an identifier). Reads only the
// index, which the unlock sorted in Ukrainian alphabetical order; writes
// nothing and never fails.

#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/domain/enums.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

struct PatientQuery {
  std::optional<std::string> text;               // absent counts as empty
  std::optional<domain::Department> department;  // only this department
  bool only_my_department = false;
  std::optional<std::string> cursor;   // decimal offset into the filtered list
  std::optional<std::uint32_t> limit;  // 50 when absent, bounded to 1..200
  friend bool operator==(const PatientQuery&, const PatientQuery&) = default;
};

inline constexpr std::uint32_t kDefaultPageLimit = 50;
inline constexpr std::uint32_t kMaxPageLimit = 200;

// The offset a cursor text names: digits with an optional leading plus sign,
// up to 2^64 - 1; anything else (and an absent cursor) is 0.
std::uint64_t parse_page_cursor(const std::optional<std::string>& cursor) noexcept;

// One page of index entries, in index order, with the filtered total and the
// cursor of the next page.
Page<std::reference_wrapper<const PatientIndexEntry>> page_of(
    const std::vector<PatientIndexEntry>& index, const PatientQuery& query,
    const std::optional<domain::Department>& member_department);

// The list_patients command.
Page<PatientListItem> list_patients(const Session& session, const PatientQuery& query);

// The order of the index: sort key, then patient id.
bool patient_index_less(const PatientIndexEntry& a, const PatientIndexEntry& b) noexcept;

}  // namespace hv::app
