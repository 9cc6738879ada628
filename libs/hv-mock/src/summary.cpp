/*
 * Builds a patient summary in Ukrainian or English from fixed rules and tables, with no state kept
 * between calls. RuleSummarizer::build runs one function per section; each scans the input
 * records, picks the record types it needs and returns items that carry a text, a severity and the
 * ids of the records behind them. Build then adds titles, fills some empty sections with a
 * placeholder and appends the disclaimer. Several tables are indexed by enum value, so their row
 * order has to follow the enums.
 */
#include <hv/mock/summary.hpp>

#include <hv/domain/catalog.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>

#include "civil.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

namespace hv::mock {

namespace {

using domain::ClinicalRecord;

// A fixed phrase in both languages.
struct Phrase {
  std::string_view uk;
  std::string_view en;
  // Any language other than Uk gets the English text.
  std::string_view in(Language language) const { return language == Language::Uk ? uk : en; }
};

constexpr Phrase kChild{"Дитина", "Child"};
constexpr Phrase kFemale{"Жінка", "Female"};
constexpr Phrase kMale{"Чоловік", "Male"};
constexpr Phrase kPatient{"Пацієнт", "Patient"};
constexpr Phrase kAgeUnit{"р", "y"};
constexpr Phrase kBloodGroup{"Група крові", "Blood group"};
constexpr Phrase kBloodUnknown{"не визначена", "unknown"};
constexpr Phrase kTriage{"Сортування", "Triage"};
constexpr Phrase kSince{"з", "since"};
constexpr Phrase kNoReaction{"реакція не вказана", "reaction not recorded"};
constexpr Phrase kHighAlert{"Високий ризик: ", "High-alert: "};
// The range phrases start with their own space because trends appends them directly to the
// finished measurement.
constexpr Phrase kBelowRange{" — нижче норми", " — below range"};
constexpr Phrase kAboveRange{" — вище норми", " — above range"};
constexpr Phrase kDisclaimer{
    "Автоматичне резюме на основі правил (демо, без ШІ-моделі). Кожен пункт посилається на "
    "первинні записи — перевіряйте їх перед клінічними рішеннями.",
    "Rule-based automatic summary (demo, no AI model). Every item links to its source records — "
    "verify them before making clinical decisions."};

// By Department value.
constexpr std::array<Phrase, 6> kDepartments{{
    {"Приймальне відділення", "Emergency department"},
    {"Терапевтичне відділення", "Internal medicine"},
    {"Хірургічне відділення", "Surgery"},
    {"Травматологічне відділення", "Trauma & orthopaedics"},
    {"Неврологічне відділення", "Neurology"},
    {"Педіатричне відділення", "Pediatrics"},
}};

// By EncounterClass value.
constexpr std::array<Phrase, 3> kEncounterStatus{{
    {"Амбулаторний візит", "Outpatient visit"},
    {"Госпіталізація", "Admitted"},
    {"У приймальному відділенні", "In the emergency department"},
}};

// By TriageCategory value.
struct TriageRow {
  Phrase text;
  // Becomes the severity of the key-facts item, so the category alone decides how prominent the
  // triage line is.
  SummarySeverity severity;
};
constexpr std::array<TriageRow, 4> kTriageCategories{{
    {{"невідкладний (червоний)", "immediate (red)"}, SummarySeverity::Critical},
    {{"відкладений (жовтий)", "delayed (yellow)"}, SummarySeverity::Warning},
    {{"легкий (зелений)", "minor (green)"}, SummarySeverity::Info},
    {{"очікувальний (чорний)", "expectant (black)"}, SummarySeverity::Critical},
}};

// By Severity value.
constexpr std::array<Phrase, 3> kAllergySeverity{{
    {"легка", "mild"},
    {"помірна", "moderate"},
    {"тяжка", "severe"},
}};

// By SummarySectionKind value; an empty placeholder means none is given.
struct SectionRow {
  Phrase title;
  // Only the Ukrainian half is tested for emptiness in build, so a placeholder needs both halves
  // filled in.
  Phrase placeholder;
};
// Key facts needs no placeholder because it holds at least the person and blood group lines.
// Recent entries has none either, so without notes that section is listed with no items.
constexpr std::array<SectionRow, 6> kSections{{
    {{"Ключові відомості", "Key facts"}, {}},
    {{"Алергії", "Allergies"}, {"Алергії не зафіксовано", "No allergies recorded"}},
    {{"Активні проблеми", "Active problems"},
     {"Активних проблем не зафіксовано", "No active problems recorded"}},
    {{"Ліки", "Medications"}, {"Активних призначень немає", "No active medications"}},
    {{"Динаміка показників", "Trends"}, {"Показників ще немає", "No measurements yet"}},
    {{"Останні записи", "Recent entries"}, {}},
}};

// The trend lines, in the order they are listed.
constexpr std::array<std::string_view, 12> kTrendCodes{"8480-6", "8867-4",  "59408-5", "8310-5",
                                                       "718-7",  "6690-2",  "1988-5",  "14749-6",
                                                       "4548-4", "14682-9", "2823-3",  "6301-6"};

// A newest value strictly below `low` or strictly above `high` is critical.
struct CriticalLimit {
  std::string_view code;
  // A missing bound means that side is never critical.
  std::optional<double> low;
  std::optional<double> high;
};
constexpr std::array<CriticalLimit, 9> kCriticalLimits{{
    {"8480-6", 90.0, 180.0},
    {"8867-4", 45.0, 130.0},
    {"59408-5", 90.0, std::nullopt},
    {"8310-5", std::nullopt, 39.5},
    {"718-7", 80.0, std::nullopt},
    {"14749-6", 3.0, 20.0},
    {"14682-9", std::nullopt, 300.0},
    {"2823-3", 3.0, 5.5},
    {"6301-6", std::nullopt, 4.0},
}};

// The limits themselves are not critical: for 8480-6 a value of 90 passes and 89 is critical, 180
// passes and 181 is critical. The first row with the code decides, so a second row for the same
// code would have no effect. Codes without a row, such as 6690-2, are never critical.
bool is_critical_value(std::string_view code, double value) {
  for (const auto& limit : kCriticalLimits) {
    if (limit.code != code) continue;
    return (limit.low && value < *limit.low) || (limit.high && value > *limit.high);
  }
  return false;
}

// Null when the entry holds another record type. The pointer refers into the entry, so it is valid
// only as long as the input is.
template <class T>
const T* record_as(const CurrentRecord& entry) {
  return std::get_if<T>(&entry.record);
}

// The age in full years on the UTC date of `now`.
std::int64_t age_on(hv::CivilDate birth, hv::CivilDate today) {
  std::int64_t age = std::int64_t{today.year} - birth.year;
  // Month and day are compared as a pair, month first. Born 2000-06-15 and seen on 2024-06-14, the
  // difference of 24 drops to 23; a day later it stays 24. Someone born on 29 February turns a
  // year older on 1 March in a common year.
  if (std::pair{today.month, today.day} < std::pair{birth.month, birth.day}) --age;
  return age;
}

// Relies on the SummarySeverity values growing with urgency. The stable sort keeps items of equal
// severity in record order, so the same input gives the same list.
void sort_by_severity_descending(std::vector<SummaryItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const SummaryItem& a, const SummaryItem& b) {
    return a.severity > b.severity;
  });
}

