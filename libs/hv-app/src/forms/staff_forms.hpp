#pragma once
// The staff profile form (inside the enrolment details of the audit log).

#include <hv/domain/staff.hpp>
#include <hv/json/json.hpp>

#include <string>

namespace hv::app {

// The compact object: id, username, displayName, role, department (null when
// the profile has none).
json::Result<void> encode_staff_profile(json::Writer& w, const domain::StaffProfile& profile);
// The member "department" of an open profile object: the department's text,
// or null; always written.
void serialize_department_field(json::Writer& w, const domain::StaffProfile& profile);

// Object or five-element array; unknown keys are ignored; the user name is
// normalised, and one the rule refuses fails with the rule's display text.
json::Result<domain::StaffProfile> decode_staff_profile(json::Reader& r);
json::Result<domain::Role> decode_role(json::Reader& r);

}  // namespace hv::app
