// The owners of the session's bookkeeping: the alerts, raised once per code;
// the logged versions with their per-patient index; the record writes' clock.

#include <hv/app/session/bookkeeping.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace hv::app {
namespace {

// Checks three owners of session state by themselves, with no vault or store behind them. The
// alert list is keyed by code and keeps the first detail until it is replaced or the code is
// acknowledged. Logged versions are looked up by patient in log order, through an index that has
// to follow later additions and a replaced list. The clock moves its counter on when the time it
// is given stands still or goes back.
TEST(SessionAlerts, RaisesEachCodeOnceInTheOrderRaised) {
  struct Step {
    const char* code;
    const char* detail;
    bool added;
  };
  const std::vector<Step> steps = {
      {"vault_rolled_back", "first", true},   {"vault_file_damaged", "pages", true},
      {"vault_rolled_back", "second", false},  // kept with its first detail
      {"records_unverified", "", true},       {"vault_file_damaged", "again", false},
  };
  SessionAlerts alerts;
  // Of five raises three are added; the result tells the caller whether the code was new.
  for (const Step& step : steps) {
    EXPECT_EQ(alerts.raise_once(step.code, step.detail), step.added) << step.code;
  }
  const std::vector<IntegrityAlert> expected = {
      {"vault_rolled_back", "first"}, {"vault_file_damaged", "pages"}, {"records_unverified", ""}};
  EXPECT_EQ(alerts.list(), expected);
}

TEST(SessionAlerts, StartsFromTheUnlocksAlertsAndRefusesTheirCodes) {
  SessionAlerts alerts(std::vector<IntegrityAlert>{{"header_from_backup", "a"}});
  // Alerts passed to the constructor count as already raised, so this one is refused and detail
  // "a" stays.
  EXPECT_FALSE(alerts.raise_once(IntegrityAlert{"header_from_backup", "held"}));
  EXPECT_TRUE(alerts.raise_once(IntegrityAlert{"vault_restored", "held"}));
  EXPECT_EQ(alerts.list(),
            (std::vector<IntegrityAlert>{{"header_from_backup", "a"}, {"vault_restored", "held"}}));
}

TEST(SessionAlerts, AcknowledgedCodesGoAndMayBeRaisedAgain) {
  SessionAlerts alerts(std::vector<IntegrityAlert>{{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // A code that was never raised is ignored, so callers need not check first.
  alerts.acknowledge({"a", "c", "absent"});
  EXPECT_EQ(alerts.list(), (std::vector<IntegrityAlert>{{"b", "2"}}));
  EXPECT_TRUE(alerts.raised("b"));
  EXPECT_FALSE(alerts.raised("a"));
  // After the acknowledgement the code is new again.
  EXPECT_TRUE(alerts.raise_once("a", "later"));
  // The alert returns at the end of the list, behind "b", not in its old place.
  EXPECT_EQ(alerts.back(), (IntegrityAlert{"a", "later"}));
}

TEST(SessionAlerts, ReplacesTheDetailOfARaisedAlertOnly) {
  SessionAlerts alerts(std::vector<IntegrityAlert>{{"a", "1"}, {"b", "2"}});
  alerts.replace_detail("b", "named");
  // Replacing never adds: an unknown code leaves the list at two alerts.
  alerts.replace_detail("absent", "x");
  EXPECT_EQ(alerts.list(), (std::vector<IntegrityAlert>{{"a", "1"}, {"b", "named"}}));
}

// Ids differ only in their first byte. Look-ups below use version_of(1, 0) just for its patient
// id; the version number plays no part there.
LoggedVersion version_of(std::uint8_t patient, std::uint8_t n) {
  LoggedVersion v;
  v.patient_id.bytes[0] = patient;
  v.version_id.bytes[0] = n;
  return v;
}

// Reads back the byte version_of wrote, so that results compare as short lists of numbers.
std::vector<std::uint8_t> numbers(const std::vector<LoggedVersion>& versions) {
  std::vector<std::uint8_t> out;
  for (const LoggedVersion& v : versions) out.push_back(v.version_id.bytes[0]);
  return out;
}

TEST(LoggedVersions, ThePatientsVersionsInLogOrderAlsoWhenAddedAfterALookUp) {
  LoggedVersions logged({version_of(1, 1), version_of(2, 2), version_of(1, 3)});
  EXPECT_EQ(numbers(logged.of_patient(version_of(1, 0).patient_id)),
            (std::vector<std::uint8_t>{1, 3}));
  // Added after the index was built: the next look-up sees them.
  logged.add(version_of(2, 4));
  logged.add(version_of(1, 5));
  EXPECT_EQ(numbers(logged.of_patient(version_of(1, 0).patient_id)),
            (std::vector<std::uint8_t>{1, 3, 5}));
  EXPECT_EQ(numbers(logged.of_patient(version_of(2, 0).patient_id)),
            (std::vector<std::uint8_t>{2, 4}));
  EXPECT_TRUE(logged.of_patient(version_of(3, 0).patient_id).empty());
  EXPECT_EQ(logged.size(), 5u);
}

TEST(LoggedVersions, AReplacedListIsIndexedAfresh) {
  LoggedVersions logged({version_of(1, 1), version_of(1, 2)});
  // This look-up matters: it makes the index exist before the list is replaced. An index carried
  // over would still find patient 1 below.
  ASSERT_EQ(logged.of_patient(version_of(1, 0).patient_id).size(), 2u);
  logged = LoggedVersions({version_of(2, 7)});
  EXPECT_TRUE(logged.of_patient(version_of(1, 0).patient_id).empty());
  EXPECT_EQ(numbers(logged.of_patient(version_of(2, 0).patient_id)),
            (std::vector<std::uint8_t>{7}));
}

TEST(HlcClock, EachTickIsTakenAndLaterThanTheLast) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  HlcClock clock(HlcTimestamp{100, 7});
  // At an unchanged time of 100 only the counter moves, from 7 to 8.
  EXPECT_EQ(clock.tick(100), (HlcTimestamp{100, 8}));
  EXPECT_EQ(clock.tick(99), (HlcTimestamp{100, 9}));  // a clock that went back
  // A later time is taken over and the counter restarts at 0.
  EXPECT_EQ(clock.tick(101), (HlcTimestamp{101, 0}));
  EXPECT_EQ(clock.newest(), (HlcTimestamp{101, 0}));
  // With the counter at its maximum, the tick stays there instead of wrapping to 0, which would
  // order it before earlier writes.
  HlcClock full(HlcTimestamp{5, kMax});
  EXPECT_EQ(full.tick(5), (HlcTimestamp{5, kMax}));
}

}  // namespace
}  // namespace hv::app
