// The update preferences and updates.json, the status reply, release-note cleaning, the daily due
// rule, the channel policy and the address rules of the update site.

#include <gtest/gtest.h>
#include <hv/test_support/files.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "answer_shape.hpp"
#include "hv/json/reader.hpp"
#include "hv/shell/updates/update_state.hpp"
#include "hv/shell/updates/version_policy.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

using ::hv::test_support::write_file;

using ::hv::test_support::read_file;

TEST(UpdateSettingsFile, MissingFileGivesTheDerivedChannelWithChecksOn) {
  TempDir dir;
  // Pins the channel that the later tests write out as alpha wherever no channel is stored.
  EXPECT_EQ(derive_default_channel(), UpdateChannel::alpha);
  const UpdateSettings s = load_update_settings(dir.path() / "updates.json");
  EXPECT_EQ(s, (UpdateSettings{UpdateChannel::alpha, true}));
}

// Settings may be an object or an array of channel and autoCheck in that order. Whatever is left
// out takes its default, alpha and true, so an empty array is valid.
TEST(UpdateSettingsFile, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    UpdateSettings expected;
  };
  // A refused file is dropped as a whole: the array with beta, true and a surplus 1 gives alpha
  // with checks off, not beta.
  const UpdateSettings unusable{UpdateChannel::alpha, false};
  // A channel may also be an object whose single key names it, with null as the value. Unknown
  // members are skipped even when nested, while a repeated known member is refused even if both
  // values agree. An empty file is refused, unlike a missing one.
  const Case cases[] = {
      {R"({"autoCheck": false})", {UpdateChannel::alpha, false}},
      {R"({"autoCheck": true, "channel": "beta"})", {UpdateChannel::beta, true}},
      {R"({"channel": {"stable": null}, "other": [1, {"x": 2}]})", {UpdateChannel::stable, true}},
      {R"(["beta"])", {UpdateChannel::beta, true}},
      {R"(["stable", false])", {UpdateChannel::stable, false}},
      {R"([])", {UpdateChannel::alpha, true}},
      {" \n{\n  \"channel\": \"stable\",\n  \"autoCheck\": false\n}\n\t",
       {UpdateChannel::stable, false}},
      // Refused: every one switches automatic checks off.
      {R"({"channel": "nightly"})", unusable},
      {R"({"channel": "Beta"})", unusable},
      {R"({"channel": "beta", "channel": "beta"})", unusable},
      {R"({"autoCheck": false, "autoCheck": false})", unusable},
      {R"({"channel": "beta"} x)", unusable},
      {R"({"channel": "beta"}{})", unusable},
      {R"({"autoCheck": "false"})", unusable},
      {R"({"autoCheck": 0})", unusable},
      {R"(["beta", true, 1])", unusable},
      {R"("beta")", unusable},
      {"", unusable},
      {"{", unusable},
  };
  TempDir dir;
  const fs::path file = dir.path() / "updates.json";
  for (const Case& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_update_settings(file), c.expected) << c.text;
  }
}

// Only a missing file means defaults with checks on. Any other read failure keeps the default
// channel but turns checks off.
TEST(UpdateSettingsFile, UnreadableFileSwitchesChecksOff) {
  TempDir dir;
  const fs::path file = dir.path() / "updates.json";
  fs::create_directory(file);  // exists, but cannot be read as a file
  EXPECT_EQ(load_update_settings(file), (UpdateSettings{UpdateChannel::alpha, false}));
}

