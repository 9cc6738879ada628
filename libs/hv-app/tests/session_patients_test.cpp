// The patient list and search over a session's patient index: paging and its
// cursor, the filters, the text match (Cyrillic and Latin names, whole birth
// dates, parts of identifiers), the Ukrainian order of the index, and what
// each role sees of an item.

#include <hv/app/audit/witness.hpp>
#include <hv/app/session/patients.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/store/db.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace hv::app {
namespace {

using domain::Department;
using domain::Role;

using test_support::FakeClock;

using test_support::NoWitness;

// The number fills the last two bytes, high byte first, so ids compare in the order of their
// numbers: 258 becomes 01 02. Below 256 the last byte alone is the number, which the search test
// uses to name its hits.
hv::Uuid patient(std::uint16_t n) {
  hv::Uuid id;
  id.bytes[0] = 0xB0;
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

// Builds an entry through the same function that makes real index entries, so the search keys and
// display texts under test are not written by hand.
PatientIndexEntry entry_of(std::uint16_t n, std::string family, std::string given,
                           Department department = Department::Surgery, bool verified = true,
                           hv::CivilDate birth = {1985, 3, 7},
                           const std::vector<std::string>& identifiers = {}) {
  domain::Demographics d;
  d.family_name = std::move(family);
  d.given_name = std::move(given);
  d.birth_date = birth;
  d.department = department;
  d.blood_type = domain::BloodType{domain::BloodGroup::AB, domain::Rh::Negative};
  for (const std::string& v : identifiers) {
    d.identifiers.push_back({domain::IdentifierSystem::Internal, v});
  }
  ClinicalFlags flags;
  // The count repeats the patient's number, so a test can tell whose flags an item carries.
  flags.allergy_count = n;
  return build_patient_index_entry(patient(n), std::move(d), verified, flags);
}

// Makes signed-in sessions without a vault on disk. The clock is shared with every session the
// fixture makes, so moving it also changes the time for sessions that already exist.
struct Fixture {
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(hv::Timestamp{1'772'841'600, 0});  // 2026-03-07T00:00:00Z
  std::shared_ptr<NoWitness> witness = std::make_shared<NoWitness>();

  Session make(Role role, std::vector<PatientIndexEntry> index,
               std::optional<Department> dept = Department::Surgery) {
    // An in-memory database and newly generated keys stand behind the session. The list itself is
    // served from the index placed in the session below.
    auto db_key = store::generate_database_key();
    EXPECT_TRUE(db_key);
    auto db = store::open_memory_db(*db_key);
    EXPECT_TRUE(db);
    UnlockedVault v(std::move(*crypto::generate_secret_key()),
                    std::move(*crypto::generate_signing_key()),
                    std::move(*crypto::generate_secret_key()), std::move(*db));
    domain::StaffId me;
    me.uuid.bytes[15] = 1;
    // An administrator never gets a department, whatever the caller passes for dept.
    v.member.user = {"me", "Me", me, role, role == Role::Admin ? std::nullopt : dept};
    v.member.vault_keys.vault = *crypto::generate_secret_key();
    v.vault.clock = clock;
    v.vault.witness_store = witness;
    // Callers may pass entries in any order. Sorting with patient_index_less gives the index the
    // order in which the list is expected to page through it.
    std::sort(index.begin(), index.end(), patient_index_less);
    v.book.patients = std::move(index);
    return Session(std::move(v));
  }
};

// Pads the numbers to three digits so that the order of names is the order of numbers; unpadded,
// P10 would come before P2. This holds for up to 1000 entries.
std::vector<PatientIndexEntry> numbered(std::uint16_t count) {
  std::vector<PatientIndexEntry> index;
  for (std::uint16_t i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "P%03u", static_cast<unsigned>(i));
    index.push_back(entry_of(i, name, "Test"));
  }
  return index;
}

std::vector<std::string> names(const Page<PatientListItem>& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(item.full_name);
  return out;
}

// A cursor is a decimal offset with an optional sign, and the whole text has to be readable.
// Everything else, negative numbers included, means 0, the first page, and not an error. The
// largest 64-bit value is still read as it stands; one more gives 0 and neither wraps nor stops at
// the maximum.
TEST(PatientList, CursorTexts) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0},
      {"20", 20},
      {"+20", 20},
      {"-1", 0},
      {"abc", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12a", 0},
      {" 5", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_page_cursor(text), expected) << text.value_or("(absent)");
  }
}

TEST(PatientList, PagesLimitsAndCursors) {
  Fixture f;
  Session s = f.make(Role::Doctor, numbered(120));

  // A query without a limit gets 50 items. The next cursor is the offset of the first item not
  // shown, here 50.
  const Page<PatientListItem> first = list_patients(s, {});
  ASSERT_EQ(first.items.size(), 50u);
  EXPECT_EQ(first.total, 120u);
  EXPECT_EQ(first.next_cursor, "50");
  EXPECT_EQ(first.items.front().full_name, "P000 Test");

  PatientQuery q;
  // Offset 100 of 120 leaves 20 items, fewer than the limit.
  q.cursor = "+100";
  const Page<PatientListItem> last = list_patients(s, q);
  ASSERT_EQ(last.items.size(), 20u);
  EXPECT_EQ(last.items.front().full_name, "P100 Test");
  EXPECT_EQ(last.next_cursor, std::nullopt);  // the last page has no cursor

  // 70 + 50 = 120 equals the total, so there is no further page. A cursor here would lead the
  // caller to an empty one.
  q.cursor = "70";
  q.limit = 50;
  EXPECT_EQ(list_patients(s, q).next_cursor, std::nullopt);  // ends exactly at the end
  // An offset at the end gives an empty page but still the full total, so the total does not
  // depend on the page asked for.
  q.cursor = "120";
  const Page<PatientListItem> past = list_patients(s, q);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total, 120u);
  EXPECT_EQ(past.next_cursor, std::nullopt);
  q.cursor = "99999999999999999999";  // unreadable: the first page
  EXPECT_EQ(list_patients(s, q).items.front().full_name, "P000 Test");

