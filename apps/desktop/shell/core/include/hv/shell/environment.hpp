#pragma once
// Cleaning the process environment before any thread or web view exists.

#include <hv/base/utf8.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::shell {

// The name of an environment entry that must not reach the web view, else none. Selected are the
// names that, upper-cased in ASCII, begin with "WEBVIEW2_", "WEBKIT_" or "JSC_" (the latter two set
// inspector servers, renderer, sandbox and script-engine options of WebKitGTK). Names that are not
// valid UTF-8 are never selected; the value is ignored.
[[nodiscard]] std::optional<std::string> is_webview2_variable(std::string_view name,
                                                              std::string_view value);

// Removes the selected variables of the process environment in snapshot order. Answers the names
// removed, or the first name the system refused to remove with its error text.
struct EnvironmentFailure {
  std::string name;
  std::string error;
};
[[nodiscard]] bool sanitize_environment(std::vector<std::string>* removed,
                                        EnvironmentFailure* failure);

using hv::is_valid_utf8;

}  // namespace hv::shell
