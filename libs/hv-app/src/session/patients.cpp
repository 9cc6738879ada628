#include <hv/app/session/patients.hpp>
#include <hv/domain/search.hpp>

#include "view_support.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hv::app {

namespace {

// A search text prepared once per call: trimmed, normalised for the name
// rule, lower-cased for the date and identifier rules, and read as a date in
// either form it could equal.
struct PreparedQuery {
  bool empty = true;
  std::string normalised;
  std::string lowered;
  bool lowered_ascii = true;
  std::optional<hv::CivilDate> iso_date;        // "1985-03-07"
  std::optional<hv::CivilDate> day_first_date;  // "07.03.1985"
};

bool all_digits(std::string_view text) noexcept {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a year, when they are what the date forms write: `min_digits`
// or more, without leading zeros beyond that width.
std::optional<std::int32_t> read_year(std::string_view digits, std::size_t min_digits) noexcept {
  if (!all_digits(digits) || digits.size() < min_digits || digits.size() > 9) return std::nullopt;
  if (digits.size() > min_digits && digits.front() == '0') return std::nullopt;
  std::int32_t year = 0;
  for (char c : digits) year = year * 10 + (c - '0');
  return year;
}

std::optional<std::uint8_t> read_two_digits(std::string_view digits) noexcept {
  if (digits.size() != 2 || !all_digits(digits)) return std::nullopt;
  return static_cast<std::uint8_t>((digits[0] - '0') * 10 + (digits[1] - '0'));
}

// The date whose ISO text (four-digit year at least) is `text`.
std::optional<hv::CivilDate> read_iso_date(std::string_view text) noexcept {
  if (text.size() < 10 || text[text.size() - 3] != '-' || text[text.size() - 6] != '-') {
    return std::nullopt;
  }
  const auto year = read_year(text.substr(0, text.size() - 6), 4);
  const auto month = read_two_digits(text.substr(text.size() - 5, 2));
  const auto day = read_two_digits(text.substr(text.size() - 2, 2));
  if (!year || !month || !day) return std::nullopt;
  return hv::CivilDate{*year, *month, *day};
}

// The date whose day-first text (the year without leading zeros) is `text`.
std::optional<hv::CivilDate> read_day_first_date(std::string_view text) noexcept {
  if (text.size() < 7 || text[2] != '.' || text[5] != '.') return std::nullopt;
  const auto day = read_two_digits(text.substr(0, 2));
  const auto month = read_two_digits(text.substr(3, 2));
  const auto year = read_year(text.substr(6), 1);
  if (!year || !month || !day) return std::nullopt;
  return hv::CivilDate{*year, *month, *day};
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

PreparedQuery prepare_query(std::string_view text) {
  PreparedQuery q;
  const std::string_view trimmed = domain::trim_white_space(text);
  if (trimmed.empty()) return q;
  q.empty = false;
  q.normalised = domain::normalize_search_text(trimmed);
  q.lowered = domain::lower_case_search_text(trimmed);
  q.lowered_ascii = is_ascii(q.lowered);
  q.iso_date = read_iso_date(q.lowered);
  q.day_first_date = read_day_first_date(q.lowered);
  return q;
}

// Whether the ASCII text, lower-cased, holds `lowered` (ASCII as well).
bool ascii_folded_contains(std::string_view value, std::string_view lowered) noexcept {
  if (lowered.empty()) return true;
  if (lowered.size() > value.size()) return false;
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  const char first = lowered.front();
  const std::size_t last_start = value.size() - lowered.size();
  for (std::size_t at = 0; at <= last_start; ++at) {
    if (fold(value[at]) != first) continue;
    std::size_t i = 1;
    while (i < lowered.size() && fold(value[at + i]) == lowered[i]) ++i;
    if (i == lowered.size()) return true;
  }
  return false;
}

// Whether the full lower case of `value` holds the query's lower-cased text.
// An ASCII value lowers to ASCII, so it can hold only an ASCII query, and is
// lowered byte by byte, which gives the same text.
bool identifier_contains(std::string_view value, const PreparedQuery& q) {
  if (!is_ascii(value))
    return domain::lower_case_search_text(value).find(q.lowered) != std::string::npos;
  return q.lowered_ascii && ascii_folded_contains(value, q.lowered);
}

// match_patient_query: whether one index entry matches the search text (prepared once per
// page): by name, by a whole birth date in either form, or by part of an identifier.
bool match_patient_query(const PreparedQuery& q, const PatientIndexEntry& entry) {
  if (q.empty) return true;
  if (domain::match_normalised_query(entry.search_key, q.normalised)) return true;
  const hv::CivilDate& birth = entry.demographics.birth_date;
  if ((q.iso_date && *q.iso_date == birth) || (q.day_first_date && *q.day_first_date == birth)) {
    return true;
  }
  // The query holds no zero byte, so it cannot match across two values.
  if (q.lowered.find('\0') == std::string::npos) {
    return ::memmem(entry.identifier_text.data(), entry.identifier_text.size(), q.lowered.data(),
                    q.lowered.size()) != nullptr;
  }
  for (const domain::Identifier& identifier : entry.demographics.identifiers) {
    if (identifier_contains(identifier.value, q)) return true;
  }
  return false;
}

bool passes_filter(const PatientIndexEntry& entry, const PatientQuery& query,
                   const PreparedQuery& text,
                   const std::optional<domain::Department>& member_department) {
  const domain::Department department = entry.demographics.department;
  if (query.department && *query.department != department) return false;
  if (query.only_my_department && (!member_department || *member_department != department)) {
    return false;
  }
  return match_patient_query(text, entry);
}

}  // namespace

std::uint64_t parse_page_cursor(const std::optional<std::string>& cursor) noexcept {
  if (!cursor) return 0;
  std::string_view text = *cursor;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

Page<std::reference_wrapper<const PatientIndexEntry>> page_of(
    const std::vector<PatientIndexEntry>& index, const PatientQuery& query,
    const std::optional<domain::Department>& member_department) {
  const std::uint64_t offset = parse_page_cursor(query.cursor);
  std::uint32_t limit = query.limit.value_or(kDefaultPageLimit);
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageLimit);

  const PreparedQuery text =
      prepare_query(query.text ? std::string_view(*query.text) : std::string_view{});
  Page<std::reference_wrapper<const PatientIndexEntry>> page;
  std::uint64_t matched = 0;
  for (const PatientIndexEntry& entry : index) {
    if (!passes_filter(entry, query, text, member_department)) continue;
    if (matched >= offset && page.items.size() < limit) page.items.emplace_back(entry);
    ++matched;
  }
  page.total = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(matched, std::numeric_limits<std::uint32_t>::max()));
  if (!page.items.empty()) {
    const std::uint64_t next = offset + page.items.size();
    if (next < matched) page.next_cursor = std::to_string(next);
  }
  return page;
}

Page<PatientListItem> list_patients(const Session& session, const PatientQuery& query) {
  const hv::CivilDate today = detail::utc_date(session.vault().clock->now());
  const bool reads_clinical = session.may(CapabilityKind::ReadClinical);
  const auto entries = page_of(session.book().patients, query, session.member().user.department);

  Page<PatientListItem> page;
  page.total = entries.total;
  page.next_cursor = entries.next_cursor;
  page.items.reserve(entries.items.size());
  for (const PatientIndexEntry& entry : entries.items) {
    const domain::Demographics& demo = entry.demographics;
    PatientListItem item;
    item.id = entry.patient_id;
    item.full_name = domain::format_full_name(demo);
    item.birth_date = demo.birth_date;
    item.age = detail::age_on(demo.birth_date, today);
    item.sex = demo.sex;
    item.department = demo.department;
    item.blood_type = detail::shown_blood_type(entry);
    item.demographics_verified = entry.demographics_verified;
    if (!reads_clinical) {
      item.requires_break_glass = false;
    } else if (session.member().user.department &&
               demo.department == *session.member().user.department &&
               entry.demographics_verified) {
      item.requires_break_glass = false;
    } else {
      item.requires_break_glass =
          !detail::has_live_grant(session, entry.patient_id, session.vault().clock->now());
    }
    if (!item.requires_break_glass && reads_clinical) item.flags = entry.flags;
    page.items.push_back(std::move(item));
  }
  return page;
}

bool patient_index_less(const PatientIndexEntry& a, const PatientIndexEntry& b) noexcept {
  if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
  return a.patient_id.bytes < b.patient_id.bytes;
}

}  // namespace hv::app
