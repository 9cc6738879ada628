/*
 * Removes variables that steer the web view from the process environment. sanitize_environment
 * first collects the names that is_webview2_variable picks, then unsets them one by one. It has to
 * run at start-up while there is a single thread, because changing the environment is not
 * thread-safe.
 */
#include "hv/shell/environment.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace hv::shell {

// Compares in ASCII upper case, so "webkit_x" matches too, but returns the name as spelled, since
// unsetenv is case-sensitive. A name that is not valid UTF-8 is not picked.
std::optional<std::string> is_webview2_variable(std::string_view name, std::string_view /*value*/) {
  if (!is_valid_utf8(name)) return std::nullopt;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::array<std::string_view, 3> kPrefixes{"WEBVIEW2_", "WEBKIT_", "JSC_"};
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
  // Stops at the first failure; names already in removed stay unset.
  for (const std::string& name : selected) {
    // Start-up, before any other thread: nothing reads the environment meanwhile.
    if (::unsetenv(name.c_str()) != 0) {  // NOLINT(concurrency-mt-unsafe)
      if (failure != nullptr) *failure = {name, std::generic_category().message(errno)};
      return false;
    }
    if (removed != nullptr) removed->push_back(name);
  }
  return true;
}

}  // namespace hv::shell
