/*
 * Replays file system calls on an in-memory tree that is kept twice: as the program sees it and as
 * the disk holds it. Nodes sit in one vector and folder tables refer to them by index, so a rename
 * moves an index while content and unsynced changes stay with the node. A starting tree is put on
 * both sides by load or the add calls; after that apply edits the seen side, and a sync or settle
 * copies it to the durable side. Reading the tree back walks one side from node 0, and write_tree
 * puts the result into a real folder.
 */
#include "power_loss.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace hv::reliability {

namespace fs = std::filesystem;

namespace {

// Empty parts are skipped, so "d", "d/" and "/d" all give one part and "" gives none. "." and ".."
// get no special treatment.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // gathered.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Overwrites in place and keeps what lies beyond the write. A write past the end fills the gap
// with zero bytes: "x" at offset 5 of "old" gives "old", two zeros and "x", 6 bytes.
void put(std::string& content, std::uint64_t offset, const std::string& bytes) {
  const std::size_t at = static_cast<std::size_t>(offset);
  if (content.size() < at + bytes.size()) content.resize(at + bytes.size(), '\0');
  std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
}

// The part of a write that reached the disk when it was torn.
std::size_t torn_length(std::size_t n) {
  constexpr std::size_t kSector = 512;
  // Dividing by the sector before multiplying rounds the half down to whole sectors: 4096 gives
  // 2048, and 1500 gives 750, then 512. Below 1024 bytes the half would round to no sector at all,
  // so a plain half is used there: 3 gives 1, and 1 gives 0.
  if (n >= 2 * kSector) return n / 2 / kSector * kSector;
  return n / 2;
}

}  // namespace

std::string describe(const FsOp& op) {
  switch (op.kind) {
    case FsOpKind::Write:
      return "write " + op.path + " @" + std::to_string(op.offset) + " +" +
             std::to_string(op.bytes.size());
    case FsOpKind::Truncate:
      return "truncate " + op.path + " to " + std::to_string(op.offset);
    case FsOpKind::SyncFile:
      return "fsync " + op.path;
    case FsOpKind::Create:
      return "create " + op.path;
    case FsOpKind::MakeFolder:
      return "mkdir " + op.path;
    case FsOpKind::Rename:
      return "rename " + op.path + " -> " + op.to;
    case FsOpKind::Remove:
      return "remove " + op.path;
    case FsOpKind::SyncFolder:
      return "fsync folder " + (op.path.empty() ? std::string(".") : op.path);
  }
  return "?";
}

const char* name_of(Unsynced u) noexcept { return u == Unsynced::Drop ? "dropped" : "torn"; }

// The root is node 0; path lookup and the tree walks start from that index.
PowerLossModel::PowerLossModel() { add_node(true); }

// Both vectors grow together, so one id indexes either. Nodes are never taken out, which keeps ids
// valid, but push_back can move them: a Node reference taken before this call must not be used
// after it.
int PowerLossModel::add_node(bool folder) {
  Node n;
  n.folder = folder;
  m_nodes.push_back(std::move(n));
  m_flushed.push_back(false);
  return static_cast<int>(m_nodes.size() - 1);
}

// Resolves a path through the entries the program sees now, not the flushed ones. "" gives the
// root, and a path that runs through a file gives nullopt.
std::optional<int> PowerLossModel::find(const std::string& path) const {
  int at = 0;
  for (const std::string& part : split(path)) {
    const Node& n = m_nodes[static_cast<std::size_t>(at)];
    if (!n.folder) return std::nullopt;
    const auto it = n.names.find(part);
    if (it == n.names.end()) return std::nullopt;
    at = it->second;
  }
  return at;
}

// The last name itself need not exist, which lets creations and rename targets use this. The root
// has no parent and gives nullopt.
std::optional<std::pair<int, std::string>> PowerLossModel::parent_of(
    const std::string& path) const {
  std::vector<std::string> parts = split(path);
  if (parts.empty()) return std::nullopt;
  std::string name = std::move(parts.back());
  parts.pop_back();
  std::string parent;
  for (const std::string& p : parts) parent += p + "/";
  const auto folder = find(parent);
  if (!folder || !m_nodes[static_cast<std::size_t>(*folder)].folder) return std::nullopt;
  return std::make_pair(*folder, std::move(name));
}

// The entry goes into both tables, so the folder survives a cut without any flush.
bool PowerLossModel::add_folder(const std::string& path) {
  const auto at = parent_of(path);
  if (!at) return false;
  const int id = add_node(true);
  // Taken after add_node, which may have moved the nodes.
  Node& parent = m_nodes[static_cast<std::size_t>(at->first)];
  parent.names[at->second] = id;
  parent.synced[at->second] = id;
  return true;
}

bool PowerLossModel::add_file(const std::string& path, std::string content) {
  const auto at = parent_of(path);
  if (!at) return false;
  const int id = add_node(false);
  Node& file = m_nodes[static_cast<std::size_t>(id)];
  // Copied before the next line moves content away.
  file.durable = content;
  file.content = std::move(content);
  Node& parent = m_nodes[static_cast<std::size_t>(at->first)];
  parent.names[at->second] = id;
  parent.synced[at->second] = id;
  return true;
}

