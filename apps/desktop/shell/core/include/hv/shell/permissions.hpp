#pragma once
// Command permission data and the check every call from a page passes before it is dispatched.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hv/base/result.hpp"

namespace hv::shell {

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

// Manifest key -> manifest; the application's own manifest is under kAppManifestKey.
using PermissionTable = std::map<std::string, PermissionManifest>;
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

enum class OriginKind : std::uint8_t { local, remote };

struct CommandGrant {
  OriginKind origin = OriginKind::local;
  std::string remote_url_pattern;  // remote grants only
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope;
};

struct CommandCapability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // identifiers in the application's manifest
};

struct CommandAuthority {
  PermissionTable table;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool has_app_manifest = false;
};

// Who is calling: the window and webview labels and the page's origin.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;    // the page is one of the application's own
  std::string_view url;  // the page's URL (matched against remote grants)
};

enum class PermissionError : std::uint8_t { unknown_permission };
template <class T>
using PermissionResult = hv::Result<T, PermissionError>;

// The permission identifier part of a command: "_" becomes "-".
[[nodiscard]] std::string permission_part(std::string_view command);

// The application's manifest: an allow- and a deny- permission for each command.
[[nodiscard]] PermissionManifest app_manifest(std::span<const std::string_view> commands);

// Resolves the capabilities over the table into the authority the check reads.
[[nodiscard]] PermissionResult<CommandAuthority> resolve_authority(
    PermissionTable table, std::span<const CommandCapability> capabilities);

// Glob match over labels and URLs: "*" any run, "?" one byte, everything else literal.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// The refusal text the page sees.
[[nodiscard]] std::string acl_refusal(std::string_view command);

// Checks one call; on refusal answers "Command <name> not allowed by ACL".
[[nodiscard]] hv::Result<void, std::string> check_command(const CommandAuthority& authority,
                                                          std::string_view command,
                                                          const CallSite& site);

}  // namespace hv::shell
