#pragma once
// The clinical record model: seven record kinds, the coded concept inside
// conditions and observations, and the change that explains a record version.
// Plain values: no identifiers, authors or recording times (those belong to
// the record version).

#include <hv/base/types.hpp>
#include <hv/domain/enums.hpp>

#include <optional>
#include <string>
#include <variant>

namespace hv::domain {

// A coded concept taken from the built-in catalogue.
struct Coding {
  CodeSystem system = CodeSystem::Icd10;
  std::string code;
  std::string display;     // Ukrainian name (JSON "display")
  std::string display_en;  // English name (JSON "displayEn")
  friend bool operator==(const Coding&, const Coding&) = default;
};

// kind "condition": a diagnosis on the problem list.
struct Condition {
  Coding code;                         // "code"
  ClinicalStatus clinical_status{};    // "clinicalStatus"
  std::optional<hv::CivilDate> onset;  // "onset"
  std::optional<Severity> severity;    // "severity"
  std::optional<std::string> note;     // "note"
  friend bool operator==(const Condition&, const Condition&) = default;
};

// kind "allergy": an allergy or intolerance.
struct Allergy {
  std::string substance;                // "substance"
  AllergyCategory category{};           // "category"
  std::optional<std::string> reaction;  // "reaction"
  Severity severity{};                  // "severity" (always present)
  Criticality criticality{};            // "criticality"
  friend bool operator==(const Allergy&, const Allergy&) = default;
};

// kind "medication": a prescribed medicine.
struct Medication {
  std::string name;                       // "name"
  std::string dose;                       // "dose"
  Route route{};                          // "route"
  std::string frequency;                  // "frequency"
  MedicationStatus status{};              // "status"
  bool critical = false;                  // "critical"
  hv::CivilDate start;                    // "start"
  std::optional<hv::CivilDate> end;       // "end"
  std::optional<std::string> indication;  // "indication"
  friend bool operator==(const Medication&, const Medication&) = default;
};

// kind "observation": one measured value.
struct Observation {
  Coding code;                     // "code" (system loinc)
  ObservationCategory category{};  // "category"
  double value = 0.0;              // "value"
  std::string unit;                // "unit" (UCUM)
  hv::Timestamp effective_at;      // "effectiveAt"
  friend bool operator==(const Observation&, const Observation&) = default;
};

// kind "note": a written note.
struct ClinicalNote {
  NoteType note_type{};  // "noteType"
  std::string title;     // "title"
  std::string text;      // "text" (may span lines)
  friend bool operator==(const ClinicalNote&, const ClinicalNote&) = default;
};

// kind "encounter": a visit or stay.
struct Encounter {
  EncounterClass encounter_class{};  // "class"
  Department department{};           // "department"
  hv::Timestamp start;               // "start"
  std::optional<hv::Timestamp> end;  // "end" (none while open)
  std::string reason;                // "reason"
  friend bool operator==(const Encounter&, const Encounter&) = default;
};

// kind "triage": a START triage decision.
struct TriageAssessment {
  TriageCategory category{};             // "category"
  std::string chief_complaint;           // "chiefComplaint"
  std::optional<std::string> mechanism;  // "mechanism"
  hv::Timestamp assessed_at;             // "assessedAt"
  friend bool operator==(const TriageAssessment&, const TriageAssessment&) = default;
};

// Exactly one of the seven kinds; the alternative's index is its RecordKind.
using ClinicalRecord = std::variant<Condition, Allergy, Medication, Observation, ClinicalNote,
                                    Encounter, TriageAssessment>;

constexpr RecordKind record_kind(const ClinicalRecord& record) noexcept {
  return static_cast<RecordKind>(record.index());
}

// The kind text ("condition" ... "triage") of a record.
constexpr std::string_view record_kind_text(const ClinicalRecord& record) noexcept {
  return to_text(record_kind(record));
}

// How a record version came about (JSON tag "type").
struct Created {
  friend bool operator==(const Created&, const Created&) = default;
};
struct Amended {
  std::string reason;
  friend bool operator==(const Amended&, const Amended&) = default;
};
struct EnteredInError {
  std::string reason;
  friend bool operator==(const EnteredInError&, const EnteredInError&) = default;
};

using Change = std::variant<Created, Amended, EnteredInError>;

constexpr ChangeType change_type(const Change& change) noexcept {
  return static_cast<ChangeType>(change.index());
}

}  // namespace hv::domain
