/*
 * Checks the ICD-10 and LOINC tables and the functions that read them: lookup, coding checks,
 * building an observation, interpreting a value and localising a unit. Expected codes, names and
 * numbers are written out here instead of being read from the tables, so an intended change to a
 * table needs a matching change here. EveryRowIsPinned catches any difference in the texts it
 * serialises, while the other tests show which rule or row is concerned.
 */
#include <hv/domain/catalog.hpp>

#include "sha1.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

namespace hv::domain {
namespace {

// The order of rows is part of what is tested: the first, sixteenth and last ICD-10 codes are
// probed, and the LOINC table must open with its vital signs.
TEST(Catalog, TablesHaveTheirRowsInOrderWithUniqueCodes) {
  EXPECT_EQ(ICD10_CATALOG.front().code, "I10");
  EXPECT_EQ(ICD10_CATALOG[15].code, "K35.8");
  EXPECT_EQ(ICD10_CATALOG.back().code, "Y36.2");
  const char* vital_first[] = {"8480-6", "8462-4",  "8867-4",  "9279-1",
                               "8310-5", "59408-5", "29463-7", "8302-2"};
  // Eight is the length of vital_first; the loop after this one takes over at row 8 and expects
  // laboratory rows up to the end.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(LOINC_CATALOG[i].code, vital_first[i]);
    EXPECT_EQ(LOINC_CATALOG[i].category, ObservationCategory::VitalSign);
  }
  for (std::size_t i = 8; i < LOINC_CATALOG.size(); ++i) {
    EXPECT_EQ(LOINC_CATALOG[i].category, ObservationCategory::Laboratory);
  }
  EXPECT_EQ(LOINC_CATALOG.back().code, "14647-2");
  std::set<std::string_view> icd, loinc;
  // insert reports false in second for a code that is already in the set, so a duplicate fails
  // with its code printed.
  for (const auto& r : ICD10_CATALOG) EXPECT_TRUE(icd.insert(r.code).second) << r.code;
  for (const auto& r : LOINC_CATALOG) {
    EXPECT_TRUE(loinc.insert(r.code).second) << r.code;
    EXPECT_LE(r.plausible.low, r.plausible.high);
    EXPECT_LE(r.decimals, 1);
    if (r.reference) {
      EXPECT_LE(r.reference->low, r.reference->high);
      // The normal range has to lie within the plausible one, because record validation refuses
      // values outside the latter and would otherwise reject a normal reading.
      EXPECT_GE(r.reference->low, r.plausible.low) << r.code;
      EXPECT_LE(r.reference->high, r.plausible.high) << r.code;
    }
  }
}

// Every text, unit, range, category and decimals of both tables, one row a
// line with tab-separated fields, numbers in %g form; pinned by its SHA-1, which
// was computed from the reference tables, so any changed character in any row
// (a Latin letter for a Cyrillic one, a hyphen for an en dash) shows here.
TEST(Catalog, EveryRowIsPinned) {
  std::string all;
  // snprintf returns the length without the terminator, which is what the string constructor
  // needs. %g drops trailing zeros, so 139.0 is written as 139 and 37.2 as 37.2.
  const auto number = [](double v) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  // A range of 90 to 139 becomes "90..139".
  const auto range = [&](const ValueRange& r) { return number(r.low) + ".." + number(r.high); };
  for (const CatalogCondition& r : ICD10_CATALOG) {
    all.append(r.code).append("\t").append(r.uk).append("\t").append(r.en).append("\n");
  }
  for (const CatalogObservation& r : LOINC_CATALOG) {
    all.append(r.code).append("\t").append(r.uk).append("\t").append(r.en).append("\t");
    // A missing reference range is written as a word, so that it cannot be mistaken for a range or
    // an empty field.
    all.append(r.unit).append("\t").append(r.reference ? range(*r.reference) : "none");
    all.append("\t").append(range(r.plausible)).append("\t").append(to_text(r.category));
    all.append("\t").append(std::to_string(r.decimals)).append("\n");
  }
  // Counted in bytes, with two for a Cyrillic letter. If this fails too, text was added or lost;
  // if only the digest differs, something was replaced by text of equal length.
  EXPECT_EQ(all.size(), 5689u);
  const auto digest = detail::sha1({reinterpret_cast<const std::uint8_t*>(all.data()), all.size()});
  std::string hex;
  for (const std::uint8_t b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte goes first, so 0x8a becomes "8a".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  // On failure the whole serialised text is printed, which can then be compared row by row.
  EXPECT_EQ(hex, "498a61d3ccae3057d4c84e95cdd57bc97dd58f16") << all;
}

// The escapes name the exact code points, since many of these characters have look-alikes that
// cannot be told apart in an editor.
TEST(Catalog, SpecialCharactersAreStoredExactly) {
  // En dash U+2013 in T31.1, subscript two U+2082 in 59408-5, Cyrillic capitals.
  EXPECT_EQ(find_icd10_code("T31.1")->uk, "Термічні опіки 10\u201319% поверхні тіла");
  EXPECT_EQ(find_icd10_code("T31.1")->en, "Burns involving 10-19% of body surface");
  EXPECT_EQ(find_loinc_code("59408-5")->uk, "Сатурація кисню (SpO\u2082)");
  EXPECT_EQ(find_loinc_code("1742-6")->uk, "Аланінамінотрансфераза (\u0410\u041B\u0422)");
  // Two bytes are one Cyrillic letter in UTF-8; the expected U+0421 looks just like a Latin C.
  EXPECT_EQ(find_loinc_code("1988-5")->uk.substr(0, 2), "\u0421");
  EXPECT_EQ(find_loinc_code("6301-6")->uk,
            "Міжнародне нормалізоване відношення (\u041C\u041D\u0412)");
}

TEST(Catalog, RowsCarryUnitsRangesAndDecimals) {
  struct Case {
    const char* code;
    const char* unit;
    std::optional<ValueRange> reference;
    ValueRange plausible;
    int decimals;
  };
  const Case cases[] = {
      {"8480-6", "mm[Hg]", ValueRange{90, 139}, {40, 300}, 0},
      {"8310-5", "Cel", ValueRange{36, 37.2}, {25, 45}, 1},
      {"29463-7", "kg", std::nullopt, {0.3, 400}, 1},
      {"8302-2", "cm", std::nullopt, {30, 250}, 0},
      {"6690-2", "10*9/L", ValueRange{4, 9}, {0.1, 200}, 1},
      {"14682-9", "umol/L", ValueRange{62, 106}, {10, 2500}, 0},
      {"6301-6", "{INR}", ValueRange{0.8, 1.2}, {0.5, 15}, 1},
      {"14647-2", "mmol/L", ValueRange{3, 5.2}, {0.5, 30}, 1},
  };
  for (const Case& c : cases) {
    const CatalogObservation* row = find_loinc_code(c.code);
    // ASSERT rather than EXPECT, because the lines below dereference row.
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(row->unit, c.unit);
    EXPECT_EQ(row->reference.has_value(), c.reference.has_value()) << c.code;
    // Presence was compared just above; the bounds are read only when both sides have a range, so
    // a mismatch is reported without touching an empty optional.
    if (row->reference && c.reference) {
      EXPECT_EQ(row->reference->low, c.reference->low);
      EXPECT_EQ(row->reference->high, c.reference->high);
    }
    EXPECT_EQ(row->plausible.low, c.plausible.low);
    EXPECT_EQ(row->plausible.high, c.plausible.high);
    EXPECT_EQ(row->decimals, c.decimals);
  }
}

TEST(Catalog, CodesMatchExactly) {
  EXPECT_NE(find_icd10_code("A09"), nullptr);
  EXPECT_NE(find_icd10_code("G20"), nullptr);
  // Neither case nor surrounding spaces are forgiven, and a longer code does not fall back to its
  // parent: "I10.0" is not "I10".
  for (const char* code : {"a09", "g20", "i10", "I10 ", " I10", "I10.0", ""}) {
    EXPECT_EQ(find_icd10_code(code), nullptr) << code;
  }
  // The tables are separate, so a valid code of one is unknown in the other.
  EXPECT_EQ(find_loinc_code("I10"), nullptr);
  EXPECT_EQ(find_icd10_code("8480-6"), nullptr);
}

TEST(Catalog, LookupsCopyTheRow) {
  auto c = lookup_icd10_coding("I10");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Coding{CodeSystem::Icd10, "I10", "Есенціальна (первинна) гіпертензія",
                        "Essential (primary) hypertension"}));
  auto l = lookup_loinc_coding("718-7");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (Coding{CodeSystem::Loinc, "718-7", "Гемоглобін", "Hemoglobin"}));
  // A failed lookup names the code system in its message, though both report the same field.
  EXPECT_EQ(lookup_icd10_coding("X99").error(), (ValidationError{"code", "unknown ICD-10 code"}));
  EXPECT_EQ(lookup_loinc_coding("I10").error(), (ValidationError{"code", "unknown LOINC code"}));
}

