#pragma once
// Witness stores for tests, benchmarks and the reliability runs: one that
// keeps the files in memory, one that keeps nothing.

#include <hv/app/vault/service.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace hv::app::test_support {

// Witness files kept in memory, one per key; counts the saves.
class MemoryWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    const std::lock_guard lock(m_mutex);
    for (const auto& [k, v] : m_files) {
      if (k == key) return std::optional<std::vector<std::uint8_t>>(v);
    }
    return std::optional<std::vector<std::uint8_t>>();
  }
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    const std::lock_guard lock(m_mutex);
    ++m_saves;
    for (auto& [k, v] : m_files) {
      if (k == key) {
        v.assign(bytes.begin(), bytes.end());
        return {};
      }
    }
    m_files.emplace_back(key, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }
  int save_count() const {
    const std::lock_guard lock(m_mutex);
    return m_saves;
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::vector<std::pair<WitnessKey, std::vector<std::uint8_t>>> m_files;
  mutable int m_saves = 0;
};

// No witness file: every load finds none, every save is counted and let
// through unkept.
class NoWitness final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey&) const override {
    return std::optional<std::vector<std::uint8_t>>();
  }
  hv::Result<void, std::error_code> save(const WitnessKey&,
                                         std::span<const std::uint8_t>) const override {
    m_saves.fetch_add(1);
    return {};
  }
  int save_count() const { return m_saves.load(); }

 private:
  mutable std::atomic<int> m_saves{0};
};

}  // namespace hv::app::test_support
