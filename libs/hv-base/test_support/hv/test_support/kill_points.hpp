#pragma once
// Kill-point runs for the tests of every library and the reliability harness:
// a forked child for one run (its wait status back), the fault points a
// counting run reached, the (point, skip) pairs to kill at, and a child killed
// at one of them. The reliability harness (tests/reliability) forks its runs
// through in_child too.

#include <hv/base/fault.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::test_support {

// What in_child gives when there was no child to wait for: the fork or the
// wait failed.
inline constexpr int kNoChild = -1;

// Runs `body` in a forked child that ends with _exit(0) when the body
// returns; the child's wait status, or kNoChild. A child that runs longer
// than `alarm_seconds` (0: no limit) is stopped by SIGALRM.
template <class Body>
int in_child(Body&& body, unsigned alarm_seconds = 0) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return kNoChild;
  if (pid == 0) {
    if (alarm_seconds != 0) ::alarm(alarm_seconds);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid ? status : kNoChild;
}

// The wait status of a child that died of SIGKILL (the kill of a fault point).
inline bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Runs `body` in a forked child killed at the (skip + 1)-th fault point
// matching `point`; the child's wait status.
template <class Body>
int killed_at(const std::string& point, std::uint64_t skip, Body&& body) {
  return in_child([&] {
    fault::arm_kill(point, skip);
    body();
  });
}

// The fault points `body` reaches in this process, in order; nothing stays
// armed or counting afterwards.
template <class Body>
std::vector<std::string> reached_by(Body&& body) {
  fault::start_counting();
  body();
  std::vector<std::string> points = fault::reached_points();
  fault::disarm_all();
  return points;
}

// Whether this is the full run (HV_FULL set): every kill point, not a sample.
inline bool full_run() { return std::getenv("HV_FULL") != nullptr; }

// The kill points among `points` (as reached_by gives them) whose names start
// with one of `prefixes`: each as (name, skip), in the order reached. Every
// occurrence when `full`, else the first and the last of each name.
inline std::vector<std::pair<std::string, std::size_t>> kill_points(
    const std::vector<std::string>& points, std::initializer_list<std::string_view> prefixes,
    bool full) {
  std::map<std::string, std::size_t> seen;
  std::map<std::string, std::size_t> total;
  for (const std::string& p : points) ++total[p];
  std::vector<std::pair<std::string, std::size_t>> kills;
  for (const std::string& p : points) {
    const std::size_t n = seen[p]++;
    bool chosen = false;
    for (std::string_view prefix : prefixes) chosen = chosen || p.starts_with(prefix);
    if (!chosen) continue;
    if (full || n == 0 || n + 1 == total[p]) kills.emplace_back(p, n);
  }
  return kills;
}

}  // namespace hv::test_support
