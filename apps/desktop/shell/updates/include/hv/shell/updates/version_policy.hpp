#pragma once
// Which releases a channel sees, and the address rules of the update site: the endpoint of a
// channel, origins, the resolution of redirect targets and the redirect policy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/shell/updates/update_settings.hpp"
#include "hv/shell/url.hpp"

namespace hv::shell {

enum class VersionClass : std::uint8_t { alpha, beta, stable, rejected };

[[nodiscard]] VersionClass classify_version_channel(const SemVer& version);

// True when `release` is newer than `running` by SemVer precedence and its class is one the
// selected channel sees.
[[nodiscard]] bool accept_release_for_channel(UpdateChannel selected, const SemVer& running,
                                              const SemVer& release);

// The origin of an absolute URL: scheme, host and port (the scheme's default port filled in).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// None for a URL without a host (an opaque origin, which equals nothing) or one that does not
// parse.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);

// Resolves `reference` (absolute, scheme-relative, absolute-path or relative) against the absolute
// URL `base`; none when either does not parse.
[[nodiscard]] std::optional<std::string> resolve_url(std::string_view base,
                                                     std::string_view reference);

// The base URL joined with updates/{channel}/linux.json.
[[nodiscard]] std::optional<std::string> build_update_endpoint(std::string_view base_url,
                                                               UpdateChannel channel);

enum class RedirectDecision : std::uint8_t { follow, stop };

// Stops when more than four URLs were already requested (the first request counts) or when the
// target's origin is not `site_origin`.
[[nodiscard]] RedirectDecision limit_update_redirects(const Origin& site_origin,
                                                      std::string_view target,
                                                      const std::vector<std::string>& requested);

}  // namespace hv::shell
