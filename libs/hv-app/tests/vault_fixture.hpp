#pragma once
// What the vault tests share: a private temporary folder, a clock the test
// sets, a witness store in memory, a tiny passphrase-derivation policy and a
// service opened on a folder.

#include <hv/test_support/temp_dir.hpp>
#include <hv/app/vault/error.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/mock/summary.hpp>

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

// A clock that stands still until the test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t ms = 1'750'000'000'000ULL) : m_ms(ms) {}
  hv::Timestamp now() const override {
    const std::uint64_t ms = m_ms.load();
    return {static_cast<std::int64_t>(ms / 1000),
            static_cast<std::uint32_t>(ms % 1000) * 1'000'000U};
  }
  std::uint64_t now_ms() const override { return m_ms.load(); }
  void set_ms(std::uint64_t ms) { m_ms.store(ms); }
  void advance_ms(std::uint64_t ms) { m_ms.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> m_ms;
};

// Witness files kept in memory.
class MemoryWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& [k, v] : m_files) {
      if (k == key) return std::optional<std::vector<std::uint8_t>>(v);
    }
    return std::optional<std::vector<std::uint8_t>>();
  }
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& [k, v] : m_files) {
      if (k == key) {
        v.assign(bytes.begin(), bytes.end());
        return {};
      }
    }
    m_files.emplace_back(key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::vector<std::pair<WitnessKey, std::vector<std::uint8_t>>> m_files;
};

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
