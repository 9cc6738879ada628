/*
 * Builds the display texts of a patient's name and blood type, with an empty view for an enum
 * value outside the switches.
 */
#include <hv/domain/demographics.hpp>

namespace hv::domain {

std::string format_full_name(const Demographics& d) {
  std::string out;
  // Counts the separating spaces: two with a patronymic, one without, so the appends below fit the
  // reserved size.
  out.reserve(d.family_name.size() + d.given_name.size() +
              (d.patronymic ? d.patronymic->size() + 2 : 1));
  out.append(d.family_name);
  out.push_back(' ');
  out.append(d.given_name);
  if (d.patronymic) {
    out.push_back(' ');
    out.append(*d.patronymic);
  }
  return out;
}

std::string_view blood_group_text(BloodGroup group) noexcept {
  switch (group) {
    case BloodGroup::O:
      return "0(I)";
    case BloodGroup::A:
      return "A(II)";
    case BloodGroup::B:
      return "B(III)";
    case BloodGroup::AB:
      return "AB(IV)";
  }
  return {};
}

std::string_view rh_text(Rh rh) noexcept {
  switch (rh) {
    case Rh::Positive:
      return "Rh+";
    case Rh::Negative:
      // U+2212 is the minus sign, not the ASCII hyphen, so comparing with "Rh-" fails.
      return "Rh\u2212";
  }
  return {};
}

void format_blood_type(const BloodType& blood_type, std::string& out) {
  out.append(blood_group_text(blood_type.group));
  out.push_back(' ');
  out.append(rh_text(blood_type.rh));
}

std::string format_blood_type(const BloodType& blood_type) {
  std::string out;
  format_blood_type(blood_type, out);
  return out;
}

}  // namespace hv::domain
