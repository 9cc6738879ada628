#pragma once
// Byte-string vocabulary of hv-crypto.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for fields that take a byte string.
inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites `n` bytes at `p` with zeros; the writes are never optimised away.
void secure_wipe(void* p, std::size_t n) noexcept;

}  // namespace hv::crypto
