// The demo dataset generator. The order of the draws below is part of the
// dataset: it decides which random value each field gets, so a change of
// order changes every later patient. The golden digest test pins it.

#include "generator_internal.hpp"

#include <hv/domain/catalog.hpp>
#include <hv/domain/search.hpp>
#include <hv/domain/staff.hpp>

#include "civil.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace hv::mock::detail {

namespace {

using domain::ClinicalRecord;
using domain::Department;
using domain::EncounterClass;
using domain::Role;
using domain::StaffId;

// One row of the two staff tables below. The fields are views of string literals, which lets the
// tables be constexpr; make_demo_staff_member copies them into strings that the dataset owns.
struct StaffRow {
  std::string_view username;
  std::string_view display_name;
  Role role;
  // Empty for staff tied to no department. Such a row cannot match the department searches in
  // prepare_patient_context.
  std::optional<Department> department;
  // Empty for staff who cannot sign in; the member built from the row is then left without a
  // passphrase.
  std::optional<std::string_view> passphrase;
};

// The four accounts that can sign in to a demo vault.
constexpr std::array<StaffRow, 4> kFixedAccounts{{
    {"dr.koval", "Андрій Коваль", Role::Doctor, Department::InternalMedicine, "trial-medic1"},
    {"dr.melnyk", "Олександр Мельник", Role::Doctor, Department::Trauma, "trial-medic2"},
    {"nurse.bondar", "Ірина Бондар", Role::Nurse, Department::Emergency, "trial-nurse"},
    {"admin.tkachuk", "Ольга Ткачук", Role::Admin, std::nullopt, "trial-boss"},
}};

// Staff who author records but cannot sign in.
constexpr std::array<StaffRow, 9> kGeneratedStaff{{
    {"dr.shevchenko", "Сергій Шевченко", Role::Doctor, Department::Surgery, std::nullopt},
    {"nurse.kravchenko", "Наталія Кравченко", Role::Nurse, Department::Surgery, std::nullopt},
    {"dr.lysenko", "Марина Лисенко", Role::Doctor, Department::Neurology, std::nullopt},
    {"nurse.savchuk", "Тетяна Савчук", Role::Nurse, Department::Neurology, std::nullopt},
    {"dr.hnatiuk", "Оксана Гнатюк", Role::Doctor, Department::Pediatrics, std::nullopt},
    {"nurse.moroz", "Світлана Мороз", Role::Nurse, Department::Pediatrics, std::nullopt},
    {"dr.kovalenko", "Дмитро Коваленко", Role::Doctor, Department::Emergency, std::nullopt},
    {"nurse.poliakova", "Людмила Полякова", Role::Nurse, Department::InternalMedicine,
     std::nullopt},
    {"nurse.romaniuk", "Віктор Романюк", Role::Nurse, Department::Trauma, std::nullopt},
}};

// Texts of the records.
constexpr std::string_view kEncounterReasonFallback = "Огляд";
constexpr std::string_view kDoseIncrease = "Збільшення дози через недостатній ефект";
constexpr std::string_view kDoseDecrease = "Зменшення дози через побічні ефекти";
// amend_dose uses this reason for warfarin in place of the two general reasons above, whichever
// direction the dose changes.
constexpr std::string_view kWarfarinDose = "Корекція дози за рівнем МНВ";
constexpr std::string_view kEnteredInError = "Помилкове значення, вимірювання повторено";
// allergies() compares this text with the substance of the picked row, so it must stay equal to
// the entry in kAllergies. If the two drift apart, penicillin_allergy is never set and amoxicillin
// is no longer replaced.
constexpr std::string_view kPenicillin = "Пеніцилін";
// medications() matches this as a prefix, so a scenario name that goes on after the word is still
// recognised.
constexpr std::string_view kAmoxicillin = "Амоксицилін";

// Texts of the notes.
constexpr std::string_view kDiagnosisPending = "уточнюється";
constexpr std::string_view kConditionModerate = "середньої тяжкості";
constexpr std::string_view kConditionGood = "задовільний";
constexpr std::string_view kTitleOutpatient = "Консультативний огляд";
constexpr std::string_view kTitleInpatient = "Первинний огляд";
constexpr std::string_view kTitleEmergency = "Огляд у приймальному відділенні";
constexpr std::string_view kTitleProgress = "Щоденник лікаря";
constexpr std::string_view kTitleNursing = "Сестринський запис";
constexpr std::string_view kTitleDischarge = "Виписний епікриз";
constexpr std::string_view kTitleEmergencyConclusion = "Висновок приймального відділення";
constexpr std::string_view kTitleOutpatientConclusion = "Рекомендації";
constexpr std::string_view kRemarkNoComplaints = "Скарг активно не висловлює";
constexpr std::string_view kRemarkModeratePain = "Скаржиться на помірний біль";
// Begins with a space because it is appended straight after the full stop of the nursing text.
constexpr std::string_view kDressingRemark = " Пов'язка суха, без ознак кровотечі.";
// Begins with a line break because it is appended to a finished admission note as a new paragraph.
constexpr std::string_view kAddendum = "\nДоповнення: анамнез уточнено зі слів родичів.";
constexpr std::string_view kAddendumReason = "Уточнення анамнезу";
// Masculine form first, feminine second, as expand_gendered_text expects. It has to pass through
// that function before it goes into a note.
constexpr std::string_view kDischargeOpening = "{Пацієнт перебував|Пацієнтка перебувала}";

// One possible allergy. The weight is relative to the other rows and is handed to pick_weighted;
// the remaining fields are copied into the record unchanged.
struct AllergyRow {
  std::uint32_t weight;
  std::string_view substance;
  std::string_view reaction;
  domain::AllergyCategory category;
  domain::Severity severity;
  domain::Criticality criticality;
};

constexpr auto kMed = domain::AllergyCategory::Medication;
constexpr auto kEnv = domain::AllergyCategory::Environment;
constexpr auto kFood = domain::AllergyCategory::Food;
constexpr auto kMild = domain::Severity::Mild;
constexpr auto kModerate = domain::Severity::Moderate;
constexpr auto kSevere = domain::Severity::Severe;
constexpr auto kLow = domain::Criticality::Low;
constexpr auto kHigh = domain::Criticality::High;

// The weights add up to 37, so they need not be percentages. A row is picked by its position, so
// reordering or inserting rows changes which allergy a given draw selects.
constexpr std::array<AllergyRow, 12> kAllergies{{
    {8, "Пеніцилін", "Анафілаксія", kMed, kSevere, kHigh},
    {4, "Сульфаніламіди", "Висипання на шкірі", kMed, kModerate, kLow},
    {3, "Ібупрофен (НПЗП)", "Бронхоспазм", kMed, kModerate, kHigh},
    {3, "Йодовмісні контрастні речовини", "Кропив'янка", kMed, kModerate, kHigh},
    {2, "Метамізол натрію", "Агранулоцитоз в анамнезі", kMed, kSevere, kHigh},
    {2, "Прокаїн (новокаїн)", "Ангіоневротичний набряк", kMed, kSevere, kHigh},
    {2, "Цефалоспорини", "Висипання на шкірі", kMed, kMild, kLow},
    {3, "Латекс", "Контактний дерматит", kEnv, kMild, kLow},
    {2, "Бджолина отрута", "Анафілаксія", kEnv, kSevere, kHigh},
    {2, "Арахіс", "Анафілаксія", kFood, kSevere, kHigh},
    {2, "Курячі яйця", "Кропив'янка", kFood, kMild, kLow},
    {4, "Пилок амброзії", "Алергічний риніт", kEnv, kMild, kLow},
}};

// The department of each value of b (0..119), by the upper bound of its run.
constexpr std::array<std::pair<std::uint64_t, Department>, 6> kClassBounds{{
    {20, Department::Emergency},
    {50, Department::InternalMedicine},
    {68, Department::Surgery},
    {92, Department::Trauma},
    {106, Department::Neurology},
    {120, Department::Pediatrics},
}};

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kDaySecs = 86400;

// Falls back to the unshifted time when add_secs gives no result, so callers always get a
// timestamp and need no error path of their own.
hv::Timestamp plus_secs(hv::Timestamp t, std::int64_t secs) noexcept {
  return add_secs(t, secs).value_or(t);
}

// Nothing in the dataset may be dated after the configured present, so a time that is planned
// relative to the visit is cut back to `now`.
hv::Timestamp clamp_to(hv::Timestamp t, hv::Timestamp now) noexcept { return std::min(t, now); }

std::int64_t draw_signed(DemoRng& rng, std::int64_t lo, std::int64_t hi) {
  return rng.uniform_signed(lo, hi);
}

std::uint64_t draw(DemoRng& rng, std::uint64_t lo, std::uint64_t hi) { return rng.uniform(lo, hi); }

// Two is a minimum, not a limit: 7 gives "07" and 123 gives "123". The buffer has room for the 20
// digits of the largest 64-bit value.
std::string two_digits(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(value));
  return buf;
}

