#pragma once
// SHA-1 (FIPS 180-4), used only to derive name-based UUIDs (version 5).
// Not for any security purpose.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hv::domain::detail {

class Sha1 {
 public:
  static constexpr std::size_t kDigestSize = 20;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha1() noexcept;
  void update(std::span<const std::uint8_t> data) noexcept;
  Digest finish() noexcept;

 private:
  void compress(const std::uint8_t* block) noexcept;

  std::array<std::uint32_t, 5> m_state;
  std::array<std::uint8_t, 64> m_block{};
  std::size_t m_block_len = 0;
  std::uint64_t m_total_len = 0;  // bytes
};

Sha1::Digest sha1(std::span<const std::uint8_t> data) noexcept;

}  // namespace hv::domain::detail
