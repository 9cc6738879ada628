#include "io_faults.hpp"

#include "child.hpp"
#include "syscall_hooks.hpp"

#include <hv/app/audit/witness.hpp>
#include <hv/base/fault.hpp>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

namespace hv::reliability {
namespace {

// Cases per protocol in the normal test run; fewer for the long protocols
// (more than kLongProtocol write calls, e.g. a backup to 8 folders).
constexpr std::size_t kSample = 4;
constexpr std::size_t kLongSample = 2;
constexpr std::size_t kLongProtocol = 200;
// The destinations of the backup protocol (protocols/backup.cpp).
constexpr std::size_t kBackupDestinations = 8;

// The error codes an I/O fault may give, per protocol (by name prefix);
// "storage" for any protocol not listed. A store error reaches a command as
// `storage`; the exceptions are the held vault lock (`already_open`), a
// restore journal left by an earlier restore that cannot be finished
// (`restore_interrupted`, never met here: the restore protocol starts without
// one), and the clinical key rotation, whose failure is the session's alert
// `clinical_rotation_failed` (tried again at the next sign-in).
const std::map<std::string, std::set<std::string>, std::less<>>& fault_codes() {
  static const std::map<std::string, std::set<std::string>, std::less<>> codes = {
      {"restore", {"storage"}},
      {"clinical_key_rotation", {"storage", "clinical_rotation_failed"}},
  };
  return codes;
}

bool allowed_code(std::string_view protocol, std::string_view code) {
  const auto& codes = fault_codes();
  for (const auto& [name, set] : codes) {
    if (protocol.rfind(name, 0) == 0) return set.count(std::string(code)) != 0;
  }
  return code == "storage";
}

enum class Inject : std::uint8_t { Eio, Enospc, Short };

std::string_view name_of(Inject i) {
  switch (i) {
    case Inject::Eio:
      return "EIO";
    case Inject::Enospc:
      return "ENOSPC";
    case Inject::Short:
      return "short write";
  }
  return "?";
}

struct FaultCase {
  bool step = false;        // a fault point of the store (else a write call)
  std::string name;         // step: the fault point; call: the call's label (CallFilter)
  std::uint64_t index = 0;  // step: earlier hits let through; call: the n-th call of that label
  Inject inject = Inject::Eio;
  std::string label() const {
    std::string out(name_of(inject));
    out += step ? " at step " + name + " +" + std::to_string(index)
                : " at " + name + " #" + std::to_string(index);
    return out;
  }
};

// Tagged texts in memory shared with forked children (appending makes no
// system call).
class SharedLog {
 public:
  static constexpr std::size_t kCapacity = std::size_t{4} << 20;
  SharedLog() {
    void* p = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    m_used = new (p) std::atomic<std::uint64_t>(0);
    new (static_cast<char*>(p) + 8) std::atomic<std::uint64_t>(0);
  }
  ~SharedLog() { ::munmap(m_used, kCapacity); }
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  void clear() {
    m_used->store(0);
    next().store(0);
  }
  // Workers: the next case to take.
  std::atomic<std::uint64_t>& next() {
    return *reinterpret_cast<std::atomic<std::uint64_t>*>(base() + 8);
  }
  void put(char tag, std::string_view text) {
    const std::size_t n = std::min<std::size_t>(text.size(), 4000);
    const std::uint64_t at = m_used->fetch_add(5 + n);
    if (kHead + at + 5 + n > kCapacity) return;
    char* d = base() + kHead + at;
    const auto len = static_cast<std::uint32_t>(n);
    std::memcpy(d + 1, &len, 4);
    std::memcpy(d + 5, text.data(), n);
    std::atomic_thread_fence(std::memory_order_release);
    d[0] = tag;
  }
  std::vector<std::pair<char, std::string>> records() const {
    std::vector<std::pair<char, std::string>> out;
    const std::uint64_t used = std::min<std::uint64_t>(m_used->load(), kCapacity - kHead);
    std::uint64_t at = 0;
    while (at + 5 <= used) {
      const char* d = base() + kHead + at;
      std::uint32_t len = 0;
      std::memcpy(&len, d + 1, 4);
      if (d[0] != 0 && at + 5 + len <= used) out.emplace_back(d[0], std::string(d + 5, len));
      at += 5 + len;
    }
    return out;
  }

