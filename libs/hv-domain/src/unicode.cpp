/*
 * Lower-cases, trims and classifies UTF-8 text with the help of ICU. lower_case_text converts a
 * whole text through two UTF-16 buffers and wipes both, so a mapping there may depend on
 * neighbouring letters. to_full_lower instead decodes one code point at a time and hands it to
 * append_full_lower, which writes its result back through append_utf8. trim_white_space copies
 * nothing: it returns a view into its argument, which has to outlive it.
 */
#include "unicode.hpp"

#include <hv/domain/search.hpp>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hv::domain {

namespace {

// The stores go through a volatile pointer so that the compiler keeps them although the buffer is
// not read again.
void wipe_units(std::vector<UChar>& units) noexcept {
  volatile UChar* p = units.data();
  for (std::size_t i = 0; i < units.size(); ++i) p[i] = 0;
}

}  // namespace

std::string lower_case_text(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 has bytes: one to three bytes give one unit, four
  // give two. The extra unit leaves room for the terminator.
  std::vector<UChar> wide(text.size() + 1);
  std::int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  std::string out;
  if (U_FAILURE(status)) {
    wipe_units(wide);
    return out;
  }
  // A lower-case mapping grows a text at most threefold.
  std::vector<UChar> lower(static_cast<std::size_t>(wide_len) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t lower_len = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                              wide.data(), wide_len, "", &status);
  wipe_units(wide);
  if (U_FAILURE(status)) {
    wipe_units(lower);
    return out;
  }
  out.reserve(static_cast<std::size_t>(lower_len) * 3);
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  // One UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair four for its two
  // units, so this size always suffices.
  out.resize(static_cast<std::size_t>(lower_len) * 3 + 1);
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_len, lower.data(), lower_len,
              &status);
  wipe_units(lower);
  if (U_FAILURE(status)) out_len = 0;
  // The bytes past the result are zeroed before the text is shortened.
  std::fill(out.begin() + out_len, out.end(), '\0');
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace hv::domain

namespace hv::domain::detail {

// The range picks the length, and each continuation byte carries six bits: U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  const auto c = static_cast<std::uint32_t>(cp);
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t cp) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

std::string to_full_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    // The loop relies on next_code_point moving pos forward even when it fails.
    if (!next_code_point(text, pos, cp)) cp = 0xFFFD;
    append_full_lower(out, cp);
  }
  return out;
}

void append_full_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  // One character at a time, so that no mapping depends on its neighbours
  // (the root locale's full mappings, SpecialCasing included).
  std::array<UChar, 2> src{};
  std::int32_t src_len = 0;
  const auto c = static_cast<std::uint32_t>(cp);
  if (c < 0x10000) {
    src[0] = static_cast<UChar>(c);
    src_len = 1;
  } else {
    // The offset above 0x10000 is split into ten high and ten low bits: U+10400 has offset 0x400
    // and becomes D801 DC00.
    src[0] = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10));
    src[1] = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
    src_len = 2;
  }
  std::array<UChar, 16> dst{};
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(dst.data(), static_cast<std::int32_t>(dst.size()), src.data(),
                                      src_len, "", &status);
  // Without a usable mapping the character is kept unchanged, so nothing drops out of the text.
  if (U_FAILURE(status) || n <= 0 || n > static_cast<std::int32_t>(dst.size())) {
    append_utf8(out, cp);
    return;
  }
  const auto len = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t u = dst[i];
    // A surrogate pair must be joined before encoding: D801 DC28 becomes U+10428, and the second
    // unit is then skipped.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < len) {
      const std::uint32_t lo = dst[i + 1];
      append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
      ++i;
    } else {
      append_utf8(out, static_cast<char32_t>(u));
    }
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading.
  while (begin < end) {
    std::size_t pos = begin;
    char32_t cp = 0;
    // pos is a trial position; begin moves only once a whole white-space character was read, so a
    // malformed sequence ends the trimming and stays in the text.
    if (!next_code_point(text, pos, cp) || !is_white_space(cp)) break;
    begin = pos;
  }
  // Trailing: step back over continuation bytes to each character's start.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t cp = 0;
    // The decoded character must end exactly at end. For the bytes 20 80 the step back lands on
    // the space, which decodes to one byte only, so the stray 80 is kept.
    if (!next_code_point(text, pos, cp) || pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace hv::domain::detail
