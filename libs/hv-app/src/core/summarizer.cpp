/*
 * Maps summary languages, section kinds and severities to fixed texts, and language texts back to
 * values. A value outside the known ones gives an empty text.
 */
#include <hv/app/core/summarizer.hpp>

#include <array>
#include <cstddef>

namespace hv::app {

std::string_view to_text(Language language) noexcept {
  return language == Language::Uk ? "uk" : language == Language::En ? "en" : "";
}

// Matches exactly: "UK" or an empty text gives nullopt.
std::optional<Language> language_from_text(std::string_view text) noexcept {
  if (text == "uk") return Language::Uk;
  if (text == "en") return Language::En;
  return std::nullopt;
}

std::string_view to_text(SummarySectionKind kind) noexcept {
  constexpr std::array<std::string_view, 6> texts{"keyFacts",    "allergies", "problems",
                                                  "medications", "trends",    "recent"};
  // The enum's number is the index, so the table must follow the enum's order.
  const auto i = static_cast<std::size_t>(kind);
  return i < texts.size() ? texts[i] : std::string_view{};
}

std::string_view to_text(SummarySeverity severity) noexcept {
  constexpr std::array<std::string_view, 3> texts{"info", "warning", "critical"};
  const auto i = static_cast<std::size_t>(severity);
  return i < texts.size() ? texts[i] : std::string_view{};
}

}  // namespace hv::app
