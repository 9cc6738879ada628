#pragma once
// Every closed enumeration of the domain model. Values are small integers in
// declaration order; each value has exactly one text, its stored and
// exchanged form, compared exactly and case-sensitively.
//
//   to_text(Severity::Moderate)          -> "moderate"
//   enum_from_text<Severity>("moderate") -> Severity::Moderate
//   enum_from_text<Severity>("Moderate") -> std::nullopt
//   enum_texts<Severity>()               -> {"mild", "moderate", "severe"}

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hv::domain {

enum class RecordKind : std::uint8_t {
  Condition = 0,
  Allergy = 1,
  Medication = 2,
  Observation = 3,
  Note = 4,
  Encounter = 5,
  Triage = 6,
};

// The variant tag of a Change.
enum class ChangeType : std::uint8_t { Created = 0, Amended = 1, EnteredInError = 2 };

enum class CodeSystem : std::uint8_t { Icd10 = 0, Loinc = 1 };
enum class Severity : std::uint8_t { Mild = 0, Moderate = 1, Severe = 2 };
enum class ClinicalStatus : std::uint8_t { Active = 0, Remission = 1, Resolved = 2 };
enum class AllergyCategory : std::uint8_t {
  Medication = 0,
  Food = 1,
  Environment = 2,
  Biologic = 3
};
enum class Criticality : std::uint8_t { Low = 0, High = 1 };
enum class Route : std::uint8_t {
  Oral = 0,
  Intravenous = 1,
  Intramuscular = 2,
  Subcutaneous = 3,
  Inhaled = 4,
  Topical = 5,
  Sublingual = 6,
  Other = 7,
};
enum class MedicationStatus : std::uint8_t { Active = 0, Stopped = 1 };
enum class ObservationCategory : std::uint8_t { VitalSign = 0, Laboratory = 1 };
enum class NoteType : std::uint8_t {
  Admission = 0,
  Progress = 1,
  Discharge = 2,
  Nursing = 3,
  Consultation = 4,
  Triage = 5,
};
enum class EncounterClass : std::uint8_t { Outpatient = 0, Inpatient = 1, Emergency = 2 };
enum class TriageCategory : std::uint8_t { Immediate = 0, Delayed = 1, Minor = 2, Expectant = 3 };

// Demographics.
enum class Sex : std::uint8_t { Female = 0, Male = 1, Other = 2, Unknown = 3 };
enum class IdentifierSystem : std::uint8_t { Unzr = 0, Rnokpp = 1, Passport = 2, Internal = 3 };
enum class BloodGroup : std::uint8_t { O = 0, A = 1, B = 2, AB = 3 };
enum class Rh : std::uint8_t { Positive = 0, Negative = 1 };
enum class Department : std::uint8_t {
  Emergency = 0,
  InternalMedicine = 1,
  Surgery = 2,
  Trauma = 3,
  Neurology = 4,
  Pediatrics = 5,
};

// Staff.
enum class Role : std::uint8_t { Doctor = 0, Nurse = 1, Admin = 2 };

// Result of comparing an observed value with its normal range.
enum class RangeInterpretation : std::uint8_t { Below = 0, Within = 1, Above = 2 };

// The texts of each enumeration, indexed by value.
template <class E>
struct EnumTexts;

#define HV_DOMAIN_ENUM_TEXTS(E, ...)                                               \
  template <>                                                                      \
  struct EnumTexts<E> {                                                            \
    static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

HV_DOMAIN_ENUM_TEXTS(RecordKind, "condition", "allergy", "medication", "observation", "note",
                     "encounter", "triage");
HV_DOMAIN_ENUM_TEXTS(ChangeType, "created", "amended", "enteredInError");
HV_DOMAIN_ENUM_TEXTS(CodeSystem, "icd10", "loinc");
HV_DOMAIN_ENUM_TEXTS(Severity, "mild", "moderate", "severe");
HV_DOMAIN_ENUM_TEXTS(ClinicalStatus, "active", "remission", "resolved");
HV_DOMAIN_ENUM_TEXTS(AllergyCategory, "medication", "food", "environment", "biologic");
HV_DOMAIN_ENUM_TEXTS(Criticality, "low", "high");
HV_DOMAIN_ENUM_TEXTS(Route, "oral", "intravenous", "intramuscular", "subcutaneous", "inhaled",
                     "topical", "sublingual", "other");
HV_DOMAIN_ENUM_TEXTS(MedicationStatus, "active", "stopped");
HV_DOMAIN_ENUM_TEXTS(ObservationCategory, "vitalSign", "laboratory");
HV_DOMAIN_ENUM_TEXTS(NoteType, "admission", "progress", "discharge", "nursing", "consultation",
                     "triage");
HV_DOMAIN_ENUM_TEXTS(EncounterClass, "outpatient", "inpatient", "emergency");
HV_DOMAIN_ENUM_TEXTS(TriageCategory, "immediate", "delayed", "minor", "expectant");
HV_DOMAIN_ENUM_TEXTS(Sex, "female", "male", "other", "unknown");
HV_DOMAIN_ENUM_TEXTS(IdentifierSystem, "unzr", "rnokpp", "passport", "internal");
HV_DOMAIN_ENUM_TEXTS(BloodGroup, "o", "a", "b", "ab");
HV_DOMAIN_ENUM_TEXTS(Rh, "positive", "negative");
HV_DOMAIN_ENUM_TEXTS(Department, "emergency", "internalMedicine", "surgery", "trauma", "neurology",
                     "pediatrics");
HV_DOMAIN_ENUM_TEXTS(Role, "doctor", "nurse", "admin");
HV_DOMAIN_ENUM_TEXTS(RangeInterpretation, "below", "within", "above");

#undef HV_DOMAIN_ENUM_TEXTS

// All texts of an enumeration in declaration order.
template <class E>
constexpr std::span<const std::string_view> enum_texts() noexcept {
  return EnumTexts<E>::values;
}

// Number of values of an enumeration.
template <class E>
constexpr std::size_t enum_count() noexcept {
  return EnumTexts<E>::values.size();
}

// The text of a value. A value outside the enumeration (only reachable by a
// cast) gives the empty text.
template <class E>
constexpr std::string_view to_text(E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < EnumTexts<E>::values.size() ? EnumTexts<E>::values[i] : std::string_view{};
}

// The value whose text equals `text` exactly, or none.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < EnumTexts<E>::values.size(); ++i) {
    if (EnumTexts<E>::values[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The value at `index`, or none when the index is out of range.
template <class E>
constexpr std::optional<E> enum_from_index(std::size_t index) noexcept {
  if (index < EnumTexts<E>::values.size()) return static_cast<E>(index);
  return std::nullopt;
}

}  // namespace hv::domain
