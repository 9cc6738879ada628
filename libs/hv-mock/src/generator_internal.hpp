#pragma once
// The steps of the demo generator, for the tests.

#include <hv/mock/generator.hpp>

#include "rng.hpp"
#include "scenarios.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::mock::detail {

// The per-patient draws everything else rests on.
struct PatientContext {
  const DemoScenario* scenario = nullptr;
  std::size_t scenario_index = 0;  // row of DEMO_SCENARIOS
  domain::Department department{};
  std::size_t index = 0;
  bool male = false;
  std::uint16_t age = 0;
  hv::CivilDate today;
  hv::Timestamp now;
  hv::Timestamp start;
  std::optional<hv::Timestamp> end;
  domain::StaffId doctor;
  domain::StaffId ward_nurse;
  domain::StaffId triage_nurse;
  std::vector<std::string_view> included_conditions;
  bool penicillin_allergy = false;
};

// The rows of DEMO_SCENARIOS whose department is `department`, in table order.
std::vector<std::size_t> select_scenarios_of_class(domain::Department department);

// `t` that many minutes earlier, or `t` itself when that leaves the range of
// representable times.
hv::Timestamp minutes_before(hv::Timestamp t, std::int64_t minutes) noexcept;

// The patient's class from its index: b = floor(120 * i / max(count, 1)).
domain::Department demo_patient_class(std::size_t index, std::size_t count) noexcept;

std::vector<DemoStaffMember> build_demo_staff(DemoRng& rng);

PatientContext prepare_patient_context(domain::Department department, std::size_t index,
                                       std::span<const DemoStaffMember> staff, hv::Timestamp now,
                                       DemoRng& rng);

DemoPatient generate_demo_patient(PatientContext& context, DemoRng& rng);

// The dataset drawn from `rng` (already seeded); the caller wipes it.
DemoDataset generate_demo_dataset_from(const DemoConfig& config, DemoRng& rng);

// Each {A|B} group becomes A for a male patient and B for a female one; a
// group without '|' becomes its content; an unclosed '{' and the rest after
// it are copied unchanged.
std::string expand_gendered_text(std::string_view text, bool male);

// The dose with its first number multiplied by `factor` (rounded to
// hundredths, decimal comma, no decimals when whole), or none when the dose
// holds no readable number.
std::optional<std::string> scale_dose_text(std::string_view dose, double factor);

}  // namespace hv::mock::detail
