/*
 * Decides whether a webview may call a command. app_manifest derives an allow and a deny
 * permission from each command name, resolve_authority expands capabilities into lists of grants
 * per command, and check_command tests one call against those lists. Resolving has to come first,
 * as the check reads only the finished CommandAuthority. Refusal is the default: a call passes
 * only through a matching allowed grant.
 */
#include "hv/shell/permissions.hpp"

#include <algorithm>

namespace hv::shell {

// "read_chart" becomes "read-chart", which gives the identifiers "allow-read-chart" and
// "deny-read-chart". The command itself keeps its underscores in the permission's lists.
std::string permission_part(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PermissionManifest app_manifest(std::span<const std::string_view> commands) {
  PermissionManifest manifest;
  for (const std::string_view command : commands) {
    const std::string part = permission_part(command);
    CommandPermission allow{"allow-" + part, {std::string(command)}, {}};
    CommandPermission deny{"deny-" + part, {}, {std::string(command)}};
    // The key is copied before the value is moved, as a pair builds its first member first.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

PermissionResult<CommandAuthority> resolve_authority(
    PermissionTable table, std::span<const CommandCapability> capabilities) {
  CommandAuthority authority;
  const auto app = table.find(std::string(kAppManifestKey));
  authority.has_app_manifest = app != table.end();
  for (const CommandCapability& capability : capabilities) {
    // Built once per capability and added to every command its permissions name: a local
    // capability with two remote URLs yields three grants. With neither, the list is empty and its
    // commands stay refused.
    std::vector<CommandGrant> grants;
    if (capability.local)
      grants.push_back(
          {OriginKind::local, {}, capability.windows, capability.webviews, std::nullopt});
    for (const std::string& url : capability.remote_urls)
      grants.push_back(
          {OriginKind::remote, url, capability.windows, capability.webviews, std::nullopt});
    for (const std::string& id : capability.permissions) {
      // A plain identifier names a permission of the application's manifest; "manifest:identifier"
      // one of another manifest.
      std::string manifest_key(kAppManifestKey);
      std::string permission_id = id;
      // Only the first colon splits: "a:b:c" means permission "b:c" of manifest "a".
      if (const auto colon = id.find(':'); colon != std::string::npos) {
        manifest_key = id.substr(0, colon);
        permission_id = id.substr(colon + 1);
      }
      const auto manifest = table.find(manifest_key);
      if (manifest == table.end()) return hv::fail(PermissionError::unknown_permission);
      const auto permission = manifest->second.permissions.find(permission_id);
      if (permission == manifest->second.permissions.end())
        return hv::fail(PermissionError::unknown_permission);
      for (const std::string& command : permission->second.commands_allowed) {
        auto& list = authority.allowed[command];
        list.insert(list.end(), grants.begin(), grants.end());
      }
      for (const std::string& command : permission->second.commands_denied) {
        auto& list = authority.denied[command];
        list.insert(list.end(), grants.begin(), grants.end());
      }
    }
  }
  // Moved last, because the loops above look up permissions in the table.
  authority.table = std::move(table);
  return authority;
}

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Retries from just after the last '*', letting it take one more character. For "a*c" on
      // "abcc", mark goes from 1 to 2 and then 3, where the final 'c' matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

bool origin_matches(const CommandGrant& grant, const CallSite& site) {
  if (grant.origin == OriginKind::local) return site.local;
  return !site.local && glob_match(grant.remote_url_pattern, site.url);
}

bool label_matches(const CommandGrant& grant, const CallSite& site) {
  for (const std::string& p : grant.webview_patterns)
    if (glob_match(p, site.webview_label)) return true;
  for (const std::string& p : grant.window_patterns)
    if (glob_match(p, site.window_label)) return true;
  return false;
}

}  // namespace

hv::Result<void, std::string> check_command(const CommandAuthority& authority,
                                            std::string_view command, const CallSite& site) {
  // Every call is checked: the framework has no open commands, and the application's own are
  // checked because it carries a manifest. Without one there is nothing to allow.
  if (!authority.has_app_manifest) return hv::fail(acl_refusal(command));
  const std::string name(command);
  // A denial looks at the origin alone, so it holds for every window and webview, and it is tested
  // first so that it outweighs any allowed grant.
  if (const auto denied = authority.denied.find(name); denied != authority.denied.end())
    for (const CommandGrant& grant : denied->second)
      if (origin_matches(grant, site)) return hv::fail(acl_refusal(command));
  const auto allowed = authority.allowed.find(name);
  if (allowed == authority.allowed.end()) return hv::fail(acl_refusal(command));
  // One grant must match both origin and label; two grants that each match half do not add up.
  for (const CommandGrant& grant : allowed->second)
    if (origin_matches(grant, site) && label_matches(grant, site)) return {};
  return hv::fail(acl_refusal(command));
}

}  // namespace hv::shell
