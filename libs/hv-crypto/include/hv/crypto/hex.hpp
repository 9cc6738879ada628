#pragma once
// Hexadecimal text of key material through libsodium's constant-time coder:
// no branch and no table index depends on the secret bytes. Text that is not
// secret uses hv/base/hex.hpp.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace hv::crypto {

// Writes the lower-case digits of `bytes` into `out`, which must hold exactly
// 2 * bytes.size() characters (no terminator is written). Any other size
// writes nothing and answers false.
bool format_secret_hex(ByteView bytes, std::span<char> out) noexcept;

// Reads exactly 2 * out.size() digits of either case into `out`; another
// length or a character that is no digit is InvalidLength, and `out` is
// wiped.
Result<void> parse_secret_hex(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace hv::crypto