// The width is a minimum as well: 42 with width 5 gives "00042". Results longer than 31 characters
// would be cut by the buffer; the widths used here are 5, 6 and 10.
std::string zero_padded(std::uint64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(value));
  return buf;
}

// Rounds to the given number of decimals, so 36.62 with one decimal gives "36.6". printf takes the
// decimal mark from the C locale, which makes the note texts depend on the default locale staying
// in place.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Day, month, year with dots: 5 March 2024 becomes "05.03.2024". The braces widen the small fields
// for printf and would refuse to compile if a field type no longer fitted.
std::string note_date(hv::CivilDate date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%d", unsigned{date.day}, unsigned{date.month},
                int{date.year});
  return buf;
}

// An empty code means that the medication or lab series is not tied to a condition, so it passes.
// Other codes pass only if conditions() has already put them on the patient's list.
bool is_included(const PatientContext& context, std::string_view code) {
  return code.empty() ||
         std::find(context.included_conditions.begin(), context.included_conditions.end(), code) !=
             context.included_conditions.end();
}

// Turns a table row into a staff member with owned strings. Gives nothing when the username does
// not normalise, and build_demo_staff then leaves the row out.
std::optional<DemoStaffMember> make_demo_staff_member(const StaffRow& row, DemoRng& rng) {
  // Drawn before the username is checked, so a rejected row uses up the same random values as an
  // accepted one and the members after it keep their ids.
  const domain::StaffId id{rng.uuid_v4()};
  auto username = domain::normalize_username(row.username);
  if (!username) return std::nullopt;
  DemoStaffMember member;
  member.username = std::move(*username);
  member.display_name = std::string(row.display_name);
  member.id = id;
  member.role = row.role;
  member.department = row.department;
  if (row.passphrase) member.passphrase = std::string(*row.passphrase);
  return member;
}

// Building one patient: the context, the record list and the generator.
class PatientBuilder {
 public:
  // Keeps references only, so the context, the generator and the record list must outlive the
  // builder. The context is also written to: conditions() and allergies() leave results in it for
  // later steps.
  PatientBuilder(PatientContext& context, DemoRng& rng, std::vector<DemoRecord>& records)
      : m_ctx(context), m_rng(rng), m_records(records) {}

  // Adds a record whose only version is Created and returns its position. A position stays usable
  // when the vector grows, while a reference to the entry could dangle after the next push_back.
  std::size_t push_demo_record(ClinicalRecord record, const StaffId& author, hv::Timestamp at) {
    DemoRecord entry;
    entry.id = m_rng.uuid_v4();
    entry.versions.push_back(
        DemoRecordVersion{domain::Created{}, std::move(record), author, clamp_to(at, m_ctx.now)});
    m_records.push_back(std::move(entry));
    return m_records.size() - 1;
  }

  // Appends a later version to a record that push_demo_record has returned the position of; the
  // index is not checked. Callers pass times after the first version, which keeps the versions in
  // time order, though the clamp can make two of them equal.
  void add_version(std::size_t position, domain::Change change, ClinicalRecord record,
                   const StaffId& author, hv::Timestamp at) {
    m_records[position].versions.push_back(
        DemoRecordVersion{std::move(change), std::move(record), author, clamp_to(at, m_ctx.now)});
  }

  // Adds one measurement, forced into the plausible range of its catalog row and rounded to that
  // row's precision. An unknown code or a failed build returns before the record id and the
  // correction chance are drawn, so it also shifts the random values that follow.
  void add_demo_observation(std::string_view code, double value, hv::Timestamp at,
                            const StaffId& author) {
    const domain::CatalogObservation* row = domain::find_loinc_code(code);
    if (row == nullptr) return;
    value = std::clamp(value, row->plausible.low, row->plausible.high);
    // With one decimal the scale is 10: 36.678 becomes 366.78, rounds to 367 and ends as 36.7.
    const double scale = std::pow(10.0, row->decimals);
    value = std::round(value * scale) / scale;
    // The measurement carries `at` as given; only the version time is clamped by push_demo_record.
    // Callers therefore clamp a time that could lie after `now` themselves.
    auto observation = domain::build_catalog_observation(code, value, at);
    if (!observation) return;
    const ClinicalRecord record{*observation};
    const std::size_t position = push_demo_record(record, author, at);
    // About one measurement in 25 is marked as entered in error 15 to 60 minutes later. The second
    // version repeats the same content; only the change and the time differ.
    if (m_rng.chance(0.04)) {
      const auto minutes = static_cast<std::int64_t>(draw(m_rng, 15, 60));
      add_version(position, domain::EnteredInError{std::string(kEnteredInError)}, record, author,
                  plus_secs(at, minutes * kMinute));
    }
  }

