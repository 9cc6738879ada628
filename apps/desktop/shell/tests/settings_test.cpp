// settings.json and updates.json: decoding, the file's exact text, loading with its defaults, the
// atomic write, and the audit detail of a weakening change.

#include <gtest/gtest.h>

#include <hv/json/reader.hpp>
#include <hv/test_support/files.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "hv/shell/settings.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {
namespace fs = std::filesystem;

using test::TempDir;

// Feeds literal JSON texts and temporary files to the settings functions and compares results and
// error texts exactly. Text goes through decode_settings_file, a JSON value that is already parsed
// goes through read_settings_arg, and load_settings turns a file into settings it can always
// return. On the way out, settings_file_text fixes the bytes that write_settings must leave on
// disk, and load_settings reads them back. Each test builds its own inputs; within the file tests
// the steps share one temporary folder, so their order matters.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

using ::hv::test_support::read_file;

// Decoding checks form and type but not the allowed range: 0 and 600 minutes both decode here,
// while load_settings turns values outside its range into the defaults.
TEST(ShellSettings, DecodingTheSettingsFile) {
  struct Case {
    std::string_view bytes;
    std::optional<Settings> expected;  // none: fails
  };
  // The first three rows reach this one value by different routes: an object with an unknown key,
  // an array in field order, and an object with its keys reversed.
  const Settings en_dark{Language::En, Theme::Dark, 15, false};
  // A variant may be a string or a one-key object holding null, so {"dark":null} passes and
  // {"dark":{}} fails. Minutes must be written as an integer: 5.0 is refused although it is whole.
  // An unknown key is skipped, but a repeated known key, an extra array element or anything after
  // the closing brace fails.
  const Case cases[] = {
      {R"({"language":"en","theme":"dark","autoLockMinutes":15,"contentProtection":false,"extra":[1,{"a":null}]})",
       en_dark},
      {R"( ["en",{"dark":null},15,false] )", en_dark},
      {R"({"contentProtection":false,"autoLockMinutes":15,"theme":"dark","language":{"en":null}})",
       en_dark},
      {R"({"language":"uk","theme":"light","autoLockMinutes":0,"contentProtection":true})",
       Settings{Language::Uk, Theme::Light, 0, true}},
      {R"({"language":"uk","theme":"light","autoLockMinutes":600,"contentProtection":true})",
       Settings{Language::Uk, Theme::Light, 600, true}},
      {R"({"language":"uk","theme":"light","autoLockMinutes":5})", std::nullopt},
      {R"({"language":"uk","theme":"light","autoLockMinutes":5.0,"contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","theme":"light","autoLockMinutes":-1,"contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","theme":"light","autoLockMinutes":"5","contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","theme":"Dark","autoLockMinutes":5,"contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","theme":{"dark":{}},"autoLockMinutes":5,"contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","language":"en","theme":"dark","autoLockMinutes":5,"contentProtection":true})",
       std::nullopt},
      {R"({"language":"uk","theme":"dark","autoLockMinutes":5,"contentProtection":true,})",
       std::nullopt},
      {R"({"language":"uk","theme":"dark","autoLockMinutes":5,"contentProtection":true}{})",
       std::nullopt},
      {R"(["en","dark",15])", std::nullopt},
      {R"(["en","dark",15,false,1])", std::nullopt},
      {R"("en")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_settings_file(c.bytes);
    if (c.expected) {
      // The assertion ends the test on a failed decode, so the dereference below is reached only
      // with a value.
      ASSERT_TRUE(decoded) << c.bytes << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.expected) << c.bytes;
    } else {
      EXPECT_FALSE(decoded) << c.bytes;
    }
  }
  // The reader's own texts, each with its place.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {R"({"language":"uk","theme":"light","autoLockMinutes":5})",
       "missing field `contentProtection` at line 1 column 54"},
      {R"({"language":"de","theme":"light","autoLockMinutes":5,"contentProtection":true})",
       "unknown variant `de`, expected `uk` or `en` at line 1 column 13"},
      {R"({"language":"uk","theme":"light","autoLockMinutes":5.5,"contentProtection":true})",
       "invalid type: floating point `5.5`, expected u32 at line 1 column 52"},
      {R"({"language":"uk","theme":"light","autoLockMinutes":4294967296,"contentProtection":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"language":"uk","theme":"light","autoLockMinutes":5,"contentProtection":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 74"},
      {R"({"theme":"light","theme":"dark"})", "duplicate field `theme` at line 1 column 26"},
      {R"(["uk","light",5])",
       "invalid length 3, expected struct Settings with 4 elements at line 1 column 17"},
      {R"(["uk","light",5,true,null])", "trailing characters at line 1 column 22"},
      {"7", "invalid type: integer `7`, expected struct Settings at line 1 column 1"},
  };
  // Columns count from 1 and name the next unread byte. A wrong value is reported at its first
  // character, so `de` gives 13. A missing field shows only after the closing brace: that text is
  // 53 characters long, hence column 54.
  for (const auto& [bytes, text] : texts)
    EXPECT_EQ(decode_settings_file(bytes).error(), text) << bytes;
}

