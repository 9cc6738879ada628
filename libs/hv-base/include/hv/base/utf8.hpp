#pragma once
// Strict UTF-8 decoding shared by every library: overlong forms, surrogates
// and values past U+10FFFF are not UTF-8.

#include <cstddef>
#include <string_view>

namespace hv {

// Decodes the character that starts at text[pos]. On success stores it in
// `out`, moves `pos` past it and returns true; on a malformed sequence moves
// `pos` on by one byte and returns false (`out` is left as it was).
constexpr bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    ++pos;
    return false;
  }
  if (text.size() - pos < len) {
    ++pos;
    return false;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return false;
  }
  out = cp;
  pos += len;
  return true;
}

constexpr bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos, cp)) return false;
  }
  return true;
}

// Length of the well-formed character that starts at text[0], or 0 when the
// bytes there are not one (or the text is empty).
constexpr std::size_t utf8_sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::size_t pos = 0;
  char32_t cp = 0;
  return next_code_point(text, pos, cp) ? pos : 0;
}

}  // namespace hv
