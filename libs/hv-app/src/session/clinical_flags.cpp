/*
 * Folds a list of record versions into one set of clinical flags in a single pass, choosing by the
 * type of each record's body. Every version given counts as a record of its own: two versions of
 * one allergy would give an allergy_count of 2.
 */
#include <hv/app/session/clinical_flags.hpp>

#include <type_traits>

namespace hv::app {

ClinicalFlags derive_clinical_flags(std::span<const FlagVersion> versions) {
  namespace d = hv::domain;
  ClinicalFlags flags;
  for (const FlagVersion& v : versions) {
    // A version without a body is skipped whole, so it doesn't move last_activity either.
    if (v.record == nullptr) continue;
    std::visit(
        [&flags](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, d::Condition>) {
            if (r.clinical_status == d::ClinicalStatus::Active) ++flags.active_condition_count;
          } else if constexpr (std::is_same_v<T, d::Allergy>) {
            ++flags.allergy_count;
            if (r.criticality == d::Criticality::High) flags.high_risk_allergy = true;
          } else if constexpr (std::is_same_v<T, d::Medication>) {
            if (r.critical && r.status == d::MedicationStatus::Active) {
              ++flags.critical_medication_count;
            }
          } else if constexpr (std::is_same_v<T, d::Encounter>) {
            if (!r.end) flags.admitted = true;
          } else if constexpr (std::is_same_v<T, d::TriageAssessment>) {
            // The last triage in the order of `versions` stands, whatever its recorded_at.
            flags.triage = r.category;
          }
        },
        *v.record);
    // Reached for every kind, also those without a branch above, such as observations.
    if (!flags.last_activity || v.recorded_at > *flags.last_activity) {
      flags.last_activity = v.recorded_at;
    }
  }
  return flags;
}

}  // namespace hv::app