  // The order is a dependency as well as a draw order. conditions() fills included_conditions,
  // which medications, both laboratory steps and the notes read, and allergies() must set
  // penicillin_allergy before medications are chosen.
  void build() {
    encounter_and_triage();
    conditions();
    allergies();
    medications();
    vital_signs();
    height_and_weight();
    laboratory();
    history_laboratory();
    notes();
  }

 private:
  const DemoScenario& scenario() const { return *m_ctx.scenario; }
  // A time given in seconds from the start of the visit, not yet clamped: at(600) is ten minutes
  // in.
  hv::Timestamp at(std::int64_t secs) const { return plus_secs(m_ctx.start, secs); }
  // The moment up to which repeated events may be planned: the end of a finished encounter, or
  // `now` while it is still open.
  hv::Timestamp limit() const { return m_ctx.end ? std::min(m_ctx.now, *m_ctx.end) : m_ctx.now; }

  void encounter_and_triage() {
    domain::Encounter encounter;
    encounter.encounter_class = scenario().encounter_class;
    encounter.department = m_ctx.department;
    encounter.start = m_ctx.start;
    encounter.end = m_ctx.end;
    // The reason comes from the first condition the scenario lists, before conditions() has drawn
    // anything. It is therefore the same for all patients of a scenario, even those who do not end
    // up with that condition.
    const domain::CatalogCondition* first =
        scenario().conditions.empty() ? nullptr
                                      : domain::find_icd10_code(scenario().conditions[0].code);
    encounter.reason = std::string(first != nullptr ? first->uk : kEncounterReasonFallback);
    push_demo_record(std::move(encounter), m_ctx.doctor, at(600));

    if (const auto& triage = scenario().triage) {
      domain::TriageAssessment record;
      record.category = triage->category;
      record.chief_complaint = std::string(triage->chief_complaint);
      if (triage->mechanism) record.mechanism = std::string(*triage->mechanism);
      // Never after `now`, also for a visit that began less than five
      // minutes ago.
      record.assessed_at = clamp_to(at(300), m_ctx.now);
      push_demo_record(std::move(record), m_ctx.triage_nurse, at(300));
    }
  }

  void conditions() {
    for (const ScenarioCondition& candidate : scenario().conditions) {
      // Each condition is drawn on its own, so a patient may get several, or none if no
      // probability is certain.
      if (!m_rng.chance(candidate.probability)) continue;
      auto coding = domain::lookup_icd10_coding(candidate.code);
      if (!coding) continue;
      domain::Condition condition;
      condition.code = std::move(*coding);
      condition.clinical_status = candidate.status;
      // Two zero bounds mark a condition that began with this visit. Its onset is the visit date
      // and no year, month or day is drawn.
      if (candidate.years_min == 0 && candidate.years_max == 0) {
        condition.onset = utc_date(m_ctx.start);
      } else {
        const auto years =
            static_cast<std::int64_t>(draw(m_rng, candidate.years_min, candidate.years_max));
        const std::int64_t age = m_ctx.age;
        // The years since onset are capped at the patient's age, but at least 1. With today in
        // 2024, age 40 and 5 years the onset year is 2019; with age 4 and 10 years it is 2020.
        std::int64_t year = m_ctx.today.year - std::min(years, std::max<std::int64_t>(age, 1));
        // Keeps the onset from falling before the year of today minus age. This matters for age 0:
        // the cap above still allows one year back, 2023, and this line lifts it to 2024.
        year = std::max(year, std::int64_t{m_ctx.today.year} - age);
        const auto month = static_cast<std::uint8_t>(m_rng.below(12) + 1);
        // Days stop at 28, so the date exists in every month, February included.
        const auto day = static_cast<std::uint8_t>(m_rng.below(28) + 1);
        const hv::CivilDate onset{static_cast<std::int32_t>(year), month, day};
        // When the onset year is the current one, the drawn day may still lie ahead. The onset is
        // then left empty and the condition is kept.
        if (onset <= m_ctx.today) condition.onset = onset;
      }
      // Listed only after both the chance and the catalog lookup have succeeded, in scenario
      // order. The first entry becomes the diagnosis named in the notes.
      m_ctx.included_conditions.push_back(candidate.code);
      push_demo_record(std::move(condition), m_ctx.doctor, at(2400));
    }
  }

  void allergies() {
    // About a third of patients have allergies at all; the others leave here after a single draw.
    if (!m_rng.chance(0.32)) return;
    const int n = m_rng.chance(0.2) ? 2 : 1;
    std::array<std::uint32_t, kAllergies.size()> weights{};
    for (std::size_t i = 0; i < kAllergies.size(); ++i) weights[i] = kAllergies[i].weight;
    std::vector<std::size_t> chosen;
    for (int i = 0; i < n; ++i) {
      const std::size_t pick = m_rng.pick_weighted(weights);
      // Both picks are made from the full table, so the second can repeat the first. The repeat is
      // dropped and the patient has one allergy instead of two.
      if (std::find(chosen.begin(), chosen.end(), pick) == chosen.end()) chosen.push_back(pick);
    }
    for (const std::size_t pick : chosen) {
      const AllergyRow& row = kAllergies[pick];
      if (row.substance == kPenicillin) m_ctx.penicillin_allergy = true;
      push_demo_record(domain::Allergy{std::string(row.substance), row.category,
                                       std::string(row.reaction), row.severity, row.criticality},
                       m_ctx.doctor, at(1800));
    }
  }

  // Chooses from the scenario's medications those whose condition the patient has. The condition
  // is tested before the chance, so an excluded medication uses no random value.
  void medications() {
    const hv::CivilDate start_date = utc_date(m_ctx.start);
    for (const ScenarioMedication& candidate : scenario().medications) {
      if (!is_included(m_ctx, candidate.condition)) continue;
      if (!m_rng.chance(candidate.probability)) continue;
      domain::Medication medication;
      medication.name = std::string(candidate.name);
      medication.dose = std::string(candidate.dose);
      medication.frequency = std::string(candidate.frequency);
      medication.route = candidate.route;
      medication.critical = candidate.critical;
      if (!candidate.indication.empty()) medication.indication = std::string(candidate.indication);
      // A patient with the penicillin allergy gets azithromycin in place of amoxicillin. Name,
      // frequency and dose change together, with a dose by body weight under 18; route, indication
      // and the critical flag stay as the scenario gives them.
      if (m_ctx.penicillin_allergy && medication.name.starts_with(kAmoxicillin)) {
        medication.name = "Азитроміцин";
        medication.frequency = "1 раз на добу, 3 дні";
        medication.dose = m_ctx.age < 18 ? "10 мг/кг" : "500 мг";
      }
      // Long-term medication began 60 to 1500 days before the visit. The rest starts on the day of
      // the visit and draws nothing here.
      if (candidate.chronic) {
        medication.start =
            days_before(start_date, static_cast<std::int64_t>(draw(m_rng, 60, 1500)));
      } else {
        medication.start = start_date;
      }
      // Only a short course in a finished encounter gets an end date, and the status follows from
      // it. Long-term medication stays active after discharge.
      if (!candidate.chronic && m_ctx.end) medication.end = utc_date(*m_ctx.end);
      medication.status =
          medication.end ? domain::MedicationStatus::Stopped : domain::MedicationStatus::Active;
      // Entered one to three hours after the start of the visit; push_demo_record cuts the time
      // back if the visit is more recent than that.
      const hv::Timestamp time = at(static_cast<std::int64_t>(draw(m_rng, 60, 180)) * kMinute);
      // Passed as a copy, because amend_dose may still need the original medication.
      const std::size_t position = push_demo_record(medication, m_ctx.doctor, time);
      if (m_rng.chance(0.12)) amend_dose(position, medication, time);
    }
  }

