#pragma once
// UTF-8 walking and the few Unicode properties the domain needs (ICU).

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::domain::detail {

// Decodes the code point at `pos` and advances `pos` past it. A malformed or
// overlong sequence, a surrogate or a value beyond U+10FFFF gives false and
// advances `pos` by one byte (the caller decides what a bad byte means).
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp) noexcept;  // Unicode White_Space
bool is_alphabetic(char32_t cp) noexcept;   // Unicode Alphabetic

// Appends the full (context-free) lower-case mapping of `cp`.
void append_full_lower(std::string& out, char32_t cp);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace hv::domain::detail
