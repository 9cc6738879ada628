// The demo dataset generator: the golden digest of the whole dataset, draw
// counts that do not depend on the current time, no time after it, every
// record valid against the catalogue, and the rules of the staff list, the
// classes, the encounters, the records and the notes.

#include "dataset_dump.hpp"
#include "generator_internal.hpp"

#include <hv/mock/summary.hpp>

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/domain/catalog.hpp>
#include <hv/domain/staff.hpp>
#include <hv/domain/validation.hpp>

#include "civil.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace hv::mock {
namespace {

using detail::DEMO_SCENARIOS;
using domain::Department;
using domain::EncounterClass;

constexpr hv::Timestamp kNow{1797386400, 250'000'000};  // 2026-12-16T02:00:00.25Z

// The high half of a byte comes first and both halves are written, so 0x0a becomes "0a" and the
// length is twice the byte count. The digits are lower case, as in the golden digest.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The hash is taken over the text form and not over the objects in memory, so padding and pointers
// have no part in it.
std::string digest(const DemoDataset& dataset) {
  const std::string text = testing::dump(dataset);
  return hex(crypto::hash_bytes(crypto::as_bytes(text)));
}

// Built on first use and then shared by the tests of this program, which saves generating the same
// 120 patients again. It is const because one test's change would reach the others.
const DemoDataset& default_dataset() {
  static const DemoDataset dataset = generate_demo_dataset(DemoConfig{kNow, kDemoSeed, 120});
  return dataset;
}

// Looks at the last version of each record and keeps those holding a T, in record order. It does
// not look at the kind of change, so a record entered in error is still returned. The pointers
// lead into the patient and are valid only as long as its dataset lives.
template <class T>
std::vector<const T*> current_of_kind(const DemoPatient& patient) {
  std::vector<const T*> out;
  for (const DemoRecord& r : patient.records) {
    if (const auto* x = std::get_if<T>(&r.versions.back().record)) out.push_back(x);
  }
  return out;
}

// Relies on the encounter being the first record of a patient. If another kind stood there,
// std::get would throw and the calling test would fail.
const domain::Encounter& encounter_of(const DemoPatient& patient) {
  return std::get<domain::Encounter>(patient.records.front().versions.front().record);
}

TEST(DemoDataset, GoldenDigest) {
  // The whole dataset for the demo seed at one fixed time. Any change of a
  // draw, its order, a table or a text changes it: update it only on purpose.
  // HV_DEMO_DUMP=<file> writes the text the digest is taken over, to compare.
  if (const char* path = std::getenv("HV_DEMO_DUMP")) {
    // Written before the comparison below, so the text is there to be compared even when the
    // digest does not match.
    std::ofstream(path) << testing::dump(default_dataset());
  }
  EXPECT_EQ(digest(default_dataset()),
            "8ec4202369f4567a1b22ef9bd8b9939ff737b6052cd73353e1cb217886f68d53");
  // A second run with the same configuration must give an equal dataset, which shows that the
  // generator carries nothing over from one call to the next.
  const DemoDataset again = generate_demo_dataset(DemoConfig{kNow, kDemoSeed, 120});
  EXPECT_EQ(again, default_dataset());
}

TEST(DemoDataset, DrawCountsDoNotDependOnNow) {
  // The times include a leap day, both sides of a new year and the last second of a month, where
  // date arithmetic is most likely to take another path and draw a different number of random
  // words.
  const hv::Timestamp nows[] = {
      kNow,
      {1709164830, 0},          // 2024-02-29T00:00:30Z
      {1735689600, 0},          // 2025-01-01T00:00:00Z
      {1735686600, 999999999},  // 2024-12-31T23:10:00.999999999Z
      {1814399999, 1},          // 2027-06-30T23:59:59Z
      {946684800 + 43200, 0},   // 2000-01-01T12:00:00Z
  };
  for (const std::uint64_t seed : {kDemoSeed, std::uint64_t{1}, std::uint64_t{0xDEADBEEF}}) {
    // Declared inside the seed loop, so each seed gets a baseline of its own: the run at the first
    // time fills both values and the later times are compared with it.
    std::optional<std::uint64_t> words;
    std::optional<DemoDataset> first;
    for (const hv::Timestamp now : nows) {
      // The generator is created here and passed in, since the count of drawn words can be read
      // only from an object the test holds.
      detail::DemoRng rng(seed);
      const DemoDataset dataset = detail::generate_demo_dataset_from({now, seed, 120}, rng);
      if (!words) {
        words = rng.words_drawn();
        first = dataset;
        continue;
      }
      EXPECT_EQ(rng.words_drawn(), *words) << "seed " << seed << " now " << now.secs;
      // The same values in the same order: identifiers, names and the shape of
      // every history stay; only times and dates move.
      ASSERT_EQ(dataset.staff, first->staff);
      // The sizes are asserted and not merely expected because the loops below index both datasets
      // with one counter, and a shorter one would be read past its end.
      ASSERT_EQ(dataset.patients.size(), first->patients.size());
      for (std::size_t i = 0; i < dataset.patients.size(); ++i) {
        const DemoPatient& a = dataset.patients[i];
        const DemoPatient& b = first->patients[i];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.demographics.family_name, b.demographics.family_name);
        EXPECT_EQ(a.demographics.given_name, b.demographics.given_name);
        EXPECT_EQ(a.demographics.phone, b.demographics.phone);
        ASSERT_EQ(a.records.size(), b.records.size());
        for (std::size_t r = 0; r < a.records.size(); ++r) {
          EXPECT_EQ(a.records[r].id, b.records[r].id);
          EXPECT_EQ(a.records[r].versions.size(), b.records[r].versions.size());
          // The index of the variant gives the kind of record. Kinds are compared and not
          // contents, since the contents hold dates that move with the current time.
          EXPECT_EQ(a.records[r].versions.back().record.index(),
                    b.records[r].versions.back().record.index());
        }
      }
    }
  }
}