  // Adds a version with a changed dose: warfarin is multiplied by 1.5, other drugs are doubled or
  // halved by a coin toss. Warfarin skips the toss, so it uses one random value less.
  void amend_dose(std::size_t position, const domain::Medication& medication, hv::Timestamp time) {
    std::string_view reason;
    double factor = 1.0;
    if (medication.name == "Варфарин") {
      reason = kWarfarinDose;
      factor = 1.5;
    } else if (m_rng.coin()) {
      reason = kDoseIncrease;
      factor = 2.0;
    } else {
      reason = kDoseDecrease;
      factor = 0.5;
    }
    auto dose = scale_dose_text(medication.dose, factor);
    // A dose text without a readable number leaves the record as it was. The coin has been tossed
    // by then, but the delay has not been drawn.
    if (!dose) return;
    domain::Medication amended = medication;
    amended.dose = std::move(*dose);
    // The change follows the first entry by 1440 to 4320 minutes, which is one to three days.
    const auto minutes = static_cast<std::int64_t>(draw(m_rng, 1440, 4320));
    add_version(position, domain::Amended{std::string(reason)}, std::move(amended), m_ctx.doctor,
                plus_secs(time, minutes * kMinute));
  }

  // Plans the measuring times first, then moves each vital sign along its trend over them. An
  // outpatient has one set of readings, an inpatient one every 12 hours up to 16, an emergency
  // patient one every 2 hours up to 6.
  void vital_signs() {
    const hv::Timestamp t0 = at(900);
    std::vector<hv::Timestamp> times{clamp_to(t0, m_ctx.now)};
    std::int64_t interval = 0;
    std::size_t max_times = 1;
    if (scenario().encounter_class == EncounterClass::Inpatient) {
      interval = 43200;
      max_times = 16;
    } else if (scenario().encounter_class == EncounterClass::Emergency) {
      interval = 7200;
      max_times = 6;
    }
    if (interval > 0) {
      const hv::Timestamp lim = limit();
      hv::Timestamp t = plus_secs(t0, interval);
      while (t < lim && times.size() < max_times) {
        // The shift of up to 20 minutes is applied to a copy, while `t` moves on by the plain
        // interval, so shifts do not add up. Even at the two-hour interval neighbouring planned
        // times stay at least 80 minutes apart and in order.
        const std::int64_t shift = draw_signed(m_rng, -20, 20);
        times.push_back(clamp_to(plus_secs(t, shift * kMinute), m_ctx.now));
        t = plus_secs(t, interval);
      }
    }
    const std::size_t n = times.size();
    // Half-width of the random deviation for each vital sign. The order must match kVitalCodes and
    // the scenario's trends: two blood pressures, pulse, breathing rate, temperature, oxygen
    // saturation.
    static constexpr std::array<double, kVitalCount> kShift{6, 4, 5, 1.5, 0.2, 1};
    for (std::size_t k = 0; k < n; ++k) {
      // Runs from 0 at the first reading to 1 at the last. The maximum with 1 avoids 0/0 for a
      // single reading, which then takes the start of the trend. With five readings the third has
      // 0.5, so a trend from 38 to 37 gives 37.5 before the deviation.
      const double fraction =
          static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(n - 1, 1));
      std::array<double, kVitalCount> values{};
      // All six deviations are drawn before a measurement is stored. add_demo_observation draws
      // random values too, so merging this loop with the next would change the dataset.
      for (std::size_t v = 0; v < kVitalCount; ++v) {
        const Trend& trend = scenario().vitals[v];
        values[v] =
            trend.from + (trend.to - trend.from) * fraction + m_rng.real(-kShift[v], kShift[v]);
      }
      // Saturation is a percentage, and the deviation could otherwise lift it above 100.
      values[5] = std::min(values[5], 100.0);
      for (std::size_t v = 0; v < kVitalCount; ++v) {
        add_demo_observation(kVitalCodes[v], values[v], times[k], m_ctx.ward_nurse);
      }
    }
  }

  // One height and one weight per patient, 20 minutes into the visit. Adults get random values in
  // a range for their sex; up to 17 years both follow from the age without a draw.
  void height_and_weight() {
    const hv::Timestamp time = clamp_to(at(1200), m_ctx.now);
    double height = 0;
    double weight = 0;
    if (m_ctx.age > 17) {
      if (m_ctx.male) {
        height = m_rng.real(165, 192);
        weight = m_rng.real(62, 110);
      } else {
        height = m_rng.real(155, 178);
        weight = m_rng.real(50, 95);
      }
    } else {
      // A straight line by age in centimetres, with weight in kilograms below it: 10 years gives
      // 135 and 35, and age 0 gives 75 and 9.
      height = 6.0 * m_ctx.age + 75.0;
      weight = 2.6 * m_ctx.age + 9.0;
    }
    add_demo_observation("8302-2", height, time, m_ctx.ward_nurse);
    add_demo_observation("29463-7", weight, time, m_ctx.ward_nurse);
  }

  // Takes the first sample 90 minutes into the visit, and for inpatients up to three more. The
  // times are drawn once, before the series, so all of them share the same sampling moments.
  void laboratory() {
    std::vector<hv::Timestamp> times{at(5400)};
    if (scenario().encounter_class == EncounterClass::Inpatient) {
      const hv::Timestamp lim = limit();
      // 178200 seconds are two days and 90 minutes, so the second sample falls at the same time of
      // day as the first.
      hv::Timestamp t = at(178200);
      while (t < lim && times.size() < 4) {
        times.push_back(t);
        // The gap is drawn after each added sample, even when the loop ends right after it. Moving
        // the draw or skipping the last one would shift all later random values.
        t = plus_secs(t, static_cast<std::int64_t>(draw(m_rng, 2, 3)) * kDaySecs);
      }
    }
    const std::size_t n = times.size();
    for (const LabSeries& series : scenario().labs) {
      if (!is_included(m_ctx, series.condition)) continue;
      for (std::size_t k = 0; k < n; ++k) {
        const double fraction =
            static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(n - 1, 1));
        // The same straight line as for the vital signs, with a deviation of up to the series' own
        // noise either way.
        const double value = series.from + (series.to - series.from) * fraction +
                             m_rng.real(-series.noise, series.noise);
        add_demo_observation(series.code, value, clamp_to(times[k], m_ctx.now), m_ctx.doctor);
      }
    }
  }

  // Adds eight earlier results for each series that applies, from about two years to about three
  // months before the visit, oldest first.
  void history_laboratory() {
    for (const LabSeries& series : scenario().history_labs) {
      if (!is_included(m_ctx, series.condition)) continue;
      for (std::int64_t k = 0; k < 8; ++k) {
        const auto jitter = static_cast<std::int64_t>(m_rng.below(10));
        // For k = 0 the sample lies 8 * 91 = 728 days before the visit, for k = 7 it lies 91 days
        // before, each moved back by a further 0 to 9 days. That is far less than the 91-day step,
        // so the order holds.
        const hv::Timestamp time = plus_secs(m_ctx.start, -((8 - k) * 91 + jitter) * kDaySecs);
        // Dividing by 7 makes the eighth value reach the end of the trend exactly, before the
        // deviation is added.
        const double value = series.from +
                             (series.to - series.from) * static_cast<double>(k) / 7.0 +
                             m_rng.real(-series.noise, series.noise);
        add_demo_observation(series.code, value, time, m_ctx.doctor);
      }
    }
  }

  // Names the first condition the patient actually received as "name (code)", or a placeholder
  // when none was drawn. conditions() must have run before.
  std::string diagnosis() const {
    if (m_ctx.included_conditions.empty()) return std::string(kDiagnosisPending);
    const std::string_view code = m_ctx.included_conditions.front();
    const domain::CatalogCondition* row = domain::find_icd10_code(code);
    std::string text(row != nullptr ? row->uk : std::string_view{});
    text.append(" (").append(code).append(")");
    return text;
  }

  // Writes the admission note, then progress and nursing notes for a longer stay, then a closing
  // note. The figures come from the scenario's trends, not from the stored measurements, so they
  // differ slightly from the recorded readings.
  void notes() {
    const DemoScenario& s = scenario();
    const EncounterClass cls = s.encounter_class;
    // By index: 0 and 1 are the blood pressures, 2 the pulse, 3 the breathing rate, 4 the
    // temperature, 5 the saturation. `from` is the state on arrival; the progress note takes the
    // mean of `from` and `to`.
    const auto& v = s.vitals;

    // Admission note.
    const bool moderate = (s.triage && s.triage->category == domain::TriageCategory::Immediate) ||
                          v[4].from > 38.0 || v[5].from < 93.0;
    std::string text = "Скарги: ";
    text.append(s.complaint)
        .append(".\nАнамнез: ")
        .append(expand_gendered_text(s.history, m_ctx.male));
    text.append(".\nОб'єктивно: загальний стан ");
    // Immediate triage, a temperature above 38.0 or a saturation below 93.0 is each enough for the
    // worse wording. The bounds are strict, so exactly 38.0 and 93.0 still count as good.
    text.append(moderate ? kConditionModerate : kConditionGood);
    text.append(". АТ ").append(fixed(v[0].from, 0)).append("/").append(fixed(v[1].from, 0));
    text.append(" мм рт. ст., ЧСС ").append(fixed(v[2].from, 0));
    text.append("/хв, ЧД ").append(fixed(v[3].from, 0));
    text.append("/хв, SpO₂ ").append(fixed(v[5].from, 0));
    text.append("%, t ").append(fixed(v[4].from, 1));
    text.append(" °C.\nДіагноз: ")
        .append(diagnosis())
        .append(".\nПлан: ")
        .append(s.plan)
        .append(".");
    domain::ClinicalNote admission;
    // Outpatient visits share the Admission type with inpatient stays; the title chosen next is
    // what tells them apart.
    admission.note_type =
        cls == EncounterClass::Emergency ? domain::NoteType::Triage : domain::NoteType::Admission;
    admission.title = std::string(cls == EncounterClass::Outpatient  ? kTitleOutpatient
                                  : cls == EncounterClass::Inpatient ? kTitleInpatient
                                                                     : kTitleEmergency);
    admission.text = std::move(text);
    const hv::Timestamp admission_time = at(3000);
    const std::size_t position = push_demo_record(admission, m_ctx.doctor, admission_time);
    // One admission note in twenty gets an addendum one to four hours later. The amended version
    // holds the full text again with the addition, not just the added line.
    if (m_rng.chance(0.05)) {
      domain::ClinicalNote amended = admission;
      amended.text.append(kAddendum);
      const auto minutes = static_cast<std::int64_t>(draw(m_rng, 60, 240));
      add_version(position, domain::Amended{std::string(kAddendumReason)}, std::move(amended),
                  m_ctx.doctor, plus_secs(admission_time, minutes * kMinute));
    }

    // Progress and nursing notes of a stay of more than a day so far.
    const hv::Timestamp lim = limit();
    if (cls == EncounterClass::Inpatient && at(kDaySecs) < lim) {
      // Whole seconds of the stay so far. One second is taken off when the nanoseconds have not
      // come round: from 10.2 s to 15.1 s the difference of 5 becomes 4.
      const std::int64_t elapsed =
          lim.secs - m_ctx.start.secs - (lim.nanos < m_ctx.start.nanos ? 1 : 0);
      // The middle of the stay, rounded down to a full minute by integer division: 100000 seconds
      // give 833 * 60 = 49980. Multiplying first would lose the rounding.
      const hv::Timestamp progress_time = at(elapsed / 120 * 60);
      std::string progress = "Стан з позитивною динамікою. ";
      progress.append(expand_gendered_text(s.progress, m_ctx.male));
      progress.append(". АТ ").append(fixed((v[0].from + v[0].to) / 2, 0)).append("/");
      progress.append(fixed((v[1].from + v[1].to) / 2, 0));
      progress.append(" мм рт. ст., ЧСС ").append(fixed((v[2].from + v[2].to) / 2, 0));
      progress.append("/хв, t ").append(fixed((v[4].from + v[4].to) / 2, 1));
      progress.append(" °C. Лікування продовжено, переносить задовільно.");
      push_demo_record(domain::ClinicalNote{domain::NoteType::Progress, std::string(kTitleProgress),
                                            std::move(progress)},
                       m_ctx.doctor, progress_time);

      const std::string_view remark = m_rng.chance(0.6) ? kRemarkNoComplaints : kRemarkModeratePain;
      std::string nursing = "Виконано призначення лікаря. ";
      nursing.append(remark).append(". Показники життєвих функцій під контролем.");
      if (m_ctx.department == Department::Surgery || m_ctx.department == Department::Trauma) {
        nursing.append(kDressingRemark);
      }
      // Two hours after the progress note. That note lies at least 12 hours in, at the midpoint of
      // a stay of over a day, so the nursing note still falls inside the stay.
      push_demo_record(domain::ClinicalNote{domain::NoteType::Nursing, std::string(kTitleNursing),
                                            std::move(nursing)},
                       m_ctx.ward_nurse, plus_secs(progress_time, 7200));
    }

    // The closing note of an encounter that has ended.
    if (!m_ctx.end) return;
    domain::ClinicalNote closing;
    // Emergency and outpatient conclusions keep this type; the inpatient branch replaces it with
    // Discharge.
    closing.note_type = domain::NoteType::Consultation;
    std::string closing_text;
    if (cls == EncounterClass::Inpatient) {
      closing.note_type = domain::NoteType::Discharge;
      closing.title = std::string(kTitleDischarge);
      closing_text = expand_gendered_text(kDischargeOpening, m_ctx.male);
      closing_text.append(" на лікуванні з ").append(note_date(utc_date(m_ctx.start)));
      closing_text.append(" по ").append(note_date(utc_date(*m_ctx.end)));
      closing_text.append(" з діагнозом: ").append(diagnosis());
      // The progress text wholly in lower case, abbreviations included.
      closing_text.append(".\nПроведено: лікування згідно з призначеннями, ");
      closing_text.append(
          domain::normalize_search_text(expand_gendered_text(s.progress, m_ctx.male)));
      closing_text.append(".\nСтан при виписці задовільний.\nРекомендовано: ");
      closing_text.append(s.recommendations).append(".");
    } else if (cls == EncounterClass::Emergency) {
      closing.title = std::string(kTitleEmergencyConclusion);
      closing_text = expand_gendered_text(s.progress, m_ctx.male);
      closing_text.append(".\nРекомендовано: ").append(s.recommendations).append(".");
    } else {
      closing.title = std::string(kTitleOutpatientConclusion);
      closing_text = "Рекомендовано: ";
      closing_text.append(s.recommendations).append(".");
    }
    closing.text = std::move(closing_text);
    // Dated at the end of the encounter itself and signed by the same doctor as the other medical
    // notes.
    push_demo_record(std::move(closing), m_ctx.doctor, *m_ctx.end);
  }

  PatientContext& m_ctx;
  DemoRng& m_rng;
  std::vector<DemoRecord>& m_records;
};

