#pragma once
// A patient's demographic block and its two display texts.

#include <hv/base/types.hpp>
#include <hv/domain/enums.hpp>

#include <optional>
#include <string>
#include <vector>

namespace hv::domain {

struct Identifier {
  IdentifierSystem system{};
  std::string value;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

struct Address {
  std::string oblast;
  std::string city;
  std::string street;
  friend bool operator==(const Address&, const Address&) = default;
};

struct BloodType {
  BloodGroup group{};
  Rh rh{};
  friend bool operator==(const BloodType&, const BloodType&) = default;
};

struct EmergencyContact {
  std::string name;
  std::string relationship;
  std::string phone;
  friend bool operator==(const EmergencyContact&, const EmergencyContact&) = default;
};

// Fields in declaration order (the stored form keeps it). Nothing here is
// checked: every text may be empty.
struct Demographics {
  std::string family_name;                            // "familyName"
  std::string given_name;                             // "givenName"
  std::optional<std::string> patronymic;              // "patronymic"
  hv::CivilDate birth_date;                           // "birthDate"
  Sex sex{};                                          // "sex"
  std::vector<Identifier> identifiers;                // "identifiers" (may be empty)
  std::optional<std::string> phone;                   // "phone"
  std::optional<Address> address;                     // "address"
  std::optional<BloodType> blood_type;                // "bloodType"
  std::optional<EmergencyContact> emergency_contact;  // "emergencyContact"
  Department department{};                            // "department"
  friend bool operator==(const Demographics&, const Demographics&) = default;
};

// familyName, one space, givenName, and one space and the patronymic when one
// is present (even an empty one). Nothing is trimmed or collapsed.
std::string format_full_name(const Demographics& demographics);

// Group text "0(I)", "A(II)", "B(III)" or "AB(IV)" (the first with the digit
// zero), and Rh text "Rh+" or "Rh−" (U+2212 MINUS SIGN).
std::string_view blood_group_text(BloodGroup group) noexcept;
std::string_view rh_text(Rh rh) noexcept;

// Appends the display text of a blood type (group, one space, Rh) to `out`.
void format_blood_type(const BloodType& blood_type, std::string& out);
// The display text of a blood type, e.g. "AB(IV) Rh−".
std::string format_blood_type(const BloodType& blood_type);

}  // namespace hv::domain
