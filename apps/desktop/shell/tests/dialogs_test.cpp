// The dialog answers as the commands read them: a path as it came, a file URL as its local path,
// and no path for a URL of a network server or one that cannot be decoded; the scripted dialogs
// of the tests and of the test build.

#include "hv/shell/dialogs.hpp"

#include <gtest/gtest.h>
#include <hv/test_support/files.hpp>

#include <fstream>
#include <iterator>

#include "command_fixture.hpp"

namespace hv::shell {
namespace {

// Checks how a dialog's answer becomes a local path, and how the two scripted dialogs hand out
// their answers. This helper builds the URL kind of location, which location_to_path has to decode
// or refuse, while the Path kind passes through unchanged. The scripted dialogs share one sequence
// between folder and save requests, so the order of calls decides which answer each one gets.
DialogLocation url(std::string text) { return {DialogLocation::Kind::Url, std::move(text)}; }

TEST(ShellDialogs, LocationsBecomeLocalPathsOrNone) {
  struct Case {
    DialogLocation location;
    std::optional<std::string> path;
  };
  // The query and fragment are cut before percent-decoding: "?x=1#top" disappears, while "%231"
  // survives as "#1". Scheme and localhost match in any letter case. A truncated escape, a non-hex
  // one and "%00" each give no path. The explicit length 7 counts five characters of "/tmp/" and
  // two bytes that are not UTF-8.
  const Case cases[] = {
      {{DialogLocation::Kind::Path, "/home/olena/Резервні копії"}, "/home/olena/Резервні копії"},
      {{DialogLocation::Kind::Path, std::string("/tmp/\xff\xfe", 7)},
       std::string("/tmp/\xff\xfe", 7)},
      {url("file:///media/usb/backups"), "/media/usb/backups"},
      {url("file://localhost/media/usb"), "/media/usb"},
      {url("FILE://LocalHost/x"), "/x"},
      {url("file:/srv/x"), "/srv/x"},
      {url("file:///home/o/%D0%BA%D0%BE%D0%BF%D1%96%D1%97%20%231"), "/home/o/копії #1"},
      {url("file:///tmp/a%2Fb"), "/tmp/a/b"},
      {url("file:///tmp/raw%FF"), std::string("/tmp/raw\xff")},
      {url("file:///tmp/export.json?x=1#top"), "/tmp/export.json"},
      {url("file://fileserver/share/backups"), std::nullopt},  // a network server
      {url("file://192.168.1.5/share"), std::nullopt},
      {url("smb://fileserver/share"), std::nullopt},
      {url("https://example.org/x"), std::nullopt},
      {url("file://localhost"), std::nullopt},
      {url("file:relative/x"), std::nullopt},
      {url("file:///tmp/bad%2"), std::nullopt},
      {url("file:///tmp/bad%zz"), std::nullopt},
      {url("file:///tmp/nul%00x"), std::nullopt},
      {url("file"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = location_to_path(c.location);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.location.text;
      // Compared as native bytes, so names that are not valid UTF-8 are checked exactly.
      EXPECT_EQ(got->native(), *c.path) << c.location.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.location.text << " gave " << got->native();
    }
  }
}

TEST(ShellDialogs, ScriptedAnswersComeInOrderAndAnEmptyScriptCancels) {
  ScriptedDialogs d;
  d.push(DialogLocation{DialogLocation::Kind::Path, "/a"});
  // A pushed nullopt is a scripted cancel and takes its turn like any other answer.
  d.push(std::nullopt);
  d.push(url("file:///b"));
  EXPECT_EQ(d.pick_folder(), (DialogLocation{DialogLocation::Kind::Path, "/a"}));
  const SaveFileRequest save{"FHIR JSON", {"json"}, "halvorium-fhir-x.json"};
  EXPECT_EQ(d.save_file(save), std::nullopt);
  EXPECT_EQ(d.pick_folder(), url("file:///b"));
  EXPECT_EQ(d.pick_folder(), std::nullopt);
  const auto requests = d.requests();
  // Three answers were pushed but four requests are logged: a call that finds the script empty is
  // recorded too.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].kind, ScriptedDialogs::Request::Kind::Save);
  EXPECT_EQ(requests[1].save, save);
  EXPECT_EQ(requests[3].kind, ScriptedDialogs::Request::Kind::Folder);
}

TEST(ShellDialogs, TheTestBuildScriptFileIsTakenALineAtATime) {
  test::TempDir dir;
  const auto script = dir.path() / "dialogs.txt";
  FileScriptedDialogs d(script);
  EXPECT_EQ(d.pick_folder(), std::nullopt) << "no file yet";
  {
    // The inner scope closes the stream, so the lines are on disk before the next pick. They mix
    // "\r\n" and "\n", and neither ending may end up in the answer.
    std::ofstream out(script);
    out << "path /srv/backups\r\nurl file:///tmp/x.json\ncancel\n";
  }
  EXPECT_EQ(d.pick_folder(), (DialogLocation{DialogLocation::Kind::Path, "/srv/backups"}));
  EXPECT_EQ(d.save_file({}), url("file:///tmp/x.json"));
  EXPECT_EQ(d.pick_folder(), std::nullopt);
  EXPECT_EQ(d.pick_folder(), std::nullopt);
  // Taken lines are removed from the file, so after the cancel line nothing is left and the last
  // pick above found an empty script.
  EXPECT_EQ(::hv::test_support::read_file(script), "");
}

}  // namespace
}  // namespace hv::shell
