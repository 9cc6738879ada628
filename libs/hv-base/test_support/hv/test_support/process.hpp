#pragma once
// Running a shell command from a test (an independent tool to check against): its standard
// output, and its wait status when asked for (-1 when it could not be started).
// Every library's tests use this one.

#include <stdio.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace hv::test_support {

inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace hv::test_support
