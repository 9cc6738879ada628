/*
 * Checks which environment variables the shell takes out of its own process. The first test asks
 * the selection about single names without touching the environment; the second sets real
 * variables, runs the clean-up over the process and reads them back with getenv. The second
 * changes process-wide state, so at its end it unsets the two variables that the clean-up leaves
 * in place.
 */
#include "hv/shell/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hv::shell {
namespace {

TEST(ShellEnvironment, SelectsWebViewVariablesByName) {
  struct Case {
    std::string_view name;
    bool removed;
  };
  const Case cases[] = {
      {"WEBVIEW2_", true},
      {"WEBVIEW2_USER_DATA_FOLDER", true},
      {"webview2_user_data_folder", true},
      {"WebView2_Additional_Browser_Arguments", true},
      {"WEBVIEW2", false},       // 8 characters
      {"XWEBVIEW2_FOO", false},  // the prefix later in the name
      {"WEBVIEW2-FOO", false},   // hyphen for the underscore
      {"WEBKIT_INSPECTOR_SERVER", true},
      {"WEBKIT_INSPECTOR_HTTP_SERVER", true},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", true},
      {"webkit_disable_compositing_mode", true},
      {"JSC_useJIT", true},
      {"jsc_options", true},
      {"WEBKIT", false},
      {"MY_WEBKIT_SETTING", false},
      {"JSC", false},
      {"PATH", false},
      {"HOME", false},
      {"", false},
      {"WEBVIEW2_\xc3\xa9", true},       // valid UTF-8 after the prefix
      {"WEBVIEW2_\xed\xa0\x80", false},  // an encoded surrogate is not UTF-8
      {"WEBVIEW2_\xff", false},
      {"WEBKIT_\xc0\xaf", false},  // overlong form
  };
  for (const Case& c : cases) {
    // The value is the same for each row: here the name alone decides.
    const auto selected = is_webview2_variable(c.name, "value");
    EXPECT_EQ(selected.has_value(), c.removed) << c.name;
    if (selected) {
      // The name comes back in the spelling it was given, which matters because unsetenv
      // distinguishes case: webkit_disable_compositing_mode is not returned in capitals.
      EXPECT_EQ(*selected, c.name);
    }
  }
}

TEST(ShellEnvironment, SanitizingRemovesOnlySelectedVariables) {
  ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "x", 1);
  ::setenv("webkit_inspector_server", "127.0.0.1:9222", 1);
  ::setenv("JSC_useJIT", "false", 1);
  ::setenv("HV_SHELL_TEST_KEEP", "kept", 1);
  ::setenv("WEBVIEW2", "kept", 1);
  std::vector<std::string> removed;
  EnvironmentFailure failure;
  ASSERT_TRUE(sanitize_environment(&removed, &failure)) << failure.name << ": " << failure.error;
  EXPECT_EQ(std::getenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), nullptr);
  EXPECT_EQ(std::getenv("webkit_inspector_server"), nullptr);
  EXPECT_EQ(std::getenv("JSC_useJIT"), nullptr);
  EXPECT_STREQ(std::getenv("HV_SHELL_TEST_KEEP"), "kept");
  EXPECT_STREQ(std::getenv("WEBVIEW2"), "kept");
  // At least three and not exactly three: the environment the test was started in may hold more
  // matching variables.
  EXPECT_GE(removed.size(), 3u);

  // Nothing left to remove: the environment stays as it is.
  removed.clear();
  ASSERT_TRUE(sanitize_environment(&removed, &failure));
  EXPECT_TRUE(removed.empty());
  EXPECT_STREQ(std::getenv("HV_SHELL_TEST_KEEP"), "kept");
  ::unsetenv("HV_SHELL_TEST_KEEP");
  ::unsetenv("WEBVIEW2");
}

}  // namespace
}  // namespace hv::shell
