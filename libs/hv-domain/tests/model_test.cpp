// Enumeration texts, record kinds and the demographic display texts.

#include <hv/domain/demographics.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/records.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hv::domain {
namespace {

// The list must follow declaration order, because position i is cast straight to E, so the
// enumerators have to count up from 0 without gaps. Each text must begin with a lower-case ASCII
// letter for the case check below to work.
template <class E>
void expect_round_trip(std::vector<std::string_view> expected) {
  // An enumerator added without its text stops here. The assertion leaves only this helper, so the
  // calls after it in the test still run.
  ASSERT_EQ(enum_count<E>(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto value = static_cast<E>(i);
    EXPECT_EQ(to_text(value), expected[i]);
    EXPECT_EQ(enum_from_text<E>(expected[i]), value);
    // A text differing only in letter case is no value.
    std::string upper(expected[i]);
    // ASCII arithmetic: 'c' - 'a' + 'A' is 'C', so condition becomes Condition.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(enum_from_text<E>(upper), std::nullopt) << upper;
    EXPECT_EQ(enum_from_text<E>(std::string(expected[i]) + " "), std::nullopt);
  }
  EXPECT_EQ(enum_from_text<E>(""), std::nullopt);
  // The size is the first index past the last value: Rh has two values, so index 2 must give
  // nothing.
  EXPECT_EQ(enum_from_index<E>(expected.size()), std::nullopt);
}

TEST(EnumTexts, EveryValueHasItsTextInDeclarationOrder) {
  // Some texts belong to several enums, such as medication for RecordKind and AllergyCategory, so
  // the template argument decides which value a text yields.
  expect_round_trip<RecordKind>(
      {"condition", "allergy", "medication", "observation", "note", "encounter", "triage"});
  expect_round_trip<ChangeType>({"created", "amended", "enteredInError"});
  expect_round_trip<CodeSystem>({"icd10", "loinc"});
  expect_round_trip<Severity>({"mild", "moderate", "severe"});
  expect_round_trip<ClinicalStatus>({"active", "remission", "resolved"});
  expect_round_trip<AllergyCategory>({"medication", "food", "environment", "biologic"});
  expect_round_trip<Criticality>({"low", "high"});
  expect_round_trip<Route>({"oral", "intravenous", "intramuscular", "subcutaneous", "inhaled",
                            "topical", "sublingual", "other"});
  expect_round_trip<MedicationStatus>({"active", "stopped"});
  expect_round_trip<ObservationCategory>({"vitalSign", "laboratory"});
  expect_round_trip<NoteType>(
      {"admission", "progress", "discharge", "nursing", "consultation", "triage"});
  expect_round_trip<EncounterClass>({"outpatient", "inpatient", "emergency"});
  expect_round_trip<TriageCategory>({"immediate", "delayed", "minor", "expectant"});
  expect_round_trip<Sex>({"female", "male", "other", "unknown"});
  expect_round_trip<IdentifierSystem>({"unzr", "rnokpp", "passport", "internal"});
  expect_round_trip<BloodGroup>({"o", "a", "b", "ab"});
  expect_round_trip<Rh>({"positive", "negative"});
  expect_round_trip<Department>(
      {"emergency", "internalMedicine", "surgery", "trauma", "neurology", "pediatrics"});
  expect_round_trip<Role>({"doctor", "nurse", "admin"});
  expect_round_trip<RangeInterpretation>({"below", "within", "above"});
}

TEST(EnumTexts, CaseVariantsInsideTheTextAreRefused) {
  // The helper above changes only the first letter; these texts differ at a capital further in.
  EXPECT_EQ(enum_from_text<ChangeType>("enteredinerror"), std::nullopt);
  EXPECT_EQ(enum_from_text<Department>("internalmedicine"), std::nullopt);
  EXPECT_EQ(enum_from_text<ObservationCategory>("vitalsign"), std::nullopt);
}

TEST(RecordModel, KindFollowsTheVariant) {
  // Row order matters: row i must hold the alternative whose kind has number i, so a Condition
  // gives 0 and a TriageAssessment gives 6.
  const std::vector<std::pair<ClinicalRecord, std::string_view>> cases = {
      {Condition{}, "condition"},     {Allergy{}, "allergy"},   {Medication{}, "medication"},
      {Observation{}, "observation"}, {ClinicalNote{}, "note"}, {Encounter{}, "encounter"},
      {TriageAssessment{}, "triage"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(record_kind(cases[i].first)), i);
    EXPECT_EQ(record_kind_text(cases[i].first), cases[i].second);
  }
  EXPECT_EQ(change_type(Change{Created{}}), ChangeType::Created);
  EXPECT_EQ(change_type(Change{Amended{"typo fixed"}}), ChangeType::Amended);
  EXPECT_EQ(change_type(Change{EnteredInError{"wrong patient"}}), ChangeType::EnteredInError);
}

TEST(Demographics, FullNameJoinsPartsWithoutTrimming) {
  Demographics d;
  d.family_name = "Шевченко";
  d.given_name = "Тарас";
  EXPECT_EQ(format_full_name(d), "Шевченко Тарас");
  d.patronymic = "Григорович";
  EXPECT_EQ(format_full_name(d), "Шевченко Тарас Григорович");
  // A patronymic that is present but empty still brings its separating space, while an absent one
  // brings none.
  d.patronymic = "";
  EXPECT_EQ(format_full_name(d), "Шевченко Тарас ");
  d.family_name = "";
  d.patronymic.reset();
  EXPECT_EQ(format_full_name(d), " Тарас");
  // One separator plus the two leading spaces of the given name make three.
  d.given_name = "  two  spaces ";
  EXPECT_EQ(format_full_name(d), "   two  spaces ");
}

TEST(Demographics, BloodTypeTexts) {
  struct Case {
    BloodGroup group;
    Rh rh;
    std::string text;
  };
  // The negative sign is U+2212, three bytes in UTF-8, and not the ASCII hyphen; the positive sign
  // is an ASCII plus.
  const Case cases[] = {
      {BloodGroup::O, Rh::Positive, "0(I) Rh+"},
      {BloodGroup::A, Rh::Negative, "A(II) Rh\xE2\x88\x92"},
      {BloodGroup::B, Rh::Positive, "B(III) Rh+"},
      {BloodGroup::AB, Rh::Negative, "AB(IV) Rh\xE2\x88\x92"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_blood_type(BloodType{c.group, c.rh}), c.text);
  // Digit zero, not the letter O; ten bytes in all for 0(I) Rh−.
  const std::string o_neg = format_blood_type(BloodType{BloodGroup::O, Rh::Negative});
  EXPECT_EQ(o_neg[0], '0');
  // Seven ASCII bytes up to the end of Rh, then three for the minus sign.
  EXPECT_EQ(o_neg.size(), 10u);
  std::string sink = "group: ";
  // This overload appends to the string and keeps what it already held.
  format_blood_type(BloodType{BloodGroup::B, Rh::Negative}, sink);
  EXPECT_EQ(sink, "group: B(III) Rh\xE2\x88\x92");
}

}  // namespace
}  // namespace hv::domain
