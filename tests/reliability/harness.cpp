/*
 * Kills a protocol at chosen points, each time on a fresh copy of one prepared folder, and checks
 * what is left in that folder. run_protocol first makes a run without a kill, whose recorded steps
 * and write calls become the list of kill points; choose_points takes them all or a seeded sample,
 * and run_point handles one. Setup, protocol and check run in forked children, so results come
 * back through SharedLog, which must be mapped before the fork. A scratch log serves one run at a
 * time and is cleared between runs, while the out log gathers results for the Report.
 */
#include "harness.hpp"

#include "child.hpp"
#include "syscall_hooks.hpp"

#include <hv/app/audit/witness.hpp>
#include <hv/base/fault.hpp>
#include <hv/test_support/process.hpp>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>

namespace hv::reliability {

// ---- Write calls
// ----------------------------------------------------------------------------------- Write-class
// system calls under the protocol's folder, seen through the system-call hooks; calls elsewhere
// (the test's own output, other folders) are not the protocol's. The observers live in the child
// that runs the protocol.
namespace write_calls {
namespace {
// The observers are registered by address, so they live here and outlast the functions that set
// them up.
std::optional<CallCounter> g_counter;
std::optional<KthCall> g_kill;
}  // namespace
bool available() { return hooks_active(); }
void start_counting(const fs::path& dir) {
  g_counter.emplace(CallFilter{dir.string()});
  (void)set_observer(&*g_counter);
}
std::vector<std::string> counted(const fs::path& dir) {
  (void)set_observer(nullptr);
  // Without an earlier start_counting in this process there is nothing to report.
  if (!g_counter) return {};
  std::vector<std::string> labels = g_counter->labels();
  // Each run works in its own scratch folder, so the folder is cut from the labels wherever it
  // occurs; "<dir>/a" becomes "a", and a label that holds two such paths loses both prefixes.
  const std::string prefix = dir.string() + "/";
  for (std::string& l : labels) {
    for (auto at = l.find(prefix); at != std::string::npos; at = l.find(prefix))
      l.erase(at, prefix.size());
  }
  return labels;
}
// Kills the process just before the (skip + 1)-th matching call.
void arm_kill(const fs::path& dir, std::uint64_t skip) {
  g_kill.emplace(CallFilter{dir.string()}, static_cast<std::size_t>(skip) + 1,
                 Decision::kill_before());
  (void)set_observer(&*g_kill);
}
}  // namespace write_calls

bool write_calls_available() { return write_calls::available(); }

// A write call is numbered from one and a step keeps its zero-based skip: skip 2 gives "write call
// #3 (name)" for the first kind and "name +2" for the second.
std::string KillPoint::label() const {
  if (kind == Kind::WriteCall) return "write call #" + std::to_string(skip + 1) + " (" + name + ")";
  return name + " +" + std::to_string(skip);
}

// ---- The registry
// ----------------------------------------------------------------------------------

namespace {
// The list is built on first use, so a Registrar that is a static object in another source file
// can add to it before main, whatever the order of initialization.
std::vector<Protocol>& registry() {
  static std::vector<Protocol> all;
  return all;
}
}  // namespace

Registrar::Registrar(Protocol protocol) { registry().push_back(std::move(protocol)); }

// Sorted by name so the order does not depend on which Registrar ran first. The pointers lead into
// the registry's vector and hold only while no further protocol is registered.
std::vector<const Protocol*> protocols() {
  std::vector<const Protocol*> out;
  for (const Protocol& p : registry()) out.push_back(&p);
  std::sort(out.begin(), out.end(),
            [](const Protocol* a, const Protocol* b) { return a->name < b->name; });
  return out;
}

// ---- Shared memory between a process and its children
// ---------------------------------------------
namespace {

// An append-only list of tagged texts in memory shared with the children
// forked after it was made. Appending makes no system call.
class SharedLog {
 public:
  // The mapping is shared and anonymous: a child forked later writes to the same pages, and what
  // it wrote stays readable after it is killed. The counters sit in a Head at the start, with
  // capacity bytes for records behind it.
  explicit SharedLog(std::size_t capacity) : m_capacity(capacity) {
    void* p = ::mmap(nullptr, sizeof(Head) + capacity, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    m_head = new (p) Head();
  }
  ~SharedLog() { ::munmap(m_head, sizeof(Head) + m_capacity); }
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  void clear() {
    m_head->used.store(0);
    m_head->began.store(0);
    m_head->next.store(0);
    m_head->done.store(0);
    m_head->overflow.store(0);
  }

  // Appends one record: a tag byte, a four-byte length, then the text, cut to 4000 bytes. A text
  // of 3 bytes takes 8.
  void put(char tag, std::string_view text) {
    const std::size_t n = std::min<std::size_t>(text.size(), 4000);
    // Space is reserved in one atomic step, so processes that append at the same time get separate
    // ranges.
    const std::uint64_t at = m_head->used.fetch_add(5 + n);
    if (at + 5 + n > m_capacity) {
      // The record is dropped, but the reservation stays, so later appends are dropped too until
      // clear(); the flag lets the reader know the log is incomplete.
      m_head->overflow.store(1);
      return;
    }
    char* d = data() + at;
    const auto len = static_cast<std::uint32_t>(n);
    std::memcpy(d + 1, &len, 4);
    std::memcpy(d + 5, text.data(), n);
    std::atomic_thread_fence(std::memory_order_release);
    d[0] = tag;
  }

  // Every record as (tag, text); a record whose writer died before it was
  // whole is skipped.
  std::vector<std::pair<char, std::string>> records() const {
    std::vector<std::pair<char, std::string>> out;
    // A reservation that overflowed leaves the counter beyond the capacity, so the walk is limited
    // to the mapped data.
    const std::uint64_t used = std::min<std::uint64_t>(m_head->used.load(), m_capacity);
    std::uint64_t at = 0;
    while (at + 5 <= used) {
      const char* d = data() + at;
      std::uint32_t len = 0;
      std::memcpy(&len, d + 1, 4);
      if (d[0] != 0 && at + 5 + len <= used) out.emplace_back(d[0], std::string(d + 5, len));
      at += 5 + len;
    }
    return out;
  }

  // Set once the protocol has called begin(), so the parent can tell a death during preparation
  // from one at the kill point.
  std::atomic<std::uint32_t>& began() { return m_head->began; }
  std::atomic<std::uint64_t>& next() { return m_head->next; }
  std::atomic<std::uint64_t>& done() { return m_head->done; }
  bool overflowed() const { return m_head->overflow.load() != 0; }

 private:
  struct Head {
    std::atomic<std::uint64_t> used{0};
    std::atomic<std::uint32_t> began{0};
    std::atomic<std::uint64_t> next{0};  // workers: the next point to take
    std::atomic<std::uint64_t> done{0};  // workers: points finished
    std::atomic<std::uint32_t> overflow{0};
  };
  char* data() const { return reinterpret_cast<char*>(m_head + 1); }

  Head* m_head = nullptr;
  std::size_t m_capacity = 0;
};

constexpr char kAck = 'a';
constexpr char kReached = 'r';
constexpr char kWriteCall = 'w';
constexpr char kViolation = 'v';
constexpr char kOutcome = 'o';
constexpr char kKilled = 'k';
constexpr char kMissed = 'm';
constexpr char kFailed = 'f';

enum class Mode { Count, Kill };

// The Run handed to a protocol inside the child. It reports through the shared log, so acks made
// before a kill still reach the parent. The point is null in Count mode and is read only in Kill
// mode.
class ChildRun final : public Run {
 public:
  ChildRun(SharedLog& log, Mode mode, const KillPoint* point, fs::path dir, std::size_t repeats)
      : m_log(log), m_mode(mode), m_point(point), m_dir(std::move(dir)), m_repeats(repeats) {}
  std::size_t repeats() const override { return m_repeats; }
  void begin() override {
    // Only the first call arms anything; a protocol that calls begin() again in a later repeat
    // neither restarts the count nor re-arms the kill.
    if (m_log.began().exchange(1) != 0) return;
    // The preparation's background writes are not the protocol's.
    hv::app::wait_for_witness_writes(std::chrono::seconds(5));
    if (m_mode == Mode::Count) {
      hv::fault::start_counting();
      write_calls::start_counting(m_dir);
    } else if (m_point->kind == KillPoint::Kind::Step) {
      hv::fault::arm_kill(m_point->name, m_point->skip);
    } else {
      write_calls::arm_kill(m_dir, m_point->skip);
    }
  }
  void ack(std::string_view what) override { m_log.put(kAck, what); }
  void fail(std::string_view why) override { m_log.put(kFailed, why); }

