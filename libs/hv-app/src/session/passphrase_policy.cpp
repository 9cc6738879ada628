/*
 * Decides whether a new passphrase is acceptable and names the first rule it breaks. The text is
 * normalised first and its length is counted on that form; the username, deny list and repetition
 * rules then work on a lower-cased copy, so letter case does not get round them. Both copies are
 * wiped on every return.
 */
#include "session/passphrase_policy.hpp"

#include <hv/base/utf8.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/domain/search.hpp>

#include <string>

namespace hv::app {

namespace {

// A string whose bytes are overwritten when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { crypto::secure_wipe(text.data(), text.size()); }
};

// Counts characters rather than bytes: eleven ASCII letters and one two-byte letter are 13 bytes
// but count as 12. The step over an undecodable byte keeps the loop from standing still.
std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < text.size()) {
    if (!hv::next_code_point(text, pos, cp)) ++pos;  // normalised text is well-formed
    ++n;
  }
  return n;
}

bool one_character_repeated(std::string_view text) noexcept {
  std::size_t pos = 0;
  char32_t first = 0;
  // Empty text ends here with false, as there is no first character to compare with.
  if (!hv::next_code_point(text, pos, first)) return false;
  char32_t cp = 0;
  while (pos < text.size()) {
    if (!hv::next_code_point(text, pos, cp) || cp != first) return false;
  }
  return true;
}

domain::ValidationError refused(std::string_view message) { return {"passphrase", message}; }

}  // namespace

domain::Result<void> check_passphrase_policy(std::string_view passphrase,
                                             std::string_view username) {
  const auto normal = crypto::normalize_passphrase(passphrase);
  if (!normal) return hv::fail(refused("cannot be normalised"));
  const WipedText normalised{std::string(normal->as_string_view())};
  const std::size_t chars = count_code_points(normalised.text);
  if (chars < kPassphraseMinChars) return hv::fail(refused("fewer than 12 characters"));
  if (chars > kPassphraseMaxChars) return hv::fail(refused("too long"));
  const WipedText lower{domain::lower_case_text(normalised.text)};
  const std::string lower_name = domain::lower_case_text(username);
  // Matches anywhere in the text: the username "anna" refuses "my-ANNA-garden".
  if (lower.text.find(lower_name) != std::string::npos) {
    return hv::fail(refused("contains the username"));
  }
  for (const std::string_view entry : kPassphraseDenyList) {
    // The whole text has to equal an entry, and entries must be in lower case to match at all.
    if (lower.text == entry) return hv::fail(refused("too common"));
  }
  if (one_character_repeated(lower.text)) return hv::fail(refused("one character repeated"));
  return {};
}

}  // namespace hv::app