// The subscriber number always starts with 000 and only its last four digits are random: a = 4 and
// b = 12 end the number in "000 04 12".
std::string random_phone_number(DemoRng& rng) {
  const std::uint8_t op = MOBILE_OPERATORS[rng.below(MOBILE_OPERATORS.size())];
  const std::uint64_t a = rng.below(100);
  const std::uint64_t b = rng.below(100);
  std::string phone = "+380 ";
  phone.append(two_digits(op)).append(" 000 ").append(two_digits(a)).append(" ");
  phone.append(two_digits(b));
  return phone;
}

// Draws the personal data in a fixed order from the sex, age and department already settled in the
// context. Optional parts that are skipped also skip their draws.
domain::Demographics draw_demographics(const PatientContext& ctx, DemoRng& rng) {
  domain::Demographics d;
  d.sex = ctx.male ? domain::Sex::Male : domain::Sex::Female;
  d.department = ctx.department;

  // Birth date.
  const auto month = static_cast<std::uint8_t>(rng.below(12) + 1);
  const auto day = static_cast<std::uint8_t>(rng.below(28) + 1);
  hv::CivilDate birth{ctx.today.year - ctx.age, month, day};
  // Only an age of 0 can put the date after today. With today 10 June 2024 a drawn 20 September
  // moves to 2023, and the child is still under one year old.
  if (birth > ctx.today) --birth.year;
  if (!is_valid_date(birth)) birth = ctx.today;
  d.birth_date = birth;

  // Names. A gendered family name is kept as its pair, so that a contact gets
  // the form of their own sex.
  std::optional<GenderedName> gendered;
  std::string_view common;
  // Exactly one of the two variables is filled. family_for relies on this: it reads the pair if
  // there is one and the common name otherwise.
  if (rng.chance(0.15)) {
    gendered = GENDERED_FAMILY_NAMES[rng.below(GENDERED_FAMILY_NAMES.size())];
  } else {
    common = COMMON_FAMILY_NAMES[rng.below(COMMON_FAMILY_NAMES.size())];
  }
  const auto family_for = [&](bool male) {
    return std::string(gendered ? (male ? gendered->masculine : gendered->feminine) : common);
  };
  d.family_name = family_for(ctx.male);
  d.given_name = std::string(ctx.male ? MALE_GIVEN_NAMES[rng.below(MALE_GIVEN_NAMES.size())]
                                      : FEMALE_GIVEN_NAMES[rng.below(FEMALE_GIVEN_NAMES.size())]);
  // Each entry holds both forms, so the draw is the same for either sex and only the form differs.
  const Patronymic& patronymic = PATRONYMICS[rng.below(PATRONYMICS.size())];
  d.patronymic = std::string(ctx.male ? patronymic.masculine : patronymic.feminine);

  // Identifiers, all marked as test data.
  std::string unzr = "TEST-";
  unzr.append(std::to_string(birth.year))
      .append(two_digits(birth.month))
      .append(two_digits(birth.day));
  // Birth date and a five-digit random number: 20 September 1994 with 42 gives
  // "TEST-19940920-00042".
  unzr.append("-").append(zero_padded(rng.below(100000), 5));
  const std::string rnokpp = "TEST-" + zero_padded(rng.below(10'000'000'000ULL), 10);
  // Built from the patient's position without a draw, so it is unique within a dataset: index 7
  // gives "TEST-MRN-100007".
  const std::string internal = "TEST-MRN-" + zero_padded(ctx.index + 100000, 6);
  d.identifiers = {{domain::IdentifierSystem::Unzr, std::move(unzr)},
                   {domain::IdentifierSystem::Rnokpp, rnokpp},
                   {domain::IdentifierSystem::Internal, internal}};

  // Address.
  const auto region_value = static_cast<std::uint32_t>(rng.below(90));
  // The last region is the fallback, so the pointer is valid even if no bound exceeds the drawn
  // value. REGIONS must not be empty.
  const Region* region = &REGIONS.back();
  for (const Region& r : REGIONS) {
    // `up_to` is an exclusive upper bound on a running total, so the first region with a bound
    // above the value wins and the table has to be in ascending order.
    if (region_value < r.up_to) {
      region = &r;
      break;
    }
  }
  std::string street(STREETS[rng.below(STREETS.size())]);
  street.append(", ").append(std::to_string(rng.uniform(1, 150)));
  if (rng.chance(0.6)) street.append(", кв. ").append(std::to_string(rng.uniform(1, 220)));
  d.address =
      domain::Address{std::string(region->oblast), std::string(region->city), std::move(street)};

  // Children under 14 have no phone of their own, and no random values are used for one.
  if (ctx.age >= 14) d.phone = random_phone_number(rng);

  // One patient in ten has no recorded blood type.
  if (rng.chance(0.9)) {
    const std::uint64_t value = rng.below(1000);
    using domain::BloodGroup;
    using domain::Rh;
    // `up_to` is again an exclusive bound on a running total, here out of 1000. A row's share is
    // the distance to the bound before it.
    struct BloodRow {
      std::uint64_t up_to;
      BloodGroup group;
      Rh rh;
    };
    // A value of 850 passes the first three rows and stops at 900, AB positive, whose share is 900
    // - 830 = 70 in 1000. The bounds must rise and end at 1000, so that each value from 0 to 999
    // finds a row.
    static constexpr std::array<BloodRow, 8> kBlood{{
        {320, BloodGroup::O, Rh::Positive},
        {680, BloodGroup::A, Rh::Positive},
        {830, BloodGroup::B, Rh::Positive},
        {900, BloodGroup::AB, Rh::Positive},
        {940, BloodGroup::O, Rh::Negative},
        {980, BloodGroup::A, Rh::Negative},
        {995, BloodGroup::B, Rh::Negative},
        {1000, BloodGroup::AB, Rh::Negative},
    }};
    for (const BloodRow& row : kBlood) {
      if (value < row.up_to) {
        d.blood_type = domain::BloodType{row.group, row.rh};
        break;
      }
    }
  }

  if (rng.chance(0.9)) {
    std::string_view relationship;
    bool contact_male = false;
    // The contact is the mother up to age 17. From 25 on it is a spouse of the other sex in 55
    // percent of cases. Everyone left over, including all aged 18 to 24, gets a brother or sister.
    if (ctx.age <= 17) {
      relationship = "мати";
    } else if (ctx.age >= 25 && rng.chance(0.55)) {
      relationship = ctx.male ? "дружина" : "чоловік";
      contact_male = !ctx.male;
    }
    if (relationship.empty()) {
      contact_male = rng.coin();
      relationship = contact_male ? "брат" : "сестра";
    }
    const std::string_view given = contact_male
                                       ? MALE_GIVEN_NAMES[rng.below(MALE_GIVEN_NAMES.size())]
                                       : FEMALE_GIVEN_NAMES[rng.below(FEMALE_GIVEN_NAMES.size())];
    // The contact shares the patient's family name, put into the form of the contact's own sex.
    std::string name = family_for(contact_male);
    name.append(" ").append(given);
    d.emergency_contact = domain::EmergencyContact{std::move(name), std::string(relationship),
                                                   random_phone_number(rng)};
  }
  return d;
}

}  // namespace

// Returns positions in DEMO_SCENARIOS in ascending order; prepare_patient_context builds its
// weights in the same order.
std::vector<std::size_t> select_scenarios_of_class(domain::Department department) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < DEMO_SCENARIOS.size(); ++i) {
    if (DEMO_SCENARIOS[i].department == department) rows.push_back(i);
  }
  return rows;
}

