/*
 * Normalises usernames and checks staff profiles, stopping at the first rule that fails. Both
 * username functions end in the same canonical form, trimmed and in lower case, so one name has
 * one spelling. The text rules of a profile are left to check_text_field.
 */
#include <hv/domain/staff.hpp>
#include <hv/domain/validation.hpp>

#include "unicode.hpp"

namespace hv::domain {

namespace {
constexpr ValidationError kBadUsername{"username", kUsernameRule};
}

Result<std::string> normalize_username(std::string_view text) {
  const std::string_view trimmed = detail::trim_white_space(text);
  if (trimmed.size() < 3 || trimmed.size() > 32) return hv::fail(kBadUsername);
  std::string out(trimmed);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool lower = c >= 'a' && c <= 'z';
    // Tested after lowering, so " Anna.K " gives "anna.k", while "1anna" is refused for its first
    // character. Bytes of non-ASCII characters match none of these ranges.
    const bool ok =
        i == 0 ? lower : lower || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return hv::fail(kBadUsername);
  }
  return out;
}

Result<std::string> normalize_owned_username(std::string&& text) {
  const std::string owned = std::move(text);
  return normalize_username(owned);
}

Result<void> check_staff_profile(const StaffProfile& profile) {
  HV_TRY_VOID(check_text_field("displayName", profile.display_name, 100, false));
  if (profile.role != Role::Admin && !profile.department) {
    return hv::fail(ValidationError{"department", "required for clinical staff"});
  }
  return {};
}

}  // namespace hv::domain