 private:
  static constexpr std::size_t kHead = 64;
  char* base() const { return reinterpret_cast<char*>(m_used); }
  std::atomic<std::uint64_t>* m_used = nullptr;
};

constexpr char kAck = 'a';
constexpr char kAckBefore = 'p';  // an answer of success given before the fault was reached
constexpr char kRefused = 'e';
constexpr char kFired = 'x';
constexpr char kBegan = 'b';
constexpr char kCall = 'c';
constexpr char kStep = 's';
constexpr char kViolation = 'v';
constexpr char kOutcome = 'o';
// A case's results, in the log the cases of one protocol share.
constexpr char kResultViolation = 'V';
constexpr char kResultOutcome = 'O';
constexpr char kResultFired = 'F';
constexpr char kResultMissed = 'M';
constexpr char kResultTolerated = 'T';
constexpr char kResultDone = 'D';
constexpr char kResultShortRefused = 'S';

std::vector<std::string> tagged(const SharedLog& log, char tag) {
  std::vector<std::string> out;
  for (const auto& [t, text] : log.records()) {
    if (t == tag) out.push_back(text);
  }
  return out;
}

// A child that leaves the hooks and the fault points off before it settles the witness writes.
template <class Body>
int in_clean_child(Body&& body) {
  return in_child([&] {
    body();
    set_observer(nullptr);
    hv::fault::disarm_all();
  });
}

bool is_write(std::string_view call) {
  return call.rfind("write ", 0) == 0 || call.rfind("pwrite ", 0) == 0 ||
         call.rfind("writev ", 0) == 0 || call.rfind("sendfile ", 0) == 0;
}

// The protocol's run inside a child: counting, or one fault armed at begin().
class FaultRun final : public Run {
 public:
  FaultRun(SharedLog& log, const std::string& root, const FaultCase* fault)
      : m_log(log), m_filter{root}, m_fault(fault) {}
  ~FaultRun() override { set_observer(nullptr); }

  void begin() override {
    if (m_began) return;
    m_began = true;
    m_log.put(kBegan, "");
    hv::fault::start_counting();
    if (m_fault == nullptr) {
      m_counter = std::make_unique<CallCounter>(m_filter);
      set_observer(m_counter.get());
    } else if (m_fault->step) {
      hv::fault::arm_fail(m_fault->name, EIO, m_fault->index);
    } else {
      const Decision d = m_fault->inject == Inject::Eio      ? Decision::fail(EIO)
                         : m_fault->inject == Inject::Enospc ? Decision::fail(ENOSPC)
                                                             : Decision::short_write_half();
      m_kth =
          std::make_unique<KthCall>(CallFilter{m_filter.root, m_fault->name}, m_fault->index, d);
      if (std::getenv("HV_RELIABILITY_TRACE") != nullptr) {
        m_trace = std::make_unique<Recorder>(m_filter, m_kth.get());
        set_observer(m_trace.get());
      } else {
        set_observer(m_kth.get());
      }
    }
  }
  void ack(std::string_view what) override {
    if (m_fault != nullptr && !fired()) m_log.put(kAckBefore, what);
    m_log.put(kAck, what);
  }
  void fail(std::string_view why) override { m_log.put(kRefused, why); }

  // Ends the fault: the hooks and fault points off, what was reached logged.
  void finish() {
    app::wait_for_witness_writes(std::chrono::seconds(5));
    set_observer(nullptr);
    if (m_counter) {
      const bool trace = std::getenv("HV_RELIABILITY_TRACE") != nullptr;
      for (const std::string& label : m_counter->labels()) {
        m_log.put(kCall, label);
        if (trace) std::fprintf(stderr, "counted: %s\n", label.c_str());
      }
      for (const std::string& name : hv::fault::reached_points()) m_log.put(kStep, name);
    } else if (m_fault != nullptr) {
      if (fired()) m_log.put(kFired, m_kth ? m_kth->label() : m_fault->name);
    }
    if (m_trace) {
      for (const Event& e : m_trace->events()) {
        Call c;
        c.kind = e.kind;
        c.path = e.path;
        c.path2 = e.path2;
        std::fprintf(stderr, "trace: %s = %lld%s%s\n", m_filter.label_of(c).c_str(),
                     static_cast<long long>(e.result), e.error != 0 ? " " : "",
                     e.error != 0 ? std::strerror(e.error) : "");
      }
    }
    hv::fault::disarm_all();
  }

