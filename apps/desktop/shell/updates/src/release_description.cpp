/*
 * Turns the site's JSON into a ReleaseDescription and later checks downloaded bytes against the
 * release built from it. Parsing is strict about types but lets notes, the date and this
 * platform's entry be absent. verify_release_bytes decodes the key and signature, verifies the
 * bytes and then compares the signed version with the offered one.
 */
#include "hv/shell/updates/release_description.hpp"

#include "hv/json/reader.hpp"
#include "hv/json/time.hpp"
#include "hv/shell/updates/minisign.hpp"

namespace hv::shell {
namespace {

// Null both for a missing member and for one that is not a text. The pointer refers into the
// object and is valid only as long as the parsed value.
const std::string* text_member(const hv::json::Object& o, std::string_view key) {
  const hv::json::Value* v = hv::json::object_find(o, key);
  return v ? v->as_string() : nullptr;
}

// A member that may be missing or null; false when it is there but not a text.
bool optional_text_member(const hv::json::Object& o, std::string_view key,
                          std::optional<std::string>& out) {
  const hv::json::Value* v = hv::json::object_find(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (const std::string* s = v->as_string()) {
    out = *s;
    return true;
  }
  return false;
}

}  // namespace

std::optional<ReleaseDescription> parse_release_description(std::string_view json) {
  hv::json::Reader r(json);
  auto value = r.read_value(hv::json::ObjectMode::Map);
  // finish rejects input that goes on after the first value.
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
  // A missing date is accepted, but one that does not parse rejects the whole description.
  if (date) {
    auto t = hv::json::parse_timestamp(*date);
    if (!t) return std::nullopt;
    d.pub_date = *t;
  }
  const hv::json::Value* platforms = hv::json::object_find(*o, "platforms");
  if (platforms == nullptr || platforms->as_object() == nullptr) return std::nullopt;
  // Without an entry for this platform, d.platform stays empty and parsing still succeeds, so the
  // caller can judge the version first. An entry that is present must have both texts.
  if (const hv::json::Value* entry =
          hv::json::object_find(*platforms->as_object(), kPlatformTarget)) {
    const hv::json::Object* e = entry->as_object();
    if (e == nullptr) return std::nullopt;
    const std::string* url = text_member(*e, "url");
    const std::string* signature = text_member(*e, "signature");
    if (url == nullptr || signature == nullptr) return std::nullopt;
    d.platform = std::make_pair(*url, *signature);
  }
  return d;
}

hv::Result<void, std::string> verify_release_bytes(std::string_view public_key,
                                                   const Release& release, std::string_view bytes) {
  const std::string code(codes::kUpdateSignature);
  const auto key = decode_minisign_public_key(public_key);
  if (!key) return hv::fail(code);
  const auto signature = decode_minisign_signature(release.signature);
  if (!signature) return hv::fail(code);
  if (!verify_minisign(*key, *signature, bytes)) return hv::fail(code);
  // Binds the bytes to the offered version: a correctly signed file whose comment says
  // version:1.0.0 fails when offered as 1.1.0. A comment without the field gives none, which
  // equals no version. The comment is read only after verification.
  if (trusted_comment_field(signature->trusted_comment, "version:") != release.version)
    return hv::fail(code);
  return {};
}

}  // namespace hv::shell