  q = {};
  // A limit of 0 is raised to 1. An empty page whose cursor never moved on would keep a caller
  // that follows cursors in a loop.
  q.limit = 0;
  const Page<PatientListItem> one = list_patients(s, q);
  EXPECT_EQ(one.items.size(), 1u);
  EXPECT_EQ(one.next_cursor, "1");
  // The limit of 1000 is cut to 200, but 120 entries all fit below that, so this page shows no
  // cut.
  q.limit = 1000;
  const Page<PatientListItem> most = list_patients(s, q);
  EXPECT_EQ(most.items.size(), 120u);
  EXPECT_EQ(most.next_cursor, std::nullopt);

  // With 450 entries and the limit still at 1000 the cap shows: 200 items, and the cursor goes on
  // from the number really returned.
  Session big = f.make(Role::Doctor, numbered(450));
  EXPECT_EQ(list_patients(big, q).items.size(), 200u);
  EXPECT_EQ(list_patients(big, q).next_cursor, "200");

  Session empty = f.make(Role::Doctor, {});
  const Page<PatientListItem> none = list_patients(empty, {});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.next_cursor, std::nullopt);
}

TEST(PatientList, IndexFollowsUkrainianAlphabetThenId) {
  // In code point order є, і, ї and ґ come after я; in the alphabet they
  // follow е, и, і and г.
  Fixture f;
  // The entries are given out of order, and 9 stands before 8, so the two namesakes come out right
  // only if the comparison falls back to the id.
  std::vector<PatientIndexEntry> index = {
      entry_of(1, "Яковенко", "Олена"), entry_of(2, "Їжак", "Петро"),
      entry_of(3, "Іваненко", "Ірина"), entry_of(4, "Ґалаган", "Богдан"),
      entry_of(5, "Гнатюк", "Марія"),   entry_of(6, "Єременко", "Олег"),
      entry_of(7, "Абрамович", "Анна"), entry_of(9, "Шевченко", "Тарас"),
      entry_of(8, "Шевченко", "Тарас"), entry_of(10, "Иванів", "Юрій"),
  };
  Session s = f.make(Role::Doctor, std::move(index));
  const auto page = list_patients(s, {});
  EXPECT_EQ(names(page), (std::vector<std::string>{"Абрамович Анна", "Гнатюк Марія",
                                                   "Ґалаган Богдан", "Єременко Олег", "Иванів Юрій",
                                                   "Іваненко Ірина", "Їжак Петро", "Шевченко Тарас",
                                                   "Шевченко Тарас", "Яковенко Олена"}));
  // Namesakes in the order of their ids.
  EXPECT_EQ(page.items[7].id, patient(8));
  EXPECT_EQ(page.items[8].id, patient(9));
}