  bool fired() const {
    if (m_fault == nullptr) return false;
    return m_fault->step ? hv::fault::count_reached(m_fault->name) > m_fault->index
                         : (m_kth && m_kth->fired());
  }

 private:
  SharedLog& m_log;
  CallFilter m_filter;
  const FaultCase* m_fault;
  bool m_began = false;
  std::unique_ptr<CallCounter> m_counter;
  std::unique_ptr<KthCall> m_kth;
  std::unique_ptr<Recorder> m_trace;
};

// Checks `dir` in a child (a start of the program after the fault).
std::vector<std::string> check_in_child(const Protocol& protocol, const fs::path& dir,
                                        const std::vector<std::string>& acks, SharedLog& log,
                                        std::string* outcome) {
  log.clear();
  const int status = in_clean_child([&] {
    Verdict v = protocol.check(dir, acks);
    for (const std::string& s : v.violations) log.put(kViolation, s);
    log.put(kOutcome, v.outcome);
  });
  std::vector<std::string> out = tagged(log, kViolation);
  const std::vector<std::string> outcomes = tagged(log, kOutcome);
  if (outcomes.empty() || status != 0) out.push_back("the check " + describe_status(status));
  if (outcome != nullptr && !outcomes.empty()) *outcome = outcomes.front();
  return out;
}

std::uint64_t name_hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

std::string code_of(std::string_view refusal) {
  const std::size_t end = refusal.find_first_of(": ");
  return std::string(refusal.substr(0, end));
}

// What one case answered, for the protocol's rule on the answer.
struct Answered {
  const FaultCase& fault;
  const std::vector<std::string>& refusals;  // Run::fail texts ("<code>: <text>")
  const std::vector<std::string>& acks;
  const std::string& outcome;               // the restart check's outcome
  const std::vector<std::string>& counted;  // the counting run's call labels, in order

  // A write call failed with EIO or ENOSPC (not a short write, not a step).
  bool failed_call() const { return !fault.step && fault.inject != Inject::Short; }
  // The path of the call (the source of a rename), relative to the folder.
  std::string_view path() const {
    std::string_view l = fault.name;
    const std::size_t space = l.find(' ');
    l = space == std::string_view::npos ? std::string_view() : l.substr(space + 1);
    return l.substr(0, l.find(" -> "));
  }
  bool kind_is(std::string_view kind) const {
    return std::string_view(fault.name).substr(0, kind.size() + 1) == std::string(kind) + " ";
  }
  // The call's path is `folder` or lies inside it ("/destination-3").
  bool in(std::string_view folder) const {
    const std::string_view p = path();
    return p == folder || (p.size() > folder.size() && p.substr(0, folder.size()) == folder &&
                           p[folder.size()] == '/');
  }
  // Where the faulted call comes in the counting run (its n-th of that
  // label), and where the first call of `label` does; npos when absent.
  std::size_t position() const { return position_of(fault.name, fault.index); }
  std::size_t position_of(std::string_view label, std::uint64_t nth = 1) const {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counted.size(); ++i) {
      if (counted[i] == label && ++seen == nth) return i;
    }
    return std::string::npos;
  }
  std::string first_refusal() const { return refusals.empty() ? std::string() : refusals.front(); }
  std::vector<std::string> acks_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& a : acks) {
      if (a.rfind(prefix, 0) == 0) out.push_back(a);
    }
    return out;
  }
};

// Checks the answer against what the operation must report for the fault
// (the error of the failed step, the destination that failed, the state a
// refusal leaves); a violation text, or empty.
using AnswerRule = std::string (*)(const Answered&);

