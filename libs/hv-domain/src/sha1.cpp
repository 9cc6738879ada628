/*
 * Computes SHA-1 over data that may arrive in pieces. Input is gathered into 64-byte blocks, each
 * folded into the five-word state, and the last step adds padding and the message length before
 * writing out the digest. Finishing alters the buffer and state, so an object serves one message:
 * any number of updates, then a single finish.
 */
#include "sha1.hpp"

#include <algorithm>
#include <cstring>

namespace hv::domain::detail {

namespace {
// Requires n from 1 to 31, as a shift by 32 is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }
}  // namespace

Sha1::Sha1() noexcept : m_state{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

// Reads exactly 64 bytes from block.
void Sha1::compress(const std::uint8_t* block) noexcept {
  std::array<std::uint32_t, 80> w{};
  for (std::size_t t = 0; t < 16; ++t) {
    // Assembles words high byte first, whatever the byte order of the host.
    w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16) |
           (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
  }
  for (std::size_t t = 16; t < 80; ++t) {
    w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
  for (std::size_t t = 0; t < 80; ++t) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  // Adding to the old state, not replacing it, chains each block to those before it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
}

// Between calls m_block_len stays below 64. With 60 bytes held and 100 arriving, 4 complete the
// block, 64 are compressed straight from data and 32 are kept.
void Sha1::update(std::span<const std::uint8_t> data) noexcept {
  m_total_len += data.size();
  std::size_t i = 0;
  if (m_block_len > 0) {
    const std::size_t take = std::min(data.size(), m_block.size() - m_block_len);
    std::memcpy(m_block.data() + m_block_len, data.data(), take);
    m_block_len += take;
    i = take;
    if (m_block_len < m_block.size()) return;
    compress(m_block.data());
    m_block_len = 0;
  }
  for (; i + 64 <= data.size(); i += 64) compress(data.data() + i);
  if (i < data.size()) {
    std::memcpy(m_block.data(), data.data() + i, data.size() - i);
    m_block_len = data.size() - i;
  }
}

Sha1::Digest Sha1::finish() noexcept {
  const std::uint64_t bit_len = m_total_len * 8;
  // There is always room for this byte, since update never leaves a full block.
  m_block[m_block_len++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte message just fits with its marker; a 56-byte one
  // spills into a second block.
  if (m_block_len > 56) {
    std::memset(m_block.data() + m_block_len, 0, 64 - m_block_len);
    compress(m_block.data());
    m_block_len = 0;
  }
  std::memset(m_block.data() + m_block_len, 0, 56 - m_block_len);
  for (int i = 0; i < 8; ++i) {
    m_block[56 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bit_len >> (56 - 8 * i));
  }
  compress(m_block.data());
  Digest out{};
  for (std::size_t i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(m_state[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(m_state[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(m_state[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(m_state[i]);
  }
  return out;
}

Sha1::Digest sha1(std::span<const std::uint8_t> data) noexcept {
  Sha1 h;
  h.update(data);
  return h.finish();
}

}  // namespace hv::domain::detail
