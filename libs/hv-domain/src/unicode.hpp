#pragma once
// UTF-8 walking and the few Unicode properties the domain needs (ICU).

#include <hv/base/utf8.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::domain::detail {

// Strict UTF-8 decoding is the project's shared one.
using hv::is_valid_utf8;
using hv::next_code_point;

void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp) noexcept;  // Unicode White_Space
bool is_alphabetic(char32_t cp) noexcept;   // Unicode Alphabetic

// Appends the full (context-free) lower-case mapping of `cp`.
void append_full_lower(std::string& out, char32_t cp);

// The text with every character in its full (context-free) lower-case
// mapping; a malformed sequence reads as U+FFFD.
std::string to_full_lower(std::string_view text);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace hv::domain::detail
