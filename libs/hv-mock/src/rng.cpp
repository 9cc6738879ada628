/*
 * Derives the demo's random draws from one seed. A PCG32 run expands the seed into eight key
 * words, ChaCha turns key and counter into 64-byte blocks, and next_u32 hands those out four bytes
 * at a time. The other draws are built on next_u32, so the position in the stream is shared state:
 * adding, dropping or reordering a draw changes the values that follow for the same seed.
 */
#include "rng.hpp"

#include <bit>

namespace hv::mock::detail {

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 U128;

// Overwrites `n` bytes with zeros through a volatile pointer, so the stores
// are kept even though the memory is not read again.
void wipe_bytes(void* p, std::size_t n) noexcept {
  auto* bytes = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
}

// Adds, xors and rotates modulo 2^32; the four indices pick a column or a diagonal of the 4x4
// state.
constexpr void quarter_round(std::array<std::uint32_t, 16>& x, std::size_t a, std::size_t b,
                             std::size_t c, std::size_t d) noexcept {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

Pcg32::Pcg32(std::uint64_t seed, std::uint64_t stream) noexcept
    : m_state(0), m_increment((stream << 1) | 1U) {
  // The step from state 0 leaves the increment in the state, the seed is added to that, and a
  // second step mixes it before the first output.
  next();
  m_state += seed;
  next();
}

std::uint32_t Pcg32::next() noexcept {
  const std::uint64_t old = m_state;
  m_state = old * kMultiplier + m_increment;
  const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
  // The top five bits give a rotation of 0 to 31.
  const auto rot = static_cast<int>(old >> 59);
  return std::rotr(xorshifted, rot);
}

void Pcg32::wipe() noexcept {
  wipe_bytes(&m_state, sizeof m_state);
  wipe_bytes(&m_increment, sizeof m_increment);
}

std::array<std::uint8_t, 64> chacha_block(std::span<const std::uint32_t, 8> key,
                                          std::span<const std::uint32_t, 4> words12to15,
                                          unsigned double_rounds) noexcept {
  // "expand 32-byte k"
  std::array<std::uint32_t, 16> input{0x61707865U, 0x3320646eU, 0x79622d32U, 0x6b206574U};
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key[i];
  for (std::size_t i = 0; i < 4; ++i) input[12 + i] = words12to15[i];
  std::array<std::uint32_t, 16> x = input;
  for (unsigned r = 0; r < double_rounds; ++r) {
    // Four columns first, then four diagonals; together they make one double round.
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint32_t w = x[i] + input[i];
    out[4 * i] = static_cast<std::uint8_t>(w);
    out[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(w >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(w >> 24);
  }
  // Both arrays go because input holds the key and x is one subtraction away from it.
  wipe_bytes(x.data(), sizeof x);
  wipe_bytes(input.data(), sizeof input);
  return out;
}

DemoRng::DemoRng(std::uint64_t seed) noexcept {
  Pcg32 pcg(seed, Pcg32::kDemoStream);
  for (auto& word : m_key) word = pcg.next();
  // The generator's state would reproduce the key words, so it is cleared once they are drawn.
  pcg.wipe();
}

DemoRng::~DemoRng() { wipe(); }

void DemoRng::refill() noexcept {
  const std::array<std::uint32_t, 4> words{static_cast<std::uint32_t>(m_counter),
                                           static_cast<std::uint32_t>(m_counter >> 32), 0U, 0U};
  m_block = chacha_block(m_key, words, 4);
  ++m_counter;
  m_pos = 0;
}

std::uint32_t DemoRng::next_u32() noexcept {
  // m_pos starts at 64, so the first draw fills the block. It moves in steps of 4, so no word
  // straddles two blocks.
  if (m_pos >= m_block.size()) refill();
  const std::uint32_t w = load_le32(m_block.data() + m_pos);
  m_pos += 4;
  ++m_words;
  return w;
}

std::uint64_t DemoRng::next_u64() noexcept {
  // Separate statements fix the order of the two draws, low word first.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint64_t DemoRng::below(std::uint64_t n) noexcept {
  if (n <= 1) return 0;
  // Multiply-and-shift with rejection of the biased low products.
  if (n <= 0xFFFFFFFFULL) {
    const auto n32 = static_cast<std::uint32_t>(n);
    // This is 2^32 mod n. For n = 6 it is 4, so products whose low half is 0 to 3 are redrawn and
    // each result keeps equally many inputs.
    const std::uint32_t threshold = (0U - n32) % n32;
    for (;;) {
      const std::uint64_t m = std::uint64_t{next_u32()} * n32;
      if (static_cast<std::uint32_t>(m) >= threshold) return m >> 32;
    }
  }
  const std::uint64_t threshold = (0ULL - n) % n;
  for (;;) {
    const U128 m = static_cast<U128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

std::uint64_t DemoRng::uniform(std::uint64_t lo, std::uint64_t hi) noexcept {
  if (hi <= lo) return lo;
  const std::uint64_t span = hi - lo;
  // For the full range span + 1 would wrap to 0, and below(0) returns 0.
  if (span == ~0ULL) return next_u64();
  return lo + below(span + 1);
}

std::int64_t DemoRng::uniform_signed(std::int64_t lo, std::int64_t hi) noexcept {
  if (hi <= lo) return lo;
  // Unsigned arithmetic avoids signed overflow: -3 to 4 gives span 7, and the offset wraps back
  // onto the signed range.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  const std::uint64_t offset = uniform(0, span);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

double DemoRng::real(double lo, double hi) noexcept {
  const double unit = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  return lo + (hi - lo) * unit;
}

bool DemoRng::chance(double p) noexcept {
  if (p >= 1.0) return true;
  // Two words are consumed even when p is 0.
  return real(0.0, 1.0) < p;
}

bool DemoRng::coin() noexcept { return (next_u32() >> 31) != 0; }

hv::Uuid DemoRng::uuid_v4() noexcept {
  hv::Uuid id;
  for (std::size_t i = 0; i < 16; i += 4) {
    const std::uint32_t w = next_u32();
    id.bytes[i] = static_cast<std::uint8_t>(w);
    id.bytes[i + 1] = static_cast<std::uint8_t>(w >> 8);
    id.bytes[i + 2] = static_cast<std::uint8_t>(w >> 16);
    id.bytes[i + 3] = static_cast<std::uint8_t>(w >> 24);
  }
  // The high nibble of byte 6 becomes 4, so 0xAB turns into 0x4B; the top two bits of byte 8
  // become 10.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0FU) | 0x40U);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3FU) | 0x80U);
  return id;
}

std::size_t DemoRng::pick_weighted(std::span<const std::uint32_t> weights) noexcept {
  std::uint64_t total = 0;
  for (const std::uint32_t w : weights) total += w;
  if (weights.empty()) return 0;
  // With weights 2, 3, 5 a draw of 4 passes running sum 2 and stops at 5, giving index 1. A zero
  // total draws nothing and ends at the last index.
  const std::uint64_t drawn = below(total == 0 ? 1 : total);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    if (drawn < running) return i;
  }
  return weights.size() - 1;
}

void DemoRng::wipe() noexcept {
  wipe_bytes(m_key.data(), sizeof m_key);
  wipe_bytes(&m_counter, sizeof m_counter);
  wipe_bytes(m_block.data(), sizeof m_block);
  // Marks the block as used up, so a later draw refills instead of returning zeroed bytes.
  m_pos = m_block.size();
}

}  // namespace hv::mock::detail
