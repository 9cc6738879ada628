/*
 * Builds a fixed list of named patients for the FHIR export, the same on each run since no clock
 * or random source is read. sample_patients pairs demographics with one of four record lists:
 * full, sparse, damaged and at the far ends of the calendar. Each list numbers its records from a
 * starting seed through uuid_of, so a record's id follows from its position in the list. The
 * patient's name becomes the file name in the export tool.
 */
#pragma once
// Sample patients for the export tests: every record kind, every enumeration
// value, optional fields present and absent, empty demographic texts.

#include <hv/domain/catalog.hpp>
#include <hv/domain/fhir.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hv::domain::samples {

// Derives an id from a seed alone. As 17 is odd, seed * 17 differs modulo 256 for different seeds,
// so their ids differ in the first byte. Seed 1 starts with 11 12 13.
inline hv::Uuid uuid_of(std::uint8_t seed) {
  hv::Uuid id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(seed * 17 + i);
  // Sets the version to 4 and, in byte 8, the variant bits, so the id has the form of a random
  // UUID. For seed 1 byte 6 goes from 17 to 47 and byte 8 from 19 to 99.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// An aggregate: the braced initialisers in sample_patients depend on the order of these members,
// and input() passes them on in the order FhirExportInput expects.
struct SamplePatient {
  std::string name;
  Demographics demographics;
  std::vector<ExportRecord> records;
  hv::Uuid patient_id;
  hv::Timestamp generated_at;
  bool test_data = false;
  FhirExportInput input() const {
    return FhirExportInput{demographics, records, patient_id, generated_at, test_data};
  }
};

inline Demographics full_demographics() {
  Demographics d;
  d.family_name = "Коваленко";
  d.given_name = "Олена";
  d.patronymic = "Іванівна";
  // A leap day, so the date must survive as 29 February.
  d.birth_date = {1984, 2, 29};
  d.sex = Sex::Female;
  d.identifiers = {{IdentifierSystem::Unzr, "19840229-01234"},
                   {IdentifierSystem::Rnokpp, "3071512345"},
                   {IdentifierSystem::Passport, "FA123456"},
                   {IdentifierSystem::Internal, "MRN-0001"},
                   {IdentifierSystem::Internal, "MRN-0002"}};
  d.phone = "+380 44 123 4567";
  d.address = Address{"Київська", "Київ", "вул. Хрещатик, 1"};
  d.blood_type = BloodType{BloodGroup::AB, Rh::Negative};
  d.emergency_contact = EmergencyContact{"Іван Коваленко", "чоловік", "+380 67 000 0000"};
  d.department = Department::Trauma;
  return d;
}

// Every record kind with all its optional fields, and every value of every
// enumeration across the records.
inline std::vector<ExportRecord> full_records() {
  std::vector<ExportRecord> out;
  std::uint8_t seed = 100;
  // 2024-03-05T23:59:00.1234567Z, one minute before midnight UTC, with a fraction that ends in
  // zeros at nanosecond width.
  const hv::Timestamp t{1709683140, 123456700};
  const auto add = [&](ClinicalRecord r, hv::Timestamp recorded = {1709683140, 0}) {
    // The seed advances with each record, so inserting one in the middle changes the ids of those
    // after it.
    out.push_back(ExportRecord{uuid_of(seed++), std::move(r), recorded});
  };
  // The casts in these loops need enumerators numbered from zero without gaps. Here one index also
  // picks the severity and a catalogue row, eleven rows apart: 0, 11, 22.
  for (std::size_t i = 0; i < enum_count<ClinicalStatus>(); ++i) {
    Condition c;
    c.code = *lookup_icd10_coding(ICD10_CATALOG[i * 11].code);
    c.clinical_status = static_cast<ClinicalStatus>(i);
    c.onset = hv::CivilDate{2024, 3, 5};
    c.severity = static_cast<Severity>(i);
    // Quotation marks and a backslash, both of which JSON has to escape.
    c.note = "Примітка \"в лапках\" \\ і т. д.";
    add(c);
  }
  for (std::size_t i = 0; i < enum_count<AllergyCategory>(); ++i) {
    add(Allergy{"Речовина " + std::to_string(i), static_cast<AllergyCategory>(i), "кропив'янка",
                static_cast<Severity>(i % 3), static_cast<Criticality>(i % 2)});
  }
  for (std::size_t i = 0; i < enum_count<Route>(); ++i) {
    Medication m;
    m.name = "Препарат " + std::to_string(i);
    m.dose = "5 mg";
    m.route = static_cast<Route>(i);
    m.frequency = "twice daily";
    m.status = static_cast<MedicationStatus>(i % 2);
    m.critical = i % 3 == 0;
    // The period crosses the turn of a year.
    m.start = {2023, 12, 31};
    m.end = hv::CivilDate{2024, 1, 31};
    m.indication = "Гіпертензія";
    add(m);
  }
  for (const CatalogObservation& row : LOINC_CATALOG) {
    // The middle of the normal range, or of the plausible one where no normal range exists: 90 to
    // 139 gives 114.5, and 30 to 250 gives 140.
    const double mid = row.reference ? (row.reference->low + row.reference->high) / 2
                                     : (row.plausible.low + row.plausible.high) / 2;
    // Three observations a row. The plausible ends give values outside a narrower normal range,
    // and the middle gives one inside it.
    for (double v : {row.plausible.low, mid, row.plausible.high}) {
      add(*build_catalog_observation(row.code, v, t));
    }
  }
  for (std::size_t i = 0; i < enum_count<NoteType>(); ++i) {
    // Line breaks and a tab are legal in a note's text and have to be escaped in JSON.
    add(ClinicalNote{static_cast<NoteType>(i), "Запис " + std::to_string(i),
                     "Рядок 1\nРядок 2\tз табуляцією"},
        hv::Timestamp{1709690000, 500000000});
  }
  for (std::size_t i = 0; i < enum_count<EncounterClass>(); ++i) {
    // Pairs every class with every department, so the number of encounters is the product of the
    // two counts.
    for (std::size_t d = 0; d < enum_count<Department>(); ++d) {
      Encounter e;
      e.encounter_class = static_cast<EncounterClass>(i);
      e.department = static_cast<Department>(d);
      // The nanoseconds follow the department: none for the first, then 1, 2 and so on, which
      // tests fractions with many leading zeros.
      e.start = hv::Timestamp{1709600000, static_cast<std::uint32_t>(d)};
      e.end = hv::Timestamp{1709683000, 0};
      e.reason = "Причина візиту";
      add(e);
    }
  }
  for (std::size_t i = 0; i < enum_count<TriageCategory>(); ++i) {
    add(TriageAssessment{static_cast<TriageCategory>(i), "Біль у грудях", "Падіння", t});
  }
  return out;
}

// Every kind again with every optional field absent, plus values the
// validation would refuse but the export must still turn into valid FHIR.
inline std::vector<ExportRecord> sparse_records() {
  std::vector<ExportRecord> out;
  std::uint8_t seed = 200;
  const auto add = [&](ClinicalRecord r) {
    // Recorded at the Unix epoch, where a zero is a real time and must not be taken for a missing
    // one.
    out.push_back(ExportRecord{uuid_of(seed++), std::move(r), hv::Timestamp{0, 0}});
  };
  Condition c;
  c.code = *lookup_icd10_coding("A09");
  add(c);
  add(Allergy{"Горіхи", AllergyCategory::Food, std::nullopt, Severity::Severe, Criticality::High});
  Medication m;
  m.name = "Аспірин";
  m.dose = "75 mg";
  m.frequency = "daily";
  m.start = {1970, 1, 1};
  add(m);
  // One nanosecond before the epoch, 1969-12-31T23:59:59.999999999Z: the seconds are negative
  // while the nanoseconds still count forward.
  add(*build_catalog_observation("29463-7", 72.5, hv::Timestamp{-1, 999999999}));
  Observation nan_value = *build_catalog_observation("8480-6", 0, hv::Timestamp{1, 1});
  // JSON has no notation for NaN, so the exporter cannot simply print the value.
  nan_value.value = std::numeric_limits<double>::quiet_NaN();
  add(nan_value);
  Observation unknown;
  // Filled in by hand, because build_catalog_observation takes names, unit and category from a
  // catalogue row.
  unknown.code = Coding{CodeSystem::Loinc, "0000-0", "Невідомо", "Unknown"};
  unknown.category = ObservationCategory::Laboratory;
  // Negative and very small, so a short form of it needs an exponent.
  unknown.value = -1.5e-7;
  unknown.unit = "mg/dL";
  add(unknown);
  // The empty text would fail check_text_field as required.
  add(ClinicalNote{NoteType::Triage, "Порожньо", ""});
  Encounter e;
  e.start = hv::Timestamp{1709600000, 0};
  e.reason = "Огляд";
  add(e);
  add(TriageAssessment{TriageCategory::Minor, "Подряпина", std::nullopt, hv::Timestamp{0, 0}});
  return out;
}

// What a damaged stored version can hold although validation refuses it:
// blank required texts.
inline std::vector<ExportRecord> damaged_records() {
  std::vector<ExportRecord> out;
  std::uint8_t seed = 230;
  const auto add = [&](ClinicalRecord r) {
    out.push_back(ExportRecord{uuid_of(seed++), std::move(r), hv::Timestamp{0, 0}});
  };
  Medication m;
  // Blank in both ways, empty and a single space, since the two can take different paths.
  m.name = "";
  m.dose = " ";
  m.frequency = "";
  m.start = {2020, 1, 1};
  add(m);
  // add takes its record by value, so m is still intact and can serve as the base of a second
  // case.
  Medication blank = m;
  blank.name = " \t";
  add(blank);
  // The reaction is present but empty, which differs from the absent one in sparse_records; the
  // next record has one made of spaces.
  add(Allergy{"", AllergyCategory::Food, std::string(""), Severity::Mild, Criticality::Low});
  add(Allergy{"Пил", AllergyCategory::Environment, std::string("  "), Severity::Mild,
              Criticality::Low});
  Condition c;
  c.code = *lookup_icd10_coding("A09");
  c.note = " ";
  add(c);
  return out;
}

// The first and last dates and instants that validation lets through.
inline std::vector<ExportRecord> far_bounds_records() {
  std::vector<ExportRecord> out;
  std::uint8_t seed = 240;
  const hv::Timestamp first{-62135596800, 0};         // 0001-01-01T00:00:00Z
  const hv::Timestamp last{253402300799, 999999999};  // 9999-12-31T23:59:59.999999999Z
  // The recording time has no default here, so each record states which end of the range it uses.
  const auto add = [&](ClinicalRecord r, hv::Timestamp recorded) {
    out.push_back(ExportRecord{uuid_of(seed++), std::move(r), recorded});
  };
  Condition c;
  c.code = *lookup_icd10_coding("I10");
  c.onset = hv::CivilDate{1, 1, 1};
  add(c, first);
  Medication m;
  m.name = "Аспірин";
  m.dose = "75 mg";
  m.frequency = "daily";
  m.start = {1, 1, 1};
  m.end = hv::CivilDate{9999, 12, 31};
  add(m, last);
  add(*build_catalog_observation("8480-6", 120, first), first);
  add(*build_catalog_observation("8462-4", 80, last), last);
  Encounter e;
  // One encounter spans the whole range, so both extremes appear in a single period.
  e.start = first;
  e.end = last;
  e.reason = "Огляд";
  add(e, last);
  add(TriageAssessment{TriageCategory::Minor, "Подряпина", std::nullopt, first}, first);
  return out;
}

// Each block builds one patient in its own scope and moves it into the list, so no field carries
// over to the next.
inline std::vector<SamplePatient> sample_patients() {
  std::vector<SamplePatient> out;
  {
    SamplePatient p{"full-demo", full_demographics(),          full_records(),
                    uuid_of(1),  hv::Timestamp{1709683200, 0}, true};
    out.push_back(std::move(p));
  }
  {
    // The same records as the first patient, but with half a second in the generation time and
    // without the test mark, so the two exports show what those change.
    SamplePatient p{"full-clinical",
                    full_demographics(),
                    full_records(),
                    uuid_of(2),
                    hv::Timestamp{1709683200, 500000000},
                    false};
    p.demographics.blood_type = BloodType{BloodGroup::O, Rh::Positive};
    p.demographics.sex = Sex::Male;
    out.push_back(std::move(p));
  }
  {
    // Nothing optional, and every text that may be empty is empty.
    SamplePatient p;
    p.name = "empty-texts";
    p.demographics.family_name = "";
    p.demographics.given_name = "";
    p.demographics.patronymic = "";
    p.demographics.sex = Sex::Unknown;
    p.demographics.identifiers = {{IdentifierSystem::Internal, ""}};
    p.demographics.phone = "";
    p.demographics.address = Address{"", "", ""};
    p.demographics.emergency_contact = EmergencyContact{"", "", ""};
    p.demographics.birth_date = {2001, 1, 1};
    p.records = sparse_records();
    p.patient_id = hv::Uuid{};
    // One nanosecond after the epoch, the smallest fraction that has to be written.
    p.generated_at = {0, 1};
    out.push_back(std::move(p));
  }
  {
    // No records and no optional demographics are set, so the bundle has only the patient's basic
    // data to work with.
    SamplePatient p;
    p.name = "minimal";
    p.demographics.family_name = "Bondarenko";
    p.demographics.given_name = "Petro";
    p.demographics.sex = Sex::Other;
    p.demographics.birth_date = {1950, 12, 31};
    p.patient_id = uuid_of(3);
    p.generated_at = {1709683200, 1};
    out.push_back(std::move(p));
  }
  {
    SamplePatient p;
    p.name = "sparse-records-demo";
    p.demographics = full_demographics();
    // Absent here, whereas "empty-texts" has a patronymic that is present but empty.
    p.demographics.patronymic.reset();
    p.demographics.identifiers.clear();
    p.records = sparse_records();
    p.patient_id = uuid_of(4);
    p.generated_at = {1709683200, 0};
    p.test_data = true;
    out.push_back(std::move(p));
  }
  {
    // Blank name parts and blank required texts, as a damaged blob holds them.
    SamplePatient p;
    p.name = "damaged-blobs";
    // A space, an empty text and a tab: each name part is blank in a different way.
    p.demographics.family_name = " ";
    p.demographics.given_name = "";
    p.demographics.patronymic = "\t";
    p.demographics.sex = Sex::Unknown;
    p.demographics.birth_date = {1990, 6, 1};
    p.records = damaged_records();
    p.patient_id = uuid_of(6);
    p.generated_at = {1709683200, 0};
    out.push_back(std::move(p));
  }
  {
    SamplePatient p;
    p.name = "far-bounds";
    p.demographics.family_name = "Bondarenko";
    p.demographics.given_name = "Petro";
    p.demographics.sex = Sex::Male;
    p.demographics.birth_date = {1, 1, 1};
    p.records = far_bounds_records();
    p.patient_id = uuid_of(7);
    // The last whole second of year 9999, 9999-12-31T23:59:59Z.
    p.generated_at = {253402300799, 0};
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace hv::domain::samples
