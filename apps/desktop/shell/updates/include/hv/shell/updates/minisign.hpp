#pragma once
// Minisign public keys and signatures, and their verification.
//
// A public-key file is an untrusted comment line and the base64 of "Ed", an 8-byte key id and the
// 32-byte Ed25519 key. A signature file has four lines: an untrusted comment, the base64 of the
// algorithm ("ED": the Ed25519 signature of the file's BLAKE2b-512 hash; "Ed": the legacy
// signature of the file itself), the key id and the 64-byte signature; the trusted comment; and the
// base64 of the global signature, an Ed25519 signature of the first signature followed by the
// trusted comment's text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/base/result.hpp"

namespace hv::shell {

enum class MinisignError : std::uint8_t {
  not_base64,           // a base64 part does not decode, or has the wrong length
  not_text,             // the decoded signature is not UTF-8 text
  malformed,            // lines or comment prefixes missing
  unknown_algorithm,    // neither "Ed" nor "ED"
  wrong_key,            // the signature names another key id
  bad_signature,        // the file's signature does not verify
  bad_trusted_comment,  // the global signature does not verify
};

[[nodiscard]] std::string_view minisign_error_text(MinisignError e) noexcept;

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm : std::uint8_t { legacy, prehashed };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file.
[[nodiscard]] hv::Result<MinisignPublicKey, MinisignError> parse_minisign_public_key_file(
    std::string_view text);
// The configured form: the base64 of a whole public-key file.
[[nodiscard]] hv::Result<MinisignPublicKey, MinisignError> decode_minisign_public_key(
    std::string_view base64_of_file);

// The text of a signature file.
[[nodiscard]] hv::Result<MinisignSignature, MinisignError> parse_minisign_signature(
    std::string_view text);
// The form a release description carries: the base64 of a whole signature file.
[[nodiscard]] hv::Result<MinisignSignature, MinisignError> decode_minisign_signature(
    std::string_view base64_of_file);

// Checks the key id, the file's signature and the global signature over the trusted comment.
[[nodiscard]] hv::Result<void, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                              const MinisignSignature& signature,
                                                              std::string_view data);

// The rest of the first tab-separated field of a trusted comment that begins with the prefix
// ("file:", "version:"); it may be empty. None when no field begins with it.
[[nodiscard]] std::optional<std::string> trusted_comment_field(std::string_view comment,
                                                               std::string_view prefix);

}  // namespace hv::shell