// The person and blood group lines come first and cite no record, since they are taken from the
// demographics. Triage and open encounters follow in the order of the input records and link to
// their entry.
std::vector<SummaryItem> key_facts(const SummaryInput& input, Language lang) {
  std::vector<SummaryItem> items;
  const domain::Demographics& patient = input.patient;
  const std::int64_t age = age_on(patient.birth_date, detail::utc_date(input.now));
  Phrase who = kPatient;
  // Age is tested before sex, so a patient of 17 is shown as a child whatever the recorded sex; a
  // sex that is neither Female nor Male leaves the neutral word.
  if (age < 18) {
    who = kChild;
  } else if (patient.sex == domain::Sex::Female) {
    who = kFemale;
  } else if (patient.sex == domain::Sex::Male) {
    who = kMale;
  }
  const auto dept = static_cast<std::size_t>(patient.department);
  std::string person;
  person.append(who.in(lang)).append(", ").append(std::to_string(age)).append(" ");
  person.append(kAgeUnit.in(lang)).append(". ");
  // The enum value is used as a table index, so it is checked first. A department outside the
  // table is left out and the rest of the line is still written.
  if (dept < kDepartments.size()) person.append(kDepartments[dept].in(lang));
  person.append(".");
  items.push_back(SummaryItem{std::move(person), SummarySeverity::Info, {}});

  std::string blood;
  blood.append(kBloodGroup.in(lang)).append(": ");
  if (patient.blood_type) {
    domain::format_blood_type(*patient.blood_type, blood);
    items.push_back(SummaryItem{std::move(blood), SummarySeverity::Info, {}});
  } else {
    blood.append(kBloodUnknown.in(lang));
    // An unrecorded blood group is raised to a warning, while a known one is plain information.
    items.push_back(SummaryItem{std::move(blood), SummarySeverity::Warning, {}});
  }

  for (const auto& entry : input.records) {
    if (const auto* triage = record_as<domain::TriageAssessment>(entry)) {
      const auto cat = static_cast<std::size_t>(triage->category);
      // Without a table row there is neither wording nor severity, so the whole item is dropped.
      if (cat >= kTriageCategories.size()) continue;
      std::string text;
      text.append(kTriage.in(lang)).append(": ").append(kTriageCategories[cat].text.in(lang));
      text.append(" — ").append(triage->chief_complaint);
      items.push_back(
          SummaryItem{std::move(text), kTriageCategories[cat].severity, {entry.record_id}});
    } else if (const auto* encounter = record_as<domain::Encounter>(entry)) {
      // An encounter with an end is over; only ongoing stays count as key facts.
      if (encounter->end) continue;
      const auto cls = static_cast<std::size_t>(encounter->encounter_class);
      if (cls >= kEncounterStatus.size()) continue;
      std::string text;
      text.append(kEncounterStatus[cls].in(lang)).append(" ").append(kSince.in(lang));
      text.append(" ").append(format_summary_date(encounter->start, lang)).append(": ");
      text.append(encounter->reason);
      items.push_back(SummaryItem{std::move(text), SummarySeverity::Info, {entry.record_id}});
    }
  }
  return items;
}

