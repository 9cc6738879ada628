// Fuzzes what the update site sends: the release description of a channel and the minisign
// signature it carries, and the public-key and signature files the verifier reads. The input is
// read as each of them. A release that reads goes through the channel policy, the note cleaning
// and the updates screen's status reply; its signature is checked against a fixed key over a
// fixed installer, and a signature that verifies must stop verifying once one byte of the
// installer changes. The seeds were made with the minisign tool under a throw-away key whose
// public half is kPublicKey (the secret half was not kept).
#include <hv/base/utf8.hpp>
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/shell/updates/minisign.hpp"
#include "hv/shell/updates/release_description.hpp"
#include "hv/shell/updates/update_state.hpp"
#include "hv/shell/updates/version_policy.hpp"

namespace {
using namespace hv::shell;

// base64 of the public-key file "untrusted comment: minisign public key CCC728C212F5D74" /
// "RWR0XS8hjHLMDBSnq8WWou+Z+jcMDlxlrdscZoONXdBvdVLNOnMHWvQQ".
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0NDNzI4QzIxMkY1RDc0ClJXUjBYUzhoakhMTU"
    "RCU25xOFdXb3UrWitqY01EbHhscmRzY1pvT05YZEJ2ZFZMTk9uTUhXdlFRCg==";
// The bytes the seed signatures sign (Halvorium_0.3.0_amd64.AppImage).
constexpr std::string_view kInstaller = "the new program\n";

const MinisignPublicKey& fixed_key() {
  static const MinisignPublicKey key = [] {
    auto k = decode_minisign_public_key(kPublicKey);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

// The update state the screen reads, over a settings file that does not exist.
UpdateState& update_state() {
  static UpdateState state("/nonexistent/halvorium-fuzz/updates.json");
  return state;
}

bool is_white_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_notes(std::string_view notes) {
  const auto cleaned = clean_release_notes(notes);
  if (!cleaned) return;
  if (cleaned->empty() || !hv::is_valid_utf8(*cleaned)) std::abort();
  if (cleaned->size() > 4 * 2000 || cleaned->size() > notes.size()) std::abort();
  if (is_white_space_byte(cleaned->front()) || is_white_space_byte(cleaned->back())) std::abort();
  for (const char c : *cleaned) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F) std::abort();
  }
  if (clean_release_notes(*cleaned) != cleaned) std::abort();  // cleaning twice changes nothing
}

void check_signature(const MinisignSignature& signature) {
  const std::string comment = signature.trusted_comment;
  for (std::string_view prefix : {"version:", "file:"}) {
    if (const auto field = trusted_comment_field(comment, prefix)) {
      if (comment.find(std::string(prefix) + *field) == std::string::npos) std::abort();
    }
  }
  if (!verify_minisign(fixed_key(), signature, kInstaller)) return;
  std::string changed(kInstaller);
  changed.back() = static_cast<char>(changed.back() ^ 1);
  if (verify_minisign(fixed_key(), signature, changed)) std::abort();
  MinisignSignature other_comment = signature;
  other_comment.trusted_comment += '\t';
  if (verify_minisign(fixed_key(), other_comment, kInstaller)) std::abort();
}

void check_release(const ReleaseDescription& d) {
  if (d.notes) check_notes(*d.notes);
  if (const auto version = parse_semver(d.version)) {
    const auto running = parse_semver(kRunningVersion);
    if (!running) std::abort();
    // A channel sees what every narrower channel sees.
    const bool stable = accept_release_for_channel(UpdateChannel::stable, *running, *version);
    const bool beta = accept_release_for_channel(UpdateChannel::beta, *running, *version);
    const bool alpha = accept_release_for_channel(UpdateChannel::alpha, *running, *version);
    if ((stable && !beta) || (beta && !alpha)) std::abort();
  }
  // The status reply of an offered release is a JSON object the page can read.
  UpdateState& state = update_state();
  state.record_check(OfferedRelease{d.version, d.notes, d.pub_date});
  const std::string status = update_status_json(state.status());
  auto back = hv::json::read_document(
      status, [](hv::json::Reader& r) { return r.read_value(hv::json::ObjectMode::Map); });
  if (!back || back->as_object() == nullptr) std::abort();
  if (!d.platform) return;
  (void)origin_of(d.platform->first);
  const Release release{d.version, d.notes, d.pub_date, d.platform->first, d.platform->second};
  if (verify_release_bytes(kPublicKey, release, kInstaller)) {
    // A release that verifies names its own version in the signed comment.
    const auto signature = decode_minisign_signature(release.signature);
    if (!signature || trusted_comment_field(signature->trusted_comment, "version:") != d.version)
      std::abort();
  }
  if (auto signature = decode_minisign_signature(d.platform->second)) check_signature(*signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto d = parse_release_description(input)) check_release(*d);
  if (auto s = parse_minisign_signature(input)) check_signature(*s);
  if (auto s = decode_minisign_signature(input)) check_signature(*s);
  (void)parse_minisign_public_key_file(input);
  (void)decode_minisign_public_key(input);
  return 0;
}
