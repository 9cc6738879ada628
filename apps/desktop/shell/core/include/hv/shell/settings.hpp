#pragma once
// The four user settings, their JSON forms and settings.json.

#include <hv/base/result.hpp>
#include <hv/json/value.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hv/shell/arguments.hpp"

namespace hv::shell {

struct Settings {
  Language language = Language::Uk;
  Theme theme = Theme::System;
  std::uint32_t auto_lock_minutes = 5;
  bool content_protection = true;
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::uint32_t kMinAutoLockMinutes = 1;
inline constexpr std::uint32_t kMaxAutoLockMinutes = 60;

// The bytes of settings.json: an object with the four keys in any order (others skipped, none
// twice) or an array of the four values, then only white space. No range check.
[[nodiscard]] hv::Result<Settings, std::string> decode_settings_file(std::string_view bytes);
// The `settings` argument of save_settings, from its held value (the same forms).
[[nodiscard]] ArgResult<Settings> read_settings_arg(const json::Value& value);

// {"language":"uk","theme":"system","autoLockMinutes":5,"contentProtection":true}
[[nodiscard]] std::string settings_json(const Settings& settings);
// The file's form: six lines, two-space indent, no line end after the closing brace.
[[nodiscard]] std::string settings_file_text(const Settings& settings);

// settings.json read and decoded; a missing, unreadable or undecodable file, or minutes outside
// 1..60, gives the defaults. Never fails.
[[nodiscard]] Settings load_settings(const std::filesystem::path& file);

// Writes settings.json through settings.json.tmp beside it: parent folders created, the
// temporary file written and flushed, renamed over the target, the folder flushed. The error is
// the failed step's system message.
[[nodiscard]] hv::Result<void, std::string> write_settings(const Settings& settings,
                                                           const std::filesystem::path& file);

// The audit detail of a save that weakens protection: "contentProtection=off" and/or
// "autoLockMinutes={n}" joined by ", "; none for any other change.
[[nodiscard]] std::optional<std::string> describe_settings_change(const Settings& old_settings,
                                                                  const Settings& new_settings);

}  // namespace hv::shell
