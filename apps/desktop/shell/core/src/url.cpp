/*
 * Splits URLs to decide whether a page belongs to the application itself, and parses and orders
 * semantic versions. parse_url lowercases scheme and host, so the origin check can compare them
 * exactly; the navigation guard is that check fixed to the native form without a dev server. The
 * version parser refuses numbers with leading zeros, which the comparison relies on. Malformed
 * input gives an empty optional, or false from the origin check.
 */
#include "hv/shell/url.hpp"

#include <algorithm>
#include <charconv>

namespace hv::shell {
namespace {

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_scheme_char(char c, bool first) noexcept {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Expects a host from parse_url: already lowercase, with the brackets of an IPv6 literal kept.
bool is_loopback_host(std::string_view host) noexcept {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  UrlParts parts;
  parts.scheme = to_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment play no part in the origin.
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  if (rest.substr(0, 2) == "//") {
    parts.has_authority = true;
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    parts.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    // The last '@' ends the userinfo, so "a@b@host" has the host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      parts.has_userinfo = true;
      authority.remove_prefix(at + 1);
    }
    // The port follows the last ':' outside an IPv6 literal.
    std::size_t port_colon = std::string_view::npos;
    // In "[::1]:1420" the last colon (index 5) lies after the bracket (4) and starts the port; in
    // "[::1]" the last colon (2) lies before it, so there is no port.
    const auto bracket = authority.rfind(']');
    const auto last_colon = authority.rfind(':');
    if (last_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || last_colon > bracket))
      port_colon = last_colon;
    if (port_colon != std::string_view::npos) {
      const std::string_view port = authority.substr(port_colon + 1);
      authority = authority.substr(0, port_colon);
      // "host:" is accepted with no port set; is_app_origin_url looks at the text again to tell it
      // from "host".
      if (!port.empty()) {
        unsigned value = 0;
        const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so the end check refuses "80x"; the limit
        // refuses 65536, which would wrap to 0 in 16 bits.
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
          return std::nullopt;
        parts.port = static_cast<std::uint16_t>(value);
      }
    }
    parts.host = to_lower(authority);
  } else {
    parts.path = std::string(rest);
  }
  return parts;
}

bool is_app_origin_url(std::string_view url, OriginForm form, bool allow_dev_server) noexcept {
  try {
    const auto parts = parse_url(url);
    if (!parts || !parts->has_authority || parts->has_userinfo) return false;
    // A written port, even an empty one after ':', is not the asset origin.
    const auto authority_start = url.find("//") + 2;
    // has_authority means the first "//" follows the scheme's colon. With no delimiter after the
    // authority the count comes out huge, and substr cuts it at the end of the URL.
    const std::string_view authority =
        url.substr(authority_start, url.find_first_of("/?#", authority_start) - authority_start);
    // Userinfo was refused above, so a colon outside brackets can only introduce a port.
    const bool written_port = authority.find(':') != std::string_view::npos &&
                              authority.find(']') == std::string_view::npos;
    const bool asset_origin =
        form == OriginForm::native
            ? parts->scheme == kAssetScheme && parts->host == kAssetHost
            : parts->scheme == "http" && parts->host == std::string(kAssetScheme) + ".localhost";
    if (asset_origin && !written_port && !parts->port) return true;
    // The web view normalises URLs before they get here, so a scheme's default port is already
    // gone; "http://halvorium.localhost:80/" is the same origin as without the port.
    if (asset_origin && form == OriginForm::windows && parts->port == 80) return true;
    if (allow_dev_server)
      return parts->scheme == "http" && is_loopback_host(parts->host) && parts->port == 1420;
    return false;
  } catch (...) {
    return false;  // allocation failure: refuse
  }
}

bool guard_main_window_navigation(std::string_view url) noexcept {
  return is_app_origin_url(url, OriginForm::native, false);
}

// ---- semantic versions ----

namespace {

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// numeric_rules is set for pre-release identifiers and clear for build ones: "01" fails as the
// first and passes as the second, while "0" and "0a" pass as both.
bool valid_identifier(std::string_view s, bool numeric_rules) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  // Numeric pre-release identifiers have no leading zeros.
  if (numeric_rules && all_digits(s) && s.size() > 1 && s.front() == '0') return false;
  return true;
}

// Values beyond 64 bits are refused rather than wrapped; "0" itself is accepted, "01" is not.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", so callers see the missing part and refuse it.
// The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto end = s.find(sep, pos);
    out.push_back(s.substr(pos, end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

// The build is cut off first because it may itself contain '-'. "1.2.3-rc-1.2+b-5" gives the build
// "b-5", then the pre-release "rc-1" and "2" after the first remaining dash, then the core 1.2.3.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!valid_identifier(id, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Build metadata takes no part in the order: 1.0.0+a and 1.0.0+b rank the same.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]);
    const bool bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Without leading zeros the longer number is the larger: "9" ranks below "10", which a plain
      // text comparison would reverse. Nothing is converted, so long numbers cannot overflow.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() <=> b.pre[i].size();
      if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or a hyphen: 1.0.0-1 comes before
      // 1.0.0-alpha.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers all match, so the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace hv::shell
