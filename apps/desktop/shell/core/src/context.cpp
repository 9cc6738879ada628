/*
 * Builds the application's start-up context from the generated configuration, the asset table and
 * the icon bytes. create_context copies the settings into owned strings, parses the development
 * URL and the version, and resolves the command permissions; the first of these that fails decides
 * the ContextError returned. The updater settings are kept twice, as typed values and as JSON
 * under the plugin name, both from the same data.
 */
#include "hv/shell/context.hpp"

#include "hv/json/form.hpp"
#include "hv/shell/generated_config.hpp"

namespace hv::shell {
namespace {

// Makes owned copies, so the configuration does not depend on the views it was filled from.
std::vector<std::string> to_strings(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// The updater's "windows" member: the installer mode in an object of its own.
struct WindowsSettings {
  std::string install_mode;
};
constexpr json::Form kWindowsForm{
    "WindowsSettings", json::UnknownKeys::Reject,
    json::field<json::TextCodec>("installMode", &WindowsSettings::install_mode)};

// Lets a plain string field appear as a nested object: the install mode "m" is written as
// {"installMode":"m"} under the "windows" key.
struct InstallModeCodec {
  static json::Result<void> write(json::Writer& w, const std::string& install_mode) {
    return json::write_form(w, kWindowsForm, WindowsSettings{install_mode});
  }
};

constexpr json::Form kUpdaterForm{
    "UpdaterSettings", json::UnknownKeys::Reject,
    json::field<json::TextCodec>("pubkey", &UpdaterSettings::pubkey),
    json::field<json::BoolCodec>("requireSignedVersion", &UpdaterSettings::require_signed_version),
    json::field<InstallModeCodec>("windows", &UpdaterSettings::install_mode)};

}  // namespace

// The switch has no default, so a compiler can warn when a new error lacks a text; the last return
// covers values outside the enumeration.
std::string_view describe_context_error(ContextError error) noexcept {
  switch (error) {
    case ContextError::bad_dev_url:
      return "the development URL is not valid";
    case ContextError::bad_version:
      return "the version is not a semantic version";
    case ContextError::bad_permissions:
      return "the command permissions do not resolve";
  }
  return "unknown";
}

// Joins the directives with "; ", the separator at which policy_with_hashes splits them again. No
// directives give an empty policy.
std::string configured_policy() {
  std::string policy;
  for (const std::string_view directive : detail::generated_config().csp_directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::string updater_settings_json(const UpdaterSettings& updater) {
  std::string out;
  json::Writer w(out);
  (void)json::write_form(w, kUpdaterForm, updater);  // text and a flag: cannot fail
  return out;
}

// Empty when freezing is off, so a caller can test the text itself. Both views refer to static
// storage and outlive the context.
std::string_view AppContext::freeze_script() const noexcept {
  return config.freeze_prototype ? std::string_view("Object.freeze(Object.prototype)")
                                 : std::string_view();
}

// Nothing half-built gets out: on an error the caller receives the code alone, and the context is
// put together only after the three checks have passed.
ContextResult<AppContext> create_context(AssetTable assets,
                                         std::span<const std::uint8_t> icon_png) {
  const detail::ConfigData& data = detail::generated_config();

  AppConfiguration config;
  config.product_name = data.product_name;
  config.identifier = data.identifier;
  config.content_security_policy = configured_policy();
  config.capabilities = to_strings(data.capability_refs);

  auto dev_url = parse_url(data.dev_url);
  // A URL that parses but has no authority part is refused as well.
  if (!dev_url || !dev_url->has_authority) return hv::fail(ContextError::bad_dev_url);
  config.dev_url = std::move(*dev_url);

  config.frontend_dist = data.frontend_dist;
  config.bundle_icons = to_strings(data.bundle_icons);
  config.freeze_prototype = data.freeze_prototype;
  config.pattern = data.pattern;

  config.updater = {std::string(data.updater_pubkey), data.require_signed_version,
                    std::string(data.install_mode)};
  // Has to follow the assignment of config.updater, since the JSON is made from it.
  config.plugins.emplace("updater", updater_settings_json(config.updater));

  std::optional<WindowIcon> icon;
  // No bytes means no icon at all, rather than an icon with empty data.
  if (!icon_png.empty()) icon = WindowIcon{icon_png};

  auto version = parse_semver(data.version);
  if (!version) return hv::fail(ContextError::bad_version);
  PackageInformation package{std::string(data.package_display_name), std::move(*version),
                             std::string(data.authors), std::string(data.description),
                             std::string(data.package_name)};

  PermissionTable table;
  // The application's own commands go into the table before resolve_authority runs, so that the
  // capabilities' permissions can be resolved against them.
  table.emplace(std::string(data.app_manifest_key), app_manifest(data.app_commands));
  std::vector<CommandCapability> capabilities;
  // The empty braces after cap.local leave that member unset for each configured capability; the
  // other members are copied from the generated data.
  for (const detail::CapabilityData& cap : data.capabilities)
    capabilities.push_back({std::string(cap.identifier),
                            std::string(cap.description),
                            cap.local,
                            {},
                            to_strings(cap.windows),
                            to_strings(cap.webviews),
                            to_strings(cap.permissions)});
  auto authority = resolve_authority(std::move(table), capabilities);
  if (!authority) return hv::fail(ContextError::bad_permissions);

  return AppContext{std::move(config), std::move(package), icon, std::move(*authority), assets};
}

}  // namespace hv::shell
