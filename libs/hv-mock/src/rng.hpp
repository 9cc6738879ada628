#pragma once
// The demo generator's random source: a ChaCha stream cipher with 8 rounds
// used as a seekless keystream, keyed from a 64-bit seed by eight PCG32
// steps, and the draw primitives every demo value is made with.
//
// The generator never touches the operating system's random source: one seed
// gives one stream, and the draws of the dataset consume it in a fixed order.

#include <hv/base/types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hv::mock::detail {

// PCG32, the XSH-RR output function over a 64-bit linear congruential state.
//   step:    state = state * kMultiplier + increment   (mod 2^64)
//   output:  from the state before the step:
//            rotr32(uint32(((old >> 18) ^ old) >> 27), old >> 59)
//   seeding: increment = (stream << 1) | 1; state = 0; step; state += seed;
//            step.
class Pcg32 {
 public:
  static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  // The stream of the demo key: the increment 1442695040888963407, the
  // customary default increment of the 64-bit PCG generators.
  static constexpr std::uint64_t kDemoStream = 721347520444481703ULL;

  Pcg32(std::uint64_t seed, std::uint64_t stream) noexcept;

  std::uint32_t next() noexcept;

  void wipe() noexcept;

 private:
  std::uint64_t m_state = 0;
  std::uint64_t m_increment = 0;
};

// One ChaCha block: the 16 input words (constants, key, words 12 to 15) run
// through `double_rounds` double rounds and added to the input, written out
// as 64 little-endian bytes. 4 double rounds give ChaCha8, 10 give ChaCha20.
// Words 12 to 15 are the caller's: the 64-bit block counter and the 64-bit
// nonce of the original layout, or the 32-bit counter and 96-bit nonce of
// the IETF one.
std::array<std::uint8_t, 64> chacha_block(std::span<const std::uint32_t, 8> key,
                                          std::span<const std::uint32_t, 4> words12to15,
                                          unsigned double_rounds) noexcept;

// The demo generator: ChaCha8 with the key expanded from the seed (the eight
// PCG32 outputs are the key words, in order), a zero nonce and a 64-bit block
// counter starting at 0. Output words are the block's little-endian 32-bit
// words in order; a 64-bit value is two words, the low one first.
class DemoRng {
 public:
  explicit DemoRng(std::uint64_t seed) noexcept;
  ~DemoRng();
  DemoRng(const DemoRng&) = delete;
  DemoRng& operator=(const DemoRng&) = delete;

  std::uint32_t next_u32() noexcept;
  std::uint64_t next_u64() noexcept;

  // U[lo, hi], both inclusive (lo <= hi), unbiased by rejection.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) noexcept;
  // U[0, n) for n >= 1.
  std::uint64_t below(std::uint64_t n) noexcept;
  // U[lo, hi] over signed integers.
  std::int64_t uniform_signed(std::int64_t lo, std::int64_t hi) noexcept;
  // U(lo, hi): a uniform real in [lo, hi), from 53 random bits.
  double real(double lo, double hi) noexcept;
  // True with probability p; for p >= 1 always true and nothing is drawn.
  bool chance(double p) noexcept;
  // True with probability 1/2 (one word).
  bool coin() noexcept;
  // Sixteen random bytes with the version (4) and variant bits set.
  hv::Uuid uuid_v4() noexcept;
  // Index into a list by integer weights: U[0, total) over their sum, then
  // the first entry whose running sum exceeds it. `weights` is not empty and
  // its sum not zero.
  std::size_t pick_weighted(std::span<const std::uint32_t> weights) noexcept;

  // Output words consumed so far.
  std::uint64_t words_drawn() const noexcept { return m_words; }

  // Overwrites key, counter and buffered output with zeros.
  void wipe() noexcept;

 private:
  void refill() noexcept;

  std::array<std::uint32_t, 8> m_key{};
  std::uint64_t m_counter = 0;
  std::array<std::uint8_t, 64> m_block{};
  std::size_t m_pos = 64;
  std::uint64_t m_words = 0;
};

}  // namespace hv::mock::detail
