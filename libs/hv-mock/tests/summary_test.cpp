// The rule-based summary over crafted charts: each section's rule, the
// placeholders, the trend arrows and critical limits, and both languages.

#include <hv/mock/summary.hpp>

#include <hv/domain/catalog.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::mock {
namespace {

using domain::ClinicalRecord;

constexpr std::int64_t k2024_03_05 = 1709596800;  // 2024-03-05T00:00:00Z
constexpr std::int64_t kDay = 86400;

// Sets the last byte and leaves the others at their defaults, so records with different n have
// different ids and the expected source lists can name them by a small number.
hv::Uuid id(std::uint8_t n) {
  hv::Uuid u;
  u.bytes[15] = n;
  return u;
}

// The defaults matter to the expectations: without a blood type the summary reports it as unknown,
// and the default department supplies the "Internal medicine." part of many person lines.
domain::Demographics patient(domain::Sex sex, hv::CivilDate birth,
                             std::optional<domain::BloodType> blood = std::nullopt,
                             domain::Department department = domain::Department::InternalMedicine) {
  domain::Demographics d;
  d.family_name = "Тест";
  d.given_name = "Тест";
  d.birth_date = birth;
  d.sex = sex;
  d.blood_type = blood;
  d.department = department;
  return d;
}

// Takes a code, a number and a time, but no unit or reference range; the units and the range
// remarks in the expected trend lines therefore come from the library. The code must be one that
// the catalog builder accepts.
domain::Observation observation(std::string_view code, double value, std::int64_t at) {
  auto built = domain::build_catalog_observation(code, value, hv::Timestamp{at, 0});
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Only a code is passed in, so the English and Ukrainian names in the expected problem lines come
// from the ICD-10 lookup. The code must exist there, because the result is dereferenced at once.
domain::Condition condition(std::string_view code, domain::ClinicalStatus status) {
  domain::Condition c;
  c.code = *domain::lookup_icd10_coding(code);
  c.clinical_status = status;
  return c;
}

// The category is fixed to Medication even for latex and peanut; the expected lines do not show
// it. A missing reaction is passed as nullopt and gets a placeholder text in the summary.
domain::Allergy allergy(std::string substance, std::optional<std::string> reaction,
                        domain::Severity severity, domain::Criticality criticality) {
  return domain::Allergy{std::move(substance), domain::AllergyCategory::Medication,
                         std::move(reaction), severity, criticality};
}

// Dose and frequency are fixed, which is why every expected medication line ends in "5 мг, 1 раз
// на добу". This is text from the record, so it stays Ukrainian in the English summary too.
domain::Medication medication(std::string name, bool critical, domain::MedicationStatus status) {
  domain::Medication m;
  m.name = std::move(name);
  m.dose = "5 мг";
  m.frequency = "1 раз на добу";
  m.critical = critical;
  m.status = status;
  m.start = hv::CivilDate{2024, 1, 1};
  return m;
}

// Collects what the summarizer needs: a patient, the records in chart order and the current time.
// Tests change the public fields directly or call add(), then ask for a summary in either
// language. The order of the records is significant, since several rules keep it for ties.
struct Chart {
  domain::Demographics demographics =
      patient(domain::Sex::Female, hv::CivilDate{1990, 1, 1},
              domain::BloodType{domain::BloodGroup::A, domain::Rh::Positive});
  std::vector<CurrentRecord> records;
  // Thirty days after 2024-03-05 is 2024-04-04, so the default patient, born on 1990-01-01, is 34
  // in the expected texts.
  hv::Timestamp now{k2024_03_05 + 30 * kDay, 0};

  // The number n becomes the record's id, which the expected sources refer to. The recording time
  // is separate from times inside the record, such as an encounter's start; the tests for recent
  // notes depend on it. Returning the chart allows calls to be chained.
  Chart& add(std::uint8_t n, ClinicalRecord record, std::int64_t recorded_at = k2024_03_05) {
    records.push_back(CurrentRecord{std::move(record), id(n), hv::Timestamp{recorded_at, 0}});
    return *this;
  }
  // Leaves the chart unchanged and uses a new summarizer each time, so one chart can be summarized
  // in both languages and the results compared.
  PatientSummary summary(Language language) const {
    auto result = RuleSummarizer{}.summarize(SummaryInput{demographics, records, now}, language);
    EXPECT_TRUE(result.has_value());
    return *result;
  }
};

// Uses the numeric value of the kind as an index, which holds as long as the sections come in enum
// order; a later test checks exactly that. An absent section makes at() throw. The reference
// points into the summary, so the summary must outlive it or the section must be copied.
const SummarySection& section(const PatientSummary& s, SummarySectionKind kind) {
  return s.sections.at(static_cast<std::size_t>(kind));
}

// Drops severities and sources, so the checks that use it compare wording and order alone.
std::vector<std::string> texts(const SummarySection& s) {
  std::vector<std::string> out;
  for (const auto& item : s.items) out.push_back(item.text);
  return out;
}

TEST(RuleSummary, EmptyChartHasFactsAndPlaceholdersInBothLanguages) {
  Chart chart;
  // Replaces the default patient with one who has no blood type. Born on 1980-07-01, he has not
  // had his birthday by 2024-04-04 and is therefore 43, not 44.
  chart.demographics = patient(domain::Sex::Male, hv::CivilDate{1980, 7, 1});
  const PatientSummary en = chart.summary(Language::En);
  EXPECT_EQ(en.engine, "rules-v1");
  EXPECT_EQ(RuleSummarizer{}.engine(), "rules-v1");
  EXPECT_EQ(en.language, Language::En);
  // Compares the whole summary, so titles, order, severities and the disclaimer are all fixed
  // here. Four of the empty sections get an Info placeholder, while the recent entries stay an
  // empty list. An unknown blood group is a Warning because it is a gap in the facts themselves.
  const PatientSummary expected_en{
      "rules-v1",
      Language::En,
      {{SummarySectionKind::KeyFacts,
        "Key facts",
        {{"Male, 43 y. Internal medicine.", SummarySeverity::Info, {}},
         {"Blood group: unknown", SummarySeverity::Warning, {}}}},
       {SummarySectionKind::Allergies,
        "Allergies",
        {{"No allergies recorded", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Problems,
        "Active problems",
        {{"No active problems recorded", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Medications,
        "Medications",
        {{"No active medications", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Trends, "Trends", {{"No measurements yet", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Recent, "Recent entries", {}}},
      "Rule-based automatic summary (demo, no AI model). Every item links to its source records — "
      "verify them before making clinical decisions."};
  EXPECT_EQ(en, expected_en);

  const PatientSummary uk = chart.summary(Language::Uk);
  const PatientSummary expected_uk{
      "rules-v1",
      Language::Uk,
      {{SummarySectionKind::KeyFacts,
        "Ключові відомості",
        {{"Чоловік, 43 р. Терапевтичне відділення.", SummarySeverity::Info, {}},
         {"Група крові: не визначена", SummarySeverity::Warning, {}}}},
       {SummarySectionKind::Allergies,
        "Алергії",
        {{"Алергії не зафіксовано", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Problems,
        "Активні проблеми",
        {{"Активних проблем не зафіксовано", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Medications,
        "Ліки",
        {{"Активних призначень немає", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Trends,
        "Динаміка показників",
        {{"Показників ще немає", SummarySeverity::Info, {}}}},
       {SummarySectionKind::Recent, "Останні записи", {}}},
      "Автоматичне резюме на основі правил (демо, без ШІ-моделі). Кожен пункт посилається на "
      "первинні записи — перевіряйте їх перед клінічними рішеннями."};
  EXPECT_EQ(uk, expected_uk);
}

// Age is decided first: a patient under 18 is a "Child" whatever the sex. From 18 on the sex
// selects the word, and both Other and Unknown give the neutral "Patient".
TEST(RuleSummary, PersonLineByAgeSexAndDepartment) {
  struct Case {
    domain::Sex sex;
    hv::CivilDate birth;
    std::int64_t now;
    domain::Department department;
    Language language;
    std::string_view first;
  };
  // Midnight UTC at the start of the birthday. One second earlier it is still 2024-03-04 and the
  // age is 17; at this exact instant, used by the third case, it is already 18.
  const std::int64_t birthday18 = 1709596800;  // 2024-03-05, the 18th birthday of 2006-03-05
  const Case cases[] = {
      {domain::Sex::Female,
       {2006, 3, 5},
       birthday18 - 1,
       domain::Department::Surgery,
       Language::En,
       "Child, 17 y. Surgery."},
      {domain::Sex::Female,
       {2006, 3, 5},
       birthday18 + 1,
       domain::Department::Surgery,
       Language::En,
       "Female, 18 y. Surgery."},
      {domain::Sex::Male,
       {2006, 3, 5},
       birthday18,
       domain::Department::Trauma,
       Language::Uk,
       "Чоловік, 18 р. Травматологічне відділення."},
      {domain::Sex::Other,
       {1990, 1, 1},
       birthday18,
       domain::Department::Emergency,
       Language::En,
       "Patient, 34 y. Emergency department."},
      {domain::Sex::Unknown,
       {1990, 1, 1},
       birthday18,
       domain::Department::Neurology,
       Language::Uk,
       "Пацієнт, 34 р. Неврологічне відділення."},
      {domain::Sex::Male,
       {2020, 1, 1},
       birthday18,
       domain::Department::Pediatrics,
       Language::Uk,
       "Дитина, 4 р. Педіатричне відділення."},
      // 29 February is not yet reached on 28 February of a common year.
      {domain::Sex::Female,
       {2008, 2, 29},
       1772236800 /* 2026-02-28 */,
       domain::Department::Pediatrics,
       Language::En,
       "Child, 17 y. Pediatrics."},
      {domain::Sex::Female,
       {2008, 2, 29},
       1772323200 /* 2026-03-01 */,
       domain::Department::InternalMedicine,
       Language::En,
       "Female, 18 y. Internal medicine."},
  };
  for (const Case& c : cases) {
    Chart chart;
    // The blood type is passed as nullopt just to reach the department argument; the blood line is
    // not checked here.
    chart.demographics = patient(c.sex, c.birth, std::nullopt, c.department);
    chart.now = hv::Timestamp{c.now, 0};
    const PatientSummary summary = chart.summary(c.language);
    const auto& facts = section(summary, SummarySectionKind::KeyFacts);
    // Stops the test before items[0] is read if the list is too short. Two is the minimum because
    // the person line and the blood group line appear even without any records.
    ASSERT_GE(facts.items.size(), 2u);
    EXPECT_EQ(facts.items[0].text, c.first);
  }
}

// Triage records and encounters share the key facts section and follow the two patient lines in
// chart order. Immediate and expectant triage are graded Critical, delayed is a Warning, and minor
// is Info.
TEST(RuleSummary, KeyFactsListEveryTriageAndOpenEncountersOnly) {
  Chart chart;
  chart.demographics = patient(domain::Sex::Female, {1990, 1, 1},
                               domain::BloodType{domain::BloodGroup::AB, domain::Rh::Negative});
  chart.add(1, domain::TriageAssessment{domain::TriageCategory::Immediate, "Біль у грудях",
                                        std::nullopt, hv::Timestamp{k2024_03_05, 0}});
  // This visit has an end time, 40 minutes after its start, so it counts as closed and id(2) is
  // absent from the expected items.
  chart.add(
      2, domain::Encounter{domain::EncounterClass::Outpatient, domain::Department::InternalMedicine,
                           hv::Timestamp{k2024_03_05 - kDay, 0},
                           hv::Timestamp{k2024_03_05 - kDay + 2400, 0}, "Огляд"});
  // No end time means the stay is still open. It starts at 01:00, but the line shows just the
  // date, as 2024-03-05 in English and 05.03.2024 in Ukrainian.
  chart.add(
      3, domain::Encounter{domain::EncounterClass::Inpatient, domain::Department::InternalMedicine,
                           hv::Timestamp{k2024_03_05 + 3600, 0}, std::nullopt, "Пневмонія"});
  // Added after the encounter, this triage also appears after it, so records are not regrouped by
  // type or urgency. Its third argument, "Падіння", does not appear in the line.
  chart.add(4, domain::TriageAssessment{domain::TriageCategory::Delayed, "Задишка", "Падіння",
                                        hv::Timestamp{k2024_03_05, 0}});
  chart.add(5, domain::TriageAssessment{domain::TriageCategory::Minor, "Кашель", std::nullopt,
                                        hv::Timestamp{k2024_03_05, 0}});
  chart.add(6, domain::TriageAssessment{domain::TriageCategory::Expectant, "Агонія", std::nullopt,
                                        hv::Timestamp{k2024_03_05, 0}});

  // Declared with plain auto, which copies the section; a reference would dangle because the
  // summary is a temporary that ends with this statement.
  const auto en = section(chart.summary(Language::En), SummarySectionKind::KeyFacts);
  const std::vector<SummaryItem> expected_en{
      {"Female, 34 y. Internal medicine.", SummarySeverity::Info, {}},
      {"Blood group: AB(IV) Rh−", SummarySeverity::Info, {}},
      {"Triage: immediate (red) — Біль у грудях", SummarySeverity::Critical, {id(1)}},
      {"Admitted since 2024-03-05: Пневмонія", SummarySeverity::Info, {id(3)}},
      {"Triage: delayed (yellow) — Задишка", SummarySeverity::Warning, {id(4)}},
      {"Triage: minor (green) — Кашель", SummarySeverity::Info, {id(5)}},
      {"Triage: expectant (black) — Агонія", SummarySeverity::Critical, {id(6)}},
  };
  EXPECT_EQ(en.items, expected_en);
  // Here the temporary summary lives until the end of the full expression, and texts() copies the
  // strings before that, so nothing has to be stored.
  EXPECT_EQ(
      texts(section(chart.summary(Language::Uk), SummarySectionKind::KeyFacts)),
      (std::vector<std::string>{
          "Жінка, 34 р. Терапевтичне відділення.", "Група крові: AB(IV) Rh−",
          "Сортування: невідкладний (червоний) — Біль у грудях",
          "Госпіталізація з 05.03.2024: Пневмонія", "Сортування: відкладений (жовтий) — Задишка",
          "Сортування: легкий (зелений) — Кашель", "Сортування: очікувальний (чорний) — Агонія"}));

  // Both open encounters name the Emergency department but differ in class, and they get different
  // wording. The phrase therefore follows the encounter class, not the department.
  Chart emergency;
  emergency.add(7,
                domain::Encounter{domain::EncounterClass::Emergency, domain::Department::Emergency,
                                  hv::Timestamp{k2024_03_05, 0}, std::nullopt, "Біль"});
  emergency.add(8,
                domain::Encounter{domain::EncounterClass::Outpatient, domain::Department::Emergency,
                                  hv::Timestamp{k2024_03_05, 0}, std::nullopt, "Огляд"});
  EXPECT_EQ(texts(section(emergency.summary(Language::En), SummarySectionKind::KeyFacts)),
            (std::vector<std::string>{"Female, 34 y. Internal medicine.", "Blood group: A(II) Rh+",
                                      "In the emergency department since 2024-03-05: Біль",
                                      "Outpatient visit since 2024-03-05: Огляд"}));
  // Index 2 is the first record line, after the person line and the blood group line.
  EXPECT_EQ(texts(section(emergency.summary(Language::Uk), SummarySectionKind::KeyFacts))[2],
            "У приймальному відділенні з 05.03.2024: Біль");
}

// High criticality moves ahead of Low and ties keep chart order, so records 1, 2, 3 come out as 2,
// 3, 1. The item's severity follows criticality, not the strength of the reaction: the peanut
// allergy is moderate but still Critical.
TEST(RuleSummary, AllergiesHighCriticalityFirstStable) {
  Chart chart;
  chart.add(1, allergy("Латекс", "Контактний дерматит", domain::Severity::Mild,
                       domain::Criticality::Low));
  chart.add(
      2, allergy("Пеніцилін", "Анафілаксія", domain::Severity::Severe, domain::Criticality::High));
  chart.add(3,
            allergy("Арахіс", std::nullopt, domain::Severity::Moderate, domain::Criticality::High));
  // A condition among the allergies checks that records of other types stay out of this section.
  chart.add(4, condition("I10", domain::ClinicalStatus::Active));
  const std::vector<SummaryItem> expected{
      {"Пеніцилін — Анафілаксія (severe)", SummarySeverity::Critical, {id(2)}},
      {"Арахіс — reaction not recorded (moderate)", SummarySeverity::Critical, {id(3)}},
      {"Латекс — Контактний дерматит (mild)", SummarySeverity::Warning, {id(1)}},
  };
  EXPECT_EQ(section(chart.summary(Language::En), SummarySectionKind::Allergies).items, expected);
  EXPECT_EQ(texts(section(chart.summary(Language::Uk), SummarySectionKind::Allergies)),
            (std::vector<std::string>{"Пеніцилін — Анафілаксія (тяжка)",
                                      "Арахіс — реакція не вказана (помірна)",
                                      "Латекс — Контактний дерматит (легка)"}));
}

// Problems in remission or resolved are left out, as are stopped medications. The remaining
// problems keep chart order, whereas high-alert medications move to the front.
TEST(RuleSummary, ProblemsAndMedicationsKeepOnlyActive) {
  Chart chart;
  chart.add(1, condition("I10", domain::ClinicalStatus::Active));
  chart.add(2, condition("J45.9", domain::ClinicalStatus::Remission));
  chart.add(3, condition("I21.9", domain::ClinicalStatus::Resolved));
  chart.add(4, condition("E11.9", domain::ClinicalStatus::Active));
  chart.add(5, medication("Амлодипін", false, domain::MedicationStatus::Active));
  chart.add(6, medication("Цефтріаксон", false, domain::MedicationStatus::Stopped));
  // Added after the ordinary active drug, yet expected before it, with a prefix and a Warning.
  chart.add(7, medication("Варфарин", true, domain::MedicationStatus::Active));
  // High-alert but stopped: the status filter wins over the flag, so this drug is not listed.
  chart.add(8, medication("Морфін", true, domain::MedicationStatus::Stopped));
  const PatientSummary en = chart.summary(Language::En);
  EXPECT_EQ(section(en, SummarySectionKind::Problems).items,
            (std::vector<SummaryItem>{
                {"Essential (primary) hypertension (I10)", SummarySeverity::Info, {id(1)}},
                {"Type 2 diabetes mellitus without complications (E11.9)",
                 SummarySeverity::Info,
                 {id(4)}}}));
  EXPECT_EQ(section(en, SummarySectionKind::Medications).items,
            (std::vector<SummaryItem>{
                {"High-alert: Варфарин 5 мг, 1 раз на добу", SummarySeverity::Warning, {id(7)}},
                {"Амлодипін 5 мг, 1 раз на добу", SummarySeverity::Info, {id(5)}}}));
  const PatientSummary uk = chart.summary(Language::Uk);
  EXPECT_EQ(texts(section(uk, SummarySectionKind::Problems)),
            (std::vector<std::string>{"Есенціальна (первинна) гіпертензія (I10)",
                                      "Цукровий діабет 2 типу без ускладнень (E11.9)"}));
  EXPECT_EQ(texts(section(uk, SummarySectionKind::Medications)),
            (std::vector<std::string>{"Високий ризик: Варфарин 5 мг, 1 раз на добу",
                                      "Амлодипін 5 мг, 1 раз на добу"}));
}

// One trend line from observations of one code, given oldest to newest
// unless the times say otherwise.
struct TrendCase {
  // A LOINC code that the catalog knows; it determines the name, the unit and the limits seen in
  // the line.
  std::string_view code;
  // The loop below records these an hour apart, in this order. With more than two values the line
  // shows the first and the last: 7.1, 6.4, 6.8 becomes "7.1 → 6.8".
  std::vector<double> values;
  Language language;
  std::string_view text;
  // Depends on the newest value: Critical beyond the critical limit, Warning when merely outside
  // the reference range, otherwise Info.
  SummarySeverity severity;
};

// Every row becomes a chart with one observed code, which must give exactly one trend line. A
// single value has no arrow, and a value inside its range has no remark after the unit.
TEST(RuleSummary, TrendLineTable) {
  // The arrow stays flat up to a change of 5% of the first value: 100 → 105 is flat, 105.1 is up
  // and 94.9 is down. It uses the unrounded number, since 105.1 is printed as 105 and still gets
  // ↑. Critical limits are exclusive: a temperature of 39.5 is a Warning and 39.6 Critical, a
  // heart rate of 130 a Warning and 131 Critical.
  const TrendCase cases[] = {
      {"8480-6",
       {150, 120},
       Language::En,
       "Systolic blood pressure: 150 → 120 mmHg (↓)",
       SummarySeverity::Info},
      {"8480-6",
       {100, 105},
       Language::En,
       "Systolic blood pressure: 100 → 105 mmHg (→)",
       SummarySeverity::Info},
      {"8480-6",
       {100, 105.1},
       Language::En,
       "Systolic blood pressure: 100 → 105 mmHg (↑)",
       SummarySeverity::Info},
      {"8480-6",
       {100, 94.9},
       Language::En,
       "Systolic blood pressure: 100 → 95 mmHg (↓)",
       SummarySeverity::Info},
      {"8480-6",
       {120, 181},
       Language::En,
       "Systolic blood pressure: 120 → 181 mmHg (↑) — above range",
       SummarySeverity::Critical},
      {"8480-6",
       {89},
       Language::Uk,
       "Систолічний артеріальний тиск: 89 мм рт. ст. — нижче норми",
       SummarySeverity::Critical},
      {"8310-5",
       {39.6},
       Language::En,
       "Body temperature: 39.6 °C — above range",
       SummarySeverity::Critical},
      {"8310-5",
       {39.6},
       Language::Uk,
       "Температура тіла: 39,6 °C — вище норми",
       SummarySeverity::Critical},
      {"8310-5",
       {39.5},
       Language::En,
       "Body temperature: 39.5 °C — above range",
       SummarySeverity::Warning},
      {"718-7", {80}, Language::En, "Hemoglobin: 80 g/L — below range", SummarySeverity::Warning},
      {"718-7", {79}, Language::Uk, "Гемоглобін: 79 г/л — нижче норми", SummarySeverity::Critical},
      {"2823-3",
       {5.5},
       Language::En,
       "Potassium: 5.5 mmol/L — above range",
       SummarySeverity::Warning},
      {"2823-3", {5.6}, Language::Uk, "Калій: 5,6 ммоль/л — вище норми", SummarySeverity::Critical},
      {"2823-3",
       {2.9},
       Language::En,
       "Potassium: 2.9 mmol/L — below range",
       SummarySeverity::Critical},
      // Only the newest point grades the line.
      {"2823-3",
       {6.2, 4.4},
       Language::En,
       "Potassium: 6.2 → 4.4 mmol/L (↓)",
       SummarySeverity::Info},
      {"8867-4",
       {44},
       Language::En,
       "Heart rate: 44 /min — below range",
       SummarySeverity::Critical},
      {"8867-4",
       {131},
       Language::Uk,
       "Частота серцевих скорочень: 131 /хв — вище норми",
       SummarySeverity::Critical},
      {"8867-4",
       {130},
       Language::En,
       "Heart rate: 130 /min — above range",
       SummarySeverity::Warning},
      {"59408-5",
       {89},
       Language::En,
       "Oxygen saturation by pulse oximetry: 89 % — below range",
       SummarySeverity::Critical},
      {"14749-6",
       {20.1},
       Language::En,
       "Glucose: 20.1 mmol/L — above range",
       SummarySeverity::Critical},
      {"14749-6",
       {2.9},
       Language::En,
       "Glucose: 2.9 mmol/L — below range",
       SummarySeverity::Critical},
      {"14682-9",
       {301},
       Language::Uk,
       "Креатинін: 301 мкмоль/л — вище норми",
       SummarySeverity::Critical},
      {"14682-9",
       {300},
       Language::En,
       "Creatinine: 300 µmol/L — above range",
       SummarySeverity::Warning},
      {"6690-2",
       {12.34},
       Language::Uk,
       "Лейкоцити: 12,3 ×10⁹/л — вище норми",
       SummarySeverity::Warning},
      {"1988-5", {4.0}, Language::En, "C reactive protein: 4.0 mg/L", SummarySeverity::Info},
      {"4548-4",
       {7.1, 6.4, 6.8},
       Language::En,
       "Hemoglobin A1c: 7.1 → 6.8 % (→) — above range",
       SummarySeverity::Warning},
      {"6301-6", {1.0}, Language::En, "INR: 1.0", SummarySeverity::Info},
      {"6301-6",
       {2.0, 4.1},
       Language::Uk,
       // The empty unit of INR leaves the template's two blanks before the arrow.
       "Міжнародне нормалізоване відношення (МНВ): 2,0 → 4,1  (↑) — вище норми",
       SummarySeverity::Critical},
  };
  for (const TrendCase& c : cases) {
    // Names the table row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.code) + " " + std::string(c.text));
    Chart chart;
    std::uint8_t n = 1;
    for (double v : c.values) {
      // The counter serves as both record id and hour offset, so later values are also newer. The
      // product is computed as int, so the narrow type of n does not limit it.
      chart.add(n, observation(c.code, v, k2024_03_05 + n * 3600));
      ++n;
    }
    const PatientSummary summary = chart.summary(c.language);
    const auto& items = section(summary, SummarySectionKind::Trends).items;
    // Ends the test if the line is missing or duplicated, before items[0] is read.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, c.text);
    EXPECT_EQ(items[0].severity, c.severity);
    // The sources are the points shown in the line: one id for a single value, otherwise the first
    // and the last. After the loop n is one past the last id, so three values leave n at 4 and
    // give ids 1 and 3.
    const std::vector<hv::Uuid> sources =
        c.values.size() == 1 ? std::vector<hv::Uuid>{id(1)}
                             : std::vector<hv::Uuid>{id(1), id(static_cast<std::uint8_t>(n - 1))};
    EXPECT_EQ(items[0].sources, sources);
  }
}

// Lines follow a fixed order of codes, not the chart: temperature is added first but appears after
// systolic pressure. Codes without a trend line are ignored, so seven observations give three
// lines.
TEST(RuleSummary, TrendsFollowCodeOrderAndSortByTimeStably) {
  Chart chart;
  // Chart order differs from time order; equal times keep chart order.
  chart.add(1, observation("8310-5", 37.0, k2024_03_05 + 7200));
  // Shares its time with record 6 below. The stable sort keeps this one first, so the line reads
  // 130 → 150; swapping the two would reverse the arrow and the sources.
  chart.add(2, observation("8480-6", 130, k2024_03_05 + 3600));
  // Added after record 1 but measured an hour before it, so it becomes the starting point of the
  // temperature line.
  chart.add(3, observation("8310-5", 38.0, k2024_03_05 + 3600));
  chart.add(4, observation("8462-4", 80, k2024_03_05));   // diastolic: no trend line
  chart.add(5, observation("29463-7", 70, k2024_03_05));  // weight: no trend line
  chart.add(6, observation("8480-6", 150, k2024_03_05 + 3600));
  chart.add(7, observation("718-7", 130, k2024_03_05));
  const PatientSummary summary = chart.summary(Language::En);
  const auto& items = section(summary, SummarySectionKind::Trends).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "Systolic blood pressure: 130 → 150 mmHg (↑) — above range");
  EXPECT_EQ(items[0].sources, (std::vector<hv::Uuid>{id(2), id(6)}));
  // The drop from 38.0 to 37.0 is about 2.6%, within the 5% band, hence the flat arrow.
  EXPECT_EQ(items[1].text, "Body temperature: 38.0 → 37.0 °C (→)");
  EXPECT_EQ(items[1].sources, (std::vector<hv::Uuid>{id(3), id(1)}));
  EXPECT_EQ(items[2].text, "Hemoglobin: 130 g/L");
}

// Recent entries are the two latest notes by recording time, newest first. The notes date from 5,
// 7 and 6 March in chart order, so records 2 and 3 are listed and the admission note drops out.
TEST(RuleSummary, RecentEntriesTwoNewestNotes) {
  Chart chart;
  chart.add(1, domain::ClinicalNote{domain::NoteType::Admission, "Первинний огляд", "…"},
            k2024_03_05);
  chart.add(2, domain::ClinicalNote{domain::NoteType::Progress, "Щоденник лікаря", "…"},
            k2024_03_05 + 2 * kDay);
  chart.add(3, domain::ClinicalNote{domain::NoteType::Discharge, "Виписний епікриз", "…"},
            k2024_03_05 + kDay);
  // Recorded on 14 March, later than every note, yet absent from the result because this section
  // takes notes alone.
  chart.add(4, condition("I10", domain::ClinicalStatus::Active), k2024_03_05 + 9 * kDay);
  const std::vector<SummaryItem> expected_en{
      {"Щоденник лікаря (2024-03-07)", SummarySeverity::Info, {id(2)}},
      {"Виписний епікриз (2024-03-06)", SummarySeverity::Info, {id(3)}},
  };
  EXPECT_EQ(section(chart.summary(Language::En), SummarySectionKind::Recent).items, expected_en);
  EXPECT_EQ(
      texts(section(chart.summary(Language::Uk), SummarySectionKind::Recent)),
      (std::vector<std::string>{"Щоденник лікаря (07.03.2024)", "Виписний епікриз (06.03.2024)"}));
}

// The chart has a record for each section after the key facts, so the comparison covers real items
// and not just placeholders. Wording may differ between languages; kinds, severities and sources
// may not.
TEST(RuleSummary, KindsSeveritiesAndSourcesDoNotDependOnLanguage) {
  Chart chart;
  chart.add(1, allergy("Латекс", std::nullopt, domain::Severity::Mild, domain::Criticality::Low));
  chart.add(2, condition("J18.9", domain::ClinicalStatus::Active));
  chart.add(3, medication("Морфін", true, domain::MedicationStatus::Active));
  // With the normal reading that follows, this gives a two-point trend, so the order of two
  // sources is compared as well.
  chart.add(4, observation("8310-5", 39.9, k2024_03_05));
  chart.add(5, observation("8310-5", 36.6, k2024_03_05 + 3600));
  chart.add(6, domain::ClinicalNote{domain::NoteType::Nursing, "Сестринський запис", "…"});
  const PatientSummary uk = chart.summary(Language::Uk);
  const PatientSummary en = chart.summary(Language::En);
  ASSERT_EQ(uk.sections.size(), 6u);
  ASSERT_EQ(en.sections.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // The section at position i must have the enum value i; the section() helper above relies on
    // this when it indexes by kind.
    EXPECT_EQ(uk.sections[i].kind, static_cast<SummarySectionKind>(i));
    EXPECT_EQ(en.sections[i].kind, uk.sections[i].kind);
    // Fatal on a mismatch, because the inner loop uses the Ukrainian item count to index the
    // English list.
    ASSERT_EQ(en.sections[i].items.size(), uk.sections[i].items.size());
    for (std::size_t j = 0; j < uk.sections[i].items.size(); ++j) {
      EXPECT_EQ(en.sections[i].items[j].severity, uk.sections[i].items[j].severity);
      EXPECT_EQ(en.sections[i].items[j].sources, uk.sections[i].items[j].sources);
    }
  }
}

TEST(RuleSummary, FormattingHelpersAndEnumTexts) {
  // The last nanosecond of the day still prints that day, so the fraction is not rounded up into
  // the next date.
  EXPECT_EQ(format_summary_date(hv::Timestamp{k2024_03_05 + 86399, 999'999'999}, Language::Uk),
            "05.03.2024");
  EXPECT_EQ(format_summary_date(hv::Timestamp{k2024_03_05, 0}, Language::En), "2024-03-05");
  // This timestamp is the first day of year 1. The year is printed without leading zeros, while
  // month and day keep two digits.
  EXPECT_EQ(format_summary_date(hv::Timestamp{-62135596800, 0}, Language::En), "1-01-01");
  EXPECT_EQ(format_decimal(Language::Uk, 39.6, 1), "39,6");
  EXPECT_EQ(format_decimal(Language::En, 39.6, 1), "39.6");
  // With no decimals the value is rounded to the nearest whole number, not cut off: 120.4 and
  // 119.6 both give "120".
  EXPECT_EQ(format_decimal(Language::Uk, 120.4, 0), "120");
  EXPECT_EQ(format_decimal(Language::En, 119.6, 0), "120");
  // The requested number of decimals is kept even when they are zeros; the expected "4.0 mg/L"
  // above depends on this.
  EXPECT_EQ(format_decimal(Language::En, 5.0, 2), "5.00");
  EXPECT_EQ(to_text(Language::Uk), "uk");
  EXPECT_EQ(app::language_from_text("en"), Language::En);
  // Language codes match by exact case, and an unknown one gives nullopt instead of a default
  // language.
  EXPECT_EQ(app::language_from_text("EN"), std::nullopt);
  EXPECT_EQ(to_text(SummarySectionKind::KeyFacts), "keyFacts");
  EXPECT_EQ(to_text(SummarySectionKind::Recent), "recent");
  EXPECT_EQ(to_text(SummarySeverity::Critical), "critical");
}

}  // namespace
}  // namespace hv::mock
