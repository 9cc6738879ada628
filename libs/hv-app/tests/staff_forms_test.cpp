/*
 * Checks the JSON form of a staff profile in both directions. The first test pins the exact text
 * written and reads it back to an equal profile. The second feeds handwritten texts to the same
 * reader and compares acceptance, and usually the error message, with a table.
 */
#include "forms/staff_forms.hpp"

#include <gtest/gtest.h>

namespace hv::app {
namespace {

namespace d = hv::domain;

constexpr std::string_view kId = "0190f5a2-7c3b-7def-8a12-3456789abcde";

json::Result<d::StaffProfile> read(std::string_view text) {
  return json::read_document(text, decode_staff_profile);
}

TEST(StaffProfileForm, WritesFiveKeysAndReadsBack) {
  d::StaffProfile admin{*d::parse_staff_id(kId), "admin.one", "Адмін", d::Role::Admin, {}};
  std::string out;
  json::Writer w(out);
  ASSERT_TRUE(encode_staff_profile(w, admin));
  EXPECT_EQ(
      out,
      std::string(R"({"id":")") + std::string(kId) +
          R"(","username":"admin.one","displayName":"Адмін","role":"admin","department":null})");
  EXPECT_EQ(*read(out), admin);

  d::StaffProfile nurse = admin;
  nurse.role = d::Role::Nurse;
  nurse.department = d::Department::Surgery;
  // Both writers share this buffer, so it is emptied to leave the nurse's text alone in it.
  out.clear();
  json::Writer w2(out);
  ASSERT_TRUE(encode_staff_profile(w2, nurse));
  // The closing brace in the search text pins the department as the last key, directly after the
  // role.
  EXPECT_NE(out.find(R"("role":"nurse","department":"surgery"})"), std::string::npos);
  EXPECT_EQ(*read(out), nurse);
}

TEST(StaffProfileForm, ReadingRules) {
  const std::string id = std::string("\"") + std::string(kId) + "\"";
  struct Case {
    std::string text;
    bool ok;
    // An empty message means that the wording of a refusal isn't compared.
    std::string_view message;
  };
  // Objects may carry unknown keys and omit the department, but a repeated key is refused. The
  // array form has no names to go by, so it needs all five elements, with null for no department.
  // A role may also be an object with a null value.
  const Case cases[] = {
      {"{\"id\":" + id + R"(,"username":"doc","displayName":"D","role":"doctor"})", true, ""},
      {"{\"id\":" + id +
           R"(,"username":"doc","displayName":"D","role":"doctor","signingKey":"ab"})",
       true, ""},
      {"{\"id\":" + id + R"(,"username":"doc","displayName":"D","role":"doctor","role":"doctor"})",
       false, "duplicate field `role`"},
      {"{\"id\":" + id + R"(,"username":"do","displayName":"D","role":"doctor"})", false,
       "invalid username: 3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'"},
      {"{\"id\":" + id + R"(,"username":"doc","displayName":"D","role":"Doctor"})", false,
       "unknown variant `Doctor`, expected one of `doctor`, `nurse`, `admin`"},
      {"{\"id\":" + id + R"(,"username":"doc","displayName":"D","role":{"nurse":null}})", true, ""},
      {"{\"id\":" + id + R"(,"username":"doc","role":"doctor"})", false,
       "missing field `displayName`"},
      {R"({"id":"not-a-uuid","username":"doc","displayName":"D","role":"doctor"})", false, ""},
      {R"({"id":5,"username":"doc","displayName":"D","role":"doctor"})", false,
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"[" + id + R"(,"doc","D","doctor",null])", true, ""},
      {"[" + id + R"(,"doc","D","doctor"])", false,
       "invalid length 4, expected struct StaffProfile with 5 elements"},
      {"{\"id\":" + id + R"(,"username":"doc","displayName":")" + std::string(500, 'x') +
           R"(","role":"doctor","department":"neurology"})",
       true, ""},
  };
  for (const Case& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
  auto normalised =
      read("{\"id\":" + id + R"(,"username":"  Dr.House ","displayName":"D","role":"doctor"})");
  ASSERT_TRUE(normalised);
  // The username is trimmed and lowercased on reading: "  Dr.House " becomes "dr.house", while the
  // two-letter "do" above stays too short.
  EXPECT_EQ(normalised->username, "dr.house");
  EXPECT_EQ(normalised->department, std::nullopt);
}

}  // namespace
}  // namespace hv::app