// A backup run: a failed copy to one destination is that destination's
// failure (`storage`) in the run's summary, and the run goes on with the
// others (a failed close, after the file's flush, may pass); any other
// failed step is the run's own error (`storage`), with no destination
// named. A short write is written on, so nothing fails.
std::string backup_answer(const Answered& a) {
  const std::vector<std::string> failed = a.acks_starting("failed ");
  for (const std::string& f : failed) {
    if (f.substr(f.rfind(' ') + 1) != "storage") return "a destination failed with " + f;
  }
  if (a.fault.inject == Inject::Short) {
    if (!failed.empty()) return "a short write failed " + failed.front();
    return {};
  }
  if (!a.failed_call()) return {};
  for (std::size_t i = 1; i <= kBackupDestinations; ++i) {
    const std::string name = "destination-" + std::to_string(i);
    if (!a.in("/" + name)) continue;
    if (!a.refusals.empty())
      return "a failed copy to " + name + " failed the run: " + a.first_refusal();
    // A close after the file's flush went through loses nothing: the copy
    // may count.
    if (failed.empty() && a.kind_is("close")) return {};
    if (failed.size() != 1 || failed.front() != "failed " + name + " storage")
      return "a failed copy to " + name + " is not reported as that destination's failure (" +
             (failed.empty() ? std::string("none reported") : failed.front()) + ")";
    return {};
  }
  if (!failed.empty()) return "a fault outside the destinations failed " + failed.front();
  return {};
}

// A restore that answered an error left the old vault in place, unless the
// fault came after the copy was moved in (the flush of that rename, the
// journal's removal, the steps that follow the move): the restored vault
// stays then, and is reported.
std::string restore_answer(const Answered& a) {
  if (a.refusals.empty() || a.outcome == "old vault in place") return {};
  const std::size_t moved_in = a.position_of("rename /vault.restore -> /vault");
  const bool after_move_in = a.fault.step
                                 ? a.fault.name == "backup.replace.moved_in" ||
                                       a.fault.name == "backup.replace.journal_removed"
                                 : moved_in != std::string::npos &&
                                       a.position() != std::string::npos && a.position() > moved_in;
  if (after_move_in && a.outcome == "restored vault in place") return {};
  return "the restore answered " + a.first_refusal() + " and left the " + a.outcome;
}

// A witness save that fails before its rename leaves the previous file in
// place (nothing reports the failure); a short write is written on.
std::string witness_answer(const Answered& a) {
  if (!a.refusals.empty()) return "a witness write reported " + a.first_refusal();
  if (!a.in("/witness") || a.fault.step) return {};
  const bool before_rename = !(a.kind_is("fsync") && a.path() == "/witness");
  if (a.failed_call() && before_rename && a.outcome != "file as before")
    return "a failed save replaced the witness file";
  if (a.fault.inject == Inject::Short && a.outcome != "file replaced")
    return "a short write of the witness file left it as before";
  return {};
}

// A creation that answered an error leaves no header: the vault still does
// not exist, and creating it again works.
std::string creation_answer(const Answered& a) {
  if (a.refusals.empty()) return {};
  if (a.outcome == "left a vault")
    return "the creation answered " + a.first_refusal() + " but left a vault";
  return {};
}

