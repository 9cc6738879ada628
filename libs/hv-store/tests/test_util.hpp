#pragma once
// Shared helpers of the store tests: a private temporary folder, the file and process helpers
// every library's tests use, and the store's keys.

#include <hv/store/db.hpp>
#include <hv/store/error.hpp>
#include <hv/test_support/assert_ok.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/process.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace hv::store::testing {

using TempDir = ::hv::test_support::TempDir;

using ::hv::test_support::read_file;
using ::hv::test_support::run_command;
using ::hv::test_support::write_file;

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

}  // namespace hv::store::testing
