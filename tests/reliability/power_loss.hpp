#pragma once
// Power loss: what a folder tree can look like after the power is cut, given
// the write-class calls a program made since the tree was last known to be on
// the disk.
//
// The model is the strict one that a program may rely on:
// - a file's content (writes and truncations) is on the disk only up to its
//   last fsync/fdatasync; what came after is lost, or arrived in part (torn);
// - a folder's entries (files created, renamed in or out, removed, folders
//   made) are on the disk only as they stood at the folder's last fsync; a
//   file made durable by its own fsync is still unreachable if its name was
//   never flushed with its folder.
// Renames are two entry changes: the new name needs the target folder
// flushed, the removal of the old name the source folder. Whatever the tree
// held when the model was loaded counts as on the disk.
//
// The model knows nothing of the program or of how the calls were recorded:
// the power-loss replay feeds it the calls and writes what a cut would leave
// into a fresh folder, which the protocol's checks then open.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::reliability {

enum class FsOpKind : std::uint8_t {
  Write,       // `bytes` at `offset` of the file `path`
  Truncate,    // the file `path` to `offset` bytes
  SyncFile,    // fsync or fdatasync of the file `path` (a folder: as SyncFolder)
  Create,      // a new, empty file `path` (nothing if the name exists)
  MakeFolder,  // a new folder `path` (nothing if the name exists)
  Rename,      // `path` to `to`, replacing what `to` named
  Remove,      // the name `path` (a file or an empty folder)
  SyncFolder,  // fsync of the folder `path`
};

// One write-class call. Paths are relative to the model's root, separated by
// '/'; "" is the root itself.
struct FsOp {
  FsOpKind kind = FsOpKind::Write;
  std::string path;
  std::string to;
  std::uint64_t offset = 0;
  std::string bytes;
};

// A line for traces: "rename vault.header.tmp -> vault.header".
std::string describe(const FsOp& op);

// What a power cut does to a file's writes and truncations since its last
// sync: all of them lost, or the ones before the last write kept and the last
// write torn (only its first half arrived, cut at a 512-byte sector where the
// write spans more than one).
enum class Unsynced : std::uint8_t { Drop, Tear };

const char* name_of(Unsynced u) noexcept;

// A folder tree as one map: a file's path gives its content, a folder's path
// with '/' appended gives "" (the root itself is not listed).
using TreeImage = std::map<std::string, std::string>;

class PowerLossModel {
 public:
  PowerLossModel();

  // The tree under `root` as it is now, all of it counted as on the disk
  // (folders and regular files; other kinds are skipped). nullopt, with the
  // reason in `why`, when it cannot be read.
  static std::optional<PowerLossModel> load(const std::filesystem::path& root, std::string* why);

  // Adds a durable folder or file to the starting tree (the parent must be
  // there).
  bool add_folder(const std::string& path);
  bool add_file(const std::string& path, std::string content);

  // Applies one call to what the program sees. False when the call names
  // something the model does not hold (a path outside what it was loaded
  // with, a file removed meanwhile); such a call is counted and ignored.
  bool apply(const FsOp& op);
  std::size_t ignored() const noexcept { return m_ignored; }

  // Counts everything the program sees now as on the disk (the state a
  // protocol's preparation left, before the part that is cut begins).
  void settle();

  // The tree as the program sees it now (what a process kill leaves).
  TreeImage now() const;
  // The tree as a power cut now could leave it.
  TreeImage after_power_loss(Unsynced unsynced) const;

  // The folders (paths as the program sees them now) that the program
  // flushed but that a power cut would still lose, because the entry naming
  // them (or one of their parents) was never flushed into its own folder:
  // the program meant what it flushed there to last, and it does not.
  std::vector<std::string> flushed_but_lost() const;

 private:
  struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;
    std::string bytes;
  };
  struct Node {
    bool folder = false;
    std::string content;                // what reads see now
    std::string durable;                // the content at the last sync
    std::vector<Change> pending;        // changes since the last sync, in order
    std::map<std::string, int> names;   // a folder's entries now
    std::map<std::string, int> synced;  // its entries at its last sync
  };

  std::optional<int> find(const std::string& path) const;
  // The folder holding `path` and the last name of it.
  std::optional<std::pair<int, std::string>> parent_of(const std::string& path) const;
  int add_node(bool folder);
  std::string lasting_content(const Node& node, Unsynced unsynced) const;
  void collect(int folder, const std::string& prefix, Unsynced unsynced, bool durable,
               std::vector<int>& stack, TreeImage& out) const;

  std::vector<Node> m_nodes;
  std::vector<bool> m_flushed;  // per node: a folder the program flushed
  std::size_t m_ignored = 0;
};

// Writes `tree` into the folder `out` (made if missing; it must be empty).
// False, with the reason in `why`, on a failure.
bool write_tree(const TreeImage& tree, const std::filesystem::path& out, std::string* why);

}  // namespace hv::reliability