std::optional<PowerLossModel> PowerLossModel::load(const fs::path& root, std::string* why) {
  PowerLossModel model;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  std::vector<std::pair<std::string, bool>> found;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status does not follow links, so a link counts as neither folder nor regular file
    // and is skipped.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (ec) break;
    if (fs::is_directory(st)) {
      found.emplace_back(rel, true);
    } else if (fs::is_regular_file(st)) {
      found.emplace_back(rel, false);
    }
  }
  if (ec) {
    if (why != nullptr) *why = "reading " + root.string() + ": " + ec.message();
    return std::nullopt;
  }
  std::sort(found.begin(), found.end());  // parents before what they hold
  for (const auto& [rel, folder] : found) {
    bool added = false;
    if (folder) {
      added = model.add_folder(rel);
    } else {
      std::ifstream in(root / rel, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that could not be opened has its fail bit set and is neither good nor at its end,
      // so the load is refused instead of taking the file as empty.
      added = in.good() || in.eof() ? model.add_file(rel, std::move(content)) : false;
    }
    if (!added) {
      if (why != nullptr) *why = "cannot load " + rel;
      return std::nullopt;
    }
  }
  return model;
}

// Paths are resolved against the tree as the earlier calls left it, so calls must arrive in the
// order they were made. An ignored call changes nothing but the counter.
bool PowerLossModel::apply(const FsOp& op) {
  auto ignore = [this] {
    ++m_ignored;
    return false;
  };
  switch (op.kind) {
    case FsOpKind::Write:
    case FsOpKind::Truncate: {
      const auto id = find(op.path);
      if (!id) return ignore();
      Node& n = m_nodes[static_cast<std::size_t>(*id)];
      if (n.folder) return ignore();
      Change c;
      c.truncate = op.kind == FsOpKind::Truncate;
      c.offset = op.offset;
      if (c.truncate) {
        n.content.resize(static_cast<std::size_t>(op.offset), '\0');
      } else {
        c.bytes = op.bytes;
        put(n.content, op.offset, op.bytes);
      }
      // The change has already reached content; it is queued as well so that lasting_content can
      // replay it over the durable bytes.
      n.pending.push_back(std::move(c));
      return true;
    }
    case FsOpKind::SyncFile:
    case FsOpKind::SyncFolder: {
      const auto id = find(op.path);
      if (!id) return ignore();
      Node& n = m_nodes[static_cast<std::size_t>(*id)];
      // The node decides what is flushed, not the kind of sync named in the call.
      if (n.folder) {
        // Covers this folder's own entries and nothing else: the content of its files, the tables
        // of its subfolders and its own name in its parent each need their own sync.
        n.synced = n.names;
        m_flushed[static_cast<std::size_t>(*id)] = true;
      } else {
        n.durable = n.content;
        n.pending.clear();
      }
      return true;
    }
    case FsOpKind::Create:
    case FsOpKind::MakeFolder: {
      const auto at = parent_of(op.path);
      if (!at) return ignore();
      // An existing name counts as success and keeps its node and content, as opening with O_CREAT
      // does.
      if (m_nodes[static_cast<std::size_t>(at->first)].names.count(at->second) != 0) return true;
      const int id = add_node(op.kind == FsOpKind::MakeFolder);
      // The parent is looked up again by index because add_node may have moved it.
      m_nodes[static_cast<std::size_t>(at->first)].names[at->second] = id;
      return true;
    }
    case FsOpKind::Rename: {
      const auto from = parent_of(op.path);
      const auto to = parent_of(op.to);
      // Both ends are checked before anything changes, so a refused rename leaves the tree as it
      // was.
      if (!from || !to) return ignore();
      Node& source = m_nodes[static_cast<std::size_t>(from->first)];
      const auto it = source.names.find(from->second);
      if (it == source.names.end()) return ignore();
      const int id = it->second;
      // Erasing comes before inserting, so a rename onto the same name ends with the entry in
      // place. The id was copied first because erase invalidates the iterator.
      source.names.erase(it);
      m_nodes[static_cast<std::size_t>(to->first)].names[to->second] = id;
      return true;
    }
    case FsOpKind::Remove: {
      const auto at = parent_of(op.path);
      if (!at) return ignore();
      // The entry goes from the seen table alone. The synced table still names the node until the
      // folder is flushed, so a cut before that brings the file back.
      if (m_nodes[static_cast<std::size_t>(at->first)].names.erase(at->second) == 0) {
        return ignore();
      }
      return true;
    }
  }
  return ignore();
}

