/*
 * Turns one run of a protocol into a list of file system operations and judges the folder as it
 * would stand after a cut at chosen points in that list. Set-up, run and checks happen in
 * children, so results travel back through files: the running child maps its events with to_fs_ops
 * and saves them, and the parent loads them and steps a model forward. Order matters: the starting
 * folder is loaded before the run changes it, and the folder the run left is compared with the
 * model before any cut is tried. Positions are first counted in events, then in operations, and
 * first_op converts between them.
 */
#include "power_replay.hpp"

#include "child.hpp"

#include <hv/app/audit/witness.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

namespace hv::reliability {

namespace {

// `path` relative to `root` ("" for the root itself), or nullopt when it lies
// outside.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  // The slash test keeps siblings out: with root "/t/w", "/t/w2/f" shares the prefix but has '2'
  // where the slash belongs, while "/t/w/a/b" gives "a/b".
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

// Works on the text of the path and does not resolve symbolic links. Trailing slashes go because
// relative_to expects the separator just after the root; a lone "/" is kept.
std::string normal(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Marks a write whose bytes a copy call wrote (sendfile, copy_file_range).
constexpr const char* kCopied = "(copied)";

// --- the recording file: length-prefixed fields ------------------------------------------------

void put_u64(std::string& out, std::uint64_t v) {
  // Low byte first whatever the machine's own order: 258 is stored as 02 01 and six zero bytes.
  for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The length in front lets the text hold any byte, zeros and line breaks included, which file
// contents need.
void put_text(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

// Reads the fields back in the order they were put. A failed read clears `ok` for good and returns
// zero or an empty string, so callers may read several fields and test once, but loops over a
// stored count must test it on each pass. The string is held by reference and must outlive the
// reader.
struct Reader {
  const std::string& in;
  std::size_t at = 0;
  bool ok = true;
  std::uint64_t u64() {
    // `at` stays within the input, so this subtraction cannot wrap.
    if (in.size() - at < 8) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be extended with ones and spoil the higher bytes.
    for (std::size_t i = 0; i < 8; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    at += 8;
    return v;
  }
  std::string text() {
    const std::uint64_t n = u64();
    // The length is compared with what is left, not added to `at`, so a huge damaged length cannot
    // wrap round and pass.
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s = in.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return s;
  }
};

// --- children ----------------------------------------------------------------------------------

// Cuts per protocol in the normal test run (each checked twice: dropped and
// torn); the full run takes every call.
constexpr std::size_t kSampleCuts = 6;

// What the recording child hears from the protocol: where its begin() and
// acknowledgments fall among the recorded calls.
class RecordingRun final : public Run {
 public:
  explicit RecordingRun(const Recorder& recorder) : m_recorder(recorder) {}
  // A position in events, not operations. A protocol that does not call begin() leaves it at 0,
  // and the whole run is then open to cuts.
  void begin() override { m_begin = m_recorder.events().size(); }
  void ack(std::string_view what) override {
    // The number of events recorded before the answer, so the acknowledgment binds a cut at that
    // position or later.
    m_acks.emplace_back(m_recorder.events().size(), std::string(what));
  }
  void fail(std::string_view why) override { m_failures.emplace_back(why); }
  std::size_t begin_event() const { return m_begin; }
  const std::vector<std::string>& failures() const { return m_failures; }
  const std::vector<std::pair<std::size_t, std::string>>& acks() const { return m_acks; }

 private:
  const Recorder& m_recorder;
  std::size_t m_begin = 0;
  std::vector<std::pair<std::size_t, std::string>> m_acks;
  std::vector<std::string> m_failures;
};

// The protocol's check of `dir` in a child; the verdict comes back through
// a file.
Verdict check_in_child(const Protocol& protocol, const fs::path& dir,
                       const std::vector<std::string>& acks, const fs::path& verdict_file) {
  std::error_code ec;
  // The checks share one verdict file. Without the removal, a child that died before writing would
  // be judged by the verdict of the check before it.
  fs::remove(verdict_file, ec);
  const int status = in_child([&] {
    const Verdict v = protocol.check(dir, acks);
    std::string out;
    put_text(out, v.outcome);
    put_u64(out, v.violations.size());
    for (const std::string& s : v.violations) put_text(out, s);
    std::ofstream f(verdict_file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
  });
  Verdict v;
  std::ifstream f(verdict_file, std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Reader r{in};
  v.outcome = r.text();
  const std::uint64_t n = r.u64();
  for (std::uint64_t i = 0; r.ok && i < n; ++i) v.violations.push_back(r.text());
  // A missing or cut-short file clears `ok`, so a check that crashed counts as a violation even
  // when no verdict could be read. A bad exit status counts too, after a complete verdict as well.
  if (status != 0 || !r.ok) v.violations.push_back("the check " + describe_status(status));
  return v;
}

}  // namespace

std::vector<FsOp> to_fs_ops(const std::vector<Event>& events, const std::string& root,
                            std::vector<std::size_t>* first_op, std::size_t* unmodelled) {
  std::vector<FsOp> ops;
  std::size_t skipped = 0;
  // Starts with the entry for zero events; the loop adds one per event. Open with O_CREAT and
  // O_TRUNC, a write of some bytes, then a close make 2, 1 and 0 operations, giving {0, 2, 3, 3}.
  if (first_op != nullptr) first_op->assign(1, 0);
  auto add = [&ops](FsOpKind kind, std::string path, std::uint64_t offset = 0) {
    FsOp op;
    op.kind = kind;
    op.path = std::move(path);
    op.offset = offset;
    ops.push_back(std::move(op));
  };
  for (const Event& e : events) {
    const std::optional<std::string> rel = relative_to(root, e.path);
    if (e.result < 0) {
      // a failed call changed nothing
    } else if (e.kind == CallKind::Rename) {
      const std::optional<std::string> to = relative_to(root, e.path2);
      if (rel && to) {
        FsOp op;
        op.kind = FsOpKind::Rename;
        op.path = *rel;
        op.to = *to;
        ops.push_back(std::move(op));
      } else if (rel) {
        add(FsOpKind::Remove, *rel);  // moved out of the tree
      } else if (to) {
        ++skipped;  // moved in: its content is unknown here
      }
    } else if (!rel) {
      // A known path outside the root is no concern of the model. An empty path might lie inside
      // it, so the call is counted as missed, except a close, which changes no content.
      if (e.path.empty() && e.kind != CallKind::Close) ++skipped;
    } else {
      switch (e.kind) {
        case CallKind::Open:
          // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a test for any
          // common bit would also match a plain open of a folder. An unnamed file adds no entry to
          // the tree.
          if ((e.flags & O_TMPFILE) == O_TMPFILE) break;
          // The flags do not tell whether the file was already there, so a Create is issued in
          // either case. It comes before the Truncate, which needs the file to exist.
          if ((e.flags & O_CREAT) != 0) add(FsOpKind::Create, *rel);
          if ((e.flags & O_TRUNC) != 0) add(FsOpKind::Truncate, *rel, 0);
          break;
        case CallKind::Write:
        case CallKind::Pwrite:
        case CallKind::Writev:
          // Without a position the bytes cannot be placed in the file, so the write is counted as
          // missed. An empty write adds no operation.
          if (e.offset < 0) {
            ++skipped;
          } else if (!e.data.empty()) {
            FsOp op;
            op.kind = FsOpKind::Write;
            op.path = *rel;
            op.offset = static_cast<std::uint64_t>(e.offset);
            op.bytes.assign(e.data.begin(), e.data.end());
            ops.push_back(std::move(op));
          }
          break;
        case CallKind::Sendfile:
          // The bytes of a copy are not recorded: a write of that length,
          // filled in afterwards from what the file holds (kCopied).
          if (e.result > 0 && e.offset >= 0) {
            FsOp op;
            op.kind = FsOpKind::Write;
            op.path = *rel;
            // `to` otherwise carries the target of a rename. On a Write it is the mark by which
            // run_power_loss finds the operations whose bytes it has to fill in.
            op.to = kCopied;
            op.offset = static_cast<std::uint64_t>(e.offset);
            // The result, not the length asked for, gives the size, so a short copy is modelled as
            // short. The zeros only hold the place.
            op.bytes.assign(static_cast<std::size_t>(e.result), '\0');
            ops.push_back(std::move(op));
          } else if (e.result > 0) {
            ++skipped;
          }
          break;
        case CallKind::Ftruncate:
        case CallKind::Truncate:
          add(FsOpKind::Truncate, *rel, e.length);
          break;
        case CallKind::Fsync:
        case CallKind::Fdatasync:
          add(e.directory ? FsOpKind::SyncFolder : FsOpKind::SyncFile, *rel);
          break;
        case CallKind::Unlink:
        case CallKind::Rmdir:
          add(FsOpKind::Remove, *rel);
          break;
        case CallKind::Mkdir:
          add(FsOpKind::MakeFolder, *rel);
          break;
        case CallKind::Rename:
        case CallKind::Close:
          break;
      }
    }
    // Runs for failed and skipped events too; leaving one out would shift the positions of begin()
    // and of later acknowledgments.
    if (first_op != nullptr) first_op->push_back(ops.size());
  }
  if (unmodelled != nullptr) *unmodelled = skipped;
  return ops;
}

// `calls` counts from the first operation, those before begin() included, so callers pass a
// position in `ops`, not a cut number.
std::vector<std::string> acks_before(const Recording& recording, std::size_t calls) {
  std::vector<std::string> out;
  for (const auto& [at, what] : recording.acks) {
    // Equality counts as before: an answer given after 5 operations must hold in a cut after the
    // 5th.
    if (at <= calls) out.push_back(what);
  }
  return out;
}

std::vector<std::size_t> choose_cuts(std::size_t calls, std::size_t budget, bool full,
                                     std::uint64_t seed) {
  std::vector<std::size_t> out;
  // A budget of 0 means every cut, and this branch also keeps it from the division below.
  if (full || budget == 0 || calls + 1 <= budget) {
    for (std::size_t i = 0; i <= calls; ++i) out.push_back(i);
    return out;
  }
  // For 20 calls and a budget of 6, k is 26 / 6 = 4; a seed of 6 starts at 2 and gives 2, 6, 10,
  // 14, 18, then 20. The budget may be passed by one: 11 calls with a budget of 4 from offset 0
  // give 0, 3, 6, 9, 11.
  const std::size_t k = (calls + budget) / budget;  // ceil((calls + 1) / budget)
  for (std::size_t i = static_cast<std::size_t>(seed % k); i < calls; i += k) out.push_back(i);
  out.push_back(calls);
  return out;
}

// The field order here is the format, and load_recording must follow it. `start` is left out
// because the parent loads that folder itself.
bool save_recording(const Recording& recording, const fs::path& file) {
  std::string out;
  put_u64(out, recording.begin);
  put_u64(out, recording.unmodelled);
  put_u64(out, recording.acks.size());
  for (const auto& [at, what] : recording.acks) {
    put_u64(out, at);
    put_text(out, what);
  }
  put_u64(out, recording.failures.size());
  for (const std::string& f : recording.failures) put_text(out, f);
  put_u64(out, recording.ops.size());
  for (const FsOp& op : recording.ops) {
    put_u64(out, static_cast<std::uint64_t>(op.kind));
    put_text(out, op.path);
    put_text(out, op.to);
    put_u64(out, op.offset);
    put_text(out, op.bytes);
  }
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closed before the stream is tested, since a full disk may show only when the buffered bytes
  // are written out.
  f.close();
  return static_cast<bool>(f);
}

// On failure `recording` may be partly filled and must not be used. `start` is not touched.
bool load_recording(const fs::path& file, Recording& recording) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return false;
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Reader r{in};
  recording.begin = static_cast<std::size_t>(r.u64());
  recording.unmodelled = static_cast<std::size_t>(r.u64());
  const std::uint64_t acks = r.u64();
  recording.acks.clear();
  for (std::uint64_t i = 0; r.ok && i < acks; ++i) {
    const auto at = static_cast<std::size_t>(r.u64());
    recording.acks.emplace_back(at, r.text());
  }
  const std::uint64_t failures = r.u64();
  recording.failures.clear();
  for (std::uint64_t i = 0; r.ok && i < failures; ++i) recording.failures.push_back(r.text());
  const std::uint64_t ops = r.u64();
  recording.ops.clear();
  for (std::uint64_t i = 0; r.ok && i < ops; ++i) {
    FsOp op;
    const std::uint64_t kind = r.u64();
    // Checked before the cast, so a damaged number does not become a kind. The test takes
    // SyncFolder as the highest kind; one placed after it would be refused here.
    if (kind > static_cast<std::uint64_t>(FsOpKind::SyncFolder)) return false;
    op.kind = static_cast<FsOpKind>(kind);
    op.path = r.text();
    op.to = r.text();
    op.offset = r.u64();
    op.bytes = r.text();
    recording.ops.push_back(std::move(op));
  }
  // Bytes left over mean that writer and reader disagree on the format, so they fail the load as
  // well.
  return r.ok && r.at == in.size();
}

PowerReport run_power_loss(const Protocol& protocol, const Options& options) {
  PowerReport report;
  const auto started = std::chrono::steady_clock::now();
  ScratchDir work("hv-power");
  const fs::path dir = work.path() / "w";
  const fs::path recording_file = work.path() / "recording";
  const fs::path verdict_file = work.path() / "verdict";

  const int made = in_child([&] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    protocol.setup(dir);
  });
  if (made != 0) {
    report.violations.push_back("setup " + describe_status(made));
    return report;
  }
  std::string why;
  // Taken between set-up and run: this is the state the recorded operations are later applied to.
  auto start = PowerLossModel::load(dir, &why);
  if (!start) {
    report.violations.push_back("loading the set-up folder: " + why);
    return report;
  }

  // The run, recorded in a child.
  const int ran = in_child([&] {
    const std::string root = normal(dir);
    Recorder recorder(CallFilter{root});
    RecordingRun run(recorder);
    {
      ScopedObserver observe(recorder);
      protocol.run(dir, run);
      // Waiting inside the observer's scope lets witness writes that finish late still be
      // recorded.
      app::wait_for_witness_writes(std::chrono::seconds(5));
    }
    const std::vector<Event> events = recorder.events();
    Recording r;
    std::vector<std::size_t> first_op;
    r.ops = to_fs_ops(events, root, &first_op, &r.unmodelled);
    // Turns the event count into an operation count: with first_op {0, 2, 3, 3}, a begin() after
    // one event falls at operation 2.
    r.begin = first_op[std::min(run.begin_event(), events.size())];
    for (const auto& [at, what] : run.acks()) {
      r.acks.emplace_back(first_op[std::min(at, events.size())], what);
    }
    r.failures = run.failures();
    // The status reaches the parent, which then reports the run instead of reading an incomplete
    // file.
    if (!save_recording(r, recording_file)) ::_exit(3);
  });
  Recording recording;
  if (ran != 0 || !load_recording(recording_file, recording)) {
    report.violations.push_back("the recorded run " + describe_status(ran));
    return report;
  }
  recording.start = std::move(*start);
  {
    // Files the run left that the recorded calls do not account for were
    // written where the hooks cannot see (the test's own notes through the
    // C library's buffered files): they count as on the disk from the start.
    // A file whose content differs is a write the model missed.
    auto real = PowerLossModel::load(dir, &why);
    // If the folder cannot be loaded the tree is empty, so copies are counted as unmodelled below
    // and the comparison is skipped.
    const TreeImage real_tree = real ? real->now() : TreeImage{};
    for (FsOp& op : recording.ops) {
      if (op.kind != FsOpKind::Write || op.to != kCopied) continue;
      const auto it = real_tree.find(op.path);
      // The bytes are looked up under the name the copy wrote to, as the run left it. A file since
      // renamed, removed or shortened cannot supply them, and the copy is counted as unmodelled.
      if (it == real_tree.end() || it->second.size() < op.offset + op.bytes.size()) {
        ++recording.unmodelled;
        continue;
      }
      op.bytes = it->second.substr(static_cast<std::size_t>(op.offset), op.bytes.size());
    }
    // A copy of the start, so `recording.start` stays at the state before the run. The copied
    // bytes must be filled in by now, or the comparison would see zeros.
    PowerLossModel seen = recording.start;
    for (const FsOp& op : recording.ops) (void)seen.apply(op);
    const TreeImage modelled = seen.now();
    std::set<std::string> touched;
    for (const FsOp& op : recording.ops) {
      touched.insert(op.path);
      if (!op.to.empty()) touched.insert(op.to);
    }
    if (real) {
      for (const auto& [path, content] : real_tree) {
        const auto it = modelled.find(path);
        // Applies to files the model lacks, or holds with other content though no operation names
        // them. add_file stands last because it changes the start, and must run only once the
        // other tests have passed.
        if (path.back() != '/' && (it == modelled.end() || touched.count(path) == 0) &&
            (it == modelled.end() || it->second != content) &&
            recording.start.add_file(path, content)) {
          report.unseen.push_back(path);
        } else if (path.size() > 4 && path.compare(path.size() - 4, 4, "-shm") == 0) {
          // SQLite's shared-memory index is written through a mapping; it is
          // rebuilt from the log when a database is opened after a crash.
        } else if (it == modelled.end() || it->second != content) {
          // A file the operations did touch, or a folder the model lacks, ends here; the count
          // makes the test fail, since it expects zero.
          ++recording.unmodelled;
          report.unseen.push_back(path + " (differs from what the recorded calls wrote)");
        }
      }
    }
  }
  if (std::getenv("HV_POWER_TRACE") != nullptr) {
    for (std::size_t i = 0; i < recording.ops.size(); ++i) {
      std::printf("  %s%zu %s\n", i < recording.begin ? "(before begin) " : "", i,
                  describe(recording.ops[i]).c_str());
    }
  }
  report.calls = recording.ops.size() - recording.begin;
  report.acks = recording.acks.size();
  for (const std::string& f : recording.failures)
    report.violations.push_back("the recorded run: " + f);
  // Read after the comparison above, which may have raised it.
  report.unmodelled = recording.unmodelled;

  // The smaller of the two limits applies, so a protocol with a sample of 5 gets a budget of 5. A
  // sample of 0 would try every cut.
  std::vector<std::size_t> cuts =
      choose_cuts(report.calls, std::min(protocol.sample, kSampleCuts), options.full, options.seed);
  // From cut numbers to positions in `ops`: with 12 operations before begin(), cut 0 becomes 12,
  // the state the preparation left.
  for (std::size_t& c : cuts) c += recording.begin;

  PowerLossModel model = recording.start;
  // The cuts rise, so one model moves forward through the run and applies each operation once.
  std::size_t applied = 0;
  // (variant, acknowledgments) -> the state checked last for them
  std::map<std::pair<int, std::size_t>, TreeImage> last;
  std::size_t serial = 0;
  std::string first_failure;
  for (const std::size_t cut : cuts) {
    while (applied < cut) {
      (void)model.apply(recording.ops[applied++]);
      // Makes the preparation durable at the moment begin() is reached. No cut lies earlier, so
      // this comes before the first check; with nothing before begin() the start is durable
      // already.
      if (applied == recording.begin) model.settle();
    }
    ++report.cuts;
    const std::vector<std::string> acks = acks_before(recording, applied);
    for (const Unsynced variant : {Unsynced::Drop, Unsynced::Tear}) {
      TreeImage tree = model.after_power_loss(variant);
      // Acknowledgments only accumulate from cut to cut, so an equal count means an equal list and
      // the number is enough for the key.
      const auto key = std::make_pair(static_cast<int>(variant), acks.size());
      const auto seen = last.find(key);
      if (seen != last.end() && seen->second == tree) continue;
      const std::string where =
          "cut after call " + std::to_string(applied - recording.begin) +
          (applied > 0 ? " (" + describe(recording.ops[applied - 1]) + ")" : std::string()) +
          ", unsynced changes " + name_of(variant);
      ++report.checked;
      // A check that fails is run once more over a second copy of the same
      // state (the check writes to the folder it opens): the state is fixed,
      // the check's own timing is not (a witness read that times out on a
      // loaded machine). A state that fails twice is a violation.
      Verdict v;
      for (int attempt = 0; attempt < 2; ++attempt) {
        const fs::path rebuilt = work.path() / ("c" + std::to_string(serial++));
        if (!write_tree(tree, rebuilt, &why)) {
          // A folder that cannot be rebuilt is treated like a failed check: tried once more, then
          // reported.
          v = Verdict{{"rebuilding the folder: " + why}, "broken"};
        } else {
          v = check_in_child(protocol, rebuilt, acks, verdict_file);
        }
        std::error_code ec;
        fs::remove_all(rebuilt, ec);
        if (v.violations.empty()) {
          // `first_failure` still holds what the first attempt found, so a pass on the second copy
          // leaves a trace in the report.
          if (attempt > 0) report.retried.push_back(where + ": " + first_failure);
          break;
        }
        first_failure = v.violations.front();
      }
      // Empty after a pass; otherwise these are the findings of the second attempt.
      for (const std::string& s : v.violations) report.violations.push_back(where + ": " + s);
      ++report.outcomes[v.outcome.empty() ? std::string("(none)") : v.outcome];
      // Moved only now, because both attempts build their folder from this tree.
      last[key] = std::move(tree);
    }
  }
  // After the whole run: every folder the program flushed is still there
  // after a cut.
  while (applied < recording.ops.size()) (void)model.apply(recording.ops[applied++]);
  for (const std::string& folder : model.flushed_but_lost()) {
    report.violations.push_back("the folder " + folder +
                                " was flushed, but a power cut loses it: its entry was never "
                                "flushed into the folder holding it");
  }
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace hv::reliability
