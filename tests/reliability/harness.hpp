#pragma once
// The kill-point harness: a protocol (one kind of write the program makes)
// runs in a child process that is killed with SIGKILL at one of its kill
// points; the folder it worked on is then opened afresh, as the next start of
// the program would, and the protocol's invariants are checked.
//
// A kill point is one of two kinds:
//   - a labelled step: the (skip + 1)-th time the protocol reaches the fault
//     point `name` (hv::fault_point: the protocol's own steps and the store's
//     file-system steps);
//   - a write call: the k-th write-class system call the protocol makes
//     (write, pwrite, fsync, rename, unlink, ...), through the system-call
//     hooks of syscall_hooks.hpp.
// A counting run (in a child too) finds every point of both kinds; each point
// then gets a run of its own over a fresh copy of the protocol's prepared
// folder.
//
// A protocol is four functions, registered from a file of its own under
// protocols/ (HV_RELIABILITY_PROTOCOL):
//   setup(dir)        makes the world the protocol starts from in `dir` (run
//                     once; every point starts from a copy of it);
//   run(dir, run)     does the protocol over `dir`; calls run.begin() when
//                     its preparation (opening, signing in) is done and the
//                     part to be killed starts, and run.ack(text) each time it
//                     answers success for a change;
//   check(dir, acks)  opens `dir` afresh after the crash and gives the
//                     violations of the invariants (none: empty) and an
//                     outcome label (e.g. "kept" / "dropped") for the report.
//
// Sampling: the normal test run takes a seeded sample of each protocol's
// points (the seed is printed; HV_RELIABILITY_SEED replays it), HV_FULL=1
// takes every point, spread over worker processes (HV_RELIABILITY_JOBS, by
// default every core).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability {

namespace fs = std::filesystem;

struct KillPoint {
  enum class Kind : std::uint8_t { Step, WriteCall };
  Kind kind = Kind::Step;
  std::string name;        // Step: the fault point; WriteCall: the call seen by the counting run
  std::uint64_t skip = 0;  // Step: earlier hits let through; WriteCall: calls let through
  std::string label() const;
};

// What the protocol's run reports to the harness. Writing to it makes no
// system call (it is shared memory), so it never moves the write-call count.
class Run {
 public:
  virtual ~Run() = default;
  // The part of the protocol that is killed starts here.
  virtual void begin() = 0;
  // The protocol answered success for `what` (a short text the check reads).
  virtual void ack(std::string_view what) = 0;
  // The protocol could not do what it should have done (without a crash
  // nothing fails): a violation.
  virtual void fail(std::string_view why) = 0;
  // How many times over a protocol that repeats its work does it: the
  // protocol's `full_repeats` in a full kill-point run, else 1 (the sample,
  // the I/O-fault and power-loss runs).
  virtual std::size_t repeats() const { return 1; }
};

struct Verdict {
  std::vector<std::string> violations;
  std::string outcome;  // how the crash ended, for the report ("kept", "dropped", ...)
};

struct Protocol {
  std::string name;
  std::string steps;  // the prefix of the protocol's own fault points (all in the sample)
  std::function<void(const fs::path& dir)> setup;
  std::function<void(const fs::path& dir, Run& run)> run;
  std::function<Verdict(const fs::path& dir, const std::vector<std::string>& acks)> check;
  std::size_t sample = 12;  // points in the normal test run: up to half its own steps, the rest any
  std::size_t full_repeats = 1;  // Run::repeats() in a full kill-point run
};

// Every registered protocol, in name order.
std::vector<const Protocol*> protocols();

struct Registrar {
  explicit Registrar(Protocol protocol);
};

#define HV_RELIABILITY_CAT2(a, b) a##b
#define HV_RELIABILITY_CAT(a, b) HV_RELIABILITY_CAT2(a, b)
#define HV_RELIABILITY_PROTOCOL(...)                                                            \
  static const ::hv::reliability::Registrar HV_RELIABILITY_CAT(hv_reliability_reg_, __LINE__) { \
    __VA_ARGS__                                                                                 \
  }

// The figures of one protocol's run over its points.
struct Report {
  std::size_t steps = 0;        // labelled points found by the counting run
  std::size_t write_calls = 0;  // write-call points found by the counting run
  std::size_t tried = 0;        // points run (all with HV_FULL, else the sample)
  std::size_t killed = 0;       // runs that died at their point
  std::size_t missed = 0;  // write-call runs that ended before their call (counted, not failed)
  std::vector<std::string> violations;  // "<point>: <violation>", also harness failures
  std::map<std::string, std::size_t> outcomes;
  double seconds = 0;
};

struct Options {
  bool full = false;
  std::uint64_t seed = 0;
  unsigned jobs = 1;
  bool progress = false;
  std::optional<std::size_t> sample;  // HV_RELIABILITY_SAMPLE: points per protocol (0: count only)
  // HV_RELIABILITY_REPEATS: Run::repeats() of a repeating protocol in any kill-point run
  std::optional<std::size_t> repeats;
};

// The options of this process: HV_FULL, HV_RELIABILITY_SEED (else derived
// from the commit), HV_RELIABILITY_JOBS, HV_RELIABILITY_SAMPLE, HV_RELIABILITY_REPEATS.
Options options_from_environment();

// Counts the protocol's points, runs the chosen ones and checks each.
Report run_protocol(const Protocol& protocol, const Options& options);

// The points chosen for a run: every one when full; else a seeded choice of
// `protocol.sample` points (or HV_RELIABILITY_SAMPLE), up to half of them the
// protocol's own steps.
std::vector<KillPoint> choose_points(const std::vector<KillPoint>& all, const Protocol& protocol,
                                     const Options& options);

// The write-call seam: whether the system-call hooks are built in.
bool write_calls_available();

}  // namespace hv::reliability
