#include <hv/crypto/hex.hpp>
#include <hv/crypto/secret.hpp>

#include "secret_access.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace hv::crypto {

bool format_secret_hex(ByteView bytes, std::span<char> out) noexcept {
  if (out.size() != 2 * bytes.size()) return false;
  detail::ensure_sodium();
  // libsodium always ends the text with a NUL; it goes through a small
  // buffer, wiped afterwards, so that `out` needs no room for it.
  constexpr std::size_t kChunk = 32;
  std::array<char, 2 * kChunk + 1> text;
  detail::WipeOnExit wipe_text(text);
  for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - done);
    sodium_bin2hex(text.data(), text.size(), bytes.data() + done, n);
    std::memcpy(out.data() + 2 * done, text.data(), 2 * n);
  }
  return true;
}

Result<void> parse_secret_hex(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // libsodium takes no null buffers: an empty key has an empty text.
  if (out.empty()) {
    if (text.empty()) return {};
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  detail::ensure_sodium();
  std::size_t written = 0;
  const char* end = nullptr;
  const bool whole = text.size() == 2 * out.size() &&
                     sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                    &written, &end) == 0 &&
                     written == out.size() && end == text.data() + text.size();
  if (!whole) {
    secure_wipe(out.data(), out.size());
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  return {};
}

}  // namespace hv::crypto
