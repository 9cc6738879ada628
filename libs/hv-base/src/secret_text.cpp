#include <hv/base/secret_text.hpp>

#include <cstring>

namespace hv {

void SecretText::append(std::string_view text) {
  if (text.empty()) return;
  if (m_capacity - m_size < text.size()) grow(text.size());
  std::memcpy(m_data + m_size, text.data(), text.size());
  m_size += text.size();
}

void SecretText::append(std::size_t count, char c) {
  if (count == 0) return;
  if (m_capacity - m_size < count) grow(count);
  std::memset(m_data + m_size, c, count);
  m_size += count;
}

void SecretText::move_to(std::size_t capacity) {
  auto* grown = static_cast<char*>(secure_allocate(capacity));
  if (m_size != 0) std::memcpy(grown, m_data, m_size);
  const std::size_t size = m_size;
  release();
  m_data = grown;
  m_size = size;
  m_capacity = capacity;
}

}  // namespace hv
