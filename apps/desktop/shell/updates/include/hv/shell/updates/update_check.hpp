#pragma once
// The update check: the release description of the selected channel fetched from the update site,
// the channel policy applied, the release's installer address held to the site's origin, and the
// verified download of the installer. Every failure is one of the five check codes.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "hv/shell/updates/http.hpp"
#include "hv/shell/updates/release_description.hpp"
#include "hv/shell/updates/update_state.hpp"
#include "hv/shell/url.hpp"

namespace hv::shell {

using CheckAnswer = std::variant<CheckFailed, NoRelease, Release>;

// The updater of one check: the endpoint of the channel selected when it was built, that channel
// for the version policy, and the HTTP client's configuration.
struct Updater {
  std::string endpoint;
  UpdateChannel channel = UpdateChannel::alpha;
  HttpRequestOptions client;
};

// Sets the client's HTTPS-only option from the base URL's scheme and its redirect rule to the base
// URL's origin.
[[nodiscard]] HttpRequestOptions configure_update_client(HttpRequestOptions client,
                                                         const Origin& site_origin, bool https);

// Builds the updater from the state; the error is a check code (update_unavailable for an address
// that does not parse, update_failed for an endpoint that is not HTTPS).
[[nodiscard]] hv::Result<Updater, std::string> build_updater(const UpdateState& state);

// One check against the site, recorded in the state; the release comes back to the caller.
[[nodiscard]] CheckAnswer run_update_check(UpdateState& state);

// True when `url` has the origin of the state's base URL (false when the base URL does not parse).
[[nodiscard]] bool is_same_origin(const UpdateState& state, std::string_view url);

// Downloads the release's installer (the site's download time-out, the byte cap) and verifies its
// signature against the configured public key, and that the trusted comment states the release's
// version as "version:<version>". The error is a check code.
[[nodiscard]] hv::Result<std::shared_ptr<const std::string>, std::string> download_release(
    const UpdateState& state, const Release& release);

}  // namespace hv::shell
