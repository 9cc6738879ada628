/*
 * Removes from the process environment the variables whose names begin with one of three web
 * engine prefixes. sanitize_environment() walks environ, lets is_webview2_variable() judge each
 * name, and unsets the hits in a second loop. The environment is shared by the whole process, so
 * no other thread may be using it during the call.
 */
#include "hv/shell/environment.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace hv::shell {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 0x2, grows to 0x82 and ends at
      // 0x20AC.
      cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is refused.
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> is_webview2_variable(std::string_view name, std::string_view /*value*/) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 3> kPrefixes{"WEBVIEW2_", "WEBKIT_", "JSC_"};
  // The upper-case copy serves the comparison alone; the name goes back in its own spelling, which
  // unsetenv needs to find it.
  for (const std::string_view prefix : kPrefixes)
    if (upper.size() >= prefix.size() && std::string_view(upper).substr(0, prefix.size()) == prefix)
      return std::string(name);
  return std::nullopt;
}

bool sanitize_environment(std::vector<std::string>* removed, EnvironmentFailure* failure) {
  // Snapshot first: unsetenv changes environ under our feet.
  std::vector<std::string> selected;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    if (auto hit = is_webview2_variable(name, value)) selected.push_back(std::move(*hit));
  }
  for (const std::string& name : selected) {
    // The first failure ends the loop. Names unset before it stay unset and are already in
    // `removed`.
    if (::unsetenv(name.c_str()) != 0) {
      if (failure != nullptr) *failure = {name, std::strerror(errno)};
      return false;
    }
    if (removed != nullptr) removed->push_back(name);
  }
  return true;
}

}  // namespace hv::shell