// An update install: `updates.json` that cannot be written and a failed
// audit entry answer `storage`; a failed replacement of the program file is
// the updater's failure, `update_failed`; a failed witness write or lock
// checkpoint fails nothing, nor does a failed close or removal of the probe
// that checks, before sign-out, that a file can be created beside the program
// (a failed removal leaves that empty file behind).
std::string update_answer(const Answered& a) {
  const std::vector<std::string> failed = a.acks_starting("failed ");
  const std::string code = failed.empty() ? std::string() : failed.front().substr(7);
  if (a.fault.inject == Inject::Short) {
    return code.empty() ? std::string() : "a short write failed the install: " + code;
  }
  if (a.fault.step) {
    if (!code.empty() && code != "update_failed" && code != "storage")
      return "the install failed with " + code;
    return {};
  }
  if (a.in("/app")) {
    // The probe's own close and removal come before the installer's file is opened.
    const bool probe_cleanup = (a.kind_is("close") || a.kind_is("unlink")) &&
                               a.position() < a.position_of("open /app/.halvorium.*.tmp", 2);
    if (probe_cleanup)
      return code.empty() ? std::string() : "a failed probe cleanup failed the install: " + code;
    if (code != "update_failed")
      return "a failed program replacement answered " + (code.empty() ? "success" : code);
  } else if (a.in("/config")) {
    if (code != "storage")
      return "updates.json that cannot be written answered " + (code.empty() ? "success" : code);
  } else if (a.in("/witness")) {
    if (!code.empty()) return "a failed witness write failed the install: " + code;
  } else if (!code.empty() && code != "storage") {
    return "a failed vault write answered " + code;
  }
  return {};
}

const std::map<std::string, AnswerRule, std::less<>>& answer_rules() {
  static const std::map<std::string, AnswerRule, std::less<>> rules = {
      {"backup_to_8_folders", backup_answer},
      {"restore_with_journal", restore_answer},
      {"witness_write", witness_answer},
      {"creation", creation_answer},
      {"creation_over_lost_header", creation_answer},
      {"update_install", update_answer},
  };
  return rules;
}

// One case over a fresh copy of the prepared folder; its results go to
// `out` (kResult* records), `log` is the case's scratch log.
void run_case(const Protocol& protocol, const fs::path& prepared, const FaultCase& fault,
              const std::vector<std::string>& counted, SharedLog& log, SharedLog& out) {
  ScratchDir work("hv-io");
  const fs::path dir = work.path() / "w";
  const std::string label = fault.label();
  if (!copy_folder(prepared, dir)) {
    out.put(kResultViolation, label + ": cannot copy the prepared folder");
    return;
  }
  log.clear();
  const fs::path went_on = work.path() / "on";
  const int status = in_clean_child([&] {
    {
      FaultRun r(log, dir.string(), &fault);
      protocol.run(dir, r);
      r.finish();
    }
    // The program goes on: the folder as the fault left it, opened again by
    // this same process.
    app::wait_for_witness_writes(std::chrono::seconds(5));
    if (!copy_folder(dir, went_on)) {
      log.put(kViolation, "cannot copy the folder the fault left");
      return;
    }
    Verdict v = protocol.check(went_on, tagged(log, kAck));
    for (const std::string& s : v.violations) log.put(kViolation, "going on: " + s);
  });
  const std::vector<std::string> acks = tagged(log, kAck);
  const std::vector<std::string> refusals = tagged(log, kRefused);
  const bool fired = !tagged(log, kFired).empty();
  const bool began = !tagged(log, kBegan).empty();
  for (const std::string& v : tagged(log, kViolation)) out.put(kResultViolation, label + ": " + v);
  if (status != 0 || !began) {
    out.put(kResultViolation, label + ": the child " + describe_status(status) +
                                  (began ? "" : " before the protocol began"));
    return;
  }
  out.put(fired ? kResultFired : kResultMissed, "");
  std::string outcome;
  if (!refusals.empty()) {
    const std::string code = code_of(refusals.front());
    outcome = "refused " + code;
    if (!fired) {
      out.put(kResultViolation, label + ": refused without a fault: " + refusals.front());
    } else if (!allowed_code(protocol.name, code)) {
      out.put(kResultViolation, label + ": refused with " + refusals.front());
    }
  } else if (acks.empty()) {
    outcome = "no answer";
  } else {
    outcome =
        tagged(log, kAckBefore).size() == acks.size() ? "answered before the fault" : "succeeded";
  }
  std::string restarted;
  for (const std::string& v : check_in_child(protocol, dir, acks, log, &restarted))
    out.put(kResultViolation, label + ": after a restart: " + v);
  if (fired) {
    const auto rule = answer_rules().find(protocol.name);
    if (rule != answer_rules().end()) {
      const std::string bad = rule->second(Answered{fault, refusals, acks, restarted, counted});
      if (!bad.empty()) out.put(kResultViolation, label + ": " + bad);
    }
  }
  if (fired && outcome == "succeeded" && fault.inject != Inject::Short)
    out.put(kResultTolerated, label);
  if (fired && !refusals.empty() && fault.inject == Inject::Short)
    out.put(kResultShortRefused, label + ": " + refusals.front());
  out.put(kResultOutcome,
          std::string(name_of(fault.inject)) + ": " + (fired ? outcome : "not reached"));
}

}  // namespace