TEST(ShellSettings, TheFileTextAndTheCompactReply) {
  // Default settings are written out in full here, so changing a default or the key order breaks
  // this check.
  EXPECT_EQ(settings_file_text(Settings{}),
            "{\n  \"language\": \"uk\",\n  \"theme\": \"system\",\n  \"autoLockMinutes\": 5,\n"
            "  \"contentProtection\": true\n}");
  // The reply keeps the file's key order but has no spaces or line breaks.
  EXPECT_EQ(settings_json(Settings{Language::En, Theme::Dark, 30, false}),
            R"({"language":"en","theme":"dark","autoLockMinutes":30,"contentProtection":false})");
}

TEST(ShellSettings, LoadingFallsBackToTheDefaultsAsAWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  // Nothing has been written yet, so this is the case of a missing file.
  EXPECT_EQ(load_settings(file), Settings{});
  // Minutes from 1 to 60 are kept: 60 loads, while 0 and 61 do not. One bad field discards the
  // good ones too, so the row with 61 loses its `en` and `dark` as well. An unknown key costs
  // nothing.
  const std::pair<std::string_view, Settings> cases[] = {
      {R"({"language":"en","theme":"dark","autoLockMinutes":0,"contentProtection":false})",
       Settings{}},
      {R"({"language":"en","theme":"dark","autoLockMinutes":61,"contentProtection":false})",
       Settings{}},
      {R"({"language":"en","theme":"dark","autoLockMinutes":60,"contentProtection":false,"x":1})",
       Settings{Language::En, Theme::Dark, 60, false}},
      {R"({"language":"en","theme":"dark","autoLockMinutes":60,"contentProtection":false} x)",
       Settings{}},
      {"", Settings{}},
  };
  for (const auto& [bytes, expected] : cases) {
    // Opening the stream truncates the file, and the temporary stream closes at the end of the
    // statement, so load_settings sees just this row's bytes.
    put(file, bytes);
    EXPECT_EQ(load_settings(file), expected) << bytes;
  }
  // The file has to go first, because a folder cannot be created under a name that a file holds.
  fs::remove(file);
  fs::create_directory(file);  // unreadable as a file
  EXPECT_EQ(load_settings(file), Settings{});
}

TEST(ShellSettings, WritingReplacesTheFileThroughItsTemporaryName) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the first write has to create it.
  const fs::path file = dir.path() / "nested" / "settings.json";
  const Settings s{Language::En, Theme::Light, 12, false};
  ASSERT_TRUE(write_settings(s, file));
  EXPECT_EQ(read_file(file), settings_file_text(s));
  EXPECT_FALSE(fs::exists(dir.path() / "nested" / "settings.json.tmp"));
  EXPECT_EQ(load_settings(file), s);
  // This second write meets an existing file, which the first one did not, and must replace its
  // content.
  ASSERT_TRUE(write_settings(Settings{}, file));
  EXPECT_EQ(load_settings(file), Settings{});
  // The defaults take six lines and no line end after the brace.
  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.back(), '}');
  // The folders it makes and the file are the user's alone.
  EXPECT_EQ(fs::status(dir.path() / "nested").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A folder in the way of the temporary file fails the write with the system's message and
  // leaves the file alone.
  fs::create_directory(dir.path() / "nested" / "settings.json.tmp");
  // The temporary name is the file's name plus ".tmp"; a folder there cannot be opened for
  // writing.
  EXPECT_EQ(write_settings(s, file).error(), "Is a directory");
  // The file still holds the defaults from the second write; had the failed write got through, `s`
  // with its 12 minutes would be loaded.
  EXPECT_EQ(load_settings(file), Settings{});
  // So does a file in the way of the folder.
  put(dir.path() / "plain", "x");
  EXPECT_EQ(write_settings(s, dir.path() / "plain" / "settings.json").error(), "Not a directory");
}