// Each failing case alters one thing in a good coding. An unknown code is reported as such; once
// the row is found, any difference in system or names is a mismatch.
TEST(Catalog, CheckCodingCases) {
  const Coding i10 = *lookup_icd10_coding("I10");
  const ValidationError mismatch{"code", "does not match the catalog"};
  struct Case {
    const char* what;
    Coding coding;
    CodeSystem system;
    std::optional<ValidationError> error;
  };
  Coding swapped = i10;
  std::swap(swapped.display, swapped.display_en);
  Coding loinc_system = i10;
  loinc_system.system = CodeSystem::Loinc;
  Coding trailing = i10;
  trailing.display_en += " ";
  Coding lower = i10;
  lower.code = "i10";
  const Case cases[] = {
      {"exact row", i10, CodeSystem::Icd10, std::nullopt},
      {"names swapped", swapped, CodeSystem::Icd10, mismatch},
      {"wrong system field", loinc_system, CodeSystem::Icd10, mismatch},
      {"checked in the other table", loinc_system, CodeSystem::Loinc,
       ValidationError{"code", "unknown LOINC code"}},
      {"trailing space in displayEn", trailing, CodeSystem::Icd10, mismatch},
      {"code in lower case", lower, CodeSystem::Icd10,
       ValidationError{"code", "unknown ICD-10 code"}},
      {"loinc row", *lookup_loinc_coding("8480-6"), CodeSystem::Loinc, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_coding(c.coding, c.system);
    if (c.error) {
      // error() may be read only on a failed result, so the test stops here if the check passed.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(Catalog, BuildObservationTakesTheRowAndKeepsTheValue) {
  const hv::Timestamp t{1700000000, 5};
  auto o = build_catalog_observation("8310-5", 38.25, t);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, (Coding{CodeSystem::Loinc, "8310-5", "Температура тіла", "Body temperature"}));
  EXPECT_EQ(o->unit, "Cel");
  EXPECT_EQ(o->category, ObservationCategory::VitalSign);
  // The value is kept as given and not rounded, although the row for this code shows one decimal.
  EXPECT_EQ(o->value, 38.25);
  EXPECT_EQ(o->effective_at, t);
  // 500 lies above the plausible maximum of 300 for this code; refusing it is left to
  // validate_record.
  EXPECT_TRUE(build_catalog_observation("8480-6", 500, t));  // not range-checked here
  EXPECT_EQ(build_catalog_observation("8480", 1, t).error(),
            (ValidationError{"code", "unknown LOINC code"}));
}

// Both ends of the normal range count as within it: 90 and 139 do, 89.9 and 139.5 do not. A code
// without a reference range, or one not in the table, gives no interpretation, however extreme the
// value.
TEST(Catalog, InterpretationAgainstTheNormalRange) {
  struct Case {
    const char* code;
    double value;
    std::optional<RangeInterpretation> expected;
  };
  using RI = RangeInterpretation;
  const Case cases[] = {
      {"8480-6", 139, RI::Within},   {"8480-6", 90, RI::Within},   {"8480-6", 139.5, RI::Above},
      {"8480-6", 89.9, RI::Below},   {"14682-9", 62, RI::Within},  {"8310-5", 37.2, RI::Within},
      {"8310-5", 37.3, RI::Above},   {"29463-7", 0, std::nullopt}, {"29463-7", 1e9, std::nullopt},
      {"8302-2", 170, std::nullopt}, {"X-1", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    Observation o;
    o.code.code = c.code;
    o.value = c.value;
    o.unit = "anything";  // only the code is consulted
    EXPECT_EQ(interpret_observation_value(o), c.expected) << c.code << " " << c.value;
  }
}

// The flag selects the Ukrainian form. A unit that is not recognised, here one in the wrong case,
// comes back unchanged, while {INR} has an empty label in both languages.
TEST(Catalog, LocalizedUnits) {
  struct Case {
    const char* unit;
    const char* en;
    const char* uk;
  };
  const Case cases[] = {
      {"mm[Hg]", "mmHg", "мм рт. ст."},
      {"/min", "/min", "/хв"},
      {"Cel", "\u00B0C", "\u00B0C"},
      {"kg", "kg", "кг"},
      {"cm", "cm", "см"},
      {"g/L", "g/L", "г/л"},
      {"10*9/L", "\u00D710\u2079/L", "\u00D710\u2079/л"},
      {"mmol/L", "mmol/L", "ммоль/л"},
      {"umol/L", "\u00B5mol/L", "мкмоль/л"},
      {"U/L", "U/L", "Од/л"},
      {"mg/L", "mg/L", "мг/л"},
      {"{INR}", "", ""},
      {"%", "%", "%"},
      {"MM[HG]", "MM[HG]", "MM[HG]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localize_unit(c.unit, false), c.en) << c.unit;
    EXPECT_EQ(localize_unit(c.unit, true), c.uk) << c.unit;
  }
}

}  // namespace
}  // namespace hv::domain
