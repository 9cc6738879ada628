#pragma once
// Shared helpers of the store tests: a private temporary folder and small
// file utilities.

#include <hv/store/db.hpp>
#include <hv/store/error.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace hv::store::testing {

using TempDir = ::hv::test_support::TempDir;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline DatabaseKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return wrap_database_key(std::span<std::uint8_t, 32>(bytes));
}

inline std::string hex_of(const DatabaseKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : key.bytes()) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

}  // namespace hv::store::testing

#define HV_ASSERT_OK(expr)                                        \
  do {                                                            \
    auto&& hv_ok_ = (expr);                                       \
    ASSERT_TRUE(hv_ok_) << ::hv::store::describe(hv_ok_.error()); \
  } while (0)
