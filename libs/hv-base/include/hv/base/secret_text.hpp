#pragma once
// A growable text for secret bytes: the JSON of patient data and record
// payloads, passphrases. Its block comes from hv::secure_allocate; every
// block it leaves behind (on growth, on release, on a move-assignment over
// it) is wiped first. Move-only, with no small-text buffer inside the object.

#include <hv/base/secure_memory.hpp>

#include <cstddef>
#include <string_view>
#include <utility>

namespace hv {

class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) { append(text); }
  SecretText(SecretText&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      release();
      m_data = std::exchange(other.m_data, nullptr);
      m_size = std::exchange(other.m_size, 0);
      m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { release(); }

  const char* data() const noexcept { return m_data; }
  char* data() noexcept { return m_data; }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  std::string_view view() const noexcept { return {m_data, m_size}; }
  char& operator[](std::size_t i) noexcept { return m_data[i]; }
  char operator[](std::size_t i) const noexcept { return m_data[i]; }

  // Room for `capacity` bytes in all.
  void reserve(std::size_t capacity) {
    if (capacity > m_capacity) move_to(capacity);
  }
  void push_back(char c) {
    if (m_size == m_capacity) grow(1);
    m_data[m_size++] = c;
  }
  void append(std::string_view text);
  void append(const char* p, std::size_t n) { append(std::string_view(p, n)); }
  void append(std::size_t count, char c);
  SecretText& operator+=(char c) {
    push_back(c);
    return *this;
  }
  SecretText& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  // Empties the text, wiping what it held; the block is kept.
  void clear() noexcept {
    secure_zero(m_data, m_size);
    m_size = 0;
  }

 private:
  void grow(std::size_t more) {
    const std::size_t want = m_size + more;
    std::size_t cap = m_capacity < 32 ? 64 : m_capacity * 2;
    if (cap < want) cap = want;
    move_to(cap);
  }
  // Copies the text into a new block of `capacity` bytes and wipes the old.
  void move_to(std::size_t capacity);
  void release() noexcept {
    secure_release(m_data, m_capacity);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
  }

  char* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

}  // namespace hv
