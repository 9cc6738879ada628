/*
 * Asks the update site for the selected channel's release and downloads a release it has offered.
 * run_update_check has fetch_release build the request, fetch and parse the description and apply
 * the channel rule, then records the outcome in the UpdateState and returns it. download_release
 * takes the accepted Release and hands out its bytes only once their signature has been verified.
 * Both require the release URL to have the site's origin, and both map an abandoned transfer to
 * update_unavailable and other transport failures to offline.
 */
#include "hv/shell/updates/update_check.hpp"

#include "hv/shell/updates/version_policy.hpp"

namespace hv::shell {
namespace {

// A release description larger than this is not one.
constexpr std::uint64_t kMaxDescriptionBytes = 1 << 20;

CheckFailed failed(std::string_view code) { return CheckFailed{std::string(code)}; }

}  // namespace

// Adds the redirect origin and the scheme rule to a client and leaves its timeout, cap and CA file
// as given.
HttpRequestOptions configure_update_client(HttpRequestOptions client, const Origin& site_origin,
                                           bool https) {
  client.https_only = https;
  client.site_origin = site_origin;
  return client;
}

// Reads the channel once and returns it with the endpoint, so a settings change during the request
// cannot make the answer be judged by another channel's rule.
hv::Result<Updater, std::string> build_updater(const UpdateState& state) {
  const UpdateChannel channel = state.settings().channel;
  const auto base = parse_url(state.base_url());
  const auto site_origin = origin_of(state.base_url());
  if (!base || !site_origin) return hv::fail(std::string(codes::kUpdateUnavailable));
  const bool https = base->scheme == "https";
  auto endpoint = build_update_endpoint(state.base_url(), channel);
  if (!endpoint) return hv::fail(std::string(codes::kUpdateUnavailable));
  // A base URL that parses but is not HTTPS gives update_failed, while one that cannot be used at
  // all gives update_unavailable.
  if (!https) return hv::fail(std::string(codes::kUpdateFailed));  // HTTPS endpoints only
  HttpRequestOptions client;
  client.timeout = state.site().check_timeout;
  client.max_body = kMaxDescriptionBytes;
  client.ca_file = state.site().ca_file;
  return Updater{std::move(*endpoint), channel,
                 configure_update_client(std::move(client), *site_origin, https)};
}

// False when either side has no origin, so two unparsable addresses do not count as the same.
bool is_same_origin(const UpdateState& state, std::string_view url) {
  const auto site = origin_of(state.base_url());
  const auto other = origin_of(url);
  return site && other && *site == *other;
}

namespace {

// Steps of the check up to, but not including, recording it.
CheckAnswer fetch_release(const UpdateState& state) {
  auto updater = build_updater(state);
  if (!updater) return CheckFailed{updater.error()};
  auto response = http_get(updater->endpoint, updater->client);
  if (!response) {
    return failed(response.error() == HttpFailure::abandoned ? codes::kUpdateUnavailable
                                                             : codes::kOffline);
  }
  // Must come before the range test: 204 lies within 200 to 299 but has no body, and parsing that
  // would turn "no release" into a failure.
  if (response->status == 204) return NoRelease{};
  if (response->status < 200 || response->status > 299) return failed(codes::kUpdateUnavailable);
  const UpdateChannel channel = updater->channel;

  const auto description = parse_release_description(response->body);
  if (!description) return failed(codes::kUpdateUnavailable);
  const auto offered = parse_semver(description->version);
  if (!offered) return failed(codes::kUpdateUnavailable);
  const auto running = parse_semver(kRunningVersion);
  // The version is judged before the platform entry, so a release that is not newer counts as no
  // release even when it lacks a build for this platform.
  if (!running || !accept_release_for_channel(channel, *running, *offered)) return NoRelease{};
  if (!description->platform) return failed(codes::kUpdateUnavailable);

  Release release{description->version, description->notes, description->pub_date,
                  description->platform->first, description->platform->second};
  if (!is_same_origin(state, release.url)) return failed(codes::kUpdateUnavailable);
  return release;
}

}  // namespace

// The record gets only version, notes and date; the URL and signature needed for a download exist
// only in the returned answer.
CheckAnswer run_update_check(UpdateState& state) {
  CheckAnswer answer = fetch_release(state);
  if (const auto* f = std::get_if<CheckFailed>(&answer)) {
    state.record_check(*f);
  } else if (std::holds_alternative<NoRelease>(answer)) {
    state.record_check(NoRelease{});
  } else {
    const Release& r = std::get<Release>(answer);
    state.record_check(OfferedRelease{r.version, r.notes, r.pub_date});
  }
  return answer;
}

hv::Result<std::shared_ptr<const std::string>, std::string> download_release(
    const UpdateState& state, const Release& release) {
  const auto site_origin = origin_of(state.base_url());
  // The origin is checked here as well, so the function does not depend on how the caller came by
  // the release.
  if (!site_origin || !is_same_origin(state, release.url))
    return hv::fail(std::string(codes::kUpdateUnavailable));
  HttpRequestOptions options;
  options.timeout = state.site().download_timeout;
  options.max_body = state.max_download_bytes();
  options.ca_file = state.site().ca_file;
  // Redirects are held to HTTPS when the site itself uses it.
  options =
      configure_update_client(std::move(options), *site_origin, site_origin->scheme == "https");
  auto response = http_get(release.url, options);
  if (!response) {
    return hv::fail(std::string(
        response.error() == HttpFailure::abandoned ? codes::kUpdateUnavailable : codes::kOffline));
  }
  // A non-success answer (a redirect not followed included) is the download's own failure.
  if (response->status < 200 || response->status > 299)
    return hv::fail(std::string(codes::kOffline));
  // http_get already stops at this cap; the test keeps the bound in force here before the bytes
  // are verified.
  if (response->body.size() > state.max_download_bytes())
    return hv::fail(std::string(codes::kUpdateUnavailable));
  HV_TRY_VOID(verify_release_bytes(state.site().public_key, release, response->body));
  // Shared and const, so the cache and a running install can hold the same buffer without copying
  // it.
  return std::make_shared<const std::string>(std::move(response->body));
}

}  // namespace hv::shell
