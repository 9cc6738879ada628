#pragma once
// The built-in code catalogue: 36 ICD-10 conditions and 20 LOINC
// observations, compiled in as constant tables (immutable, thread-safe).

#include <hv/base/types.hpp>
#include <hv/domain/error.hpp>
#include <hv/domain/records.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::domain {

struct CatalogCondition {
  std::string_view code;
  std::string_view uk;
  std::string_view en;
};

// A closed interval of values, both bounds inclusive.
struct ValueRange {
  double low = 0.0;
  double high = 0.0;
};

struct CatalogObservation {
  std::string_view code;
  std::string_view uk;
  std::string_view en;
  std::string_view unit;                // UCUM unit every observation of this code carries
  std::optional<ValueRange> reference;  // normal range; none for body weight and height
  ValueRange plausible;                 // values accepted at all (min = low, max = high)
  ObservationCategory category{};
  std::uint8_t decimals = 0;  // 0 or 1
};

extern const std::array<CatalogCondition, 36> ICD10_CATALOG;
extern const std::array<CatalogObservation, 20> LOINC_CATALOG;

// The row whose code equals `code` byte for byte, or nullptr.
const CatalogCondition* find_icd10_code(std::string_view code) noexcept;
const CatalogObservation* find_loinc_code(std::string_view code) noexcept;

// A Coding copied from the row, or ("code", "unknown ICD-10 code" /
// "unknown LOINC code").
Result<Coding> lookup_icd10_coding(std::string_view code);
Result<Coding> lookup_loinc_coding(std::string_view code);

// The coding must equal the row of `system`'s table in system, code, display
// and displayEn; an unknown code gives that table's lookup error, a
// difference ("code", "does not match the catalog").
Result<void> check_coding(const Coding& coding, CodeSystem system);

// An Observation with the row's coding, unit and category and the given
// value and time (not range-checked here).
Result<Observation> build_catalog_observation(std::string_view code, double value,
                                              hv::Timestamp effective_at);

// The observation's value against its code's normal range; none for an
// unknown code or a row without a normal range. Both bounds are within.
std::optional<RangeInterpretation> interpret_observation_value(
    const Observation& observation) noexcept;

// The display text of a UCUM unit, in Ukrainian when `ukrainian` is set;
// units without a display text come back unchanged.
std::string_view localize_unit(std::string_view unit, bool ukrainian) noexcept;

}  // namespace hv::domain
