/*
 * Keeps secret bytes in two owning types, a fixed-size key holder and a growable buffer, both
 * backed by secure_allocate and given back through secure_release. A block has one owner at a
 * time: the move operations here hand the pointer over and leave the source empty. Keys are made
 * by taking a zeroed holder from SecretAccess and filling its block in place, so the functions
 * here put no copy of the key on the stack.
 */
#include <hv/crypto/secret.hpp>

#include "secret_access.hpp"

#include <hv/base/secure_memory.hpp>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace hv::crypto {

void detail::ensure_sodium() noexcept {
  // 0 on the first success, 1 once initialised; -1 when libsodium cannot set
  // itself up. Nothing it offers may be used then, so the process ends.
  static const int ready = sodium_init();
  if (ready < 0) {
    std::fputs("the cryptographic library could not be initialised\n", stderr);
    std::abort();
  }
}

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

// ---- SecretKey32 -----------------------------------------------------------

// Key blocks and buffers come from the memory for secret bytes: zero when
// obtained, locked and left out of core dumps, wiped again when released.
SecretKey32::SecretKey32() : m_block(static_cast<std::uint8_t*>(hv::secure_allocate(kSize))) {}

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
  if (this != &other) {
    // The old block is released before m_block is overwritten, because the holder has no other
    // pointer to it. The source keeps null, which its destructor later passes to secure_release.
    hv::secure_release(m_block, kSize);
    m_block = std::exchange(other.m_block, nullptr);
  }
  return *this;
}

SecretKey32::~SecretKey32() { hv::secure_release(m_block, kSize); }

Result<SecretKey32> generate_secret_key() {
  SecretKey32 key = detail::SecretAccess::zeroed();
  // On failure fill_random_bytes wipes the block, and the holder's release
  // wipes it again before freeing it.
  HV_TRY_VOID(fill_random_bytes(detail::SecretAccess::mutable_data(key), SecretKey32::kSize));
  return key;
}

Result<SecretKey32> load_secret_key(ByteView bytes) {
  // The copy below reads exactly kSize bytes, so shorter or longer input is refused before a block
  // is obtained.
  if (bytes.size() != SecretKey32::kSize) return hv::fail(CryptoErrorKind::InvalidLength);
  SecretKey32 key = detail::SecretAccess::zeroed();
  std::memcpy(detail::SecretAccess::mutable_data(key), bytes.data(), SecretKey32::kSize);
  return key;
}

SecretKey32 clone_secret_key(const SecretKey32& key) {
  SecretKey32 copy = detail::SecretAccess::zeroed();
  std::memcpy(detail::SecretAccess::mutable_data(copy), key.data(), SecretKey32::kSize);
  return copy;
}

// ---- WipingBuffer ----------------------------------------------------------

WipingBuffer::WipingBuffer(std::size_t size) {
  if (size == 0) return;
  m_data = static_cast<std::uint8_t*>(hv::secure_allocate(size));
  m_size = size;
  m_capacity = size;
}

WipingBuffer WipingBuffer::copy_of(ByteView bytes) {
  WipingBuffer b(bytes.size());
  // An empty view leaves m_data null, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(b.m_data, bytes.data(), bytes.size());
  return b;
}

WipingBuffer::WipingBuffer(WipingBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

WipingBuffer& WipingBuffer::operator=(WipingBuffer&& other) noexcept {
  if (this != &other) {
    release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
  }
  return *this;
}

WipingBuffer::~WipingBuffer() { release(); }

void WipingBuffer::release() noexcept {
  // The release covers the whole capacity, the size that was allocated, and not just the m_size
  // bytes in use.
  hv::secure_release(m_data, m_capacity);
  m_data = nullptr;
  m_size = 0;
  m_capacity = 0;
}

void WipingBuffer::truncate(std::size_t size) noexcept {
  // This can only shrink: cutting 10 bytes to 4 wipes bytes 4 to 9 at once and keeps the capacity
  // for later appends.
  if (size >= m_size) return;
  sodium_memzero(m_data + size, m_size - size);
  m_size = size;
}

void WipingBuffer::append(ByteView bytes) {
  if (bytes.empty()) return;
  // m_size never exceeds m_capacity, so this subtraction cannot wrap.
  if (m_capacity - m_size < bytes.size()) {
    std::size_t want = m_size + bytes.size();
    // Doubling keeps repeated small appends cheap. With capacity 32 and size 30, adding 10 bytes
    // gives 64, while adding 50 needs 80 and gets exactly that.
    std::size_t cap = m_capacity * 2 > want ? m_capacity * 2 : want;
    auto* grown = static_cast<std::uint8_t*>(hv::secure_allocate(cap));
    if (m_size != 0) std::memcpy(grown, m_data, m_size);
    // release() resets m_size to zero, so the length is saved first.
    std::size_t size = m_size;
    release();
    m_data = grown;
    m_size = size;
    m_capacity = cap;
  }
  std::memcpy(m_data + m_size, bytes.data(), bytes.size());
  m_size += bytes.size();
}

}  // namespace hv::crypto
