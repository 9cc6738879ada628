#include <hv/app/session/patients.hpp>
#include <hv/domain/search.hpp>

#include "view_support.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace hv::app {

namespace {

// "1985-03-07" and "07.03.1985" (the year without leading zeros).
std::string iso_date_text(const hv::CivilDate& d) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year),
                              static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}
std::string day_first_date_text(const hv::CivilDate& d) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%02u.%02u.%d", static_cast<unsigned>(d.day),
                              static_cast<unsigned>(d.month), static_cast<int>(d.year));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool passes_filter(const PatientIndexEntry& entry, const PatientQuery& query,
                   const std::optional<domain::Department>& member_department) {
  const domain::Department department = entry.demographics.department;
  if (query.department && *query.department != department) return false;
  if (query.only_my_department && (!member_department || *member_department != department)) {
    return false;
  }
  return match_patient_query(query.text ? std::string_view(*query.text) : std::string_view{},
                             entry);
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

bool match_patient_query(std::string_view text, const PatientIndexEntry& entry) {
  const std::string_view trimmed = domain::trim_white_space(text);
  if (trimmed.empty()) return true;
  if (domain::match_search_key(entry.search_key, trimmed)) return true;
  const std::string lowered = domain::lower_case_search_text(trimmed);
  const hv::CivilDate& birth = entry.demographics.birth_date;
  if (lowered == iso_date_text(birth) || lowered == day_first_date_text(birth)) return true;
  for (const domain::Identifier& identifier : entry.demographics.identifiers) {
    if (domain::lower_case_search_text(identifier.value).find(lowered) != std::string::npos) {
      return true;
    }
  }
  return false;
}

Page<std::reference_wrapper<const PatientIndexEntry>> page_of(
    const std::vector<PatientIndexEntry>& index, const PatientQuery& query,
    const std::optional<domain::Department>& member_department) {
  const std::uint64_t offset = parse_page_cursor(query.cursor);
  std::uint32_t limit = query.limit.value_or(kDefaultPageLimit);
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageLimit);

  Page<std::reference_wrapper<const PatientIndexEntry>> page;
  std::uint64_t matched = 0;
  for (const PatientIndexEntry& entry : index) {
    if (!passes_filter(entry, query, member_department)) continue;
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
  const UnlockedVault& vault = session.state();
  const hv::CivilDate today = detail::utc_date(vault.clock->now());
  const bool admin = vault.user.role == domain::Role::Admin;
  const auto entries = page_of(vault.patients, query, vault.user.department);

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
    if (admin) {
      item.requires_break_glass = false;
    } else if (vault.user.department && demo.department == *vault.user.department &&
               entry.demographics_verified) {
      item.requires_break_glass = false;
    } else {
      item.requires_break_glass =
          !detail::has_live_grant(session, entry.patient_id, vault.clock->now());
    }
    if (!item.requires_break_glass && !admin) item.flags = entry.flags;
    page.items.push_back(std::move(item));
  }
  return page;
}

bool patient_index_less(const PatientIndexEntry& a, const PatientIndexEntry& b) noexcept {
  if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
  return a.patient_id.bytes < b.patient_id.bytes;
}

}  // namespace hv::app
