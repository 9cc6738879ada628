/*
 * Turns bytes into base64 text and back, holding everything in memory. Both directions work
 * through a 24-bit group: three bytes are packed high byte first and cut into four 6-bit symbols,
 * or the reverse. The encoder's alphabet and the decoder's symbol lookup must stay exact inverses.
 * Decoding yields either the whole result or nullopt, never a partial one.
 */
#pragma once
// Standard base64 (RFC 4648 section 4) with "=" padding. Decoding is strict:
// padding present and canonical, the bits that padding leaves unused zero, no
// other characters.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

namespace base64_detail {
inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like any foreign character, which is how the decoder rejects padding in the wrong
// place.
constexpr int symbol_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace base64_detail

inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  using base64_detail::kAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The text's bytes (UTF-8 as it stands) in base64.
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  using base64_detail::symbol_value;
  // Empty text passes and decodes to an empty vector, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // "AB=C" keeps pad at 0, so its '=' fails the symbol lookup below.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    // Padded positions stay 0, so they add nothing to the group.
    int v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      v[k] = symbol_value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // The bits that padding leaves unused must be zero.
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    // Keeps one spelling per value: "TQ==" (Q is 16, low four bits 0) decodes to byte 77, while
    // "TR==" (R is 17) would give the same byte and is refused.
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace hv
