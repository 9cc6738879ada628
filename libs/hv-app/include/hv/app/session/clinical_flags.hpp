#pragma once
// The clinical flags of a patient row, derived from the latest versions of
// the patient's records. Shared by the record writes of a session and by the
// seeding of a demo vault, so both derive them the same way.

#include <hv/app/forms/patient_forms.hpp>
#include <hv/base/types.hpp>
#include <hv/domain/records.hpp>

#include <span>

namespace hv::app {

// One version that counts: the caller has already left out records whose
// latest version was entered in error.
struct FlagVersion {
  const domain::ClinicalRecord* record = nullptr;
  hv::Timestamp recorded_at;
};

// Never fails; no version gives the empty flags.
ClinicalFlags derive_clinical_flags(std::span<const FlagVersion> versions);

}  // namespace hv::app
