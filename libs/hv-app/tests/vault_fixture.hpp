#pragma once
// What the vault tests share: a private temporary folder, a clock the test
// sets, a witness store in memory, a tiny passphrase-derivation policy and a
// service opened on a folder.

#include <hv/app/core/error.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/mock/summary.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hv::app::vault_testing {

namespace fs = std::filesystem;

template <class R>
std::string why(const R& r) {
  if constexpr (requires { ::hv::app::describe(r.error()); }) {
    return ::hv::app::describe(r.error());
  } else if constexpr (requires { ::hv::store::describe(r.error()); }) {
    return ::hv::store::describe(r.error());
  } else {
    return "failed";
  }
}

#define VAULT_ASSERT_OK(expr)                                           \
  do {                                                                  \
    auto&& vault_ok_ = (expr);                                          \
    ASSERT_TRUE(vault_ok_) << ::hv::app::vault_testing::why(vault_ok_); \
  } while (0)

using TempDir = ::hv::test_support::TempDir;
using FakeClock = ::hv::app::test_support::FakeClock;
using MemoryWitness = ::hv::app::test_support::MemoryWitness;

// The smallest costs Argon2id accepts, as bounds and default: tests derive
// slot keys in microseconds.
inline constexpr SlotKdfPolicy kTinyPolicy{
    crypto::SlotKdf{8, 1, 1},
    crypto::SlotKdf{1048576, 10, 8},
    crypto::SlotKdf{8, 1, 1},
};

inline AppResult<std::shared_ptr<VaultService>> open_service(
    const fs::path& dir, std::shared_ptr<FakeClock> clock,
    const SlotKdfPolicy& policy = kTinyPolicy) {
  return open_vault_service(dir, policy, std::move(clock), std::make_shared<mock::RuleSummarizer>(),
                            std::make_shared<MemoryWitness>());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hv::app::vault_testing