// Rejects amounts whose conversion to seconds would leave the supported range before multiplying,
// so the product cannot overflow. Both this case and a failed add_secs return the time unchanged.
// A negative amount moves forward.
hv::Timestamp minutes_before(hv::Timestamp t, std::int64_t minutes) noexcept {
  if (minutes > kMaxSecs / kMinute || minutes < -kMaxSecs / kMinute) return t;
  return add_secs(t, -minutes * kMinute).value_or(t);
}

// Assigns departments by position alone, without a draw, so patients come in blocks with fixed
// shares. Of 10 patients, index 2 gives 24, Internal Medicine, and index 9 gives 108, Pediatrics.
// The maximum with 1 keeps a count of 0 from dividing by zero.
domain::Department demo_patient_class(std::size_t index, std::size_t count) noexcept {
  const std::uint64_t b = std::uint64_t{120} * index / std::max<std::uint64_t>(count, 1);
  for (const auto& [up_to, department] : kClassBounds) {
    if (b < up_to) return department;
  }
  // Reached only when the index is not below the count, since a valid index gives at most 119.
  return Department::Pediatrics;
}

// The accounts that can sign in come first. prepare_patient_context takes the first match in this
// list, so they are preferred as authors in their own departments, and reordering the tables would
// reassign records.
std::vector<DemoStaffMember> build_demo_staff(DemoRng& rng) {
  std::vector<DemoStaffMember> staff;
  const auto add = [&](std::span<const StaffRow> rows) {
    for (const StaffRow& row : rows) {
      if (auto member = make_demo_staff_member(row, rng)) staff.push_back(std::move(*member));
    }
  };
  add(kFixedAccounts);
  add(kGeneratedStaff);
  return staff;
}

