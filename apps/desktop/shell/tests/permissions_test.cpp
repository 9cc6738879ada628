/*
 * Tests the permission check in front of shell commands, first on the authority of the embedded
 * test context and then on one resolved here from hand-written capabilities. In both cases
 * check_command takes an authority, a command name and a CallSite, and the call passes only if the
 * result holds a value. The hand-written path turns command names into a manifest with
 * app_manifest, puts it in a table under kAppManifestKey and hands that table by move to
 * resolve_authority. Glob matching and the mapping from command to permission names are also
 * tested on their own.
 */
#include "hv/shell/permissions.hpp"

#include <gtest/gtest.h>

#include "embedded_context.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {

constexpr std::string_view kPage = "halvorium://localhost/index.html";

// The call site that the embedded authority grants; the refusal rows vary either this site or the
// command name, so a refusal can be traced to that change.
CallSite main_site() { return {"main", "main", true, kPage}; }

TEST(ShellPermissions, AuthorityAllowsExactlyTheCommandsForMainOnly) {
  const CommandAuthority& authority = test::context().authority;
  EXPECT_TRUE(authority.has_app_manifest);
  EXPECT_TRUE(authority.denied.empty());
  // With equal sizes, finding each expected name in the loop below also shows that no extra
  // command is allowed, as long as the list has no duplicates.
  ASSERT_EQ(authority.allowed.size(), test::kCommands.size());
  for (const std::string_view command : test::kCommands) {
    const auto it = authority.allowed.find(std::string(command));
    ASSERT_NE(it, authority.allowed.end()) << command;
    // Must stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(it->second.size(), 1u) << command;
    const CommandGrant& grant = it->second.front();
    EXPECT_EQ(grant.origin, OriginKind::local);
    EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.webview_patterns.empty());
    EXPECT_FALSE(grant.scope);
  }
  ASSERT_EQ(authority.table.size(), 1u);
  const PermissionManifest& app = authority.table.at(std::string(kAppManifestKey));
  // A literal count, so a change to the permissions in the embedded manifest needs a matching
  // change here.
  EXPECT_EQ(app.permissions.size(), 90u);
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.permission_sets.empty());
  // The deny permission is defined in the manifest although authority.denied is empty: defining a
  // permission does not apply it. Its key uses hyphens, while the command it lists keeps its
  // underscores.
  const CommandPermission& deny = app.permissions.at("deny-mark-entered-in-error");
  EXPECT_TRUE(deny.commands_allowed.empty());
  EXPECT_EQ(deny.commands_denied, std::vector<std::string>{"mark_entered_in_error"});
}

TEST(ShellPermissions, CheckRefusesWhatIsNotGranted) {
  const CommandAuthority& authority = test::context().authority;
  struct Case {
    std::string_view command;
    CallSite site;
    bool allowed;
  };
  const Case cases[] = {
      {"unlock", main_site(), true},
      {"mark_entered_in_error", main_site(), true},
      {"unlock", {"settings", "settings", true, kPage}, false},  // another window label
      {"unlock", {"main2", "main2", true, kPage}, false},        // patterns match whole labels
      {"unlock", {"", "", true, kPage}, false},
      {"unlock", {"main", "main", false, "https://example.com/"}, false},  // another origin
      {"Unlock", main_site(), false},                                      // letter case
      {"unlock ", main_site(), false},
      {"unlock_", main_site(), false},
      {"add-record", main_site(), false},           // permission, not command, name
      {"plugin:window|close", main_site(), false},  // framework-like names
      {"plugin:updater|check", main_site(), false},
      {"", main_site(), false},
  };
  for (const Case& c : cases) {
    const auto result = check_command(authority, c.command, c.site);
    EXPECT_EQ(result.has_value(), c.allowed)
        << "'" << c.command << "' from " << c.site.window_label;
    // Reads error() only when there is one, so a wrongly allowed command fails the expectation
    // above without touching a missing error. The message repeats the command exactly as received,
    // including a trailing space or an empty name.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  for (const std::string_view command : test::kCommands)
    EXPECT_TRUE(check_command(authority, command, main_site())) << command;
}

TEST(ShellPermissions, DeniedGrantsWinAndRemoteGrantsNeedTheirUrl) {
  PermissionTable table;
  const std::string_view commands[] = {"lock", "touch"};
  table.emplace(std::string(kAppManifestKey), app_manifest(commands));
  const CommandCapability caps[] = {
      {"main", "", true, {}, {"main"}, {}, {"allow-lock", "allow-touch", "deny-lock"}},
      {"web", "", false, {"https://app.example/*"}, {"w*"}, {}, {"allow-touch"}},
  };
  const auto authority = resolve_authority(std::move(table), caps);
  ASSERT_TRUE(authority);
  EXPECT_FALSE(check_command(*authority, "lock", main_site())) << "deny wins in every window";
  EXPECT_TRUE(check_command(*authority, "touch", main_site()));
  // The label web1 fits w* and the URL fits the pattern, so touch passes. The next two checks keep
  // the label and change only the origin, which is enough to be refused.
  EXPECT_TRUE(check_command(*authority, "touch", {"web1", "", false, "https://app.example/x"}));
  EXPECT_FALSE(check_command(*authority, "touch", {"web1", "", false, "https://evil.example/x"}));
  EXPECT_FALSE(check_command(*authority, "touch", {"web1", "", true, kPage}))
      << "a local page in a window granted only remotely";

  // The earlier table was moved away, so this case builds its own. It defines permissions for lock
  // and touch only, so allow-unlock names nothing and the whole resolution fails instead of
  // skipping the entry.
  PermissionTable missing;
  missing.emplace(std::string(kAppManifestKey), app_manifest(commands));
  const CommandCapability bad[] = {{"main", "", true, {}, {"main"}, {}, {"allow-unlock"}}};
  EXPECT_FALSE(resolve_authority(std::move(missing), bad)) << "unknown permission";
  EXPECT_FALSE(check_command(CommandAuthority{}, "lock", main_site())) << "no manifest, no grants";
}

TEST(ShellPermissions, GlobsAndPermissionNames) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star may stand for no characters at all, while a question mark needs exactly one: in m?in
  // against min it takes the i, and the pattern's i then meets n. The text axxbyy fails because
  // nothing is left for the final c.
  const Case cases[] = {{"main", "main", true},
                        {"main", "mains", false},
                        {"m*", "main", true},
                        {"*", "", true},
                        {"m?in", "main", true},
                        {"m?in", "min", false},
                        {"*n", "main", true},
                        {"a*b*c", "axxbyyc", true},
                        {"a*b*c", "axxbyy", false},
                        {"", "", true},
                        {"", "x", false}};
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  EXPECT_EQ(permission_part("mark_entered_in_error"), "mark-entered-in-error");
  EXPECT_EQ(permission_part("lock"), "lock");
}

}  // namespace
}  // namespace hv::shell
