#pragma once
// The 31 fixed clinical scenarios of the demo patients and the person-name,
// street and region tables of their demographics. Constant data.

#include <hv/domain/enums.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hv::mock::detail {

// Value at the start of the encounter and at its end.
struct Trend {
  double from = 0.0;
  double to = 0.0;
};

// In the order systolic, diastolic, heart rate, respiratory rate,
// temperature, saturation.
inline constexpr std::size_t kVitalCount = 6;
inline constexpr std::array<std::string_view, kVitalCount> kVitalCodes{
    "8480-6", "8462-4", "8867-4", "9279-1", "8310-5", "59408-5"};

struct ScenarioCondition {
  std::string_view code;
  double probability = 1.0;
  std::uint16_t years_min = 0;  // years since onset; 0-0 is acute
  std::uint16_t years_max = 0;
  domain::ClinicalStatus status = domain::ClinicalStatus::Active;
};

struct ScenarioMedication {
  std::string_view condition;  // empty: given regardless of the diagnoses
  std::string_view name;
  std::string_view dose;
  std::string_view frequency;
  std::string_view indication;
  double probability = 1.0;
  domain::Route route = domain::Route::Oral;
  bool critical = false;
  bool chronic = false;
};

struct LabSeries {
  std::string_view code;
  double from = 0.0;
  double to = 0.0;
  double noise = 0.0;
  std::string_view condition;  // empty: measured regardless of the diagnoses
};

struct ScenarioTriage {
  std::string_view chief_complaint;
  std::optional<std::string_view> mechanism;
  domain::TriageCategory category = domain::TriageCategory::Delayed;
};

struct DemoScenario {
  domain::Department department{};
  domain::EncounterClass encounter_class{};
  std::uint32_t weight = 1;
  std::uint16_t age_min = 0;
  std::uint16_t age_max = 0;
  double male_probability = 0.5;
  std::uint64_t stay_min = 0;  // days (inpatient) or hours (emergency)
  std::uint64_t stay_max = 0;
  std::array<Trend, kVitalCount> vitals{};
  std::string_view complaint;
  std::string_view history;  // may hold {masculine|feminine} groups
  std::string_view plan;
  std::string_view progress;  // may hold {masculine|feminine} groups
  std::string_view recommendations;
  std::span<const ScenarioCondition> conditions;
  std::span<const ScenarioMedication> medications;
  std::span<const LabSeries> labs;
  std::span<const LabSeries> history_labs;
  std::optional<ScenarioTriage> triage;
};

inline constexpr std::size_t kScenarioCount = 31;
extern const std::array<DemoScenario, kScenarioCount> DEMO_SCENARIOS;

// Person names, streets and regions of the demographics.
struct GenderedName {
  std::string_view masculine;
  std::string_view feminine;
};
struct Patronymic {
  std::string_view father;
  std::string_view masculine;
  std::string_view feminine;
};
struct Region {
  std::uint32_t up_to;  // the region of drawn values below this bound
  std::string_view oblast;
  std::string_view city;
};

extern const std::array<std::string_view, 40> COMMON_FAMILY_NAMES;
extern const std::array<GenderedName, 8> GENDERED_FAMILY_NAMES;
extern const std::array<std::string_view, 25> FEMALE_GIVEN_NAMES;
extern const std::array<std::string_view, 26> MALE_GIVEN_NAMES;
extern const std::array<Patronymic, 22> PATRONYMICS;
extern const std::array<std::string_view, 16> STREETS;
extern const std::array<Region, 24> REGIONS;  // drawn by U[0, 90)
extern const std::array<std::uint8_t, 12> MOBILE_OPERATORS;

}  // namespace hv::mock::detail