// Settles what the rest of a patient depends on: scenario, sex, age, start and end of the visit,
// and the responsible staff. `end` stays empty for an encounter that is still running.
PatientContext prepare_patient_context(domain::Department department, std::size_t index,
                                       std::span<const DemoStaffMember> staff, hv::Timestamp now,
                                       DemoRng& rng) {
  PatientContext ctx;
  ctx.department = department;
  ctx.index = index;
  ctx.now = now;

  const std::vector<std::size_t> rows = select_scenarios_of_class(department);
  std::vector<std::uint32_t> weights;
  weights.reserve(rows.size());
  for (const std::size_t row : rows) weights.push_back(DEMO_SCENARIOS[row].weight);
  // The pick is a position in `weights`, which runs parallel to `rows`, and is translated back to
  // a scenario here. The department needs at least one scenario, because `rows` is indexed without
  // a check.
  ctx.scenario_index = rows[rng.pick_weighted(weights)];
  ctx.scenario = &DEMO_SCENARIOS[ctx.scenario_index];
  const DemoScenario& s = *ctx.scenario;

  ctx.male = rng.chance(s.male_probability);
  ctx.age = static_cast<std::uint16_t>(rng.uniform(s.age_min, s.age_max));

  switch (s.encounter_class) {
    case EncounterClass::Outpatient: {
      const auto d = static_cast<std::int64_t>(rng.uniform(1, 60));
      const auto m = static_cast<std::int64_t>(rng.below(480));
      // One to 60 days ago plus up to eight hours. The visit lasts 40 minutes, so it is over
      // before `now`.
      ctx.start = minutes_before(now, d * 1440 + m);
      ctx.end = plus_secs(ctx.start, 2400);
      break;
    }
    case EncounterClass::Inpatient: {
      std::int64_t stay = static_cast<std::int64_t>(rng.uniform(s.stay_min, s.stay_max));
      // A stay of zero days would put start and end at the same moment, and would make the upper
      // bound of the draw for a running stay lower than its lower bound of 1.
      if (stay == 0) stay = 1;
      // About 30 percent are already discharged, one to 20 days ago, and the start is counted back
      // from the end. The others are still in the ward and began at most their planned stay, plus
      // under ten hours, ago.
      if (rng.chance(0.3)) {
        const auto a = static_cast<std::int64_t>(rng.uniform(1, 20));
        const auto m = static_cast<std::int64_t>(rng.below(600));
        const hv::Timestamp end = minutes_before(now, a * 1440 + m);
        ctx.end = end;
        ctx.start = minutes_before(end, stay * 1440);
      } else {
        const auto a = static_cast<std::int64_t>(rng.uniform(1, static_cast<std::uint64_t>(stay)));
        const auto m = static_cast<std::int64_t>(rng.below(600));
        ctx.start = minutes_before(now, a * 1440 + m);
      }
      break;
    }
    case EncounterClass::Emergency: {
      // For emergencies the scenario's stay bounds are hours, while for inpatients they are days.
      std::int64_t hours = static_cast<std::int64_t>(rng.uniform(s.stay_min, s.stay_max));
      if (hours == 0) hours = 1;
      const std::int64_t length = hours * 60;
      // About 40 percent have left, between 30 minutes and a day ago. The others are still present
      // and arrived their full length, plus up to 59 minutes, ago.
      if (rng.chance(0.4)) {
        const auto z = static_cast<std::int64_t>(rng.uniform(30, 1440));
        const hv::Timestamp end = minutes_before(now, z);
        ctx.end = end;
        ctx.start = minutes_before(end, length);
      } else {
        const auto m = static_cast<std::int64_t>(rng.below(60));
        ctx.start = minutes_before(now, length + m);
      }
      break;
    }
  }
  ctx.today = utc_date(now);

  // Returns the id of the first staff member in list order that meets the condition, or nothing.
  const auto first = [&](auto&& wanted) -> std::optional<StaffId> {
    for (const DemoStaffMember& member : staff) {
      if (wanted(member)) return member.id;
    }
    return std::nullopt;
  };
  // A doctor of the department, else the first doctor on the list, else a default id. The lookups
  // draw nothing, so changing them affects only authorship, not the random sequence.
  ctx.doctor = first([&](const DemoStaffMember& m) {
                 return m.role == Role::Doctor && m.department == department;
               }).value_or(first([](const DemoStaffMember& m) {
                             return m.role == Role::Doctor;
                           }).value_or(StaffId{}));
  // A department without a nurse has its ward records signed by the doctor; the triage nurse below
  // falls back to the ward nurse in the same way.
  ctx.ward_nurse = first([&](const DemoStaffMember& m) {
                     return m.role == Role::Nurse && m.department == department;
                   }).value_or(ctx.doctor);
  ctx.triage_nurse = first([](const DemoStaffMember& m) {
                       return m.role == Role::Nurse && m.department == Department::Emergency;
                     }).value_or(ctx.ward_nurse);
  return ctx;
}

