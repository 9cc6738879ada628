/*
 * Checks two pure string rules: which URLs count as the application's own origin, and how version
 * strings are parsed and ordered. The URL test runs a table in which each address carries its
 * expected verdict for three calls. The version test compares neighbours in an ascending list,
 * then looks at parsed fields and at malformed input. No state is shared between the two tests.
 */
#include "hv/shell/url.hpp"

#include <gtest/gtest.h>

namespace hv::shell {
namespace {

TEST(ShellNavigation, OnlyTheApplicationOriginIsAdmitted) {
  struct Case {
    std::string_view url;
    bool native;      // the navigation rule
    bool dev_server;  // native form with the development server admitted
    bool windows;     // the Windows form
  };
  // Admitting the development server only widens the native form: every row true for native is
  // also true for dev_server, which adds the two port 1420 rows.
  const Case cases[] = {
      {"halvorium://localhost/index.html", true, true, false},
      {"halvorium://localhost", true, true, false},
      {"halvorium://localhost/any/path?q=1#frag", true, true, false},
      {"HALVORIUM://LOCALHOST/", true, true, false},
      {"halvorium://localhost:80/", false, false, false},    // explicit port
      {"halvorium://localhost:/", false, false, false},      // empty port
      {"halvorium://user@localhost/", false, false, false},  // user information
      {"halvorium://user:pw@localhost/", false, false, false},
      {"halvorium://other/", false, false, false},
      {"halvorium:localhost/index.html", false, false, false},
      {"https://example.com/", false, false, false},
      {"https://localhost/", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"about:blank", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"data:text/html,hi", false, false, false},
      {"", false, false, false},
      {"http://localhost:1420/", false, true, false},  // the development server
      {"http://127.0.0.1:1420/", false, true, false},
      {"http://localhost:1421/", false, false, false},
      {"http://example.com:1420/", false, false, false},
      {"http://halvorium.localhost/index.html", false, false, true},
      {"http://halvorium.localhost:8080/", false, false, false},
      {"http://halvorium.localhost:80/x", false, false, true},  // http's default port
      {"http://halvorium.localhost:/", false, false, false},
      {"http://user@halvorium.localhost/", false, false, false},
      {"http://halvorium.localhost.example/", false, false, false},
      {"http://localhost/", false, false, false},
      {"https://halvorium.localhost/", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_main_window_navigation(c.url), c.native) << c.url;
    EXPECT_EQ(is_app_origin_url(c.url, OriginForm::native, true), c.dev_server) << c.url;
    EXPECT_EQ(is_app_origin_url(c.url, OriginForm::windows, false), c.windows) << c.url;
  }
}

TEST(ShellSemVer, PrecedenceFollowsSemVer2) {
  // Order matters, lowest first. Numeric parts compare as numbers, so beta.2 comes before beta.11,
  // though text order would reverse them; a pre-release sorts below its release.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  // Twelve entries give eleven neighbouring pairs; stopping at i + 1 keeps the second index inside
  // the array.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]);
    const auto b = parse_semver(ordered[i + 1]);
    // Ends the test on a failed parse, before the empty result would be dereferenced.
    ASSERT_TRUE(a && b) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0")) << "build metadata is ignored";
  const auto v = parse_semver("0.2.0-alpha.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"alpha", "2"}));
  EXPECT_TRUE(v->build.empty());
  // Among these, 01.0.0 and 1.0.0-01 have leading zeros, while 1.0.0- and 1.0.0+ end in an empty
  // identifier.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c",
                          "1.0.0-al_pha", "", "1..0", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace hv::shell