std::vector<SummaryItem> allergies(const SummaryInput& input, Language lang) {
  std::vector<SummaryItem> items;
  for (const auto& entry : input.records) {
    const auto* allergy = record_as<domain::Allergy>(entry);
    if (allergy == nullptr) continue;
    std::string text = allergy->substance;
    text.append(" — ");
    // The item is written even without a recorded reaction, with a phrase that says so.
    text.append(allergy->reaction ? std::string_view(*allergy->reaction) : kNoReaction.in(lang));
    const auto sev = static_cast<std::size_t>(allergy->severity);
    text.append(" (");
    if (sev < kAllergySeverity.size()) text.append(kAllergySeverity[sev].in(lang));
    text.append(")");
    // The item's severity follows the criticality, not the severity printed in brackets: a mild
    // allergy with High criticality is listed as Critical, and a severe one without it as Warning.
    const SummarySeverity severity = allergy->criticality == domain::Criticality::High
                                         ? SummarySeverity::Critical
                                         : SummarySeverity::Warning;
    items.push_back(SummaryItem{std::move(text), severity, {entry.record_id}});
  }
  sort_by_severity_descending(items);
  return items;
}

// Lists active conditions in record order. They all carry the same severity, so no sort is needed.
std::vector<SummaryItem> problems(const SummaryInput& input, Language lang) {
  std::vector<SummaryItem> items;
  for (const auto& entry : input.records) {
    const auto* condition = record_as<domain::Condition>(entry);
    if (condition == nullptr || condition->clinical_status != domain::ClinicalStatus::Active) {
      continue;
    }
    std::string text = lang == Language::Uk ? condition->code.display : condition->code.display_en;
    text.append(" (").append(condition->code.code).append(")");
    items.push_back(SummaryItem{std::move(text), SummarySeverity::Info, {entry.record_id}});
  }
  return items;
}