// Draws the id, then the personal data, then the records. The context must be freshly prepared for
// each patient: the builder adds conditions and the allergy flag to it and does not reset them.
DemoPatient generate_demo_patient(PatientContext& context, DemoRng& rng) {
  DemoPatient patient;
  patient.id = rng.uuid_v4();
  patient.demographics = draw_demographics(context, rng);
  PatientBuilder(context, rng, patient.records).build();
  return patient;
}

// One generator runs through the staff and then the patients one after another, so an extra draw
// for one patient changes all that follow. A different count also moves the department blocks.
DemoDataset generate_demo_dataset_from(const DemoConfig& config, DemoRng& rng) {
  DemoDataset dataset;
  dataset.staff = build_demo_staff(rng);
  dataset.patients.reserve(config.count);
  for (std::size_t i = 0; i < config.count; ++i) {
    const Department department = demo_patient_class(i, config.count);
    PatientContext context = prepare_patient_context(department, i, dataset.staff, config.now, rng);
    dataset.patients.push_back(generate_demo_patient(context, rng));
  }
  return dataset;
}

// Replaces each "{masculine|feminine}" group by the form for the given sex: "{він|вона} спить"
// gives "він спить" for a man. Groups cannot be nested, since the first closing brace ends a
// group.
std::string expand_gendered_text(std::string_view text, bool male) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // An opening brace without a closing one is not a group, so the rest of the text is copied
      // as it stands, brace included.
      out.append(text.substr(open));
      break;
    }
    const std::string_view group = text.substr(open + 1, close - open - 1);
    const std::size_t bar = group.find('|');
    if (bar == std::string_view::npos) {
      // Without a bar there is nothing to choose, so the content appears for both sexes and only
      // the braces go.
      out.append(group);
    } else {
      out.append(male ? group.substr(0, bar) : group.substr(bar + 1));
    }
    i = close + 1;
  }
  return out;
}

// Multiplies the first number in the text and keeps everything around it: "2,5 мг" times 2 gives
// "5 мг". Later numbers are not changed. Gives nothing if there is no number or it cannot be read
// as a whole.
std::optional<std::string> scale_dose_text(std::string_view dose, double factor) {
  const std::size_t begin = dose.find_first_of("0123456789");
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = begin;
  while (end < dose.size() && ((dose[end] >= '0' && dose[end] <= '9') || dose[end] == ',')) ++end;
  std::string number(dose.substr(begin, end - begin));
  // The texts use a decimal comma, while from_chars accepts only a point.
  std::replace(number.begin(), number.end(), ',', '.');
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole run of digits and commas must form one number. "1,2,3" becomes "1.2.3", parsing
  // stops after "1.2", and the dose is refused instead of being half scaled.
  if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
  const double scaled = std::round(factor * value * 100.0) / 100.0;
  std::string text;
  if (scaled == std::floor(scaled)) {
    text = fixed(scaled, 0);
  } else {
    // 15 times 0.5 prints as "7.50", loses its trailing zero and becomes "7,5". A value that
    // reaches this branch has a non-zero decimal, so the stripping stops before the point.
    text = fixed(scaled, 2);
    while (!text.empty() && text.back() == '0') text.pop_back();
    std::replace(text.begin(), text.end(), '.', ',');
  }
  std::string out(dose.substr(0, begin));
  out.append(text).append(dose.substr(end));
  return out;
}

}  // namespace hv::mock::detail

namespace hv::mock {

// The public entry point. Seed, count and `now` from the configuration are the only inputs that
// vary, so equal configurations give equal datasets.
DemoDataset generate_demo_dataset(const DemoConfig& config) {
  detail::DemoRng rng(config.seed);
  DemoDataset dataset = detail::generate_demo_dataset_from(config, rng);
  // Has to stay after the last draw, which is made inside generate_demo_dataset_from.
  rng.wipe();
  return dataset;
}

}  // namespace hv::mock
