#pragma once
// What the reliability runs share: a forked child for one run, its exit
// status in words, scratch folders, and folder copies.

#include <hv/app/audit/witness.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace hv::reliability {

inline constexpr unsigned kChildSeconds = 300;  // a child that hangs is stopped and reported

// Runs `body` in a forked child, with the background witness writes settled on both
// sides of the fork; the child's exit status (-1 when the fork failed).
template <class Body>
int in_child(Body&& body) {
  app::wait_for_witness_writes(std::chrono::seconds(5));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(kChildSeconds);
    body();
    app::wait_for_witness_writes(std::chrono::seconds(5));
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix = "hv-rel") {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace hv::reliability
