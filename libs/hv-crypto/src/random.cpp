// The library's one source of random bytes: the kernel's generator through
// getrandom(2), called for every draw. No generator of our own, no buffering
// and no fallback source.

#include <hv/crypto/secret.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace hv::crypto {

Result<void> fill_random_bytes(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return {};
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags 0: block until the kernel's pool is initialised, never hand out
    // bytes from an uninitialised pool. A signal may interrupt the call
    // (EINTR) or cut a large request short; both only continue the same draw.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      secure_wipe(out.data(), out.size());
      return hv::fail(CryptoErrorKind::RandomnessUnavailable);
    }
    if (n == 0) {  // never happens for a working source; do not spin on it
      secure_wipe(out.data(), out.size());
      return hv::fail(CryptoErrorKind::RandomnessUnavailable);
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace hv::crypto