// Replays the pending changes over the durable bytes. With "old" on the disk and pending writes
// "AB" at 0 and "CD" at 2, the first gives "ABd" and the torn second adds just "C": "ABC".
std::string PowerLossModel::lasting_content(const Node& node, Unsynced unsynced) const {
  if (unsynced == Unsynced::Drop || node.pending.empty()) return node.durable;
  std::string content = node.durable;
  // Starts at an index the loop never reaches, so when truncations alone are pending, each is
  // applied in full.
  std::size_t last_write = node.pending.size();
  for (std::size_t i = 0; i < node.pending.size(); ++i) {
    if (!node.pending[i].truncate) last_write = i;
  }
  for (std::size_t i = 0; i < node.pending.size(); ++i) {
    const Change& c = node.pending[i];
    if (c.truncate) {
      content.resize(static_cast<std::size_t>(c.offset), '\0');
    } else if (i == last_write) {
      put(content, c.offset, c.bytes.substr(0, torn_length(c.bytes.size())));
      break;  // nothing after the torn write arrived
    } else {
      put(content, c.offset, c.bytes);
    }
  }
  return content;
}

// Walks depth first through either the flushed or the seen tables; unsynced matters just for the
// flushed side.
void PowerLossModel::collect(int folder, const std::string& prefix, Unsynced unsynced, bool durable,
                             std::vector<int>& stack, TreeImage& out) const {
  // A folder renamed into a place whose old entry was never flushed can be
  // reachable from itself in the durable tables; it is listed once.
  if (std::find(stack.begin(), stack.end(), folder) != stack.end()) return;
  // The stack holds the folders on the current path, not all those visited. A folder that durable
  // tables name in two places is therefore still listed under both.
  stack.push_back(folder);
  const Node& f = m_nodes[static_cast<std::size_t>(folder)];
  for (const auto& [name, id] : durable ? f.synced : f.names) {
    const Node& n = m_nodes[static_cast<std::size_t>(id)];
    const std::string path = prefix + name;
    if (n.folder) {
      out[path + "/"] = "";
      collect(id, path + "/", unsynced, durable, stack, out);
    } else {
      out[path] = durable ? lasting_content(n, unsynced) : n.content;
    }
  }
  stack.pop_back();
}

void PowerLossModel::settle() {
  for (Node& n : m_nodes) {
    n.durable = n.content;
    n.pending.clear();
    n.synced = n.names;
  }
}

TreeImage PowerLossModel::now() const {
  TreeImage out;
  std::vector<int> stack;
  // Drop is a filler here: with durable false it is not consulted.
  collect(0, "", Unsynced::Drop, false, stack, out);
  return out;
}

TreeImage PowerLossModel::after_power_loss(Unsynced unsynced) const {
  TreeImage out;
  std::vector<int> stack;
  collect(0, "", unsynced, true, stack, out);
  return out;
}

std::vector<std::string> PowerLossModel::flushed_but_lost() const {
  // Every node a cut keeps reachable, then every flushed folder the program
  // still sees that is not among them.
  std::vector<bool> kept(m_nodes.size(), false);
  std::vector<int> todo{0};
  kept[0] = true;
  while (!todo.empty()) {
    const Node& f = m_nodes[static_cast<std::size_t>(todo.back())];
    todo.pop_back();
    for (const auto& [name, id] : f.synced) {
      // Also ends the walk when flushed tables form a loop. Marks go by node, so a moved folder
      // that is still reachable under its old flushed name does not count as lost.
      if (kept[static_cast<std::size_t>(id)]) continue;
      kept[static_cast<std::size_t>(id)] = true;
      if (m_nodes[static_cast<std::size_t>(id)].folder) todo.push_back(id);
    }
  }
  std::vector<std::string> out;
  std::vector<std::pair<int, std::string>> walk{{0, ""}};
  while (!walk.empty()) {
    const auto [folder, prefix] = walk.back();
    walk.pop_back();
    for (const auto& [name, id] : m_nodes[static_cast<std::size_t>(folder)].names) {
      if (!m_nodes[static_cast<std::size_t>(id)].folder) continue;
      const std::string path = prefix + name;
      if (m_flushed[static_cast<std::size_t>(id)] && !kept[static_cast<std::size_t>(id)]) {
        out.push_back(path);
      }
      // The walk goes on below a lost folder, so flushed folders inside it are reported too.
      walk.emplace_back(id, path + "/");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool write_tree(const TreeImage& tree, const fs::path& out, std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fail("making " + out.string() + ": " + ec.message());
  if (!fs::is_empty(out, ec) || ec) return fail(out.string() + " is not an empty folder");
  // The map's order puts "sub/" before "sub/b", so each listed folder is made before its contents
  // and one-level create_directory is enough.
  for (const auto& [path, content] : tree) {
    if (!path.empty() && path.back() == '/') {
      fs::create_directory(out / path.substr(0, path.size() - 1), ec);
      if (ec) return fail("making " + path + ": " + ec.message());
      fs::permissions(out / path.substr(0, path.size() - 1), fs::perms::owner_all, ec);
      continue;
    }
    std::ofstream file(out / path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing writes out buffered bytes, so a late write error shows in the check that follows.
    file.close();
    if (!file) return fail("writing " + path);
    fs::permissions(out / path, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  return true;
}

}  // namespace hv::reliability
