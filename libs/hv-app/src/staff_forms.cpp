/*
 * Writes staff profiles as JSON and reads them back. Decoding goes through a table of field names
 * whose positions select the branch that reads each value, and the username is normalized on the
 * way in, so a decoded profile holds the normalized form. An absent department is written as null,
 * which the decoder's optional read turns back into an empty field.
 */
#include <hv/app/json_fields.hpp>
#include <hv/app/patient_forms.hpp>
#include <hv/app/staff_forms.hpp>

#include "form_util.hpp"

namespace hv::app {

using detail::assign;

namespace {

// The position in this table is the index that the switch in decode_staff_profile receives: 1 is
// username, 3 is role. Reorder or extend both together.
constexpr json::FieldShape kProfileFields[] = {
    {"id"}, {"username"}, {"displayName"}, {"role"}, {"department", false}};
constexpr json::StructShape kProfileShape{"StaffProfile", kProfileFields, json::UnknownKeys::Skip};

}  // namespace

// Writes the key in either case, so a reader finds department even for a member without one.
void serialize_department_field(json::Writer& w, const domain::StaffProfile& profile) {
  w.key("department");
  if (profile.department)
    encode_department(w, *profile.department);
  else
    w.null_value();
}

json::Result<void> encode_staff_profile(json::Writer& w, const domain::StaffProfile& profile) {
  w.begin_object();
  w.key("id");
  write_json_uuid(w, profile.id.uuid);
  w.key("username");
  w.string_value(profile.username);
  w.key("displayName");
  w.string_value(profile.display_name);
  w.key("role");
  encode_enum_text(w, profile.role);
  serialize_department_field(w, profile);
  w.end_object();
  return {};
}

json::Result<domain::Role> decode_role(json::Reader& r) { return read_enum_value<domain::Role>(r); }

json::Result<domain::StaffProfile> decode_staff_profile(json::Reader& r) {
  domain::StaffProfile p;
  HV_TRY_VOID(json::read_struct(
      r, kProfileShape, [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(p.id.uuid, read_json_uuid(rr));
          case 1: {
            HV_TRY(std::string raw, json::read_json_string(rr));
            auto name = domain::normalize_owned_username(std::move(raw));
            // A rejected username becomes an error of the reader, so it surfaces like any other
            // decoding failure.
            if (!name) return hv::fail(rr.error(json::custom_error(name.error().display_text())));
            p.username = std::move(*name);
            return {};
          }
          case 2:
            return assign(p.display_name, json::read_json_string(rr));
          case 3:
            return assign(p.role, decode_role(rr));
          default:
            return assign(p.department, json::read_json_optional(rr, decode_department));
        }
      }));
  return p;
}

}  // namespace hv::app
