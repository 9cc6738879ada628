/*
 * Asks the update site for a release description, decides whether the release suits the running
 * version and channel, and downloads and verifies its file. A check builds the endpoint and client
 * limits from the state, fetches and parses the JSON, compares versions, and records the outcome
 * in the state. Downloading is a separate step that takes the release found by a check, and its
 * bytes are handed out after their signature and signed version have been accepted. Failures
 * travel as short code strings.
 */
#include "core/updates/update_check.hpp"

#include "core/updates/minisign.hpp"
#include "core/updates/version_policy.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/time.hpp"

namespace hv::shell {
namespace {

// A release description larger than this is not one.
constexpr std::uint64_t kMaxDescriptionBytes = 1 << 20;

CheckFailed failed(std::string_view code) { return CheckFailed{std::string(code)}; }

// Null both when the member is missing and when it is not a text. The pointer leads into the
// object, so it must not outlive the parsed value.
const std::string* text_member(const hv::json::Object& o, std::string_view key) {
  const hv::json::Value* v = hv::json::object_find(o, key);
  return v ? v->as_string() : nullptr;
}

// A member that may be missing or null; false when it is there but not a text.
bool optional_text_member(const hv::json::Object& o, std::string_view key,
                          std::optional<std::string>& out) {
  // A missing or null member leaves `out` untouched and counts as success.
  const hv::json::Value* v = hv::json::object_find(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (const std::string* s = v->as_string()) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

// Gives no value as soon as a part has the wrong form, so a bad optional member rejects the whole
// description. A missing entry for this platform is not an error here: `platform` stays empty and
// the caller decides.
std::optional<ReleaseDescription> parse_release_description(std::string_view json) {
  hv::json::Reader r(json);
  auto value = r.read_value(hv::json::ObjectMode::Map);
  // finish() also has to succeed, so that text after the JSON value is not accepted.
  if (!value || !r.finish()) return std::nullopt;
  const hv::json::Object* o = value->as_object();
  if (o == nullptr) return std::nullopt;
  ReleaseDescription d;
  const std::string* version = text_member(*o, "version");
  if (version == nullptr) return std::nullopt;
  d.version = *version;
  if (!optional_text_member(*o, "notes", d.notes)) return std::nullopt;
  std::optional<std::string> date;
  if (!optional_text_member(*o, "pub_date", date)) return std::nullopt;
  if (date) {
    // A date that is present must parse; it is not dropped in silence.
    auto t = hv::json::parse_timestamp(*date);
    if (!t) return std::nullopt;
    d.pub_date = *t;
  }
  const hv::json::Value* platforms = hv::json::object_find(*o, "platforms");
  if (platforms == nullptr || platforms->as_object() == nullptr) return std::nullopt;
  if (const hv::json::Value* entry =
          hv::json::object_find(*platforms->as_object(), kPlatformTarget)) {
    // Once the entry exists it must be an object with both url and signature as texts.
    const hv::json::Object* e = entry->as_object();
    if (e == nullptr) return std::nullopt;
    const std::string* url = text_member(*e, "url");
    const std::string* signature = text_member(*e, "signature");
    if (url == nullptr || signature == nullptr) return std::nullopt;
    d.platform = std::make_pair(*url, *signature);
  }
  return d;
}

// Shared by the check and the download, so both requests follow the same scheme and origin rules.
// The limits already set in `client` are kept.
HttpRequestOptions configure_update_client(HttpRequestOptions client, const Origin& site_origin,
                                           bool https) {
  client.https_only = https;
  client.site_origin = site_origin;
  return client;
}

// The code tells the cases apart: an address that cannot be parsed or turned into an endpoint is
// "unavailable", while a well-formed one without https is "failed".
hv::Result<Updater, std::string> build_updater(const UpdateState& state) {
  const UpdateChannel channel = state.settings().channel;
  const auto base = parse_url(state.base_url());
  const auto site_origin = origin_of(state.base_url());
  if (!base || !site_origin) return hv::fail(std::string(kUpdateUnavailable));
  const bool https = base->scheme == "https";
  auto endpoint = build_update_endpoint(state.base_url(), channel);
  if (!endpoint) return hv::fail(std::string(kUpdateUnavailable));
  if (!https) return hv::fail(std::string(kUpdateFailed));  // HTTPS endpoints only
  HttpRequestOptions client;
  client.timeout = state.site().check_timeout;
  // Caps the answer at 1 << 20, that is 1,048,576 bytes.
  client.max_body = kMaxDescriptionBytes;
  client.ca_file = state.site().ca_file;
  return Updater{std::move(*endpoint), channel,
                 configure_update_client(std::move(client), *site_origin, https)};
}

// False when either address has no origin, so two unparsable addresses do not count as equal.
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
    // An abandoned request is reported as unavailable, and the other transport failures as
    // offline.
    return failed(response.error() == HttpFailure::abandoned ? kUpdateUnavailable : kOffline);
  }
  // Status 204 means no release is on offer. It must be tested before the 2xx range below, where
  // its empty body would fail to parse.
  if (response->status == 204) return NoRelease{};
  if (response->status < 200 || response->status > 299) return failed(kUpdateUnavailable);
  const UpdateChannel channel = updater->channel;

  const auto description = parse_release_description(response->body);
  if (!description) return failed(kUpdateUnavailable);
  const auto offered = parse_semver(description->version);
  if (!offered) return failed(kUpdateUnavailable);
  const auto running = parse_semver(kRunningVersion);
  // Tested before the platform entry, so a release that is not accepted for the channel answers
  // NoRelease even when it has no file for this platform.
  if (!running || !accept_release_for_channel(channel, *running, *offered)) return NoRelease{};
  if (!description->platform) return failed(kUpdateUnavailable);

  Release release{description->version, description->notes, description->pub_date,
                  description->platform->first, description->platform->second};
  // The address comes from the description, so it is held to the site's own origin before the
  // release is handed on.
  if (!is_same_origin(state, release.url)) return failed(kUpdateUnavailable);
  return release;
}

}  // namespace

// Each outcome, failures included, is recorded before it is returned.
CheckAnswer run_update_check(UpdateState& state) {
  CheckAnswer answer = fetch_release(state);
  if (const auto* f = std::get_if<CheckFailed>(&answer)) {
    state.record_check(*f);
  } else if (std::holds_alternative<NoRelease>(answer)) {
    state.record_check(NoRelease{});
  } else {
    const Release& r = std::get<Release>(answer);
    // The record leaves out the url and signature; the caller gets them in the returned release,
    // which the download needs.
    state.record_check(OfferedRelease{r.version, r.notes, r.pub_date});
  }
  return answer;
}

// The steps build on each other: decode the key, decode the signature, check it over the bytes,
// then compare versions. Each failure gives the same code.
hv::Result<void, std::string> verify_release_bytes(std::string_view public_key,
                                                   const Release& release, std::string_view bytes) {
  const std::string code(kUpdateSignature);
  const auto key = decode_minisign_public_key(public_key);
  if (!key) return hv::fail(code);
  const auto signature = decode_minisign_signature(release.signature);
  if (!signature) return hv::fail(code);
  if (!verify_minisign(*key, *signature, bytes)) return hv::fail(code);
  // Ties the file to the version offered: bytes signed with version 1.2.0 but described as 1.3.0
  // are refused, although their signature matches.
  if (trusted_comment_field(signature->trusted_comment, "version:") != release.version)
    return hv::fail(code);
  return {};
}

hv::Result<std::shared_ptr<const std::string>, std::string> download_release(
    const UpdateState& state, const Release& release) {
  const auto site_origin = origin_of(state.base_url());
  // Checked again here because the release is passed in and need not come straight from a check.
  if (!site_origin || !is_same_origin(state, release.url))
    return hv::fail(std::string(kUpdateUnavailable));
  HttpRequestOptions options;
  options.timeout = state.site().download_timeout;
  // The limit is set for the request and compared once more with the body received.
  options.max_body = state.max_download_bytes();
  options.ca_file = state.site().ca_file;
  options =
      configure_update_client(std::move(options), *site_origin, site_origin->scheme == "https");
  auto response = http_get(release.url, options);
  if (!response) {
    return hv::fail(
        std::string(response.error() == HttpFailure::abandoned ? kUpdateUnavailable : kOffline));
  }
  // A non-success answer (a redirect not followed included) is the download's own failure.
  if (response->status < 200 || response->status > 299) return hv::fail(std::string(kOffline));
  if (response->body.size() > state.max_download_bytes())
    return hv::fail(std::string(kUpdateUnavailable));
  // Must come before the move below: the check reads the body in place, and the caller receives no
  // bytes when it fails.
  HV_TRY_VOID(verify_release_bytes(state.site().public_key, release, response->body));
  return std::make_shared<const std::string>(std::move(response->body));
}

}  // namespace hv::shell
