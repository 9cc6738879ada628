/*
 * Writes and reads staff profiles through one form, so that both directions agree on keys and
 * order. The user name is the exception: it is written as held but normalised when read. The
 * department uses the same optional codec in the form and in the separate field writer.
 */
#include "forms/staff_forms.hpp"
#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/patient_forms.hpp>

namespace hv::app {

namespace {

// A user name, normalised when read; one that does not normalise fails with its reason.
struct UsernameCodec {
  // Does not normalise, so a profile filled with a raw name may come back from storage with a
  // different one.
  static json::Result<void> write(json::Writer& w, std::string_view name) {
    w.string_value(name);
    return {};
  }
  static json::Result<std::string> read(json::Reader& r) {
    HV_TRY(std::string raw, json::read_json_string(r));
    auto name = domain::normalize_owned_username(std::move(raw));
    // The string is consumed by now, so the error is placed after the name.
    if (!name) return hv::fail(r.error(json::custom_error(name.error().display_text())));
    return std::move(*name);
  }
};

constexpr json::Form kProfileForm{
    "StaffProfile",
    json::UnknownKeys::Skip,
    json::field<IdCodec<domain::StaffId>>("id", &domain::StaffProfile::id),
    json::field<UsernameCodec>("username", &domain::StaffProfile::username),
    json::field<json::TextCodec>("displayName", &domain::StaffProfile::display_name),
    json::field<EnumCodec<domain::Role>>("role", &domain::StaffProfile::role),
    json::field<json::OptionalCodec<EnumCodec<domain::Department>>>(
        "department", &domain::StaffProfile::department, json::Presence::Optional)};

}  // namespace

void serialize_department_field(json::Writer& w, const domain::StaffProfile& profile) {
  // Needs an object that the caller has opened and will close.
  w.key("department");
  (void)json::OptionalCodec<EnumCodec<domain::Department>>::write(w, profile.department);
}

json::Result<void> encode_staff_profile(json::Writer& w, const domain::StaffProfile& profile) {
  return json::write_form(w, kProfileForm, profile);
}

json::Result<domain::Role> decode_role(json::Reader& r) { return read_enum_value<domain::Role>(r); }

json::Result<domain::StaffProfile> decode_staff_profile(json::Reader& r) {
  return json::read_form(r, kProfileForm);
}

}  // namespace hv::app
