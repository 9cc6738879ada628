#pragma once
// Holders of secret material: a 32-byte secret key and a byte buffer that
// wipes itself. Both are move-only, wipe their whole block before releasing it
// and have no text form.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hv::crypto {

namespace detail {
struct SecretAccess;
}

// One 32-byte secret key in a heap block owned by exactly one holder. The
// block is zero-filled when obtained and overwritten with zeros before it is
// released. A moved-from holder owns nothing and must not be read.
class SecretKey32 {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey32(SecretKey32&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
  SecretKey32& operator=(SecretKey32&& other) noexcept;
  SecretKey32(const SecretKey32&) = delete;
  SecretKey32& operator=(const SecretKey32&) = delete;
  ~SecretKey32();

  // The key bytes, by reference (for the library's operations and for handing
  // the raw key to another component such as the database).
  std::span<const std::uint8_t, kSize> bytes() const noexcept {
    return std::span<const std::uint8_t, kSize>(m_block, kSize);
  }
  const std::uint8_t* data() const noexcept { return m_block; }
  static constexpr std::size_t size() noexcept { return kSize; }

 private:
  friend struct detail::SecretAccess;
  SecretKey32();  // a zero-filled block
  std::uint8_t* m_block;
};

// A byte buffer for opened plaintexts and other secret bytes. On release (and
// before any reallocation) its whole allocated capacity is overwritten with
// zeros, whatever the owner did with it.
class WipingBuffer {
 public:
  WipingBuffer() noexcept = default;
  // A zero-filled buffer of `size` bytes.
  explicit WipingBuffer(std::size_t size);
  // A copy of `bytes`.
  static WipingBuffer copy_of(ByteView bytes);

  WipingBuffer(WipingBuffer&& other) noexcept;
  WipingBuffer& operator=(WipingBuffer&& other) noexcept;
  WipingBuffer(const WipingBuffer&) = delete;
  WipingBuffer& operator=(const WipingBuffer&) = delete;
  ~WipingBuffer();

  std::uint8_t* data() noexcept { return m_data; }
  const std::uint8_t* data() const noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return m_data[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return m_data[i]; }
  const std::uint8_t* begin() const noexcept { return m_data; }
  const std::uint8_t* end() const noexcept { return m_data + m_size; }

  ByteView view() const noexcept { return {m_data, m_size}; }
  std::span<std::uint8_t> mutable_view() noexcept { return {m_data, m_size}; }
  // The bytes as characters (plaintexts are often UTF-8 JSON).
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(m_data), m_size};
  }

  // Shortens the buffer to `size` bytes (no-op if not shorter); the bytes cut
  // off are wiped at once.
  void truncate(std::size_t size) noexcept;
  // Appends bytes, wiping the old block if it has to grow.
  void append(ByteView bytes);

 private:
  void release() noexcept;
  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// Fills `out` from the operating system's random source, in one draw at the
// moment of the call. An empty buffer succeeds without touching the source.
// On failure the buffer is wiped and RandomnessUnavailable returned.
Result<void> fill_random_bytes(std::span<std::uint8_t> out) noexcept;
inline Result<void> fill_random_bytes(std::uint8_t* out, std::size_t len) noexcept {
  return fill_random_bytes(std::span<std::uint8_t>(out, len));
}

// A new key of 32 random bytes, filled in place.
Result<SecretKey32> generate_secret_key();
// A holder of exactly 32 bytes copied from `bytes`; any other length is
// InvalidLength and nothing is allocated.
Result<SecretKey32> load_secret_key(ByteView bytes);
// An independent copy in a new block.
SecretKey32 clone_secret_key(const SecretKey32& key);

}  // namespace hv::crypto