 private:
  SharedLog& m_log;
  Mode m_mode;
  const KillPoint* m_point;
  fs::path m_dir;
  std::size_t m_repeats = 1;
};

// Checks `dir` in a child; the verdict's records go to `out` (violations
// prefixed with `label`).
void check_in_child(const Protocol& protocol, const fs::path& dir,
                    const std::vector<std::string>& acks, const std::string& label,
                    SharedLog& scratch, SharedLog& out) {
  scratch.clear();
  // The check gets a child of its own, so one that crashes or hangs is recorded as a violation
  // instead of ending the harness.
  const int status = in_child([&] {
    Verdict v = protocol.check(dir, acks);
    for (const std::string& s : v.violations) scratch.put(kViolation, s);
    // Written after the violations, so a missing outcome shows that the check did not finish.
    scratch.put(kOutcome, v.outcome);
  });
  bool outcome = false;
  for (const auto& [tag, text] : scratch.records()) {
    if (tag == kViolation) out.put(kViolation, label + ": " + text);
    if (tag == kOutcome) {
      out.put(kOutcome, text);
      outcome = true;
    }
  }
  if (!outcome || status != 0)
    out.put(kViolation, label + ": the check " + describe_status(status));
}

// One point: a fresh copy of the prepared folder, the protocol killed at the
// point, the check after it.
void run_point(const Protocol& protocol, const fs::path& prepared, const KillPoint& point,
               std::size_t repeats, SharedLog& scratch, SharedLog& out) {
  ScratchDir work;
  const fs::path dir = work.path() / "w";
  if (!copy_folder(prepared, dir)) {
    out.put(kViolation, point.label() + ": cannot copy the prepared folder");
    return;
  }
  scratch.clear();
  const int status = in_child([&] {
    ChildRun r(scratch, Mode::Kill, &point, dir, repeats);
    protocol.run(dir, r);
  });
  // The acks are copied out here, and the began flag read below, because check_in_child clears the
  // same scratch log before it hands the acks to the check.
  std::vector<std::string> acks;
  for (const auto& [tag, text] : scratch.records()) {
    if (tag == kAck) acks.push_back(text);
    if (tag == kFailed) out.put(kViolation, point.label() + ": the protocol failed: " + text);
  }
  const bool began = scratch.began().load() != 0;
  // SIGKILL counts as the planned kill only after begin(); before that no kill was armed.
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && began;
  if (killed) {
    out.put(kKilled, "");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && began &&
             point.kind == KillPoint::Kind::WriteCall) {
    out.put(kMissed, "");  // fewer write calls this time: checked all the same
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && began) {
    // A step must be reached again as it was in the counting run, so a clean exit is a violation
    // here, yet the folder is still checked.
    out.put(kViolation, point.label() + ": the child got past the point");
  } else {
    out.put(kViolation, point.label() + ": the child " + describe_status(status) +
                            (began ? "" : " before the protocol began"));
    // After any other ending the folder is not checked, since the child stopped neither at the
    // point nor at its normal end.
    return;
  }
  check_in_child(protocol, dir, acks, point.label(), scratch, out);
}

// Takes the seed from the current commit, so the sample stays the same for one commit and changes
// with the next. Fifteen hex digits are 60 bits and fit the 64-bit seed; with no output from git
// the seed is 0.
std::uint64_t commit_seed() {
  std::uint64_t seed = 0;
  const std::string cmd = std::string("git -C '") + HV_SOURCE_DIR + "' rev-parse HEAD 2>/dev/null";
  const std::string head = ::hv::test_support::run_command(cmd);
  if (!head.empty()) seed = std::strtoull(head.substr(0, 15).c_str(), nullptr, 16);
  return seed;
}

// A fixed calculation rather than std::hash, whose values may differ between library
// implementations; a given name must give the same number for a seed to be repeatable.
std::uint64_t name_hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// 64 MiB for the results of all points together, against 8 MiB for a scratch log, which holds one
// run or one check at a time.
constexpr std::size_t kOutLogSize = std::size_t{64} << 20;
constexpr std::size_t kScratchLogSize = std::size_t{8} << 20;

}  // namespace

Options options_from_environment() {
  Options o;
  // Being set is enough: HV_FULL=0 or an empty value also selects the full run.
  o.full = std::getenv("HV_FULL") != nullptr;
  if (const char* s = std::getenv("HV_RELIABILITY_SEED")) {
    // Base 0 accepts the 0x form that run_protocol prints, so a printed seed can be pasted back to
    // repeat a sample.
    o.seed = std::strtoull(s, nullptr, 0);
  } else {
    o.seed = commit_seed();
  }
  if (const char* j = std::getenv("HV_RELIABILITY_JOBS")) {
    // Zero, a negative number or text that is not a number gives one job.
    o.jobs = static_cast<unsigned>(std::max(1L, std::strtol(j, nullptr, 10)));
  } else {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound.
    o.jobs = o.full ? std::max(1U, std::thread::hardware_concurrency()) : 1U;
  }
  if (const char* n = std::getenv("HV_RELIABILITY_REPEATS"))
    o.repeats = std::strtoull(n, nullptr, 10);
  if (const char* n = std::getenv("HV_RELIABILITY_SAMPLE"))
    o.sample = std::strtoull(n, nullptr, 10);
  o.progress = o.full;
  return o;
}

// Draws a repeatable sample in which the protocol's own steps, those whose name starts with
// protocol.steps, get up to half the budget, rounded up. With a budget of 5, ten own steps and
// twenty others give 3 and 2; with a single own step the others get 4.
std::vector<KillPoint> choose_points(const std::vector<KillPoint>& all, const Protocol& protocol,
                                     const Options& options) {
  if (options.full) return all;
  // Mixing in the name gives protocols different draws from the same seed.
  std::mt19937_64 rng(options.seed ^ name_hash(protocol.name));
  std::vector<std::size_t> own, other;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool is_own = all[i].kind == KillPoint::Kind::Step && !protocol.steps.empty() &&
                        all[i].name.rfind(protocol.steps, 0) == 0;
    (is_own ? own : other).push_back(i);
  }
  std::shuffle(own.begin(), own.end(), rng);
  std::shuffle(other.begin(), other.end(), rng);
  const std::size_t budget = options.sample ? *options.sample : protocol.sample;
  own.resize(std::min(own.size(), (budget + 1) / 2));
  other.resize(std::min(other.size(), budget - own.size()));
  std::vector<std::size_t> picked = own;
  picked.insert(picked.end(), other.begin(), other.end());
  // Back to the order of the full list, steps before write calls, after the shuffle has done its
  // work.
  std::sort(picked.begin(), picked.end());
  std::vector<KillPoint> out;
  for (const std::size_t i : picked) out.push_back(all[i]);
  return out;
}

Report run_protocol(const Protocol& protocol, const Options& options) {
  Report report;
  const auto started = std::chrono::steady_clock::now();
  std::size_t repeats = options.full ? std::max<std::size_t>(1, protocol.full_repeats) : 1;
  // The override also applies to a sampled run, but not to a protocol whose full_repeats is 1 or
  // less.
  if (options.repeats && protocol.full_repeats > 1)
    repeats = std::max<std::size_t>(1, *options.repeats);
  SharedLog scratch(kScratchLogSize);
  SharedLog out(kOutLogSize);

  // The prepared folder every run starts from.
  ScratchDir prepared_root;
  const fs::path prepared = prepared_root.path() / "p";
  const int made = in_child([&] {
    std::error_code ec;
    fs::create_directories(prepared, ec);
    protocol.setup(prepared);
  });
  if (made != 0) {
    report.violations.push_back("setup " + describe_status(made));
    return report;
  }

  // The counting run, checked like any other.
  std::vector<KillPoint> all;
  {
    ScratchDir work;
    const fs::path dir = work.path() / "w";
    if (!copy_folder(prepared, dir)) {
      report.violations.push_back("cannot copy the prepared folder");
      return report;
    }
    scratch.clear();
    const int status = in_child([&] {
      ChildRun r(scratch, Mode::Count, nullptr, dir, repeats);
      protocol.run(dir, r);
      // Background writes started by the protocol belong to its count, so they are waited for
      // before counted() detaches the observer.
      hv::app::wait_for_witness_writes(std::chrono::seconds(5));
      for (const std::string& label : write_calls::counted(dir)) scratch.put(kWriteCall, label);
      for (const std::string& name : hv::fault::reached_points()) scratch.put(kReached, name);
      hv::fault::disarm_all();
    });
    if (status != 0 || scratch.began().load() == 0) {
      report.violations.push_back("the counting run " + describe_status(status) +
                                  (scratch.began().load() ? "" : " before the protocol began"));
      return report;
    }
    std::map<std::string, std::uint64_t> seen;
    std::vector<std::string> acks;
    std::vector<KillPoint> writes;
    for (const auto& [tag, text] : scratch.records()) {
      // The skip is the number of earlier records with the same name: a step recorded three times
      // becomes three points with skip 0, 1 and 2. Write calls below are numbered across all
      // labels instead.
      if (tag == kReached) all.push_back({KillPoint::Kind::Step, text, seen[text]++});
      if (tag == kWriteCall) writes.push_back({KillPoint::Kind::WriteCall, text, writes.size()});
      if (tag == kAck) acks.push_back(text);
      if (tag == kFailed) report.violations.push_back("the run without a crash failed: " + text);
    }
    report.steps = all.size();
    report.write_calls = writes.size();
    all.insert(all.end(), writes.begin(), writes.end());
    check_in_child(protocol, dir, acks, "the run without a crash", scratch, out);
    for (const auto& [tag, text] : out.records()) {
      if (tag == kViolation) report.violations.push_back(text);
    }
    // Empties the log so this run's outcome is not counted among those of the kill points; its
    // violations are already in the report.
    out.clear();
  }

  const std::vector<KillPoint> points = choose_points(all, protocol, options);
  report.tried = points.size();
  if (!options.full) {
    std::printf("%s: sample of %zu of %zu points, HV_RELIABILITY_SEED=0x%llx\n",
                protocol.name.c_str(), points.size(), all.size(),
                static_cast<unsigned long long>(options.seed));
  }

  // No more workers than points, and at least one even when the sample is empty: 8 jobs for 3
  // points gives 3.
  const auto jobs = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(options.jobs, points.size())));
  auto work_loop = [&](SharedLog& my_scratch) {
    for (;;) {
      // The counter is in shared memory, so each index goes to one worker. A point whose worker
      // dies is not handed out again; the worker's status is reported instead.
      const std::uint64_t i = out.next().fetch_add(1);
      if (i >= points.size()) break;
      run_point(protocol, prepared, points[i], repeats, my_scratch, out);
      out.done().fetch_add(1);
    }
  };
  // Progress is printed by the parent while it waits for workers, so asking for it forces a worker
  // process even with one job.
  if (jobs == 1 && !options.progress) {
    work_loop(scratch);
  } else {
    const auto in_worker = [&] {
      // Each worker maps its own scratch log, because a shared one would be cleared by one worker
      // while another was reading its run. The out log was mapped before the fork and is common to
      // them all.
      SharedLog mine(kScratchLogSize);
      work_loop(mine);
    };
    const auto show = [&](std::chrono::steady_clock::time_point now) {
      if (!options.progress) return;
      std::size_t bad = 0;
      for (const auto& [tag, text] : out.records()) bad += tag == kViolation;
      std::printf("%s: %llu/%zu points, %zu violations, %.0f s\n", protocol.name.c_str(),
                  static_cast<unsigned long long>(out.done().load()), points.size(), bad,
                  std::chrono::duration<double>(now - started).count());
      std::fflush(stdout);
    };
    for (const int status : run_workers(jobs, in_worker, std::chrono::seconds(10), show))
      report.violations.push_back("a worker " + describe_status(status));
  }

  for (const auto& [tag, text] : out.records()) {
    if (tag == kKilled) ++report.killed;
    if (tag == kMissed) ++report.missed;
    if (tag == kViolation) report.violations.push_back(text);
    if (tag == kOutcome) ++report.outcomes[text];
  }
  // Dropped records could include violations, so an incomplete log must not pass as a good result.
  if (out.overflowed()) report.violations.push_back("the harness's result log overflowed");
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace hv::reliability
