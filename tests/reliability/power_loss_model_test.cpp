// The power-loss model on its own: small traces and what a cut leaves of
// them, with unsynced changes dropped and torn.
#include "power_loss.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hv::reliability {
namespace {

namespace fs = std::filesystem;

// These helpers hide C functions of the same name within this namespace, so a call in a trace
// builds an FsOp and touches no real file. The braces follow FsOp's field order: kind, path, to,
// offset, bytes.
FsOp write(std::string path, std::uint64_t at, std::string bytes) {
  return {FsOpKind::Write, std::move(path), {}, at, std::move(bytes)};
}
FsOp truncate(std::string path, std::uint64_t size) {
  // For a truncation the offset field carries the new size.
  return {FsOpKind::Truncate, std::move(path), {}, size, {}};
}
FsOp sync(std::string path) { return {FsOpKind::SyncFile, std::move(path), {}, 0, {}}; }
FsOp sync_folder(std::string path) { return {FsOpKind::SyncFolder, std::move(path), {}, 0, {}}; }
FsOp create(std::string path) { return {FsOpKind::Create, std::move(path), {}, 0, {}}; }
FsOp mkdir(std::string path) { return {FsOpKind::MakeFolder, std::move(path), {}, 0, {}}; }
FsOp rename(std::string from, std::string to) {
  return {FsOpKind::Rename, std::move(from), std::move(to), 0, {}};
}
FsOp remove(std::string path) { return {FsOpKind::Remove, std::move(path), {}, 0, {}}; }

// One trace and the two trees it may leave. Each op must be one the model accepts, since the table
// test also fails on an ignored call.
struct Case {
  const char* name;
  std::vector<FsOp> ops;
  TreeImage dropped;  // after a cut with unsynced changes lost
  TreeImage torn;     // after a cut with the last unsynced write torn
};

// Every case starts from "d/" holding "f" = "old" and "g" = "gone?", all on
// the disk.
const std::vector<Case>& cases() {
  // A 4096-byte write spans several sectors, so its torn half is cut at a sector edge: 4096 / 2 =
  // 2048 bytes, exactly four sectors of 512.
  static const std::string big(4096, 'n');
  static const std::string big_torn = std::string(2048, 'n');
  // The torn strings follow from half lengths rounded down. "NEW" keeps 1 of 3 bytes, so "old"
  // becomes "Nld"; "++" at offset 3 keeps one, giving "Nld+"; "data" keeps "da". A file whose name
  // was flushed but whose content never was is empty when changes are dropped, because a new node
  // starts with no durable bytes. In the last trace the moved folder brings its files along
  // without a flush of its own, since its table of entries stays with its node.
  static const std::vector<Case> table = {
      {"unsynced write dropped or torn",
       {write("d/f", 0, "NEW")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "Nld"}, {"d/g", "gone?"}}},
      {"synced write kept",
       {write("d/f", 0, "NEW"), sync("d/f")},
       {{"d/", ""}, {"d/f", "NEW"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "NEW"}, {"d/g", "gone?"}}},
      {"write after the sync: only the later one is at risk",
       {write("d/f", 0, "N"), sync("d/f"), write("d/f", 3, "++")},
       {{"d/", ""}, {"d/f", "Nld"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "Nld+"}, {"d/g", "gone?"}}},
      {"torn at a sector: the first half of a 4 KiB write arrives",
       {truncate("d/f", 0), sync("d/f"), write("d/f", 0, big)},
       {{"d/", ""}, {"d/f", ""}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", big_torn}, {"d/g", "gone?"}}},
      {"earlier unsynced writes arrive whole before the torn one",
       {write("d/f", 0, "AB"), write("d/f", 2, "CD")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "ABC"}, {"d/g", "gone?"}}},
      {"unsynced truncation dropped",
       {truncate("d/f", 1)},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "o"}, {"d/g", "gone?"}}},
      {"new file synced but its folder not: the name is lost",
       {create("d/n"), write("d/n", 0, "data"), sync("d/n")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}}},
      {"new file named by a folder sync but never synced itself: empty",
       {create("d/n"), write("d/n", 0, "data"), sync_folder("d")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}, {"d/n", ""}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}, {"d/n", "da"}}},
      {"atomic replacement without the folder sync: the old file stays",
       {create("d/f.tmp"), write("d/f.tmp", 0, "new"), sync("d/f.tmp"), rename("d/f.tmp", "d/f")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}}},
      {"atomic replacement with the folder sync: the new file",
       {create("d/f.tmp"), write("d/f.tmp", 0, "new"), sync("d/f.tmp"), rename("d/f.tmp", "d/f"),
        sync_folder("d")},
       {{"d/", ""}, {"d/f", "new"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "new"}, {"d/g", "gone?"}}},
      {"replacement renamed and flushed before its content: an empty file",
       {create("d/f.tmp"), write("d/f.tmp", 0, "new"), rename("d/f.tmp", "d/f"), sync_folder("d")},
       {{"d/", ""}, {"d/f", ""}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "n"}, {"d/g", "gone?"}}},
      {"removal without the folder sync comes back",
       {remove("d/g")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}}},
      {"removal with the folder sync stays",
       {remove("d/g"), sync_folder("d")},
       {{"d/", ""}, {"d/f", "old"}},
       {{"d/", ""}, {"d/f", "old"}}},
      {"rename across folders with only the target flushed: both names",
       {mkdir("e"), sync_folder(""), rename("d/f", "e/f"), sync_folder("e")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}, {"e/", ""}, {"e/f", "old"}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}, {"e/", ""}, {"e/f", "old"}}},
      {"new folder with flushed files, its parent never flushed: all lost",
       {mkdir("e"), create("e/x"), write("e/x", 0, "x"), sync("e/x"), sync_folder("e")},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}},
       {{"d/", ""}, {"d/f", "old"}, {"d/g", "gone?"}}},
      {"folder moved aside and flushed both ways",
       {mkdir("aside"), sync_folder(""), rename("d", "aside/d"), sync_folder("aside"),
        sync_folder("")},
       {{"aside/", ""}, {"aside/d/", ""}, {"aside/d/f", "old"}, {"aside/d/g", "gone?"}},
       {{"aside/", ""}, {"aside/d/", ""}, {"aside/d/f", "old"}, {"aside/d/g", "gone?"}}},
  };
  return table;
}

