#pragma once
// The summarizer seam of the vault service, and what it is given and gives:
// the patient's current records in, a bilingual summary out. Its one
// implementation is the rule-based engine of hv-mock; tests pass their own.

#include <hv/base/result.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// The language of the interface and of a summary: "uk" (the default) or "en".
enum class Language : std::uint8_t { Uk = 0, En = 1 };

std::string_view to_text(Language language) noexcept;
std::optional<Language> language_from_text(std::string_view text) noexcept;

// One record of the patient at its current version. Records entered in error
// and records whose versions failed verification are not given.
struct CurrentRecord {
  domain::ClinicalRecord record;  // body of the current version
  hv::Uuid record_id;
  hv::Timestamp recorded_at;  // when the current version was recorded
  friend bool operator==(const CurrentRecord&, const CurrentRecord&) = default;
};

struct SummaryInput {
  // Only birthDate, sex, bloodType and department are read; the caller
  // leaves bloodType out when the demographics are not verified.
  domain::Demographics patient;
  std::vector<CurrentRecord> records;  // chart order
  hv::Timestamp now;
};

// The sections, in the order every summary lists them. JSON texts
// "keyFacts", "allergies", "problems", "medications", "trends", "recent".
enum class SummarySectionKind : std::uint8_t {
  KeyFacts = 0,
  Allergies = 1,
  Problems = 2,
  Medications = 3,
  Trends = 4,
  Recent = 5,
};

// Ordered: info < warning < critical. JSON texts "info", "warning", "critical".
enum class SummarySeverity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

std::string_view to_text(SummarySectionKind kind) noexcept;
std::string_view to_text(SummarySeverity severity) noexcept;

struct SummaryItem {
  std::string text;
  SummarySeverity severity = SummarySeverity::Info;
  std::vector<hv::Uuid> sources;  // the records the item was drawn from, possibly none
  friend bool operator==(const SummaryItem&, const SummaryItem&) = default;
};

struct SummarySection {
  SummarySectionKind kind = SummarySectionKind::KeyFacts;
  std::string title;
  std::vector<SummaryItem> items;
  friend bool operator==(const SummarySection&, const SummarySection&) = default;
};

struct PatientSummary {
  std::string engine;
  Language language = Language::Uk;
  std::vector<SummarySection> sections;
  std::string disclaimer;
  friend bool operator==(const PatientSummary&, const PatientSummary&) = default;
};

// Why an engine gave no summary; the session answers it as "summary
// unavailable".
enum class SummaryError : std::uint8_t { Unavailable = 0 };

// The summarizer seam of the vault service. Implementations hold no session
// state and may be called from any thread at once.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual std::string engine() const = 0;
  virtual hv::Result<PatientSummary, SummaryError> summarize(const SummaryInput& input,
                                                             Language language) const = 0;
};

}  // namespace hv::app