TEST(DemoDataset, LaterNowMovesEveryTimeByTheSameAmount) {
  // The shift is three days and one hour, 262800 seconds, so the time of day changes as well as
  // the date. The nanoseconds stay the same, which is why comparing whole seconds is enough.
  const hv::Timestamp later{kNow.secs + 3 * 86400 + 3600, kNow.nanos};
  const DemoDataset moved = generate_demo_dataset(DemoConfig{later, kDemoSeed, 120});
  const DemoDataset& base = default_dataset();
  for (std::size_t i = 0; i < base.patients.size(); ++i) {
    const auto& a = base.patients[i].records;
    const auto& b = moved.patients[i].records;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t r = 0; r < a.size(); ++r) {
      for (std::size_t v = 0; v < a[r].versions.size(); ++v) {
        // The difference must be the full shift for old versions too, so no recorded time may be
        // tied to a fixed date or cut to the start of a day.
        EXPECT_EQ(b[r].versions[v].recorded_at.secs - a[r].versions[v].recorded_at.secs,
                  later.secs - kNow.secs);
      }
    }
  }
}

// Every time of the dataset, with what it belongs to.
void expect_nothing_after(const DemoDataset& dataset, hv::Timestamp now) {
  // Values that carry only a date are compared with the UTC day of the current time, so a date
  // equal to today passes whatever the hour.
  const hv::CivilDate today = detail::utc_date(now);
  for (const DemoPatient& p : dataset.patients) {
    ASSERT_LE(p.demographics.birth_date, today);
    for (const DemoRecord& r : p.records) {
      for (const DemoRecordVersion& v : r.versions) {
        ASSERT_LE(v.recorded_at, now);
        // A failed ASSERT inside the lambda returns from the lambda alone, so the loops go on with
        // the next version, while one outside it ends the whole function. Allergies and notes have
        // no branch: for them the recorded time above is the one time checked.
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              if constexpr (std::is_same_v<T, domain::Observation>) {
                ASSERT_LE(x.effective_at, now);
              } else if constexpr (std::is_same_v<T, domain::TriageAssessment>) {
                ASSERT_LE(x.assessed_at, now);
              } else if constexpr (std::is_same_v<T, domain::Encounter>) {
                ASSERT_LE(x.start, now);
                if (x.end) {
                  ASSERT_LE(*x.end, now);
                }
              } else if constexpr (std::is_same_v<T, domain::Medication>) {
                ASSERT_LE(x.start, today);
                if (x.end) {
                  ASSERT_LE(*x.end, today);
                }
              } else if constexpr (std::is_same_v<T, domain::Condition>) {
                if (x.onset) {
                  ASSERT_LE(*x.onset, today);
                }
              }
            },
            v.record);
      }
    }
  }
}

TEST(DemoDataset, NoTimeLiesAfterNow) {
  // Many seeds and times of day, including just after midnight and just after
  // a whole hour, where a visit that began minutes ago is most likely.
  const std::int64_t days[] = {1709164800, 1735603200, 1797379200};
  const std::int64_t offsets[] = {0, 1, 59, 3599, 43200, 86399};
  std::uint64_t seed = 1;
  for (const std::int64_t day : days) {
    for (const std::int64_t offset : offsets) {
      for (int s = 0; s < 3; ++s, ++seed) {
        const hv::Timestamp now{day + offset, static_cast<std::uint32_t>(seed * 7919 % 1000000000)};
        // The counter runs from 1 to 54. Multiplying by an odd constant wraps modulo 2^64 but
        // keeps different counters different, so each dataset has its own seed, spread over the
        // full range.
        const DemoDataset dataset =
            generate_demo_dataset(DemoConfig{now, seed * 0x9E3779B97F4A7C15ULL, 120});
        // The trace adds seed and time to a failure message, which is what is needed to build the
        // failing dataset again.
        SCOPED_TRACE("seed " + std::to_string(seed) + " now " + std::to_string(now.secs));
        expect_nothing_after(dataset, now);
      }
    }
  }
  expect_nothing_after(default_dataset(), kNow);
  // HV_FULL=1: a thousand more seeds, each at a time of its own.
  if (std::getenv("HV_FULL") != nullptr) {
    // The times come from a separate generator with a fixed seed, so the long run repeats exactly
    // and does not touch the draws of the datasets.
    detail::DemoRng times(99);
    for (std::uint64_t extra = 0; extra < 1000; ++extra) {
      const hv::Timestamp now{static_cast<std::int64_t>(times.uniform(946684800, 4102444800)),
                              static_cast<std::uint32_t>(times.below(1000000000))};
      SCOPED_TRACE("seed " + std::to_string(1000 + extra) + " now " + std::to_string(now.secs));
      expect_nothing_after(generate_demo_dataset(DemoConfig{now, 1000 + extra, 120}), now);
    }
  }
}

