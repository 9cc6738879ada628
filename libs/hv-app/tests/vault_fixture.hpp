#pragma once
// What the vault tests share: a private temporary folder, a clock the test
// sets, a witness store in memory, a tiny passphrase-derivation policy and a
// service opened on a folder.

#include <hv/app/core/error.hpp>
#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/mock/summary.hpp>
#include <hv/test_support/assert_ok.hpp>
#include <hv/test_support/files.hpp>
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

using ::hv::test_support::why;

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

using ::hv::test_support::read_file;

using ::hv::test_support::write_file;

}  // namespace hv::app::vault_testing
