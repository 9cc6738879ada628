#pragma once
// The one implementation of the summarizer seam (hv/app/core/summarizer.hpp):
// a deterministic, rule-based bilingual summary of a patient's current
// records. No model of any kind is involved: fixed rules
// pick the records, fixed thresholds grade them, fixed texts describe them.

#include <hv/app/core/summarizer.hpp>
#include <hv/base/result.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::mock {

// The seam's types, as the engine names them.
using app::CurrentRecord;
using app::Language;
using app::PatientSummary;
using app::Summarizer;
using app::SummaryError;
using app::SummaryInput;
using app::SummaryItem;
using app::SummarySection;
using app::SummarySectionKind;
using app::SummarySeverity;

// The rule-based engine "rules-v1". It always gives a summary.
class RuleSummarizer final : public Summarizer {
 public:
  static constexpr std::string_view kEngine = "rules-v1";

  std::string engine() const override;
  hv::Result<PatientSummary, SummaryError> summarize(const SummaryInput& input,
                                                     Language language) const override;
  // The same summary, without the error side the seam allows.
  static PatientSummary build(const SummaryInput& input, Language language);
};

// The UTC calendar date of `t`: "DD.MM.YYYY" in Ukrainian, "YYYY-MM-DD" in
// English (the year without leading zeros).
std::string format_summary_date(hv::Timestamp t, Language language);

// `value` in fixed-point notation with exactly `decimals` digits after the
// point (none and no point for 0); Ukrainian writes a decimal comma.
std::string format_decimal(Language language, double value, std::uint8_t decimals);

}  // namespace hv::mock
