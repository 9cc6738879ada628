/*
 * Reads minisign public keys and signatures and checks data against them with libsodium. The
 * decode functions undo an outer base64 layer, require UTF-8 and pass the text to the parse
 * functions, which check line counts, prefixes and exact sizes and copy the fields out of the raw
 * bytes. verify_minisign then takes a parsed key and signature and checks the key id, the data
 * signature and the trusted comment, in that order. trusted_comment_field is meaningful only after
 * that succeeds, since parsing alone proves nothing about the comment.
 */
#include "hv/shell/updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hv/base/base64.hpp"
#include "hv/base/utf8.hpp"

namespace hv::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits at line feeds, dropping a carriage return before each; a final line feed ends the last
// line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Empty lines in the middle are kept and
  // count: "a\r\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a further line feed, find returns npos and min turns it into the end of the text;
    // pos then passes the end and the loop stops.
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

// Takes the expected size from the array. Bad base64 and a wrong length both give false, and out
// is written only on success, so callers report either case as not_base64.
template <std::size_t N>
bool decode_exact(std::string_view b64, std::array<std::uint8_t, N>& out) {
  const auto bytes = hv::base64_decode_strict(b64);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// sodium_init returns 0 on first use, 1 when already done and -1 on failure. The static keeps the
// first answer, so a failure is not retried.
bool sodium_ready() noexcept {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// The switch has no default, which lets compilers warn about an enumerator left out; the last
// return serves a value outside the enum.
std::string_view minisign_error_text(MinisignError e) noexcept {
  switch (e) {
    case MinisignError::not_base64:
      return "not base64";
    case MinisignError::not_text:
      return "not UTF-8 text";
    case MinisignError::malformed:
      return "not a minisign file";
    case MinisignError::unknown_algorithm:
      return "unknown signature algorithm";
    case MinisignError::wrong_key:
      return "signed with another key";
    case MinisignError::bad_signature:
      return "signature does not verify";
    case MinisignError::bad_trusted_comment:
      return "trusted comment does not verify";
  }
  return "invalid";
}

hv::Result<MinisignPublicKey, MinisignError> parse_minisign_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
    return hv::fail(MinisignError::malformed);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the offsets
  // 2 and 10 below.
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw)) return hv::fail(MinisignError::not_base64);
  if (raw[0] != 'E' || raw[1] != 'd') return hv::fail(MinisignError::unknown_algorithm);
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

// There are two layers of base64: this one wraps the whole file, and the second line of the
// decoded text is base64 again, which the parser undoes.
hv::Result<MinisignPublicKey, MinisignError> decode_minisign_public_key(
    std::string_view base64_of_file) {
  const auto bytes = hv::base64_decode_strict(base64_of_file);
  if (!bytes) return hv::fail(MinisignError::not_base64);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!hv::is_valid_utf8(text)) return hv::fail(MinisignError::not_text);
  return parse_minisign_public_key_file(text);
}

// Expects four lines: untrusted comment, signature, trusted comment and global signature. The
// result is only split into fields here, and nothing in it is proved until verify_minisign has
// run.
hv::Result<MinisignSignature, MinisignError> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
    return hv::fail(MinisignError::malformed);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw)) return hv::fail(MinisignError::not_base64);
  MinisignSignature sig;
  // The case of the second letter decides what was signed: "Ed" means the data itself, "ED" its
  // hash. Mixing them up makes every verification fail.
  if (raw[0] == 'E' && raw[1] == 'd')
    sig.algorithm = MinisignAlgorithm::legacy;
  else if (raw[0] == 'E' && raw[1] == 'D')
    sig.algorithm = MinisignAlgorithm::prehashed;
  else
    return hv::fail(MinisignError::unknown_algorithm);
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  // Kept without its prefix, because the global signature covers only the text after it. Trimming
  // or altering it further would break that check.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!decode_exact(lines[3], sig.global_signature)) return hv::fail(MinisignError::not_base64);
  return sig;
}

hv::Result<MinisignSignature, MinisignError> decode_minisign_signature(
    std::string_view base64_of_file) {
  const auto bytes = hv::base64_decode_strict(base64_of_file);
  if (!bytes) return hv::fail(MinisignError::not_base64);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!hv::is_valid_utf8(text)) return hv::fail(MinisignError::not_text);
  return parse_minisign_signature(text);
}

hv::Result<void, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                const MinisignSignature& sig,
                                                std::string_view data) {
  if (!sodium_ready()) return hv::fail(MinisignError::bad_signature);
  // Comparing ids first gives a clearer error for another key. The id is only a label, and a match
  // proves nothing without the signature check below.
  if (sodium_memcmp(key.key_id.data(), sig.key_id.data(), key.key_id.size()) != 0)
    return hv::fail(MinisignError::wrong_key);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (sig.algorithm == MinisignAlgorithm::prehashed) {
    // Prehashed signatures cover the unkeyed 64-byte BLAKE2b hash of the data; another output
    // length would give a different hash.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0) != 0)
      return hv::fail(MinisignError::bad_signature);
    verified =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return hv::fail(MinisignError::bad_signature);
  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this very signature. The untrusted comment is covered by neither signature.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return hv::fail(MinisignError::bad_trusted_comment);
  return {};
}

// Looks through tab-separated fields and returns the rest of the first one that starts with
// prefix. For "timestamp:5\tversion:1.2.0" and "version:" it returns "1.2.0".
std::optional<std::string> trusted_comment_field(std::string_view comment,
                                                 std::string_view prefix) {
  std::size_t pos = 0;
  // The bound is inclusive so that an empty comment, or an empty field after a final tab, is still
  // looked at once; substr allows a start equal to the size.
  while (pos <= comment.size()) {
    const auto end = std::min(comment.find('\t', pos), comment.size());
    const std::string_view field = comment.substr(pos, end - pos);
    if (field.substr(0, prefix.size()) == prefix) return std::string(field.substr(prefix.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace hv::shell
