/*
 * Decides which releases a channel may receive and which addresses the updater may use. Versions
 * are sorted into alpha, beta, stable or rejected, and accept_release_for_channel combines that
 * class with a strict newer-than test. The URL functions split, join and normalise references as
 * text, use parse_url to refuse malformed bases and results, and compare origins so that redirects
 * stay on the update site. build_update_endpoint ties the two subjects together by placing the
 * channel's name in the path.
 */
#include "hv/shell/updates/version_policy.hpp"

#include <algorithm>

namespace hv::shell {
namespace {

constexpr std::uint64_t kMaxComponent = 999'999'999;

// One or more digits, no leading zero unless exactly "0", below 1,000,000,000.
bool is_channel_number(std::string_view s) noexcept {
  // Nine digits give at most 999,999,999, the same bound as kMaxComponent, so no conversion to a
  // number is needed.
  if (s.empty() || s.size() > 9) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.size() == 1 || s.front() != '0';
}

bool is_scheme(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, '+', '-' and '.' may follow it.
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// The scheme of an absolute reference ("https" of "https://x/"), or empty.
std::string_view scheme_of(std::string_view ref) noexcept {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos) return {};
  // A colon after '/', '?' or '#' belongs to the path, query or fragment: "a/b:c" has no scheme,
  // while "a:b" has the scheme "a".
  const auto stop = ref.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return {};
  const std::string_view scheme = ref.substr(0, colon);
  return is_scheme(scheme) ? scheme : std::string_view{};
}

// Removes "." and ".." segments from a path that begins with '/'.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  bool trailing_slash = false;
  // Using <= lets a path that ends in '/' yield a last empty segment, which restores that slash:
  // "/a/b/" stays "/a/b/".
  while (pos <= path.size()) {
    const auto end = std::min(path.find('/', pos), path.size());
    const std::string_view seg = path.substr(pos, end - pos);
    const bool last = end == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      // At the root there is nothing to remove, so "/a/../../x" becomes "/x". A closing ".."
      // leaves a folder, so "/a/b/.." becomes "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

// The parts are views into the URL that was split, so its text must outlive them.
struct Split {
  std::string_view scheme;     // without ':'
  std::string_view authority;  // with the leading "//", or empty
  std::string_view path;
  std::string_view query;  // with '?', or empty
};

// The input must contain a scheme and its colon; resolve_url makes sure of that before this is
// reached. The fragment is not part of the result, and with_clean_path adds it back itself.
Split split_absolute(std::string_view url) {
  Split s;
  const auto colon = url.find(':');
  s.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut off first, so a '/' or '?' inside it is not taken for path or query.
  rest = rest.substr(0, rest.find('#'));
  if (rest.substr(0, 2) == "//") {
    const auto end = rest.find_first_of("/?", 2);
    s.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const auto q = rest.find('?');
  s.path = rest.substr(0, q);
  s.query = q == std::string_view::npos ? std::string_view{} : rest.substr(q);
  return s;
}

std::string with_clean_path(std::string_view url) {
  const Split s = split_absolute(url);
  const auto hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  // An empty path after an authority becomes "/". Without an authority it stays empty, and a path
  // that does not begin with '/' is kept unchanged.
  std::string path = s.path.empty() && !s.authority.empty() ? std::string("/")
                     : s.path.empty()                       ? std::string()
                     : s.path.front() == '/'                ? remove_dot_segments(s.path)
                                                            : std::string(s.path);
  return std::string(s.scheme) + ":" + std::string(s.authority) + path + std::string(s.query) +
         std::string(fragment);
}

}  // namespace

VersionClass classify_version_channel(const SemVer& v) {
  if (!v.build.empty() || v.major > kMaxComponent || v.minor > kMaxComponent ||
      v.patch > kMaxComponent)
    return VersionClass::rejected;
  if (v.pre.empty()) return VersionClass::stable;
  // The form is exactly a name and a number: 1.4.0-beta.2 is beta, while 1.4.0-beta, 1.4.0-beta.02
  // and 1.4.0-rc.1 are rejected.
  if (v.pre.size() == 2 && is_channel_number(v.pre[1])) {
    if (v.pre[0] == "alpha") return VersionClass::alpha;
    if (v.pre[0] == "beta") return VersionClass::beta;
  }
  return VersionClass::rejected;
}

bool accept_release_for_channel(UpdateChannel selected, const SemVer& running,
                                const SemVer& release) {
  // The test is strict, so neither the running version nor an older one is accepted, even after a
  // switch to a more stable channel.
  if (!(release > running)) return false;
  switch (classify_version_channel(release)) {
    case VersionClass::rejected:
      return false;
    case VersionClass::stable:
      return true;
    case VersionClass::beta:
      return selected == UpdateChannel::alpha || selected == UpdateChannel::beta;
    case VersionClass::alpha:
      return selected == UpdateChannel::alpha;
  }
  return false;
}

std::optional<Origin> origin_of(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts || !parts->has_authority || parts->host.empty()) return std::nullopt;
  std::uint16_t default_port = 0;
  if (parts->scheme == "https" || parts->scheme == "wss")
    default_port = 443;
  else if (parts->scheme == "http" || parts->scheme == "ws")
    default_port = 80;
  else if (parts->scheme == "ftp")
    default_port = 21;
  else
    return std::nullopt;  // not a special scheme: an opaque origin
  // With the default port filled in, an https URL without a port has the same origin as one that
  // names 443.
  return Origin{parts->scheme, parts->host, parts->port.value_or(default_port)};
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = origin_of(a);
  const auto ob = origin_of(b);
  // Two URLs without an origin do not match each other, although two empty optionals would compare
  // equal.
  return oa && ob && *oa == *ob;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view ref) {
  if (scheme_of(base).empty() || !parse_url(base)) return std::nullopt;
  std::string out;
  if (!scheme_of(ref).empty()) {
    out = with_clean_path(ref);
  } else {
    const Split b = split_absolute(base);
    const std::string prefix = std::string(b.scheme) + ":";
    if (ref.substr(0, 2) == "//") {
      out = with_clean_path(prefix + std::string(ref));
    } else if (!ref.empty() && ref.front() == '/') {
      out = with_clean_path(prefix + std::string(b.authority) + std::string(ref));
    } else if (ref.empty() || ref.front() == '#') {
      // The base keeps its path and query here but loses its own fragment, because split_absolute
      // leaves that out.
      out = prefix + std::string(b.authority) + std::string(b.path) + std::string(b.query) +
            std::string(ref);
    } else if (ref.front() == '?') {
      out = prefix + std::string(b.authority) + std::string(b.path) + std::string(ref);
    } else {
      // What follows the last '/' of the base path is replaced: "/a/b" with "c" gives "/a/c", but
      // "/a/b/" with "c" gives "/a/b/c". An empty base path counts as "/".
      std::string dir(b.path.substr(0, b.path.rfind('/') + 1));
      if (dir.empty()) dir = "/";
      out = with_clean_path(prefix + std::string(b.authority) + dir + std::string(ref));
    }
  }
  // Joining works on plain text, so the result is parsed once more before it is handed out.
  if (!parse_url(out)) return std::nullopt;
  return out;
}

std::optional<std::string> build_update_endpoint(std::string_view base_url, UpdateChannel channel) {
  // The path is relative, so a base path needs its closing slash to be kept: for beta, "/app/"
  // leads to "/app/updates/beta/linux.json", but "/app" leads to "/updates/beta/linux.json".
  const std::string relative = "updates/" + std::string(channel_name(channel)) + "/linux.json";
  return resolve_url(base_url, relative);
}

RedirectDecision limit_update_redirects(const Origin& site_origin, std::string_view target,
                                        const std::vector<std::string>& requested) {
  // Four entries in `requested` still allow another redirect; five stop it, which ends redirect
  // loops.
  if (requested.size() > 4) return RedirectDecision::stop;
  const auto origin = origin_of(target);
  // An origin includes scheme and port, so a redirect from https to http on the same host stops,
  // as does a target without an origin.
  return origin && *origin == site_origin ? RedirectDecision::follow : RedirectDecision::stop;
}

}  // namespace hv::shell