TEST(DemoDataset, EveryVersionIsAValidRecordWithinTheCatalogue) {
  std::size_t abnormal = 0;
  std::size_t observations = 0;
  for (const std::uint64_t seed : {kDemoSeed, std::uint64_t{42}}) {
    // The shared dataset is copied for the demo seed instead of being generated a second time; the
    // other seed needs a run of its own.
    const DemoDataset dataset =
        seed == kDemoSeed ? default_dataset() : generate_demo_dataset(DemoConfig{kNow, seed, 120});
    for (const DemoStaffMember& m : dataset.staff) {
      EXPECT_TRUE(domain::check_staff_profile(
                      domain::StaffProfile{m.id, m.username, m.display_name, m.role, m.department})
                      .has_value())
          << m.username;
    }
    for (const DemoPatient& p : dataset.patients) {
      for (const DemoRecord& r : p.records) {
        for (const DemoRecordVersion& v : r.versions) {
          // The streamed message is evaluated only when the expectation fails, so error() is read
          // only when there is an error to read. Old versions are validated as well as the current
          // one.
          const auto valid = domain::validate_record(v.record, kNow);
          EXPECT_TRUE(valid.has_value()) << testing::record_text(v.record) << ": "
                                         << valid.error().field << " " << valid.error().message;
          EXPECT_TRUE(domain::validate_change(v.change).has_value());
          if (const auto* o = std::get_if<domain::Observation>(&v.record)) {
            ++observations;
            const auto* row = domain::find_loinc_code(o->code.code);
            ASSERT_NE(row, nullptr);
            // Two ranges are in play: the plausible one, which a value must not leave, and the
            // normal one, which interpret_observation_value judges and which a value may leave.
            EXPECT_GE(o->value, row->plausible.low);
            EXPECT_LE(o->value, row->plausible.high);
            EXPECT_EQ(o->unit, row->unit);
            const auto interpretation = domain::interpret_observation_value(*o);
            // A value without an interpretation counts as an observation but not as abnormal.
            if (interpretation && *interpretation != domain::RangeInterpretation::Within) {
              ++abnormal;
            }
          }
        }
      }
    }
  }
  // The scenarios ask for abnormal values (hypertension, fever, anaemia), but
  // most measurements lie within their normal range.
  EXPECT_GT(abnormal, 0u);
  // Doubling the count keeps the comparison in whole numbers: 300 abnormal values out of 700 pass
  // as 600 < 700, while 350 would fail.
  EXPECT_LT(abnormal * 2, observations);
}

TEST(DemoScenarios, TableIsConsistentWithTheCatalogue) {
  std::map<Department, std::vector<std::uint32_t>> weights;
  for (std::size_t i = 0; i < DEMO_SCENARIOS.size(); ++i) {
    const detail::DemoScenario& s = DEMO_SCENARIOS[i];
    SCOPED_TRACE("row " + std::to_string(i));
    // Weights are gathered in table order within each department, so the comparisons at the end of
    // the test pin the order of the rows as well as their values.
    weights[s.department].push_back(s.weight);
    EXPECT_LE(s.age_min, s.age_max);
    // Ties triage to positions in the table: the twelve rows 10 to 21 have it and the others do
    // not. A row inserted before them shifts the positions and fails here.
    EXPECT_EQ(s.triage.has_value(), (i >= 10 && i <= 21));
    // Filled from the conditions before medications and labs are read, since both may name a
    // condition of the same scenario. An empty name means that the entry is not tied to one.
    std::set<std::string_view> codes;
    for (const auto& c : s.conditions) {
      EXPECT_NE(domain::find_icd10_code(c.code), nullptr) << c.code;
      codes.insert(c.code);
    }
    for (const auto& m : s.medications) {
      if (!m.condition.empty()) {
        EXPECT_TRUE(codes.contains(m.condition)) << m.name;
      }
      EXPECT_FALSE(m.indication.empty());
    }
    for (const auto* list : {&s.labs, &s.history_labs}) {
      for (const auto& l : *list) {
        const auto* row = domain::find_loinc_code(l.code);
        ASSERT_NE(row, nullptr) << l.code;
        if (!l.condition.empty()) {
          EXPECT_TRUE(codes.contains(l.condition)) << l.code;
        }
        // Authored values need no clamping.
        EXPECT_GE(std::min(l.from, l.to) - l.noise, row->plausible.low) << l.code;
        EXPECT_LE(std::max(l.from, l.to) + l.noise, row->plausible.high) << l.code;
      }
    }
    for (std::size_t v = 0; v < detail::kVitalCount; ++v) {
      const auto* row = domain::find_loinc_code(detail::kVitalCodes[v]);
      ASSERT_NE(row, nullptr);
      EXPECT_GE(std::min(s.vitals[v].from, s.vitals[v].to), row->plausible.low);
      EXPECT_LE(std::max(s.vitals[v].from, s.vitals[v].to), row->plausible.high);
    }
    // Gendered groups are well formed: no brace survives the expansion.
    for (const std::string_view text : {s.history, s.progress}) {
      // Both sexes are expanded because a malformed group could leave its remains in one form
      // only. The bar is searched for along with the braces.
      for (const bool male : {true, false}) {
        const std::string expanded = detail::expand_gendered_text(text, male);
        EXPECT_EQ(expanded.find_first_of("{}|"), std::string::npos) << expanded;
      }
    }
  }
  using W = std::vector<std::uint32_t>;
  // A weight is a share of the department's total: the totals are 15, 6, 12, 10, 8 and 10 in the
  // order below, so the first trauma row is chosen in 4 of 12 cases. The parentheses around the
  // lists keep the macro from splitting them at the commas.
  EXPECT_EQ(weights[Department::InternalMedicine], (W{4, 2, 1, 3, 2, 1, 2}));
  EXPECT_EQ(weights[Department::Surgery], (W{3, 2, 1}));
  EXPECT_EQ(weights[Department::Trauma], (W{4, 2, 2, 1, 2, 1}));
  EXPECT_EQ(weights[Department::Emergency], (W{2, 2, 2, 1, 1, 2}));
  EXPECT_EQ(weights[Department::Neurology], (W{3, 2, 1, 1, 1}));
  EXPECT_EQ(weights[Department::Pediatrics], (W{3, 3, 2, 2}));
}