// Built with the add calls, so the tree is durable from the start and no op has to flush it. The
// folder comes first because add_file needs its parent. The checks are EXPECT because gtest's
// ASSERT macros return without a value and cannot be used in a function that returns one.
PowerLossModel start() {
  PowerLossModel m;
  EXPECT_TRUE(m.add_folder("d"));
  EXPECT_TRUE(m.add_file("d/f", "old"));
  EXPECT_TRUE(m.add_file("d/g", "gone?"));
  return m;
}

TEST(PowerLossModel, TableOfTraces) {
  for (const Case& c : cases()) {
    // Names the row in any failure below, as all rows share the same lines.
    SCOPED_TRACE(c.name);
    PowerLossModel m = start();
    for (const FsOp& op : c.ops) EXPECT_TRUE(m.apply(op)) << describe(op);
    EXPECT_EQ(m.after_power_loss(Unsynced::Drop), c.dropped);
    // Asking for a cut changes nothing in the model, so both outcomes can be taken from the same
    // replay.
    EXPECT_EQ(m.after_power_loss(Unsynced::Tear), c.torn);
    // A mistyped path would be skipped by the model and could still leave the expected tree, so
    // the count has to stay at zero.
    EXPECT_EQ(m.ignored(), 0u);
  }
}

// What the program sees is every call applied, whatever was flushed.
TEST(PowerLossModel, NowIsWhatAKillLeaves) {
  PowerLossModel m = start();
  for (const FsOp& op : {create("d/f.tmp"), write("d/f.tmp", 0, "new"), rename("d/f.tmp", "d/f"),
                         remove("d/g"), mkdir("e")}) {
    ASSERT_TRUE(m.apply(op));
  }
  EXPECT_EQ(m.now(), (TreeImage{{"d/", ""}, {"d/f", "new"}, {"e/", ""}}));
  // No op above is a sync, so the flushed tables and durable bytes are untouched and a cut falls
  // back to the starting tree, with "d/g" present and "e" gone.
  EXPECT_EQ(m.after_power_loss(Unsynced::Drop), start().now());
}

