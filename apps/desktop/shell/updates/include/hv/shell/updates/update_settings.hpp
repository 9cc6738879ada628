#pragma once
// The update channel, the user's two update preferences and the file updates.json that keeps them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hv/base/result.hpp"
#include "hv/json/value.hpp"
#include "hv/shell/version.hpp"

namespace hv::shell {

// The version of this program, as the updater compares it: the build's one.
inline constexpr std::string_view kRunningVersion = kAppVersion;

enum class UpdateChannel : std::uint8_t { alpha = 0, beta = 1, stable = 2 };

[[nodiscard]] std::string_view channel_name(UpdateChannel channel) noexcept;
[[nodiscard]] std::optional<UpdateChannel> channel_from_name(std::string_view name) noexcept;

struct UpdateSettings {
  UpdateChannel channel = UpdateChannel::alpha;
  bool auto_check = true;
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

// The channel of the running version: alpha for a version such as "0.2.0-alpha.2"; stable for a
// version the channel rules reject.
[[nodiscard]] UpdateChannel derive_default_channel();

// The settings with their defaults: the derived channel, automatic checks on.
[[nodiscard]] UpdateSettings default_update_settings();

// Reads the JSON form: an object with `channel` and `autoCheck` in any order (missing keys take
// their defaults, unknown keys are ignored, a repeated key fails), or an array of up to two values
// in that order. The error is a short message.
[[nodiscard]] hv::Result<UpdateSettings, std::string> decode_update_settings_file(
    std::string_view bytes);
// The same from a value the dispatcher already holds (objects kept with every member).
[[nodiscard]] hv::Result<UpdateSettings, std::string> update_settings_from_value(
    const hv::json::Value& value);

// The four-line pretty form of updates.json (no newline at its end).
[[nodiscard]] std::string update_settings_file_text(const UpdateSettings& settings);

// Never fails: a missing file gives the defaults; an unreadable or undecodable one gives the
// derived channel with automatic checks off.
[[nodiscard]] UpdateSettings load_update_settings(const std::filesystem::path& path);

// Writes through "<name>.json.tmp" beside the file, flushed to the disk, renamed over it.
[[nodiscard]] hv::Result<void, std::error_code> write_update_settings(
    const UpdateSettings& settings, const std::filesystem::path& path);

}  // namespace hv::shell
