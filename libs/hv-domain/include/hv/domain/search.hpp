#pragma once
// Patient search by name in Cyrillic or Latin letters, and the Ukrainian
// alphabetical order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::domain {

// The search form of one text.
struct SearchKey {
  std::string normalised;  // normalize_search_text of the text
  std::string latin;       // transliterate_ukrainian of it
  friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

// One value per character of the normalised text: letters of the Ukrainian
// alphabet 1..33, the space 0, anything else its code point + 1000. Compared
// lexicographically (std::vector's ordering: a proper prefix sorts first).
using CollationKey = std::vector<std::uint32_t>;

// Full Unicode lower case, split at runs of White_Space, joined by one space.
std::string normalize_search_text(std::string_view text);
// The normalised text in Latin letters (national romanisation of 2010,
// apostrophes kept).
std::string transliterate_ukrainian(std::string_view text);
SearchKey build_search_key(std::string_view text);
// The full Unicode lower case of the whole text, contextual mappings (a
// capital sigma at the end of a word becomes a final sigma) included; an
// ill-formed sequence becomes U+FFFD. The text may be secret: every working
// buffer is overwritten with zeros before it is released.
std::string lower_case_text(std::string_view text);
// Every space-separated token of the normalised query occurs in the key's
// normalised or Latin text; an empty query never matches.
bool match_search_key(const SearchKey& key, std::string_view query);
// The same for a query already normalised (normalize_search_text), so that a
// search over many keys normalises its query once.
bool match_normalised_query(const SearchKey& key, std::string_view normalised);
// The full (context-free) Unicode lower case of the whole text, as the
// search key uses it; an ill-formed sequence becomes U+FFFD.
std::string lower_case_search_text(std::string_view text);
// The text without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text) noexcept;
CollationKey compute_collation_key(std::string_view normalised);
CollationKey build_sort_key(std::string_view text);

}  // namespace hv::domain