// A folder the program flushes is meant to last; it does only when its own
// entry was flushed into its parent too.
TEST(PowerLossModel, FlushedFoldersWhoseOwnEntryWouldBeLostAreNamed) {
  PowerLossModel m = start();
  // Each new folder is flushed itself, but neither the root nor "d" is, so the entries "w" and
  // "d/x" are not on the disk yet.
  for (const FsOp& op : {mkdir("w"), create("w/f"), sync("w/f"), sync_folder("w"), mkdir("d/x"),
                         mkdir("d/x/y"), sync_folder("d/x/y"), sync_folder("d/x")}) {
    ASSERT_TRUE(m.apply(op)) << describe(op);
  }
  // "d/x/y" is listed although its entry was flushed into "d/x": that folder is itself unreachable
  // after a cut, and everything below it goes too.
  EXPECT_EQ(m.flushed_but_lost(), (std::vector<std::string>{"d/x", "d/x/y", "w"}));
  // Flushing the root saves "w", which it holds directly. It does nothing for "d/x", whose entry
  // belongs to "d".
  ASSERT_TRUE(m.apply(sync_folder("")));
  EXPECT_EQ(m.flushed_but_lost(), (std::vector<std::string>{"d/x", "d/x/y"}));
  // This makes "d/x" reachable, and with it "d/x/y", because the flush of "d/x" had already
  // recorded that entry.
  ASSERT_TRUE(m.apply(sync_folder("d")));
  EXPECT_TRUE(m.flushed_but_lost().empty());
  // The file needs two flushed entries: "f" in "w" and "w" in the root.
  EXPECT_EQ(m.after_power_loss(Unsynced::Drop).count("w/f"), 1u);
}

TEST(PowerLossModel, SettlingCountsWhatIsSeenAsOnTheDisk) {
  PowerLossModel m = start();
  for (const FsOp& op : {mkdir("e"), create("e/x"), write("e/x", 0, "x"), remove("d/g")}) {
    ASSERT_TRUE(m.apply(op));
  }
  // None of the ops above was synced; settle alone makes the new folder, the file's "x" and the
  // removal of "d/g" last.
  m.settle();
  // Made after settle, so it is pending again: dropping it must give back "x", not "y" and not an
  // empty file.
  ASSERT_TRUE(m.apply(write("e/x", 0, "y")));
  EXPECT_EQ(m.after_power_loss(Unsynced::Drop),
            (TreeImage{{"d/", ""}, {"d/f", "old"}, {"e/", ""}, {"e/x", "x"}}));
}

TEST(PowerLossModel, CallsOnUnknownPathsAreCountedAndIgnored) {
  PowerLossModel m = start();
  EXPECT_FALSE(m.apply(write("d/missing", 0, "x")));
  // Both parent folders exist here; the call is refused because the source name does not, and the
  // target "d/f" has to stay as it was.
  EXPECT_FALSE(m.apply(rename("d/missing", "d/f")));
  EXPECT_FALSE(m.apply(create("nowhere/x")));
  EXPECT_FALSE(m.apply(remove("d/missing")));
  // The path resolves, but to a folder, which takes no writes.
  EXPECT_FALSE(m.apply(write("d", 0, "a folder")));
  EXPECT_TRUE(m.apply(create("d/f")));  // opening an existing file with O_CREAT changes nothing
  // The five refused calls are counted; the create of an existing file succeeds and is not.
  EXPECT_EQ(m.ignored(), 5u);
  EXPECT_EQ(m.now(), start().now());
}

TEST(PowerLossModel, LoadsAFolderAndWritesATreeBack) {
  // The process id keeps test processes running at the same time apart, and remove_all clears what
  // an earlier run with the same id may have left.
  const fs::path base =
      fs::temp_directory_path() / ("hv-power-model-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "in" / "sub");
  // The temporary stream is destroyed at the end of the statement, which closes the file, so load
  // finds its full content.
  std::ofstream(base / "in" / "a", std::ios::binary) << "alpha";
  // The explicit length keeps the zero byte; built from the bare literal, the string would stop
  // after the first "b". It checks that content is carried as raw bytes both ways.
  std::ofstream(base / "in" / "sub" / "b", std::ios::binary) << std::string("b\0b", 3);
  std::string why;
  auto m = PowerLossModel::load(base / "in", &why);
  ASSERT_TRUE(m) << why;
  const TreeImage expected{{"a", "alpha"}, {"sub/", ""}, {"sub/b", std::string("b\0b", 3)}};
  // Nothing was synced through the model, yet the whole tree survives a cut, because loaded
  // content counts as durable.
  EXPECT_EQ(m->after_power_loss(Unsynced::Drop), expected);
  ASSERT_TRUE(write_tree(expected, base / "out", &why)) << why;
  auto back = PowerLossModel::load(base / "out", &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->now(), expected);
  // The folder was filled by the first write_tree, so a second one must refuse it rather than mix
  // two trees.
  EXPECT_FALSE(write_tree(expected, base / "out", &why)) << "a folder that is not empty";
  fs::remove_all(base);
}

}  // namespace
}  // namespace hv::reliability