TEST(PatientList, SearchByNameDateAndIdentifier) {
  Fixture f;
  std::vector<PatientIndexEntry> index = {
      entry_of(1, "Шевченко", "Тарас", Department::Surgery, true, {1985, 3, 7}, {"TEST-MRN-17"}),
      entry_of(2, "Євтушенко", "Юлія", Department::Surgery, true, {1990, 12, 1}, {"AB123"}),
      entry_of(3, "Smith", "John", Department::Surgery, true, {2001, 1, 2}, {"x", "КВ-Ї77"}),
      entry_of(4, "Ковальчук", "Ольга", Department::Surgery, true, {985, 3, 7}, {}),
  };
  Session s = f.make(Role::Doctor, std::move(index));
  // Returns the numbers of the patients found, sorted, so the expectations below do not depend on
  // the alphabetical order of the names.
  const auto found = [&](std::string text) {
    PatientQuery q;
    q.text = std::move(text);
    std::vector<std::uint16_t> out;
    for (const auto& item : list_patients(s, q).items) out.push_back(item.id.bytes[15]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::uint16_t>;
  // Names: Cyrillic in any case, Latin transliteration, every word, prefixes.
  EXPECT_EQ(found("шев"), V{1});
  EXPECT_EQ(found("ШЕВЧЕНКО"), V{1});
  EXPECT_EQ(found("shev"), V{1});
  // The words may come in any order: the given name stands first here, while the index shows the
  // family name first.
  EXPECT_EQ(found("Taras Shevchenko"), V{1});
  EXPECT_EQ(found("  тарас  "), V{1});
  EXPECT_EQ(found("yevtushenko"), V{2});  // є at a word start is "ye"
  EXPECT_EQ(found("yuliia"), V{2});       // ю at a word start is "yu", я elsewhere "ia"
  EXPECT_EQ(found("smi"), V{3});
  // Every word has to match the same patient. Each of these two finds somebody alone, but no one
  // has both.
  EXPECT_EQ(found("тарас smith"), V{});
  // Birth dates, whole, in either form.
  EXPECT_EQ(found("1985-03-07"), V{1});
  EXPECT_EQ(found("07.03.1985"), V{1});
  EXPECT_EQ(found("07.03.985"), V{4});  // the year without leading zeros
  EXPECT_EQ(found("0985-03-07"), V{4});
  EXPECT_EQ(found("07.03.0985"), V{});  // the day-first year has no leading zero
  EXPECT_EQ(found("985-03-07"), V{});   // the ISO year has four digits
  // Day and month need both digits, and a date matches only as a whole: the year alone or the day
  // and month alone find nobody.
  EXPECT_EQ(found("1985-3-07"), V{});
  EXPECT_EQ(found("7.3.1985"), V{});
  EXPECT_EQ(found("1985"), V{});
  EXPECT_EQ(found("07.03"), V{});
  // Identifiers: any part, any case.
  EXPECT_EQ(found("mrn-1"), V{1});
  EXPECT_EQ(found("test"), V{1});
  EXPECT_EQ(found("TEST-MRN-17"), V{1});
  // The match may start inside the identifier: b12 lies within AB123.
  EXPECT_EQ(found("b12"), V{2});
  EXPECT_EQ(found("Ab123"), V{2});
  EXPECT_EQ(found("кв-ї7"), V{3});  // non-ASCII identifiers are lower-cased in full
  // Name and date both belong to patient 1, yet nothing is found. The whole text is taken as
  // names, as a date or as part of an identifier, and these are not mixed word by word.
  EXPECT_EQ(found("шевченко 1985-03-07"), V{});
  // Empty and blank texts list everybody.
  EXPECT_EQ(found(""), (V{1, 2, 3, 4}));
  // The no-break space counts as blank too, so this text is empty after trimming and filters
  // nothing.
  EXPECT_EQ(found(" \t\u00a0 "), (V{1, 2, 3, 4}));
  EXPECT_EQ(list_patients(s, {}).total, 4u);
}

TEST(PatientList, DepartmentFilters) {
  Fixture f;
  std::vector<PatientIndexEntry> index = {
      entry_of(1, "А", "А", Department::Surgery),
      entry_of(2, "Б", "Б", Department::Neurology),
      entry_of(3, "В", "В", Department::Surgery),
  };
  Session nurse = f.make(Role::Nurse, index, Department::Surgery);
  Session admin = f.make(Role::Admin, index);

  PatientQuery q;
  // The department filter works for any department, not just the member's own: a nurse in surgery
  // may list neurology.
  q.department = Department::Neurology;
  EXPECT_EQ(list_patients(nurse, q).total, 1u);
  // Both filters apply together, so the result is what they share: nothing for neurology and
  // surgery, patients 1 and 3 once both mean surgery.
  q.only_my_department = true;  // neurology is not hers
  EXPECT_EQ(list_patients(nurse, q).total, 0u);
  q.department = Department::Surgery;
  EXPECT_EQ(list_patients(nurse, q).total, 2u);
  q.department.reset();
  EXPECT_EQ(list_patients(nurse, q).total, 2u);
  // A member without a department has no patients of their own. The filter must then give an empty
  // list and not be dropped, which would show everybody.
  const Page<PatientListItem> none = list_patients(admin, q);  // no department: nothing
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.next_cursor, std::nullopt);
}

TEST(PatientList, WhatEachRoleSees) {
  Fixture f;
  std::vector<PatientIndexEntry> index = {
      entry_of(1, "Аа", "Own", Department::Surgery, true),
      entry_of(2, "Бб", "Other", Department::Neurology, true),
      entry_of(3, "Вв", "Unverified", Department::Surgery, false),
  };
  Session nurse = f.make(Role::Nurse, index, Department::Surgery);
  const auto items = list_patients(nurse, {}).items;
  ASSERT_EQ(items.size(), 3u);
  // A nurse sees the flags only of verified patients in her own department. For the others the
  // item is marked and the flags are left out, so a missing value does not read as "no allergies".
  EXPECT_FALSE(items[0].requires_break_glass);
  ASSERT_TRUE(items[0].flags);
  EXPECT_EQ(items[0].flags->allergy_count, 1u);
  EXPECT_EQ(items[0].blood_type, "AB(IV) Rh\u2212");
  EXPECT_TRUE(items[1].requires_break_glass);
  EXPECT_EQ(items[1].flags, std::nullopt);
  EXPECT_EQ(items[1].blood_type, "AB(IV) Rh\u2212");  // shown whatever the access
  EXPECT_TRUE(items[2].requires_break_glass);         // own department, not verified
  EXPECT_EQ(items[2].flags, std::nullopt);
  // The blood type depends on verification alone: patient 2 of another department shows it, the
  // unverified patient 3 of her own does not.
  EXPECT_EQ(items[2].blood_type, std::nullopt);
  EXPECT_FALSE(items[2].demographics_verified);

  // Break glass lifts the mark until the grant expires, to the nanosecond.
  f.clock->set({1'772'841'600, 500});
  ASSERT_TRUE(nurse.ensure_patient_access(
      patient(2),
      BreakGlassRequest{BreakGlassReason::ConsultationRequested, "asked by neurology"}));
  // The list is asked for again because access is worked out on each call; the items fetched
  // before keep their old marks.
  auto after = list_patients(nurse, {}).items;
  EXPECT_FALSE(after[1].requires_break_glass);
  ASSERT_TRUE(after[1].flags);
  EXPECT_EQ(after[1].flags->allergy_count, 2u);
  // The grant began at 500 ns past the second and lasts 3600 s. At 499 ns an hour later it still
  // holds; at 500 ns it has ended, so the end itself is no longer covered.
  f.clock->set({1'772'841'600 + 3600, 499});
  EXPECT_FALSE(list_patients(nurse, {}).items[1].requires_break_glass);
  f.clock->set({1'772'841'600 + 3600, 500});
  after = list_patients(nurse, {}).items;
  EXPECT_TRUE(after[1].requires_break_glass);
  EXPECT_EQ(after[1].flags, std::nullopt);

  // Administrators get no flags at all, and no mark either: the mark would offer a break-glass
  // step, while the flags stay absent for this role.
  Session admin = f.make(Role::Admin, index);
  for (const auto& item : list_patients(admin, {}).items) {
    EXPECT_FALSE(item.requires_break_glass);
    EXPECT_EQ(item.flags, std::nullopt);
  }
  EXPECT_EQ(list_patients(admin, {}).items[0].blood_type, "AB(IV) Rh\u2212");
}

TEST(PatientList, AgeCountsTheBirthdayItself) {
  Fixture f;  // today is 2026-03-07
  // The family names put the items in the order given, so each index below matches its entry. The
  // last two cases need the month compared before the day: 28 February has passed although 28 is
  // more than 7, and 1 April has not although 1 is less.
  std::vector<PatientIndexEntry> index = {
      entry_of(1, "А", "Today", Department::Surgery, true, {1985, 3, 7}),
      entry_of(2, "Б", "Tomorrow", Department::Surgery, true, {1985, 3, 8}),
      entry_of(3, "В", "LastMonth", Department::Surgery, true, {1985, 2, 28}),
      entry_of(4, "Г", "NextMonth", Department::Surgery, true, {1985, 4, 1}),
  };
  Session s = f.make(Role::Doctor, std::move(index));
  const auto items = list_patients(s, {}).items;
  ASSERT_EQ(items.size(), 4u);
  // 2026 - 1985 = 41, reached on the birthday itself. Whoever was born on 8 March is still 40 on
  // the 7th.
  EXPECT_EQ(items[0].age, 41);
  EXPECT_EQ(items[1].age, 40);
  EXPECT_EQ(items[2].age, 41);
  EXPECT_EQ(items[3].age, 40);
  EXPECT_EQ(items[0].birth_date, (hv::CivilDate{1985, 3, 7}));
  // One second earlier it is still 6 March in UTC, and the same session now gives 40. The age is
  // therefore worked out from the clock at each listing and not stored in the index.
  f.clock->advance_ms(-1000);  // 2026-03-06T23:59:59Z
  EXPECT_EQ(list_patients(s, {}).items[0].age, 40);
}

}  // namespace
}  // namespace hv::app
