/*
 * Constant tables of views and flags, reached through one accessor that hands out a reference, so
 * reading a setting copies no text.
 */
#pragma once
// The shell's configuration files as compiled data (the source is generated at configure time).

#include <span>
#include <string_view>

namespace hv::shell::detail {

// The views and spans own nothing; the text and arrays behind them must outlive every copy of the
// record.
struct CapabilityData {
  std::string_view identifier;
  std::string_view description;
  bool local;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::span<const std::string_view> permissions;
};

struct ConfigData {
  std::string_view product_name;
  std::string_view identifier;
  std::string_view package_display_name;
  std::string_view package_name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view frontend_dist;
  std::string_view dev_url;
  // Each item is one directive without a separator, since the page's policy is built by joining
  // them with "; ".
  std::span<const std::string_view> csp_directives;
  bool freeze_prototype;
  std::string_view pattern;
  std::span<const std::string_view> capability_refs;
  std::span<const std::string_view> bundle_icons;
  std::string_view window_icon;
  std::string_view updater_pubkey;
  bool require_signed_version;
  std::string_view install_mode;
  std::string_view app_manifest_key;
  std::span<const std::string_view> app_commands;
  std::span<const CapabilityData> capabilities;
};

const ConfigData& generated_config();

}  // namespace hv::shell::detail
