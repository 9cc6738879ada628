/*
 * Turns text into keys for searching and sorting. Both start from one normalised form, lower case
 * with single spaces; a search key adds a Latin transliteration of it, and a sort key maps each
 * character to a number. A query matches when each of its space-separated tokens occurs in either
 * form of the search key, so Cyrillic and Latin spellings can both find an entry.
 */
#include <hv/domain/search.hpp>

#include "unicode.hpp"

#include <array>
#include <cstring>

namespace hv::domain {

namespace {

// The Ukrainian alphabet in order; position + 1 is the collation value.
constexpr std::array<char32_t, 33> kAlphabet = {
    U'а', U'б', U'в', U'г', U'ґ', U'д', U'е', U'є', U'ж', U'з', U'и',
    U'і', U'ї', U'й', U'к', U'л', U'м', U'н', U'о', U'п', U'р', U'с',
    U'т', U'у', U'ф', U'х', U'ц', U'ч', U'ш', U'щ', U'ь', U'ю', U'я'};

// Puts U+FFFD where decoding fails. The loop moves on solely through pos, so next_code_point must
// advance it on failure too.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    if (!detail::next_code_point(text, pos, cp)) cp = 0xFFFD;
    out.push_back(cp);
  }
  return out;
}

// Latin form of one letter: {at a word start, elsewhere}; nullptr when the
// character is not in the table.
struct Romanisation {
  char32_t letter;
  std::string_view initial;
  std::string_view other;
};

// Holds lower-case letters only, so text has to be lowered before lookup. The soft sign maps to
// empty strings and so vanishes from the output.
constexpr std::array<Romanisation, 33> kRomanisation = {{
    {U'а', "a", "a"},   {U'б', "b", "b"},       {U'в', "v", "v"},   {U'г', "h", "h"},
    {U'ґ', "g", "g"},   {U'д', "d", "d"},       {U'е', "e", "e"},   {U'є', "ye", "ie"},
    {U'ж', "zh", "zh"}, {U'з', "z", "z"},       {U'и', "y", "y"},   {U'і', "i", "i"},
    {U'ї', "yi", "i"},  {U'й', "y", "i"},       {U'к', "k", "k"},   {U'л', "l", "l"},
    {U'м', "m", "m"},   {U'н', "n", "n"},       {U'о', "o", "o"},   {U'п', "p", "p"},
    {U'р', "r", "r"},   {U'с', "s", "s"},       {U'т', "t", "t"},   {U'у', "u", "u"},
    {U'ф', "f", "f"},   {U'х', "kh", "kh"},     {U'ц', "ts", "ts"}, {U'ч', "ch", "ch"},
    {U'ш', "sh", "sh"}, {U'щ', "shch", "shch"}, {U'ь', "", ""},     {U'ю', "yu", "iu"},
    {U'я', "ya", "ia"},
}};

const Romanisation* find_romanisation(char32_t c) noexcept {
  for (const auto& r : kRomanisation) {
    if (r.letter == c) return &r;
  }
  return nullptr;
}

// Whether `text` holds `token`. Cyrillic letters share two lead bytes, so
// a search that looks for the first byte and compares from there stops at
// nearly every character; memmem skips by a table instead. For a token that
// starts with an ASCII byte the first-byte search is the faster one.
bool contains(std::string_view text, std::string_view token) noexcept {
  // Must come before token.front(), which is undefined on an empty view.
  if (token.empty()) return true;
  if (static_cast<unsigned char>(token.front()) < 0x80) return text.find(token) != text.npos;
  return ::memmem(text.data(), text.size(), token.data(), token.size()) != nullptr;
}

}  // namespace

std::string lower_case_search_text(std::string_view text) { return detail::to_full_lower(text); }

std::string_view trim_white_space(std::string_view text) noexcept {
  return detail::trim_white_space(text);
}

// A run of white space is remembered, not written, and becomes one space when a further character
// follows. Leading and trailing runs therefore disappear: "  Київ   Львів " becomes "київ львів".
std::string normalize_search_text(std::string_view text) {
  const std::string lowered = detail::to_full_lower(text);
  std::string out;
  out.reserve(lowered.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t start = pos;
    char32_t cp = 0;
    (void)detail::next_code_point(lowered, pos, cp);
    if (detail::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(lowered, start, pos - start);
  }
  return out;
}

// Normalises its input first, so raw text is accepted as well. The previous character decides
// between the two forms of a letter: in "юлія" the first letter gives "yu" and the last "ia",
// making "yuliia".
std::string transliterate_ukrainian(std::string_view text) {
  const std::vector<char32_t> chars = decode(normalize_search_text(text));
  std::string out;
  out.reserve(chars.size() * 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    const Romanisation* r = find_romanisation(c);
    if (r == nullptr) {
      // Characters outside the table, such as digits, spaces and Latin letters, pass through
      // unchanged.
      detail::append_utf8(out, c);
      continue;
    }
    const bool word_start = i == 0 || !detail::is_alphabetic(chars[i - 1]);
    // After "з" a plain "h" would read as "zh", the form of "ж"; with "gh", "згода" becomes
    // "zghoda".
    if (c == U'г' && !word_start && chars[i - 1] == U'з') {
      out.append("gh");
    } else {
      out.append(word_start ? r->initial : r->other);
    }
  }
  return out;
}

SearchKey build_search_key(std::string_view text) {
  SearchKey key;
  key.normalised = normalize_search_text(text);
  key.latin = transliterate_ukrainian(key.normalised);
  return key;
}

// Normalises the query on each call; to test one query against many keys, normalise it once and
// call match_normalised_query.
bool match_search_key(const SearchKey& key, std::string_view query) {
  return match_normalised_query(key, normalize_search_text(query));
}

// An empty query matches nothing. Tokens may occur in any order and inside words, and each may hit
// a different form: "київ kyi" matches a key built from "Київ".
bool match_normalised_query(const SearchKey& key, std::string_view normalised) {
  if (normalised.empty()) return false;
  std::string_view rest = normalised;
  while (true) {
    const std::size_t space = rest.find(' ');
    const std::string_view token = rest.substr(0, space);
    if (!contains(key.normalised, token) && !contains(key.latin, token)) {
      return false;
    }
    if (space == std::string_view::npos) return true;
    rest.remove_prefix(space + 1);
  }
}

// Expects normalised text, since upper-case letters are missing from the alphabet table. Space
// gets 0, the alphabet 1 to 33 and everything else its code point plus 1000, so spaces sort first
// and other characters after the Ukrainian letters. "ґ" gets 5, between "г" at 4 and "д" at 6,
// although its code point lies beyond both.
CollationKey compute_collation_key(std::string_view normalised) {
  CollationKey key;
  key.reserve(normalised.size());
  for (std::size_t pos = 0; pos < normalised.size();) {
    char32_t cp = 0;
    if (!detail::next_code_point(normalised, pos, cp)) cp = 0xFFFD;
    std::uint32_t value = static_cast<std::uint32_t>(cp) + 1000;
    if (cp == U' ') {
      value = 0;
    } else {
      for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        if (kAlphabet[i] == cp) {
          value = static_cast<std::uint32_t>(i + 1);
          break;
        }
      }
    }
    key.push_back(value);
  }
  return key;
}

CollationKey build_sort_key(std::string_view text) {
  return compute_collation_key(normalize_search_text(text));
}

}  // namespace hv::domain