TEST(UpdateSettingsFile, WritesFourLinesThroughATemporaryFile) {
  TempDir dir;
  // Neither folder exists yet, so the write has to create both.
  const fs::path file = dir.path() / "nested" / "folder" / "updates.json";
  ASSERT_TRUE(write_update_settings({UpdateChannel::beta, false}, file));
  // The text is compared byte for byte, including the absence of a final newline.
  EXPECT_EQ(read_file(file), "{\n  \"channel\": \"beta\",\n  \"autoCheck\": false\n}");
  // No temporary file may stay behind beside the finished one.
  EXPECT_FALSE(fs::exists(dir.path() / "nested" / "folder" / "updates.json.tmp"));
  EXPECT_EQ(load_update_settings(file), (UpdateSettings{UpdateChannel::beta, false}));
  // All six combinations go through the same path, so this also covers replacing an existing file.
  for (const UpdateChannel c : {UpdateChannel::alpha, UpdateChannel::beta, UpdateChannel::stable})
    for (const bool on : {true, false}) {
      ASSERT_TRUE(write_update_settings({c, on}, file));
      EXPECT_EQ(load_update_settings(file), (UpdateSettings{c, on}));
    }
}

TEST(UpdateSettingsArgument, HeldValueFormsMatchTheFileForms) {
  const auto value_of = [](std::string_view text) {
    hv::json::Reader r(text);
    // KeepAll leaves repeated members in the value, so the conversion can see and refuse them as
    // the file reader does. The text must be valid JSON, as the result is dereferenced unchecked.
    return *r.read_value(hv::json::ObjectMode::KeepAll);
  };
  auto ok = update_settings_from_value(value_of(R"({"channel":"stable","autoCheck":false,"x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (UpdateSettings{UpdateChannel::stable, false}));
  ok = update_settings_from_value(value_of(R"(["beta"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (UpdateSettings{UpdateChannel::beta, true}));
  // A bad argument gives no settings at all, whereas a bad file gives alpha with checks off. A
  // null autoCheck counts as a wrong type, not as left out.
  for (std::string_view bad : {R"({"channel":"beta","channel":"alpha"})", R"({"channel":"rc"})",
                               R"({"autoCheck":null})", R"(["alpha",true,true])", "7"})
    EXPECT_FALSE(update_settings_from_value(value_of(bad))) << bad;
}

TEST(UpdateState, FreshStateShowsTheDefaultsAndIsDueAtOnce) {
  TempDir dir;
  UpdateState state(dir.path() / "updates.json");
  // The helper supplies the opening of the object with the running version; the literals continue
  // from the channel to the closing brace.
  EXPECT_EQ(serialize_update_status(state.status()),
            test::running_version_key() +
                R"("channel":"alpha","autoCheck":true,)"
                R"("lastCheckedAt":null,"lastError":null,"available":null,"installError":null})");
  // No check has been recorded, so there is no day to wait for.
  EXPECT_TRUE(state.auto_check_due());
  // 256 MiB, that is 256 * 1024 * 1024 bytes.
  EXPECT_EQ(state.max_download_bytes(), 268'435'456u);
  EXPECT_EQ(state.base_url().substr(0, 8), "https://");
  EXPECT_EQ(state.site().public_key.size(), 152u);
}

TEST(UpdateState, ChecksAndInstallErrorsShowInTheStatus) {
  TempDir dir;
  UpdateState state(dir.path() / "updates.json");
  state.set_install_error("update_failed");
  // Midnight UTC on 1 January 2026 plus 250 ms, expected below as 00:00:00.25Z: the fraction loses
  // its trailing zero, and a whole second, as in the release date, has no fraction.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600)) +
                    std::chrono::milliseconds(250);
  const auto mono = std::chrono::steady_clock::now();

  // A failed check keeps the install error.
  state.record_check_at(CheckFailed{"offline"}, mono, wall);
  EXPECT_EQ(
      serialize_update_status(state.status()),
      test::running_version_key() +
          R"("channel":"alpha","autoCheck":true,)"
          R"("lastCheckedAt":"2026-01-01T00:00:00.25Z","lastError":"offline","available":null,)"
          R"("installError":"update_failed"})");

  // A check that does not fail clears it.
  OfferedRelease release{"1.2.0", std::string("  Fixes\tand\u200Bmore\r\n"),
                         hv::Timestamp{1'767'225'600, 0}};
  // A successful check replaces the last error and the install error together. The notes are
  // cleaned on the way: the tab, the zero-width space and the line ending go, and the outer spaces
  // are trimmed.
  state.record_check_at(release, mono, wall);
  EXPECT_EQ(
      serialize_update_status(state.status()),
      test::running_version_key() +
          R"("channel":"alpha","autoCheck":true,)"
          R"("lastCheckedAt":"2026-01-01T00:00:00.25Z","lastError":null,)"
          R"("available":{"version":"1.2.0","notes":"Fixesandmore","date":"2026-01-01T00:00:00Z"},)"
          R"("installError":null})");
  // The status is written by hand: as described, with an update on offer and without one.
  EXPECT_EQ(test::answer_shape_difference(serialize_update_status(state.status()), "UpdateStatus"),
            "");
  EXPECT_EQ(
      test::answer_shape_difference(
          serialize_update_status(UpdateState(dir.path() / "fresh.json").status()), "UpdateStatus"),
      "");

  // A publication time outside years -9999..9999 is shown as null.
  release.pub_date = hv::Timestamp{253'402'300'800, 0};
  // 253402300800 is the first second of the year 10000. Only the date is lost; the release itself
  // stays on offer.
  state.record_check_at(release, mono, wall);
  ASSERT_TRUE(state.status().available);
  EXPECT_FALSE(state.status().available->date);

  // Finding no release is still a successful check: its time is kept, and the earlier offer
  // disappears.
  state.record_check_at(NoRelease{}, mono, wall);
  const UpdateStatus s = state.status();
  EXPECT_TRUE(s.last_checked_at);
  EXPECT_FALSE(s.last_error);
  EXPECT_FALSE(s.available);
}

// Applied settings make the last check meaningless, since it may have been for another channel.
// Its time and offer are cleared, while an install error survives.
TEST(UpdateState, ApplySettingsWritesTheFileAndForgetsTheCheck) {
  TempDir dir;
  const fs::path file = dir.path() / "updates.json";
  UpdateState state(file);
  state.set_install_error("update_failed");
  state.record_check(OfferedRelease{"1.0.0", std::nullopt, std::nullopt});
  // The first install error is already gone here, cleared by the recorded check, so it has to be
  // set again to test that applying keeps it.
  ASSERT_TRUE(state.apply_settings({UpdateChannel::stable, false}));
  EXPECT_EQ(read_file(file), "{\n  \"channel\": \"stable\",\n  \"autoCheck\": false\n}");
  UpdateStatus s = state.status();
  EXPECT_EQ(s.channel, UpdateChannel::stable);
  EXPECT_FALSE(s.auto_check);
  EXPECT_FALSE(s.last_checked_at);
  EXPECT_FALSE(s.available);
  // The install error came before the check that cleared it; set again, apply keeps it.
  state.set_install_error("update_failed");
  ASSERT_TRUE(state.apply_settings({UpdateChannel::beta, true}));
  EXPECT_EQ(state.status().install_error, "update_failed");
  // With the check forgotten and checks switched on, the next one is due at once.
  EXPECT_TRUE(state.auto_check_due());

  // A new state reads the file back.
  UpdateState again(file);
  EXPECT_EQ(again.settings(), (UpdateSettings{UpdateChannel::beta, true}));
}

TEST(UpdateState, FailedWriteKeepsTheOldSettings) {
  TempDir dir;
  // A plain file in the place of the parent folder makes reading fail, and also creating the
  // folder and writing.
  write_file(dir.path() / "blocker", "a file where the folder should be");
  UpdateState state(dir.path() / "blocker" / "updates.json");
  // Reading failed for another reason than a missing file: checks are off.
  EXPECT_EQ(state.settings(), (UpdateSettings{UpdateChannel::alpha, false}));
  EXPECT_FALSE(state.apply_settings({UpdateChannel::stable, true}));
  // The settings in memory change only with a successful write, so a refused change leaves the
  // state as it was.
  EXPECT_EQ(state.settings(), (UpdateSettings{UpdateChannel::alpha, false}));
  EXPECT_FALSE(state.save_settings());
}

TEST(UpdateState, DailyRuleTakesTheLargerOfBothClocks) {
  TempDir dir;
  UpdateState state(dir.path() / "updates.json");
  using std::chrono::seconds;
  const auto mono = std::chrono::steady_clock::time_point(seconds(1'000'000));
  const auto wall = std::chrono::system_clock::time_point(seconds(1'767'261'600));  // 10:00:00
  // Both clocks are recorded with the check, and the later calls pass chosen times for each, so
  // the test does not depend on real time.
  state.record_check_at(NoRelease{}, mono, wall);
  // A day is 86,400 seconds and the bound is inclusive: 86,399 is too early, 86,400 is due.
  EXPECT_FALSE(state.auto_check_due_at(mono + seconds(86'399), wall + seconds(86'399)));
  EXPECT_TRUE(state.auto_check_due_at(mono + seconds(86'400), wall + seconds(86'400)));
  // A suspended monotonic clock does not delay it, nor does a wall clock set back.
  EXPECT_TRUE(state.auto_check_due_at(mono + seconds(10), wall + seconds(86'400)));
  // The wall clock gives -5,000 seconds and the monotonic clock 86,400; the larger decides. In the
  // next case the larger is 10, so nothing is due.
  EXPECT_TRUE(state.auto_check_due_at(mono + seconds(86'400), wall - seconds(5'000)));
  EXPECT_FALSE(state.auto_check_due_at(mono + seconds(10), wall - seconds(5'000)));

  // Only one install can hold the claim; a second attempt fails until clear_installing releases
  // it.
  ASSERT_TRUE(state.claim_install());
  EXPECT_FALSE(state.claim_install());
  // More than a day has passed on both clocks, so only the running install holds the check back.
  EXPECT_FALSE(state.auto_check_due_at(mono + seconds(90'000), wall + seconds(90'000)));
  state.clear_installing();
  // Applying settings also forgets the last check, which alone would make one due; the
  // switched-off setting is what prevents it.
  ASSERT_TRUE(state.apply_settings({UpdateChannel::alpha, false}));
  EXPECT_FALSE(state.auto_check_due());
}

TEST(ReleaseNotes, CleaningKeepsVisibleTextAndLineFeeds) {
  // Tabs and zero-width characters are removed, not turned into spaces, so the words around them
  // join.
  EXPECT_EQ(clean_release_notes("Fixes\tand\u200Bmore"), "Fixesandmore");
  // Notes with nothing visible left become nullopt, not an empty string.
  EXPECT_EQ(clean_release_notes("  \n\n\uFEFF  \n"), std::nullopt);
  EXPECT_EQ(clean_release_notes(""), std::nullopt);
  // The carriage return is dropped and the inner line feed stays, while the last line feed is
  // trimmed.
  EXPECT_EQ(clean_release_notes("line one\r\nline two\n"), "line one\nline two");
  // Controls, format and direction marks, variation selectors, private-use characters and even the
  // line separator U+2028 all vanish, leaving the two letters.
  EXPECT_EQ(clean_release_notes("a\u00AD\u034F\u061C\u180E\u2028\u202E\u2066\uE123\uFE0F\uFFFB"
                                "\U000E0041\U000F0000b\u0085\u007F\u009F"),
            "ab");
  // Trimming covers the no-break and the ideographic space, and the ordinary space inside the text
  // stays.
  EXPECT_EQ(clean_release_notes("\u00A0 Привіт, світе \u3000"), "Привіт, світе");
  // These characters are letters or format marks by category but draw nothing, so they are dropped
  // as well.
  EXPECT_EQ(clean_release_notes("\u115F\u1160\u17B4\u3164\uFFA0\U0001BCA0\U0001D173x"), "x");

  const std::string long_text(2500, 'x');
  EXPECT_EQ(clean_release_notes(long_text)->size(), 2000u);
  // The limit counts characters, not bytes, and is taken before trimming.
  std::string cyrillic;
  for (int i = 0; i < 2100; ++i) cyrillic += "ж";
  // Each letter takes two bytes in UTF-8, so 2,000 characters give 4,000 bytes.
  EXPECT_EQ(clean_release_notes(cyrillic)->size(), 4000u);
  // The 1,999 spaces leave room for one letter before the cut, and trimming then removes them.
  // With 2,000 spaces no letter fits and nothing remains.
  EXPECT_EQ(clean_release_notes(std::string(1999, ' ') + "abc"), "a");
  EXPECT_EQ(clean_release_notes(std::string(2000, ' ') + "abc"), std::nullopt);
  // Dropped characters do not count towards the limit.
  EXPECT_EQ(clean_release_notes(std::string(3000, '\t') + "ok"), "ok");
}

TEST(VersionPolicy, ClassifiesVersionTexts) {
  struct Case {
    std::string_view text;
    VersionClass cls;
  };
  // An accepted pre-release is exactly alpha or beta in lower case, a dot and one number. Build
  // metadata is refused, and so is a number above 999,999,999, whether in the version or in the
  // pre-release.
  const Case cases[] = {
      {"1.4.0", VersionClass::stable},
      {"1.4.0-beta.3", VersionClass::beta},
      {"1.4.0-alpha.0", VersionClass::alpha},
      {"999999999.999999999.999999999-alpha.999999999", VersionClass::alpha},
      {"1.4.0-alpha", VersionClass::rejected},
      {"1.4.0-alpha.1.2", VersionClass::rejected},
      {"1.4.0-rc.1", VersionClass::rejected},
      {"1.4.0-Beta.1", VersionClass::rejected},
      {"1.4.0+build.5", VersionClass::rejected},
      {"1.4.0-beta.1+5", VersionClass::rejected},
      {"1.4.0-beta.1000000000", VersionClass::rejected},
      {"1000000000.0.0", VersionClass::rejected},
      {"0.0.1000000000-alpha.1", VersionClass::rejected},
      {"1.4.0-beta.x", VersionClass::rejected},
  };
  for (const Case& c : cases) {
    const auto v = parse_semver(c.text);
    // Every text in the table is a valid semantic version, so a rejection comes from the
    // classification and not from parsing.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(classify_version_channel(*v), c.cls) << c.text;
  }
  EXPECT_FALSE(parse_semver("1.4.0-alpha.01"));  // not a semantic version at all
}

TEST(VersionPolicy, EachChannelSeesItsReleases) {
  // The cases are written against this running version, not the one of the build.
  const SemVer running = *parse_semver("0.2.0-alpha.2");
  struct Case {
    std::string_view release;
    bool alpha, beta, stable;
  };
  // A release must be newer than the running one and visible to the channel: alpha sees all three
  // classes, beta sees beta and stable, stable only stable. Pre-release numbers compare as
  // numbers, so alpha.10 is newer than alpha.2. A rejected form is offered nowhere, however new.
  const Case cases[] = {
      {"0.2.0", true, true, true},
      {"0.3.0-beta.1", true, true, false},
      {"0.2.0-alpha.3", true, false, false},
      {"0.2.0-alpha.10", true, false, false},
      {"0.2.0-beta.0", true, true, false},
      {"0.2.0-alpha.2", false, false, false},
      {"0.2.0-alpha.1", false, false, false},
      {"0.1.9", false, false, false},
      {"0.3.0-rc.1", false, false, false},
      {"0.3.0-alpha", false, false, false},
      {"0.3.0-alpha.1.1", false, false, false},
      {"0.3.0+7", false, false, false},
  };
  for (const Case& c : cases) {
    const SemVer v = *parse_semver(c.release);
    EXPECT_EQ(accept_release_for_channel(UpdateChannel::alpha, running, v), c.alpha) << c.release;
    EXPECT_EQ(accept_release_for_channel(UpdateChannel::beta, running, v), c.beta) << c.release;
    EXPECT_EQ(accept_release_for_channel(UpdateChannel::stable, running, v), c.stable) << c.release;
  }
}

TEST(UpdateSiteAddresses, EndpointsOriginsAndRedirectTargets) {
  // The slash that ends the base address is not doubled in front of the path.
  EXPECT_EQ(build_update_endpoint("https://updates.example.org/", UpdateChannel::beta),
            "https://updates.example.org/updates/beta/linux.json");
  EXPECT_EQ(build_update_endpoint("https://127.0.0.1:8443/", UpdateChannel::stable),
            "https://127.0.0.1:8443/updates/stable/linux.json");
  EXPECT_FALSE(build_update_endpoint("not a url", UpdateChannel::alpha));

  // Scheme and host compare without regard to case, and 443 is the default port of https, so
  // writing it out changes nothing.
  EXPECT_TRUE(same_origin("https://a.example/x", "HTTPS://A.EXAMPLE:443/y?z"));
  EXPECT_FALSE(same_origin("https://a.example/", "http://a.example/"));
  EXPECT_FALSE(same_origin("https://a.example/", "https://a.example:8443/"));
  EXPECT_FALSE(same_origin("https://a.example/", "https://b.example/"));
  // Hosts are compared whole; a shared beginning is not enough.
  EXPECT_FALSE(same_origin("https://a.example/", "https://a.example.evil/"));
  // An opaque origin matches nothing, not even the same address.
  EXPECT_FALSE(same_origin("data:text/plain,x", "data:text/plain,x"));  // opaque
  // The user part does not belong to the origin.
  EXPECT_TRUE(same_origin("https://user@a.example/", "https://a.example/"));

  const std::string base = "https://site.example:8443/dir/file.json?q=1";
  // A relative reference replaces the last path segment and drops the base query.
  EXPECT_EQ(resolve_url(base, "other.json"), "https://site.example:8443/dir/other.json");
  // The reference starts from /dir/, so one step up gives the root, and the single dot disappears.
  EXPECT_EQ(resolve_url(base, "../up/./x"), "https://site.example:8443/up/x");
  EXPECT_EQ(resolve_url(base, "/abs"), "https://site.example:8443/abs");
  // Two leading slashes keep only the scheme of the base; the host and port come from the
  // reference.
  EXPECT_EQ(resolve_url(base, "//evil.example/p"), "https://evil.example/p");
  EXPECT_EQ(resolve_url(base, "http://evil.example/"), "http://evil.example/");
  // A reference that is only a query keeps the full path and replaces the old query.
  EXPECT_EQ(resolve_url(base, "?r=2"), "https://site.example:8443/dir/file.json?r=2");
  // A step above the root is discarded: /a/.. is the root, and the second .. stays there.
  EXPECT_EQ(resolve_url("https://h/", "/a/../../b"), "https://h/b");

  const Origin site = *origin_of("https://site.example:8443/");
  // The addresses requested so far, counting the first one, so its length is what limits a chain
  // of redirects.
  std::vector<std::string> requested{"https://site.example:8443/a"};
  EXPECT_EQ(limit_update_redirects(site, "https://site.example:8443/b", requested),
            RedirectDecision::follow);
  EXPECT_EQ(limit_update_redirects(site, "https://other.example:8443/b", requested),
            RedirectDecision::stop);
  // Host and port match, but the scheme is part of the origin, so a step down to http stops.
  EXPECT_EQ(limit_update_redirects(site, "http://site.example:8443/b", requested),
            RedirectDecision::stop);
  // Fills the list up to four requests, at which one more redirect is still followed. The fifth
  // entry added below reaches the limit, and the same target is then stopped.
  requested.resize(4, "https://site.example:8443/a");
  EXPECT_EQ(limit_update_redirects(site, "https://site.example:8443/b", requested),
            RedirectDecision::follow);
  requested.push_back("https://site.example:8443/a");
  EXPECT_EQ(limit_update_redirects(site, "https://site.example:8443/b", requested),
            RedirectDecision::stop);
}

}  // namespace
}  // namespace hv::shell
