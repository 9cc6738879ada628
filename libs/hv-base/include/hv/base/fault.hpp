#pragma once
// Fault points: named steps of the protocols that write (a temporary file
// created, a copy flushed, a rename done) at which a test can stop the
// process, make the step fail with an errno, or just count that it was
// reached. Crash, power-loss and I/O-fault tests all drive the same points,
// so covering a new step is one line at the step.
//
// A step names its point and acts on the answer:
//
//   if (const int e = hv::fault_point("store.write.flushed")) return fail(io_error(e));
//
// Nothing in the program arms a point: arming is a function call that only
// tests make (there is no environment variable and no file that does it).
// A disarmed point costs one relaxed load and one untaken branch.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

namespace fault_detail {

// What an armed rule does when a matching point is reached.
enum class Action : std::uint8_t { Kill = 0, Fail = 1 };

struct Rule {
  std::string pattern;  // a point name, or a prefix ending in '*'
  Action action = Action::Kill;
  int error = 0;            // Fail: the errno handed to the step
  std::uint64_t skip = 0;   // matching hits let through before the rule acts
  std::uint64_t times = 1;  // Fail: how many hits fail once it acts (0: all)
};

struct State {
  std::mutex mutex;
  std::vector<Rule> rules;
  bool counting = false;
  std::vector<std::string> reached;  // every point reached while counting, in order
};

inline std::atomic<bool> g_armed{false};

inline State& state() {
  static State s;
  return s;
}

inline bool matches(std::string_view pattern, std::string_view name) noexcept {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return name.substr(0, pattern.size()) == pattern;
  }
  return pattern == name;
}

[[noreturn]] inline void kill_self() noexcept {
#if defined(SIGKILL)
  std::raise(SIGKILL);
#endif
  std::_Exit(137);
}

inline void refresh_armed(const State& s) noexcept {
  g_armed.store(s.counting || !s.rules.empty(), std::memory_order_relaxed);
}

// The slow path, taken only while something is armed.
inline int reach(std::string_view name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.counting) s.reached.emplace_back(name);
  for (auto it = s.rules.begin(); it != s.rules.end(); ++it) {
    if (!matches(it->pattern, name)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    if (it->action == Action::Kill) kill_self();
    const int error = it->error;
    if (it->times == 1) {
      s.rules.erase(it);
      refresh_armed(s);
    } else if (it->times > 1) {
      --it->times;
    }
    return error;
  }
  return 0;
}

}  // namespace fault_detail

// Reports that the step `name` was reached. 0 lets the step go on; any other
// value is the errno with which the step must fail.
[[nodiscard]] inline int fault_point(std::string_view name) noexcept {
  if (!fault_detail::g_armed.load(std::memory_order_relaxed)) [[likely]] {
    return 0;
  }
  try {
    return fault_detail::reach(name);
  } catch (...) {
    return 0;  // a test harness short of memory: let the step go on
  }
}

// Arming, for tests only. A pattern is a point name or a prefix followed by
// '*' ("backup.*", or "*" for every point). Rules are tried in the order
// they were armed; the first whose pattern matches and whose skip count is
// spent acts.
namespace fault {

// Kill the process with SIGKILL at the (skip + 1)-th matching point reached.
inline void arm_kill(std::string pattern, std::uint64_t skip = 0) {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.push_back({std::move(pattern), fault_detail::Action::Kill, 0, skip, 1});
  fault_detail::refresh_armed(s);
}

// Make the (skip + 1)-th matching point fail with `error`, and the `times`
// - 1 matching points after it (times 0: every one from then on).
inline void arm_fail(std::string pattern, int error, std::uint64_t skip = 0,
                     std::uint64_t times = 1) {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.push_back({std::move(pattern), fault_detail::Action::Fail, error, skip, times});
  fault_detail::refresh_armed(s);
}

// Record every point reached from now on (see reached_points).
inline void start_counting() {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counting = true;
  s.reached.clear();
  fault_detail::refresh_armed(s);
}

// The points reached since start_counting, in order; counting goes on.
inline std::vector<std::string> reached_points() {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.reached;
}

// The number of points reached since start_counting that match `pattern`.
inline std::size_t count_reached(std::string_view pattern) {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::size_t n = 0;
  for (const std::string& name : s.reached) {
    if (fault_detail::matches(pattern, name)) ++n;
  }
  return n;
}

// Removes every rule and stops counting.
inline void disarm_all() {
  auto& s = fault_detail::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.clear();
  s.counting = false;
  s.reached.clear();
  fault_detail::refresh_armed(s);
}

// Disarms everything when the scope ends, so one test's rules never reach
// the next.
class ScopedDisarm {
 public:
  ScopedDisarm() = default;
  ScopedDisarm(const ScopedDisarm&) = delete;
  ScopedDisarm& operator=(const ScopedDisarm&) = delete;
  ~ScopedDisarm() { disarm_all(); }
};

}  // namespace fault
}  // namespace hv