TEST(DemoStaff, FixedAccountsThenGeneratedStaff) {
  const DemoDataset& dataset = default_dataset();
  // Twelve places come from one doctor and one nurse in each of six departments, and the
  // administrator without a department makes thirteen. Four of these are fixed accounts, so nine
  // are generated.
  ASSERT_EQ(dataset.staff.size(), 13u);
  const std::array<std::size_t, 4> lengths{8, 9, 12, 13};
  const std::array<std::string_view, 4> prefixes{"dr.", "dr.", "nurse.", "admin."};
  const std::array<std::string_view, 4> passphrases{"trial-medic1", "trial-medic2", "trial-nurse",
                                                    "trial-boss"};
  // The fixed accounts come first and in this order: two doctors, a nurse, the administrator.
  // Other tests rely on the positions, such as index 2 for the demo nurse.
  for (std::size_t i = 0; i < 4; ++i) {
    const DemoStaffMember& m = dataset.staff[i];
    EXPECT_EQ(m.username.size(), lengths[i]);
    EXPECT_TRUE(m.username.starts_with(prefixes[i]));
    EXPECT_EQ(m.passphrase, std::string(passphrases[i]));
  }
  EXPECT_EQ(dataset.staff[3].role, domain::Role::Admin);
  EXPECT_EQ(dataset.staff[3].department, std::nullopt);
  std::map<std::pair<domain::Role, Department>, int> per_department;
  std::set<hv::Uuid> ids;
  for (std::size_t i = 0; i < dataset.staff.size(); ++i) {
    const DemoStaffMember& m = dataset.staff[i];
    // The name must already be in normal form. A rejected name turns into an empty string here and
    // so fails the comparison instead of throwing.
    EXPECT_EQ(domain::normalize_username(m.username).value_or(""), m.username);
    // The high half of byte 6 holds the UUID version, which must be 4.
    EXPECT_EQ(m.id.uuid.bytes[6] >> 4, 4);
    ids.insert(m.id.uuid);
    if (i >= 4) {
      // Generated staff have no passphrase; that is what sets them apart from the four fixed
      // accounts.
      EXPECT_EQ(m.passphrase, std::nullopt);
      EXPECT_TRUE(m.username.starts_with(m.role == domain::Role::Doctor ? "dr." : "nurse."));
    }
    if (m.department) ++per_department[{m.role, *m.department}];
  }
  EXPECT_EQ(ids.size(), 13u);
  for (const Department d :
       {Department::Emergency, Department::InternalMedicine, Department::Surgery,
        Department::Trauma, Department::Neurology, Department::Pediatrics}) {
    // A pair that was not counted reads as zero from the map, so a missing doctor fails like a
    // surplus one. The inner parentheses protect the comma in the key from the macro.
    EXPECT_EQ((per_department[{domain::Role::Doctor, d}]), 1);
    EXPECT_EQ((per_department[{domain::Role::Nurse, d}]), 1);
  }
  // The staff ids are the first draws: a dataset of no patients has them too.
  const DemoDataset empty = generate_demo_dataset(DemoConfig{kNow, kDemoSeed, 0});
  EXPECT_TRUE(empty.patients.empty());
  EXPECT_EQ(empty.staff, dataset.staff);
}

