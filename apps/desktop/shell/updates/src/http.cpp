/*
 * Fetches one URL over libcurl and follows redirects by hand. http_get runs one perform per hop;
 * perform makes a fresh handle whose callbacks fill a Transfer with the body and the Location
 * value. After each hop http_get resolves that value, asks limit_update_redirects about the
 * target, and either loops or returns the answer as it stands. A redirect that is not followed
 * therefore comes back as a normal response with its 3xx status, so callers must check the status
 * themselves. Bodies are held in memory and bounded by max_body.
 */
#include "hv/shell/updates/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "hv/shell/updates/update_settings.hpp"

namespace hv::shell {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Runs the process-wide libcurl setup once, even when several threads make their first request
// together. It must come before the first easy handle, which is why http_get calls it first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one hop share with perform. It lives on perform's stack and is handed to
// libcurl by address, so it must stay in place until the transfer has ended.
struct Transfer {
  const HttpRequestOptions* options = nullptr;
  std::string body;
  std::uint64_t received = 0;
  bool abandoned = false;
  std::string location;
};

// Counts a chunk before keeping it, so the body never grows past the cap. With max_body 10 and two
// chunks of 6 bytes, the first is stored, the second brings received to 12 and is refused, and
// body still holds 6. on_chunk is asked only while the cap holds, and its false ends the transfer
// the same way.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->received += n;
  if (t->received > t->options->max_body || (t->options->on_chunk && !t->options->on_chunk(n))) {
    t->abandoned = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// libcurl calls this once per complete header line, line ending included. Returning anything other
// than n would abort the transfer, so lines of no interest are accepted too.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kLocation = "location:";
  if (line.size() > kLocation.size()) {
    bool match = true;
    // Header names are case-insensitive, so ASCII capitals are lowered while comparing;
    // "Location:" and "LOCATION:" both match.
    for (std::size_t i = 0; i < kLocation.size() && match; ++i) {
      const char c = line[i];
      match = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kLocation[i];
    }
    if (match) t->location = trim(line.substr(kLocation.size()));
  }
  // A body announced within the cap is received into one buffer of its size.
  constexpr std::string_view kLength = "content-length:";
  if (line.size() > kLength.size()) {
    std::string lower(line.substr(0, kLength.size()));
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == kLength) {
      const std::string value = trim(line.substr(kLength.size()));
      char* end = nullptr;
      const unsigned long long announced = std::strtoull(value.c_str(), &end, 10);
      // The number must fill the whole value and fit the cap. The announcement only sizes the
      // buffer: a wrong or missing length changes no result, because on_body counts the bytes that
      // really arrive.
      if (end != value.c_str() && *end == '\0' && announced <= t->options->max_body) {
        try {
          t->body.reserve(static_cast<std::size_t>(announced));
        } catch (...) {
          // received without the reservation
        }
      }
    }
  }
  // A new response (after a 100 Continue, say) starts with its status line.
  if (line.substr(0, 5) == "HTTP/") t->location.clear();
  return n;
}

struct Single {
  long status = 0;
  std::string body;
  std::string location;
};

// Performs a single request without following redirects. The timeout covers this hop alone, so a
// chain of redirects may take several times as long.
hv::Result<Single, HttpFailure> perform(const std::string& url, const HttpRequestOptions& options) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return hv::fail(HttpFailure::transport);
  Transfer t;
  t.options = &options;
  CURL* c = curl.get();
  const char* protocols = options.https_only ? "https" : "http,https";
  const std::string agent = "Halvorium/" + std::string(kRunningVersion);
  // Any option that cannot be set fails the request before it is sent, so it never runs with
  // certificate checks or protocol limits missing. Following is off because the redirect policy
  // belongs to http_get; NOSIGNAL keeps timeouts from using signals, which matters in a threaded
  // program.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  if (ok && !options.ca_file.empty())
    ok = curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  if (!ok) return hv::fail(HttpFailure::transport);
  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because a refused chunk also makes libcurl report a write error, which would
  // otherwise be taken for a transport failure.
  if (t.abandoned) return hv::fail(HttpFailure::abandoned);
  if (rc != CURLE_OK) return hv::fail(HttpFailure::transport);
  Single s;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.status);
  s.body = std::move(t.body);
  s.location = std::move(t.location);
  return s;
}

bool is_redirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

hv::Result<HttpResponse, HttpFailure> http_get(std::string_view url,
                                               const HttpRequestOptions& options) {
  global_init();
  std::vector<std::string> requested;
  std::string current(url);
  for (;;) {
    // Checked on every hop. An address that does not parse yields an empty scheme and is refused
    // as well.
    if (options.https_only && parse_url(current).value_or(UrlParts{}).scheme != "https")
      return hv::fail(HttpFailure::transport);
    HV_TRY(Single single, perform(current, options));
    // Added before the policy is asked, so its count includes the request just answered.
    requested.push_back(current);
    // A redirect status without a Location falls through and is returned like any other answer.
    if (is_redirect(single.status) && !single.location.empty()) {
      const auto target = resolve_url(current, single.location);
      if (target && limit_update_redirects(options.site_origin, *target, requested) ==
                        RedirectDecision::follow) {
        current = *target;
        continue;
      }
    }
    return HttpResponse{single.status, std::move(single.body), current, requested.size()};
  }
}

}  // namespace hv::shell
