#pragma once
// Staff profiles and user names.

#include <hv/domain/enums.hpp>
#include <hv/domain/error.hpp>
#include <hv/domain/ids.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hv::domain {

struct StaffProfile {
  StaffId id;                            // "id"
  std::string username;                  // "username" (normalised)
  std::string display_name;              // "displayName"
  Role role{};                           // "role"
  std::optional<Department> department;  // "department" (required for clinical staff)
  friend bool operator==(const StaffProfile&, const StaffProfile&) = default;
};

// The profile a command gives for a member to be enrolled.
struct NewMember {
  std::string username;
  std::string display_name;
  Role role{};
  std::optional<Department> department;
  friend bool operator==(const NewMember&, const NewMember&) = default;
};

// The message of every refused user name.
inline constexpr std::string_view kUsernameRule =
    "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'";

// Trims Unicode white space, lower-cases ASCII capitals, and requires 3 to 32
// characters [a-z][a-z0-9._-]*; else ("username", kUsernameRule).
Result<std::string> normalize_username(std::string_view text);
// The same, taking the text over; it is released in every case.
Result<std::string> normalize_owned_username(std::string&& text);

// displayName as a single-line text of at most 100 characters, then
// ("department", "required for clinical staff") for a doctor or nurse
// without a department.
Result<void> check_staff_profile(const StaffProfile& profile);

}  // namespace hv::domain