FaultReport run_io_faults(const Protocol& protocol, const Options& options) {
  FaultReport report;
  const auto started = std::chrono::steady_clock::now();
  SharedLog log;

  ScratchDir prepared_root;
  const fs::path prepared = prepared_root.path() / "p";
  const int made = in_clean_child([&] {
    std::error_code ec;
    fs::create_directories(prepared, ec);
    protocol.setup(prepared);
  });
  if (made != 0) {
    report.violations.push_back("setup " + describe_status(made));
    return report;
  }

  // The counting run: every write-class call under the folder and every
  // fault point, after the protocol began.
  std::vector<FaultCase> all;
  std::vector<std::string> counted;  // the write calls in the counting run's order
  {
    ScratchDir work("hv-io");
    const fs::path dir = work.path() / "w";
    if (!copy_folder(prepared, dir)) {
      report.violations.push_back("cannot copy the prepared folder");
      return report;
    }
    log.clear();
    const int status = in_clean_child([&] {
      FaultRun r(log, dir.string(), nullptr);
      protocol.run(dir, r);
      r.finish();
    });
    if (status != 0 || tagged(log, kBegan).empty()) {
      report.violations.push_back("the counting run " + describe_status(status));
      return report;
    }
    for (const std::string& why : tagged(log, kRefused))
      report.violations.push_back("the run without a fault failed: " + why);
    std::map<std::string, std::uint64_t> seen;
    for (const std::string& name : tagged(log, kStep)) {
      all.push_back({true, name, seen[name]++, Inject::Eio});
      ++report.steps;
    }
    std::uint64_t k = 0;
    std::map<std::string, std::uint64_t> occurrences;
    counted = tagged(log, kCall);
    for (const std::string& call : counted) {
      ++k;
      const std::uint64_t n = ++occurrences[call];
      all.push_back({false, call, n, Inject::Eio});
      all.push_back({false, call, n, Inject::Enospc});
      if (is_write(call)) all.push_back({false, call, n, Inject::Short});
    }
    report.write_calls = k;
  }
  report.cases = all.size();

  // A fixed order (the counting run's order depends on how threads met).
  std::sort(all.begin(), all.end(), [](const FaultCase& a, const FaultCase& b) {
    return std::tie(a.step, a.name, a.index, a.inject) <
           std::tie(b.step, b.name, b.index, b.inject);
  });
  std::vector<FaultCase> chosen = all;
  if (const char* only = std::getenv("HV_RELIABILITY_CASE")) {
    // Replays the cases whose label holds this text.
    chosen.clear();
    for (const FaultCase& c : all) {
      if (c.label().find(only) != std::string::npos) chosen.push_back(c);
    }
  } else if (!options.full) {
    std::mt19937_64 rng(options.seed ^ name_hash(protocol.name) ^ name_hash("io faults"));
    std::shuffle(chosen.begin(), chosen.end(), rng);
    std::size_t n = report.write_calls > kLongProtocol ? kLongSample : kSample;
    if (const char* size = std::getenv("HV_RELIABILITY_SAMPLE"))
      n = std::strtoull(size, nullptr, 10);
    chosen.resize(std::min(chosen.size(), n));
    std::printf("%s: I/O-fault sample of %zu of %zu cases, HV_RELIABILITY_SEED=0x%llx\n",
                protocol.name.c_str(), chosen.size(), all.size(),
                static_cast<unsigned long long>(options.seed));
  }
  report.tried = chosen.size();

  // The cases, on `options.jobs` worker processes.
  SharedLog out;
  auto work_loop = [&](SharedLog& scratch) {
    for (;;) {
      const std::uint64_t i = out.next().fetch_add(1);
      if (i >= chosen.size()) break;
      run_case(protocol, prepared, chosen[i], counted, scratch, out);
      out.put(kResultDone, "");
    }
  };
  const auto jobs = static_cast<unsigned>(
      std::max<std::size_t>(1, std::min<std::size_t>(options.jobs, chosen.size())));
  if (jobs == 1 && !options.progress) {
    work_loop(log);
  } else {
    const auto in_worker = [&] {
      SharedLog mine;
      work_loop(mine);
    };
    const auto show = [&](std::chrono::steady_clock::time_point now) {
      if (!options.progress) return;
      std::printf("%s: %zu/%zu I/O-fault cases, %zu violations, %.0f s\n", protocol.name.c_str(),
                  tagged(out, kResultDone).size(), chosen.size(),
                  tagged(out, kResultViolation).size(),
                  std::chrono::duration<double>(now - started).count());
      std::fflush(stdout);
    };
    for (const int status : run_workers(jobs, in_worker, std::chrono::seconds(30), show))
      report.violations.push_back("a worker " + describe_status(status));
  }
  for (const auto& [tag, text] : out.records()) {
    if (tag == kResultViolation) report.violations.push_back(text);
    if (tag == kResultOutcome) ++report.outcomes[text];
    if (tag == kResultFired) ++report.fired;
    if (tag == kResultMissed) ++report.missed;
    if (tag == kResultTolerated) report.tolerated.push_back(text);
    if (tag == kResultShortRefused) report.short_refused.push_back(text);
  }
  report.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

namespace {

class IoFaultTest : public testing::Test {
 public:
  explicit IoFaultTest(const Protocol* protocol) : m_protocol(protocol) {}
  void TestBody() override {
    ASSERT_TRUE(hooks_active()) << "the system call hooks are not in this executable";
    const FaultReport r = run_io_faults(*m_protocol, options_from_environment());
    std::printf(
        "%s: %zu I/O-fault cases (%zu write calls, %zu fault points); %zu run, %zu reached, %zu "
        "not reached; %zu violations; %.1f s\n",
        m_protocol->name.c_str(), r.cases, r.write_calls, r.steps, r.tried, r.fired, r.missed,
        r.violations.size(), r.seconds);
    for (const auto& [outcome, n] : r.outcomes) std::printf("  %s: %zu\n", outcome.c_str(), n);
    for (const std::string& t : r.tolerated) std::printf("  succeeded past %s\n", t.c_str());
    for (const std::string& t : r.short_refused) std::printf("  refused after a %s\n", t.c_str());
    std::fflush(stdout);
    EXPECT_GT(r.write_calls, 0u) << "the protocol made no write call";
    for (const std::string& v : r.violations) ADD_FAILURE() << v;
  }

 private:
  const Protocol* m_protocol;
};

}  // namespace

// A restore moves the live vault aside with one rename and then flushes
// both folders; when only that flush fails, the vault must be put back
// before the journal goes (it once stayed aside, with no journal left to
// bring it back: no vault at all).
TEST(IoFaultCases, RestoreWhoseFlushAfterMovingTheVaultAsideFails) {
  const Protocol* restore = nullptr;
  for (const Protocol* p : protocols()) {
    if (p->name == "restore_with_journal") restore = p;
  }
  if (restore == nullptr) GTEST_SKIP() << "no restore protocol";
  ::setenv("HV_RELIABILITY_CASE", "EIO at fsync /vault.replaced #1", 1);
  const FaultReport r = run_io_faults(*restore, options_from_environment());
  ::unsetenv("HV_RELIABILITY_CASE");
  EXPECT_EQ(r.tried, 1u);
  EXPECT_EQ(r.fired, 1u);
  for (const std::string& v : r.violations) ADD_FAILURE() << v;
}

void register_io_fault_test(const Protocol* protocol) {
  testing::RegisterTest("IoFaults", protocol->name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                        [protocol]() -> testing::Test* { return new IoFaultTest(protocol); });
}

}  // namespace hv::reliability