// A change weakens protection when it turns contentProtection off or raises the minutes before the
// lock.
TEST(ShellSettings, OnlyWeakeningChangesGetAnAuditDetail) {
  const Settings base{Language::Uk, Theme::System, 5, true};
  struct Case {
    Settings next;
    std::optional<std::string> detail;
  };
  // Measured against 5 minutes, 6 is reported with its new value and 1 is not. When both fields
  // weaken, contentProtection comes first. Language and theme never add to the detail.
  const Case cases[] = {
      {{Language::Uk, Theme::System, 30, false}, "contentProtection=off, autoLockMinutes=30"},
      {{Language::Uk, Theme::System, 5, false}, "contentProtection=off"},
      {{Language::Uk, Theme::System, 6, true}, "autoLockMinutes=6"},
      {{Language::Uk, Theme::System, 1, true}, std::nullopt},
      {{Language::En, Theme::Dark, 5, true}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_settings_change(base, c.next), c.detail);
  // The opposite direction, turning protection back on, yields no detail.
  EXPECT_EQ(describe_settings_change({Language::Uk, Theme::System, 5, false}, base), std::nullopt);
}

TEST(ShellSettings, TheSettingsArgumentReadsLikeTheFile) {
  // Parses the text into a JSON value first, as read_settings_arg takes a value and not bytes. Its
  // error texts therefore carry no line or column. The result is dereferenced unchecked, so the
  // text must be valid JSON.
  const auto held = [](std::string_view text) {
    json::Reader r(text);
    return *r.read_value(json::ObjectMode::Map);
  };
  // The same leniency as in the file: the one-key object form of a variant and an unknown key are
  // both accepted.
  EXPECT_EQ(
      *read_settings_arg(held(
          R"({"language":{"en":null},"theme":"dark","autoLockMinutes":7,"contentProtection":false,"x":0})")),
      (Settings{Language::En, Theme::Dark, 7, false}));
  EXPECT_EQ(
      read_settings_arg(held(R"({"language":"en","theme":"dark","autoLockMinutes":7})")).error(),
      "missing field `contentProtection`");
  EXPECT_EQ(
      read_settings_arg(
          held(R"({"language":"en","theme":"Dark","autoLockMinutes":7,"contentProtection":true})"))
          .error(),
      "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  // Too many elements is worded differently here: the file decoder stops at the extra element with
  // "trailing characters", while a parsed array has a known length to report.
  EXPECT_EQ(read_settings_arg(held(R"(["en","dark",7,true,1])")).error(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read_settings_arg(held("null")).error(),
            "invalid type: null, expected struct Settings");
  // A number with a fraction is a wrong type, but an integer outside u32 is a wrong value: -7 is
  // below zero, and 4294967296 is one more than the largest u32.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {R"({"language":"de","theme":"dark","autoLockMinutes":7,"contentProtection":true})",
       "unknown variant `de`, expected `uk` or `en`"},
      {R"({"language":"en","theme":"dark","autoLockMinutes":7.5,"contentProtection":true})",
       "invalid type: floating point `7.5`, expected u32"},
      {R"({"language":"en","theme":"dark","autoLockMinutes":-7,"contentProtection":true})",
       "invalid value: integer `-7`, expected u32"},
      {R"({"language":"en","theme":"dark","autoLockMinutes":4294967296,"contentProtection":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"language":"en","theme":"dark","autoLockMinutes":7,"contentProtection":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["en","dark",7])", "invalid length 3, expected struct Settings with 4 elements"},
      {R"("en")", "invalid type: string \"en\", expected struct Settings"},
  };
  for (const auto& [text, error] : texts)
    EXPECT_EQ(read_settings_arg(held(text)).error(), error) << text;
}

}  // namespace
}  // namespace hv::shell
