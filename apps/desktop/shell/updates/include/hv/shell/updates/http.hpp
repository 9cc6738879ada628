#pragma once
// The updater's HTTP client on libcurl: GET over HTTPS only, redirects followed by our own code
// under the update site's redirect rule (libcurl never follows one itself), a cap on the body
// enforced while it arrives, a time-out per request, and the system's CA store unless a test gives
// its own CA file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "hv/base/result.hpp"
#include "hv/shell/updates/version_policy.hpp"

namespace hv::shell {

enum class HttpFailure : std::uint8_t {
  transport,  // no answer: refused, not resolved, TLS, time-out, a request that is not HTTPS
  abandoned,  // the body grew past the cap, or the chunk callback cancelled it
};

struct HttpRequestOptions {
  Origin site_origin;  // redirects are followed only to this origin
  bool https_only = true;
  std::chrono::seconds timeout{30};
  std::uint64_t max_body = 0;
  std::string ca_file;  // empty: the system's CA store
  // Called with each chunk's length as it arrives; answering false cancels the download.
  std::function<bool(std::size_t)> on_chunk;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // the URL that gave this answer
  std::size_t requests = 0;
};

// One GET. A redirect the rule does not follow is the answer itself (its 3xx status).
[[nodiscard]] hv::Result<HttpResponse, HttpFailure> http_get(std::string_view url,
                                                             const HttpRequestOptions& options);

}  // namespace hv::shell
