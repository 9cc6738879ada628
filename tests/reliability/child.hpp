#pragma once
// What the reliability runs share: a forked child for one run, its exit
// status in words, scratch folders, and folder copies.

#include <hv/app/audit/witness.hpp>
#include <hv/test_support/kill_points.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace hv::reliability {

inline constexpr unsigned kChildSeconds = 300;  // a child that hangs is stopped and reported

// Runs `body` in a forked child, with the background witness writes settled on both
// sides of the fork; the child's exit status (-1 when the fork failed).
template <class Body>
int in_child(Body&& body) {
  app::wait_for_witness_writes(std::chrono::seconds(5));
  return ::hv::test_support::in_child(
      [&] {
        body();
        app::wait_for_witness_writes(std::chrono::seconds(5));
      },
      kChildSeconds);
}

// Runs `work` in `jobs` forked worker processes and waits for them all, calling
// `progress(now)` at most every `every` while they run; the exit statuses of the workers
// that did not end cleanly.
template <class Work, class Progress>
std::vector<int> run_workers(unsigned jobs, Work&& work, std::chrono::seconds every,
                             Progress&& progress) {
  app::wait_for_witness_writes(std::chrono::seconds(5));
  std::fflush(nullptr);
  std::vector<pid_t> workers;
  for (unsigned w = 0; w < jobs; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      work();
      std::fflush(nullptr);
      ::_exit(0);
    }
    if (pid > 0) workers.push_back(pid);
  }
  std::vector<int> failed;
  std::size_t running = workers.size();
  auto last = std::chrono::steady_clock::now();
  while (running > 0) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0 && std::find(workers.begin(), workers.end(), done) != workers.end()) {
      --running;
      if (status != 0) failed.push_back(status);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= every) {
      last = now;
      progress(now);
    }
  }
  return failed;
}

inline std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "ended (" + std::to_string(status) + ")";
}

inline bool copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

// A fresh folder under the temporary folder, removed with everything in it.
using ScratchDir = ::hv::test_support::TempDir;

}  // namespace hv::reliability