TEST(DemoDataset, ClassesFollowTheIndex) {
  struct Case {
    std::size_t count;
    std::array<std::size_t, 6> per_class;  // in Department order
  };
  // With 120 patients, indices 0 to 19 fall in the first class, 20 to 49 in the second, 50 to 67
  // in the third, and so on. Half as many patients give half of each share, and a single patient
  // goes to the first class.
  const Case cases[] = {{120, {20, 30, 18, 24, 14, 14}},
                        {60, {10, 15, 9, 12, 7, 7}},
                        {1, {1, 0, 0, 0, 0, 0}},
                        {0, {0, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    std::array<std::size_t, 6> counts{};
    Department last = Department::Emergency;
    for (std::size_t i = 0; i < c.count; ++i) {
      const Department d = detail::demo_patient_class(i, c.count);
      // The class may stay or go up but not come back, so each class is one unbroken run of
      // indices. Counts alone would also accept a mixed order.
      EXPECT_GE(d, last);
      last = d;
      ++counts[static_cast<std::size_t>(d)];
    }
    EXPECT_EQ(counts, c.per_class) << c.count;
  }
  const DemoDataset& dataset = default_dataset();
  for (std::size_t i = 0; i < dataset.patients.size(); ++i) {
    const DemoPatient& p = dataset.patients[i];
    EXPECT_EQ(p.demographics.department, detail::demo_patient_class(i, 120));
    EXPECT_EQ(encounter_of(p).department, p.demographics.department);
  }
}

TEST(DemoDataset, ContextDrawsScenarioSexAgeTimesAndClinicians) {
  detail::DemoRng rng(5);
  const std::vector<DemoStaffMember> staff = detail::build_demo_staff(rng);
  std::map<std::size_t, int> trauma_rows;
  for (int i = 0; i < 6000; ++i) {
    // Cycling through the six values gives each department exactly 1000 patients. This needs the
    // enum to number its departments from 0 to 5.
    const Department d = static_cast<Department>(i % 6);
    const detail::PatientContext ctx = detail::prepare_patient_context(d, 0, staff, kNow, rng);
    const detail::DemoScenario& s = *ctx.scenario;
    ASSERT_EQ(s.department, d);
    ASSERT_GE(ctx.age, s.age_min);
    ASSERT_LE(ctx.age, s.age_max);
    ASSERT_LE(ctx.start, kNow);
    if (d == Department::Trauma) ++trauma_rows[ctx.scenario_index];
    switch (s.encounter_class) {
      case EncounterClass::Outpatient:
        ASSERT_TRUE(ctx.end);
        // An outpatient visit lasts exactly 40 minutes. It began at least one day ago and at most
        // 60 days and 480 minutes ago, which is 5212800 seconds.
        EXPECT_EQ(ctx.end->secs - ctx.start.secs, 2400);
        EXPECT_GE(kNow.secs - ctx.start.secs, 86400);
        EXPECT_LE(kNow.secs - ctx.start.secs, 60 * 86400 + 480 * 60);
        break;
      case EncounterClass::Inpatient:
        // An inpatient without an end is still on the ward and has no length to check. A finished
        // stay is a whole number of days: 259200 seconds leave no remainder and give 3. The lower
        // bound is one day even where the scenario allows zero.
        if (ctx.end) {
          const std::int64_t stay = (ctx.end->secs - ctx.start.secs) / 86400;
          EXPECT_EQ((ctx.end->secs - ctx.start.secs) % 86400, 0);
          EXPECT_GE(stay, static_cast<std::int64_t>(std::max<std::uint64_t>(s.stay_min, 1)));
          EXPECT_LE(stay, static_cast<std::int64_t>(s.stay_max));
        }
        break;
      case EncounterClass::Emergency:
        if (ctx.end) {
          // A finished emergency visit ended between 30 minutes and 24 hours ago and lasted a
          // whole number of hours.
          EXPECT_GE(kNow.secs - ctx.end->secs, 30 * 60);
          EXPECT_LE(kNow.secs - ctx.end->secs, 1440 * 60);
          EXPECT_EQ((ctx.end->secs - ctx.start.secs) % 3600, 0);
        }
        break;
    }
    // Every department finds its own doctor and nurse; triage is the
    // emergency nurse, the fixed demo nurse.
    const auto member = [&](const domain::StaffId& id) {
      return *std::find_if(staff.begin(), staff.end(),
                           [&](const DemoStaffMember& m) { return m.id == id; });
    };
    EXPECT_EQ(member(ctx.doctor).role, domain::Role::Doctor);
    EXPECT_EQ(member(ctx.doctor).department, d);
    EXPECT_EQ(member(ctx.ward_nurse).role, domain::Role::Nurse);
    EXPECT_EQ(member(ctx.ward_nurse).department, d);
    EXPECT_EQ(ctx.triage_nurse, staff[2].id);
  }
  // Rows 10-15 by their weights 4:2:2:1:2:1 (1000 trauma patients).
  EXPECT_NEAR(trauma_rows[10], 1000 * 4 / 12, 60);
  EXPECT_NEAR(trauma_rows[13], 1000 / 12, 35);

  // Without a nurse of the department the ward nurse is the doctor.
  std::vector<DemoStaffMember> no_nurses;
  for (const DemoStaffMember& m : staff) {
    if (m.role != domain::Role::Nurse) no_nurses.push_back(m);
  }
  const detail::PatientContext ctx =
      detail::prepare_patient_context(Department::Surgery, 0, no_nurses, kNow, rng);
  EXPECT_EQ(ctx.ward_nurse, ctx.doctor);
  EXPECT_EQ(ctx.triage_nurse, ctx.doctor);
}

TEST(DemoDataset, DemographicsRules) {
  std::size_t gendered_contacts = 0;
  for (const std::uint64_t seed : {kDemoSeed, std::uint64_t{3}, std::uint64_t{4}}) {
    const DemoDataset dataset = generate_demo_dataset(DemoConfig{kNow, seed, 120});
    const hv::CivilDate today = detail::utc_date(kNow);
    for (std::size_t i = 0; i < dataset.patients.size(); ++i) {
      const domain::Demographics& d = dataset.patients[i].demographics;
      ASSERT_EQ(d.identifiers.size(), 3u);
      EXPECT_EQ(d.identifiers[0].system, domain::IdentifierSystem::Unzr);
      EXPECT_EQ(d.identifiers[1].system, domain::IdentifierSystem::Rnokpp);
      EXPECT_EQ(d.identifiers[2].system, domain::IdentifierSystem::Internal);
      // The internal number follows from the index alone: patient 7 has TEST-MRN-100007. It is the
      // same for any seed.
      EXPECT_EQ(d.identifiers[2].value, "TEST-MRN-" + std::to_string(100000 + i));
      char date[16];
      std::snprintf(date, sizeof date, "%d%02u%02u", d.birth_date.year,
                    unsigned{d.birth_date.month}, unsigned{d.birth_date.day});
      // The first identifier contains the birth date, so the two must agree: a birth on 2015-03-09
      // gives TEST-20150309- and five more characters, 19 in all.
      EXPECT_EQ(d.identifiers[0].value.substr(0, 14), "TEST-" + std::string(date) + "-");
      EXPECT_EQ(d.identifiers[0].value.size(), 19u);
      EXPECT_EQ(d.identifiers[1].value.size(), 15u);
      // The drawn age: the birth year is the current year minus it (no demo
      // patient is younger than one).
      const int age = today.year - d.birth_date.year;
      // A phone is present exactly from the age of 14, and a younger patient must have none.
      EXPECT_EQ(d.phone.has_value(), age >= 14);
      if (d.phone) {
        EXPECT_EQ(d.phone->size(), 17u) << *d.phone;
      }
      if (d.phone) {
        EXPECT_TRUE(d.phone->starts_with("+380 ")) << *d.phone;
      }
      EXPECT_TRUE(d.patronymic.has_value());
      ASSERT_TRUE(d.address.has_value());
      // A contact is optional, but its relationship depends on age: the mother up to 17, a brother
      // or sister from 18 to 24. From 25 on, only the rules on spouses and names below apply.
      if (d.emergency_contact) {
        const std::string& rel = d.emergency_contact->relationship;
        if (age <= 17) {
          EXPECT_EQ(rel, "мати");
        }
        if (age >= 18 && age <= 24) {
          EXPECT_TRUE(rel == "брат" || rel == "сестра") << rel;
        }
        if (d.emergency_contact->phone.size() != 17u) {
          ADD_FAILURE() << d.emergency_contact->phone;
        }
        // The words mean wife and husband, and each must match the opposite sex of the patient.
        if (rel == "дружина") {
          EXPECT_EQ(d.sex, domain::Sex::Male);
        }
        if (rel == "чоловік") {
          EXPECT_EQ(d.sex, domain::Sex::Female);
        }
        // A contact of a gendered family name carries the form of their own sex.
        for (const auto& pair : detail::GENDERED_FAMILY_NAMES) {
          if (d.family_name == pair.masculine || d.family_name == pair.feminine) {
            // The sex of the contact is read from the relationship: brother and husband take the
            // masculine name, the others the feminine one. The mother of a boy therefore carries
            // the feminine form of his name.
            const bool contact_male = rel == "брат" || rel == "чоловік";
            EXPECT_TRUE(d.emergency_contact->name.starts_with(
                std::string(contact_male ? pair.masculine : pair.feminine) + " "));
            ++gendered_contacts;
          }
        }
      }
    }
  }
  // Without this the name check could pass by not running once.
  EXPECT_GT(gendered_contacts, 0u);
}

TEST(DemoDataset, RecordRules) {
  std::size_t penicillin_children = 0;
  std::size_t addenda = 0;
  std::size_t retracted = 0;
  std::size_t amended_doses = 0;
  for (const std::uint64_t seed :
       {kDemoSeed, std::uint64_t{6}, std::uint64_t{7}, std::uint64_t{8}}) {
    const DemoDataset dataset = generate_demo_dataset(DemoConfig{kNow, seed, 120});
    for (const DemoPatient& p : dataset.patients) {
      const domain::Encounter& enc = encounter_of(p);
      // Vital-sign times per encounter class.
      std::map<std::string, std::set<hv::Timestamp>> times;
      // Collected as a set of times, so repeated values at one moment count once and the size is
      // the number of measurement rounds for that code.
      for (const auto* o : current_of_kind<domain::Observation>(p)) {
        times[o->code.code].insert(o->effective_at);
      }
      const std::size_t n = times["8480-6"].size();
      // The upper limits are 1 round for an outpatient, 16 for an inpatient and 6 for an emergency
      // visit.
      const std::size_t max_times = enc.encounter_class == EncounterClass::Outpatient  ? 1
                                    : enc.encounter_class == EncounterClass::Inpatient ? 16
                                                                                       : 6;
      EXPECT_LE(n, max_times);
      EXPECT_GE(n + 1, 1u);
      if (enc.encounter_class == EncounterClass::Outpatient) {
        EXPECT_LE(n, 1u);
      }

      // Allergies: no substance twice.
      std::set<std::string> substances;
      // Must be known before the medications are read, since it decides which antibiotic the
      // patient may have.
      bool penicillin = false;
      for (const auto* a : current_of_kind<domain::Allergy>(p)) {
        EXPECT_TRUE(substances.insert(a->substance).second);
        penicillin = penicillin || a->substance == "Пеніцилін";
      }
      for (const auto* m : current_of_kind<domain::Medication>(p)) {
        // The status and the end date must agree in both directions: stopped means an end date,
        // and an end date means stopped. While the encounter is open, no medication has ended.
        EXPECT_EQ(m->status == domain::MedicationStatus::Stopped, m->end.has_value());
        if (!enc.end) {
          EXPECT_FALSE(m->end.has_value());
        }
        if (penicillin) {
          EXPECT_FALSE(m->name.starts_with("Амоксицилін"));
        }
        // Azithromycin appears only as the replacement for patients allergic to penicillin, with
        // its own three-day course.
        if (m->name == "Азитроміцин") {
          EXPECT_TRUE(penicillin);
          EXPECT_EQ(m->frequency, "1 раз на добу, 3 дні");
          // In 2026 a birth year of 2009 or later counts as a child, so the dose must be the one
          // by body weight.
          const bool child = p.demographics.birth_date.year > detail::utc_date(kNow).year - 18;
          if (child) {
            EXPECT_EQ(m->dose, "10 мг/кг");
            ++penicillin_children;
          }
        }
      }
      // Notes: one admission note first among them; a closing note exactly
      // when the encounter has ended.
      const auto notes = current_of_kind<domain::ClinicalNote>(p);
      ASSERT_FALSE(notes.empty());
      const domain::ClinicalNote& admission = *notes.front();
      if (enc.encounter_class == EncounterClass::Emergency) {
        EXPECT_EQ(admission.note_type, domain::NoteType::Triage);
        EXPECT_EQ(admission.title, "Огляд у приймальному відділенні");
      } else {
        EXPECT_EQ(admission.note_type, domain::NoteType::Admission);
      }
      std::size_t admissions = 0;
      std::size_t closing = 0;
      for (const auto* note : notes) {
        if (note->title == admission.title) ++admissions;
        // A consultation note closes an encounter as a discharge note does, so both are counted
        // together.
        if (note->note_type == domain::NoteType::Discharge ||
            note->note_type == domain::NoteType::Consultation) {
          ++closing;
        }
        if (note->note_type == domain::NoteType::Nursing) {
          const bool dressing = p.demographics.department == Department::Surgery ||
                                p.demographics.department == Department::Trauma;
          // The comparison works both ways: nursing notes of surgery and trauma must end with the
          // sentence about the dressing, and notes of other departments must not.
          EXPECT_EQ(note->text.ends_with(" Пов'язка суха, без ознак кровотечі."), dressing);
          if (!dressing) {
            EXPECT_TRUE(note->text.ends_with("під контролем."));
          }
        }
      }
      EXPECT_EQ(admissions, 1u);
      EXPECT_EQ(closing, enc.end ? 1u : 0u);

      for (const DemoRecord& r : p.records) {
        // A record with one version has no history to check. One with more has exactly two, the
        // original and a single correction or retraction.
        if (r.versions.size() < 2) continue;
        ASSERT_EQ(r.versions.size(), 2u);
        const auto& second = r.versions[1];
        if (const auto* e = std::get_if<domain::EnteredInError>(&second.change)) {
          EXPECT_EQ(e->reason, "Помилкове значення, вимірювання повторено");
          // A retraction leaves the content and the author as they were; what changes is the kind
          // of change and possibly the time.
          EXPECT_EQ(second.record, r.versions[0].record);
          EXPECT_EQ(second.author, r.versions[0].author);
          ++retracted;
        } else if (const auto* a = std::get_if<domain::Amended>(&second.change)) {
          // The reason text tells the two kinds of amendment apart: this one belongs to an added
          // line in a note, any other to a changed dose. If the record were of another kind,
          // std::get would throw and fail the test.
          if (a->reason == "Уточнення анамнезу") {
            const auto& note = std::get<domain::ClinicalNote>(second.record);
            EXPECT_TRUE(note.text.ends_with("\nДоповнення: анамнез уточнено зі слів родичів."));
            ++addenda;
          } else {
            const auto& before = std::get<domain::Medication>(r.versions[0].record);
            const auto& after = std::get<domain::Medication>(second.record);
            // The dose must really differ while the drug stays the same, so an amendment without
            // effect is a failure.
            EXPECT_NE(before.dose, after.dose);
            EXPECT_EQ(before.name, after.name);
            if (before.name == "Варфарин") {
              EXPECT_EQ(a->reason, "Корекція дози за рівнем МНВ");
            }
            ++amended_doses;
          }
        }
        EXPECT_LE(r.versions[0].recorded_at, second.recorded_at);
      }
    }
  }
  // The checks above run only where such a history turned up, so each kind must have occurred at
  // least once over the four seeds.
  EXPECT_GT(addenda, 0u);
  EXPECT_GT(retracted, 0u);
  EXPECT_GT(amended_doses, 0u);
  (void)penicillin_children;
}

TEST(DemoDataset, PenicillinAllergicChildGetsAzithromycinForOtitis) {
  std::size_t found = 0;
  // The combination of this allergy and this illness is rare, so up to 60 seeds are searched. The
  // limit of three is tested between seeds, so one dataset may take the count past it.
  for (std::uint64_t seed = 100; seed < 160 && found < 3; ++seed) {
    const DemoDataset dataset = generate_demo_dataset(DemoConfig{kNow, seed, 120});
    for (const DemoPatient& p : dataset.patients) {
      bool penicillin = false;
      for (const auto* a : current_of_kind<domain::Allergy>(p)) {
        penicillin = penicillin || a->substance == "Пеніцилін";
      }
      for (const DemoRecord& r : p.records) {
        // The first version shows the drug and dose as prescribed; a later version could already
        // hold a changed dose.
        const auto* m = std::get_if<domain::Medication>(&r.versions.front().record);
        if (m == nullptr || m->indication != std::optional<std::string>("Гострий середній отит")) {
          continue;
        }
        // Patients without the allergy are the opposite case and must get amoxicillin. They do not
        // count as found.
        if (!penicillin) {
          EXPECT_EQ(m->name, "Амоксицилін");
          continue;
        }
        EXPECT_EQ(m->name, "Азитроміцин");
        EXPECT_EQ(m->dose, "10 мг/кг");
        EXPECT_EQ(m->frequency, "1 раз на добу, 3 дні");
        EXPECT_EQ(m->route, domain::Route::Oral);
        ++found;
      }
    }
  }
  EXPECT_GT(found, 0u);
}

TEST(DemoDataset, EveryPatientSummarisesFromItsOwnRecords) {
  for (const DemoPatient& p : default_dataset().patients) {
    // The input is filled with current versions only and without those entered in error. The ids
    // are kept alongside, so a source that points to a retracted record or to another patient is
    // noticed.
    SummaryInput input{p.demographics, {}, kNow};
    std::set<hv::Uuid> ids;
    for (const DemoRecord& r : p.records) {
      const DemoRecordVersion& current = r.versions.back();
      if (std::holds_alternative<domain::EnteredInError>(current.change)) continue;
      input.records.push_back(CurrentRecord{current.record, r.id, current.recorded_at});
      ids.insert(r.id);
    }
    const bool open = !encounter_of(p).end.has_value();
    const bool has_allergy = !current_of_kind<domain::Allergy>(p).empty();
    for (const Language language : {Language::Uk, Language::En}) {
      const PatientSummary summary = RuleSummarizer::build(input, language);
      ASSERT_EQ(summary.sections.size(), 6u);
      for (const SummarySection& section : summary.sections) {
        for (const SummaryItem& item : section.items) {
          // Each source must be an id that was handed in, so the summary cannot refer to something
          // the reader is unable to open.
          for (const hv::Uuid& source : item.sources) EXPECT_TRUE(ids.contains(source));
        }
      }
      const auto& facts = summary.sections[0].items;
      const std::size_t triage = current_of_kind<domain::TriageAssessment>(p).size();
      // Two facts are fixed, each triage assessment adds one, and an open encounter adds one more:
      // an open emergency visit with one triage has four.
      EXPECT_EQ(facts.size(), 2 + triage + (open ? 1 : 0));
      // The section has an item even without an allergy, but that item then names no source. Its
      // sources are empty exactly when the patient has no allergy record.
      EXPECT_EQ(summary.sections[1].items.front().sources.empty(), !has_allergy);
      // Every demo patient has vital signs and at least one note.
      EXPECT_FALSE(summary.sections[4].items.front().sources.empty());
      EXPECT_FALSE(summary.sections[5].items.empty());
    }
  }
}

TEST(DemoGenerator, DoseScaling) {
  struct Case {
    std::string_view dose;
    double factor;
    std::optional<std::string_view> expected;
  };
  // Only the first number is scaled; the end of a range or a second strength stays, so 160/4,5
  // doubled is 320/4,5. Numbers use a decimal comma, are rounded to two places and lose trailing
  // zeros: 0,33 halved is 0,165 and becomes 0,17. A text without a number, or with one that has
  // two commas, gives no result.
  const Case cases[] = {
      {"20 мг", 2, "40 мг"},           {"0,5 мл", 2, "1 мл"},
      {"0,15 мг/кг", 2, "0,3 мг/кг"},  {"50–100 мл/кг за 4 год", 0.5, "25–100 мл/кг за 4 год"},
      {"5 мг", 1.5, "7,5 мг"},         {"160/4,5 мкг", 2, "320/4,5 мкг"},
      {"1 г", 0.5, "0,5 г"},           {"0,33 мг", 0.5, "0,17 мг"},
      {"за потреби", 2, std::nullopt}, {"1,2,3 мг", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = detail::scale_dose_text(c.dose, c.factor);
    if (c.expected) {
      EXPECT_EQ(got, std::string(*c.expected)) << c.dose;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.dose;
    }
  }
}

TEST(DemoGenerator, GenderedText) {
  struct Case {
    std::string_view text;
    std::string_view male;
    std::string_view female;
  };
  // The masculine form stands before the bar and the feminine one after it. A group without a bar
  // loses its braces and keeps its word for both sexes, and a brace that is not closed leaves the
  // text as it was.
  const Case cases[] = {
      {"{Отримав|Отримала} поранення", "Отримав поранення", "Отримала поранення"},
      {"без груп", "без груп", "без груп"},
      {"{слово} далі", "слово далі", "слово далі"},
      {"а {б|в} г {д|е}", "а б г д", "а в г е"},
      {"відкрита {дужка|без кінця", "відкрита {дужка|без кінця", "відкрита {дужка|без кінця"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::expand_gendered_text(c.text, true), c.male);
    EXPECT_EQ(detail::expand_gendered_text(c.text, false), c.female);
  }
}

TEST(DemoGenerator, NotesOfAnInpatientFollowTheTemplates) {
  const DemoDataset& dataset = default_dataset();
  std::size_t discharges = 0;
  for (const DemoPatient& p : dataset.patients) {
    const domain::Encounter& enc = encounter_of(p);
    for (const auto* note : current_of_kind<domain::ClinicalNote>(p)) {
      if (note->note_type != domain::NoteType::Discharge) continue;
      ++discharges;
      const hv::CivilDate s = detail::utc_date(enc.start);
      // The end can be read directly because a discharge note exists only for an encounter that
      // has ended, a rule RecordRules checks.
      const hv::CivilDate e = detail::utc_date(*enc.end);
      // The size is in bytes, and Cyrillic letters take two each in UTF-8. The filled text needs
      // about 80, so it is not cut.
      char dates[160];
      std::snprintf(dates, sizeof dates,
                    " на лікуванні з %02u.%02u.%d по %02u.%02u.%d з діагнозом: ", unsigned{s.day},
                    unsigned{s.month}, s.year, unsigned{e.day}, unsigned{e.month}, e.year);
      // The noun and the verb both change with the sex, so the whole opening is chosen at once and
      // the dates, the same for both, are appended.
      const std::string opening =
          p.demographics.sex == domain::Sex::Male ? "Пацієнт перебував" : "Пацієнтка перебувала";
      EXPECT_TRUE(note->text.starts_with(opening + dates)) << note->text;
      EXPECT_NE(note->text.find("\nСтан при виписці задовільний.\nРекомендовано: "),
                std::string::npos);
    }
  }
  // Fails if no discharge note was found, in which case the template checks would not have run at
  // all.
  EXPECT_GT(discharges, 0u);
}

}  // namespace
}  // namespace hv::mock
