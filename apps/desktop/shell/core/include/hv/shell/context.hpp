#pragma once
// The application context: everything fixed when the program is built, assembled once at start-up.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hv/base/result.hpp"
#include "hv/shell/assets.hpp"
#include "hv/shell/permissions.hpp"
#include "hv/shell/url.hpp"

namespace hv::shell {

struct UpdaterSettings {
  std::string pubkey;  // base64 of a minisign public-key file, 152 characters
  bool require_signed_version = true;
  std::string install_mode;  // Windows installer mode
};

struct AppConfiguration {
  std::string product_name;
  std::string identifier;  // names the per-user data folders
  std::string content_security_policy;
  bool freeze_prototype = true;
  std::string pattern;  // how the page reaches the channel: directly, no isolating frame
  std::vector<std::string> capabilities;
  UrlParts dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Plug-in name -> its settings as compact JSON text.
  std::map<std::string, std::string> plugins;
  UpdaterSettings updater;
};

struct PackageInformation {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window icon as encoded image bytes (PNG); the window layer decodes it.
struct WindowIcon {
  std::span<const std::uint8_t> png;
};

struct AppContext {
  AppConfiguration config;
  PackageInformation package;
  std::optional<WindowIcon> default_window_icon;
  CommandAuthority authority;
  AssetTable assets;

  [[nodiscard]] std::string_view freeze_script() const noexcept;
};

enum class ContextError : std::uint8_t { bad_dev_url, bad_version, bad_permissions };
// What went wrong, for the start-up message: "the development URL is not valid" and so on.
[[nodiscard]] std::string_view describe_context_error(ContextError error) noexcept;
template <class T>
using ContextResult = hv::Result<T, ContextError>;

// Builds the context around the embedded asset table and window icon (empty icon: none).
[[nodiscard]] ContextResult<AppContext> create_context(AssetTable assets,
                                                       std::span<const std::uint8_t> icon_png);

// The page's policy: the configured directives joined by "; ".
[[nodiscard]] std::string configured_policy();

// The updater plug-in's settings as compact JSON: {"pubkey":...,"requireSignedVersion":...,
// "windows":{"installMode":...}}.
[[nodiscard]] std::string updater_settings_json(const UpdaterSettings& updater);

}  // namespace hv::shell