// Keeps active medications only. Critical drugs get the high-alert prefix and Warning, the others
// Info, so the sort at the end moves the critical ones to the top.
std::vector<SummaryItem> medications(const SummaryInput& input, Language lang) {
  std::vector<SummaryItem> items;
  for (const auto& entry : input.records) {
    const auto* medication = record_as<domain::Medication>(entry);
    if (medication == nullptr || medication->status != domain::MedicationStatus::Active) continue;
    std::string text;
    if (medication->critical) text.append(kHighAlert.in(lang));
    text.append(medication->name).append(" ").append(medication->dose).append(", ");
    text.append(medication->frequency);
    items.push_back(
        SummaryItem{std::move(text),
                    medication->critical ? SummarySeverity::Warning : SummarySeverity::Info,
                    {entry.record_id}});
  }
  sort_by_severity_descending(items);
  return items;
}

// One measurement of a code, copied out of its record so that the points can be sorted by time
// without touching the input.
struct MeasurementPoint {
  hv::Timestamp effective_at;
  hv::Uuid record_id;
  double value = 0.0;
  std::optional<domain::RangeInterpretation> interpretation;
};

// Writes at most one line per code, in the order of kTrendCodes. For each code it collects the
// matching observations, sorts them by time and compares the oldest with the newest; the points
// between them do not affect the text.
std::vector<SummaryItem> trends(const SummaryInput& input, Language lang) {
  std::vector<SummaryItem> items;
  for (const std::string_view code : kTrendCodes) {
    const domain::CatalogObservation* row = domain::find_loinc_code(code);
    // The catalog row supplies the name, unit and number of decimals, so a code without one cannot
    // be shown.
    if (row == nullptr) continue;
    std::vector<MeasurementPoint> points;
    for (const auto& entry : input.records) {
      const auto* observation = record_as<domain::Observation>(entry);
      if (observation == nullptr || observation->code.code != code) continue;
      points.push_back(MeasurementPoint{observation->effective_at, entry.record_id,
                                        observation->value,
                                        domain::interpret_observation_value(*observation)});
    }
    if (points.empty()) continue;
    // Sorted by when the measurement applies, not by when it was recorded. Points with equal times
    // keep their input order, so the later entry counts as the newest.
    std::stable_sort(points.begin(), points.end(),
                     [](const MeasurementPoint& a, const MeasurementPoint& b) {
                       return a.effective_at < b.effective_at;
                     });
    const MeasurementPoint& first = points.front();
    const MeasurementPoint& last = points.back();
    const std::string_view unit = domain::localize_unit(row->unit, lang == Language::Uk);

    std::string text(lang == Language::Uk ? row->uk : row->en);
    text.append(": ");
    std::vector<hv::Uuid> sources;
    if (points.size() == 1) {
      text.append(format_decimal(lang, last.value, row->decimals)).append(" ").append(unit);
      sources.push_back(last.record_id);
    } else {
      std::string_view arrow = "→";
      // Changes within 5 percent of the first value count as steady: from 100, a last value of 103
      // keeps the flat arrow, 106 gives up and 94 gives down. The unrounded values are compared,
      // so two numbers that print alike can still show a direction.
      if (last.value > first.value * 1.05) {
        arrow = "↑";
      } else if (last.value < first.value * 0.95) {
        arrow = "↓";
      }
      text.append(format_decimal(lang, first.value, row->decimals)).append(" → ");
      text.append(format_decimal(lang, last.value, row->decimals)).append(" ").append(unit);
      text.append(" (").append(arrow).append(")");
      // Only the two values printed are cited as sources.
      sources.push_back(first.record_id);
      sources.push_back(last.record_id);
    }
    SummarySeverity severity = SummarySeverity::Info;
    // An empty interpretation equals neither side, so such a value gets no range note and stays
    // Info here.
    if (last.interpretation == domain::RangeInterpretation::Below) {
      text.append(kBelowRange.in(lang));
      severity = SummarySeverity::Warning;
    } else if (last.interpretation == domain::RangeInterpretation::Above) {
      text.append(kAboveRange.in(lang));
      severity = SummarySeverity::Warning;
    }
    // With an empty unit a single value ends in the space written before the unit; this removes
    // it.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
      text.pop_back();
    }
    // Comes after the range check so that it overrides Warning. It depends on the newest value
    // alone, so a line can be Critical without a range note.
    if (is_critical_value(code, last.value)) severity = SummarySeverity::Critical;
    items.push_back(SummaryItem{std::move(text), severity, std::move(sources)});
  }
  return items;
}

