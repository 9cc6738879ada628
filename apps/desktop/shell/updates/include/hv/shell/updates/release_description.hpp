#pragma once
// The release description the update site serves for a channel, and the check of a downloaded
// installer against the signature it names. Both read what the site sends, so they stay free of
// the network and the state (the fuzz build links them alone).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hv/base/result.hpp"
#include "hv/base/types.hpp"
#include "hv/shell/contract.hpp"

namespace hv::shell {

// The entry of the release description's `platforms` object that this build installs.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

// The update's failure codes, as the update code names them (defined with every other code in
// hv/shell/contract.hpp).
using codes::kOffline;
using codes::kUpdateCancelled;
using codes::kUpdateFailed;
using codes::kUpdateSignature;
using codes::kUpdateUnavailable;

// A release the site offers, with what the install needs.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<hv::Timestamp> pub_date;
  std::string url;        // the installer
  std::string signature;  // base64 of its minisign signature file
};

// Reads a release description: {version, notes?, pub_date?, platforms: {target: {url,
// signature}}}. None when it is not one; the platform entry is looked up later.
struct ReleaseDescription {
  std::string version;
  std::optional<std::string> notes;
  std::optional<hv::Timestamp> pub_date;
  std::optional<std::pair<std::string, std::string>> platform;  // url, signature
};
[[nodiscard]] std::optional<ReleaseDescription> parse_release_description(std::string_view json);

// The verification of the downloaded bytes alone (as download_release does it): the error is
// update_signature.
[[nodiscard]] hv::Result<void, std::string> verify_release_bytes(std::string_view public_key,
                                                                 const Release& release,
                                                                 std::string_view bytes);

}  // namespace hv::shell
