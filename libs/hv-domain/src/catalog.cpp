/*
 * Looks up rows of the built-in ICD-10 and LOINC tables and turns them into owned Coding values,
 * observations and range readings. The find functions scan a table and return its row or null; the
 * lookup functions build on them and turn null into a ValidationError. check_coding compares a
 * given coding with the one built from the row, and interpret_observation_value judges a value by
 * the row's reference range. Nothing here writes to the tables.
 */
#include <hv/domain/catalog.hpp>

namespace hv::domain {

namespace {
constexpr ValidationError kUnknownIcd10{"code", "unknown ICD-10 code"};
constexpr ValidationError kUnknownLoinc{"code", "unknown LOINC code"};
constexpr ValidationError kCatalogMismatch{"code", "does not match the catalog"};
}  // namespace

const CatalogCondition* find_icd10_code(std::string_view code) noexcept {
  // The loop variable is a reference because its address is returned; a copy would be gone by
  // then.
  for (const auto& row : ICD10_CATALOG) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

const CatalogObservation* find_loinc_code(std::string_view code) noexcept {
  for (const auto& row : LOINC_CATALOG) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

Result<Coding> lookup_icd10_coding(std::string_view code) {
  const CatalogCondition* row = find_icd10_code(code);
  if (row == nullptr) return hv::fail(kUnknownIcd10);
  return Coding{CodeSystem::Icd10, std::string(row->code), std::string(row->uk),
                std::string(row->en)};
}

Result<Coding> lookup_loinc_coding(std::string_view code) {
  const CatalogObservation* row = find_loinc_code(code);
  if (row == nullptr) return hv::fail(kUnknownLoinc);
  return Coding{CodeSystem::Loinc, std::string(row->code), std::string(row->uk),
                std::string(row->en)};
}

Result<void> check_coding(const Coding& coding, CodeSystem system) {
  auto expected = system == CodeSystem::Icd10 ? lookup_icd10_coding(coding.code)
                                              : lookup_loinc_coding(coding.code);
  if (!expected) return hv::fail(expected.error());
  // Equality covers both display names too, so a known code with an altered name is refused.
  if (coding != *expected) return hv::fail(kCatalogMismatch);
  return {};
}

Result<Observation> build_catalog_observation(std::string_view code, double value,
                                              hv::Timestamp effective_at) {
  const CatalogObservation* row = find_loinc_code(code);
  if (row == nullptr) return hv::fail(kUnknownLoinc);
  HV_TRY(Coding coding, lookup_loinc_coding(code));
  return Observation{std::move(coding), row->category, value, std::string(row->unit), effective_at};
}

// The bounds themselves count as within: for a range of 60 to 100, 100 is Within and 100.5 is
// Above.
std::optional<RangeInterpretation> interpret_observation_value(
    const Observation& observation) noexcept {
  const CatalogObservation* row = find_loinc_code(observation.code.code);
  if (row == nullptr || !row->reference) return std::nullopt;
  if (observation.value > row->reference->high) return RangeInterpretation::Above;
  if (observation.value < row->reference->low) return RangeInterpretation::Below;
  return RangeInterpretation::Within;
}

std::string_view localize_unit(std::string_view unit, bool ukrainian) noexcept {
  struct Row {
    std::string_view unit;
    std::string_view en;  // empty view: the unit itself
    std::string_view uk;
    bool en_empty = false;  // the display text is the empty text
  };
  static constexpr Row kRows[] = {
      {"mm[Hg]", "mmHg", "мм рт. ст."},
      {"/min", {}, "/хв"},
      {"Cel", "°C", "°C"},
      {"kg", {}, "кг"},
      {"cm", {}, "см"},
      {"g/L", {}, "г/л"},
      {"10*9/L", "×10⁹/L", "×10⁹/л"},
      {"mmol/L", {}, "ммоль/л"},
      {"umol/L", "µmol/L", "мкмоль/л"},
      {"U/L", {}, "Од/л"},
      {"mg/L", {}, "мг/л"},
      {"{INR}", {}, {}, true},
  };
  for (const Row& row : kRows) {
    if (row.unit != unit) continue;
    // Tested first, because an empty `en` otherwise means that the unit is its own English text.
    if (row.en_empty) return std::string_view("");
    if (ukrainian) return row.uk;
    return row.en.empty() ? unit : row.en;
  }
  // A unit without a row is shown as given; the view then refers to the caller's text, which must
  // outlive it.
  return unit;
}

}  // namespace hv::domain
