#pragma once
// The small URL and version handling the shell needs: the parts of an absolute URL that decide its
// origin, the navigation rule of the main window, and semantic versions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::shell {

// The scheme and host under which the embedded assets are served: halvorium://localhost.
inline constexpr std::string_view kAssetScheme = "halvorium";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAppOrigin = "halvorium://localhost";
inline constexpr std::string_view kStartPage = "halvorium://localhost/index.html";

struct UrlParts {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_userinfo = false;
  std::string host;                   // lower case
  std::optional<std::uint16_t> port;  // explicit port, if written
  std::string path;                   // as written, without query and fragment
};

// Splits an absolute URL; none when it has no scheme or a malformed port.
[[nodiscard]] std::optional<UrlParts> parse_url(std::string_view url);

enum class OriginForm : std::uint8_t { windows, native };

// True when the URL may be shown in the main window: the asset origin, no user information and no
// explicit port. The development server (http on a loopback host, port 1420) is admitted only when
// `allow_dev_server` is set.
[[nodiscard]] bool is_app_origin_url(std::string_view url, OriginForm form,
                                     bool allow_dev_server) noexcept;

// The navigation rule of the main window (native form, no development server).
[[nodiscard]] bool guard_main_window_navigation(std::string_view url) noexcept;

// A semantic version with SemVer 2.0.0 precedence (build metadata is kept but not compared).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;

  [[nodiscard]] std::string to_string() const;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace hv::shell
