#pragma once
// What /proc/self/smaps says about the mapping that holds an address, and
// whether the lock budget (RLIMIT_MEMLOCK) leaves room for locking.

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace hv::test_support {

struct MappingInfo {
  bool found = false;
  long locked_kb = -1;  // the "Locked:" line
  std::string flags;    // the "VmFlags:" line, each flag between spaces
  bool has_flag(std::string_view flag) const {
    return flags.find(" " + std::string(flag) + " ") != std::string::npos;
  }
};

inline MappingInfo mapping_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  MappingInfo m;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash != std::string::npos && dash < space) {
      // "lo-hi perms offset dev inode path": the start of a mapping.
      const std::uintptr_t lo = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uintptr_t hi = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = at >= lo && at < hi;
      if (inside) m.found = true;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("Locked:", 0) == 0) m.locked_kb = std::stol(line.substr(7));
    if (line.rfind("VmFlags:", 0) == 0) m.flags = line.substr(8) + " ";
  }
  return m;
}

// True when at least `bytes` more may be locked (a generous margin is left
// for what the process has locked already). Under AddressSanitizer mlock is
// answered without locking anything, so nothing can be seen locked.
inline bool lock_budget_allows(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 4 * bytes;
}

}  // namespace hv::test_support