std::vector<SummaryItem> recent(const SummaryInput& input, Language lang) {
  // Pointers into input.records, which avoids copying notes that will not be shown; the input must
  // not change while they are in use.
  std::vector<const CurrentRecord*> notes;
  for (const auto& entry : input.records) {
    if (record_as<domain::ClinicalNote>(entry) != nullptr) notes.push_back(&entry);
  }
  std::stable_sort(notes.begin(), notes.end(), [](const CurrentRecord* a, const CurrentRecord* b) {
    // Newest first by recording time; notes recorded at the same moment keep their input order.
    return a->recorded_at > b->recorded_at;
  });
  std::vector<SummaryItem> items;
  // At most the two newest notes are listed, by title and date without their body.
  for (std::size_t i = 0; i < notes.size() && i < 2; ++i) {
    // Cannot throw, because only entries holding a ClinicalNote were collected.
    const auto& note = std::get<domain::ClinicalNote>(notes[i]->record);
    std::string text = note.title;
    text.append(" (").append(format_summary_date(notes[i]->recorded_at, lang)).append(")");
    items.push_back(SummaryItem{std::move(text), SummarySeverity::Info, {notes[i]->record_id}});
  }
  return items;
}

}  // namespace

// The day is taken in UTC, so a time near midnight can show a different date from the local one. 5
// March 2024 reads 05.03.2024 in Ukrainian and 2024-03-05 otherwise.
std::string format_summary_date(hv::Timestamp t, Language language) {
  const hv::CivilDate date = detail::utc_date(t);
  char buf[32];
  if (language == Language::Uk) {
    std::snprintf(buf, sizeof buf, "%02u.%02u.%d", unsigned{date.day}, unsigned{date.month},
                  int{date.year});
  } else {
    std::snprintf(buf, sizeof buf, "%d-%02u-%02u", int{date.year}, unsigned{date.month},
                  unsigned{date.day});
  }
  return buf;
}

std::string format_decimal(Language language, double value, std::uint8_t decimals) {
  // The largest double has 309 digits before the point, so with a sign, the point and the
  // terminator there is room for 88 decimals; snprintf cuts off anything longer.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", int{decimals}, value);
  std::string text = buf;
  // Ukrainian uses a decimal comma: 36.66 with one decimal is rounded to 36.7 and becomes 36,7.
  if (language == Language::Uk) std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string RuleSummarizer::engine() const { return std::string(kEngine); }

// Adds no failure of its own: the result of build is wrapped as a success.
hv::Result<PatientSummary, SummaryError> RuleSummarizer::summarize(const SummaryInput& input,
                                                                   Language language) const {
  return build(input, language);
}

PatientSummary RuleSummarizer::build(const SummaryInput& input, Language language) {
  PatientSummary summary;
  summary.engine = std::string(kEngine);
  summary.language = language;
  // The order of these calls has to match both kSections and the SummarySectionKind values,
  // because the loop below uses one index for all three.
  std::array<std::vector<SummaryItem>, 6> items{
      key_facts(input, language),   allergies(input, language), problems(input, language),
      medications(input, language), trends(input, language),    recent(input, language)};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SectionRow& row = kSections[i];
    // A section that found nothing gets its placeholder as a single Info item without sources, so
    // readers can tell an empty result from an omitted section.
    if (items[i].empty() && !row.placeholder.uk.empty()) {
      items[i].push_back(
          SummaryItem{std::string(row.placeholder.in(language)), SummarySeverity::Info, {}});
    }
    summary.sections.push_back(SummarySection{static_cast<SummarySectionKind>(i),
                                              std::string(row.title.in(language)),
                                              std::move(items[i])});
  }
  summary.disclaimer = std::string(kDisclaimer.in(language));
  return summary;
}

}  // namespace hv::mock
