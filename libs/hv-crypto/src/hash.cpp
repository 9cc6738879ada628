// BLAKE3 hashing through the official C implementation (runtime dispatch to
// the widest vector unit available).

#include <hv/crypto/hash.hpp>

#include <blake3.h>

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace hv::crypto {
namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;

// Sole owner of a descriptor for the length of a scope. Copying is deleted because two owners
// would close the same number twice, the second time perhaps hitting a descriptor opened since.
class FdCloser {
 public:
  explicit FdCloser(int fd) noexcept : m_fd(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }

 private:
  int m_fd;
};

}  // namespace

Digest32 hash_bytes(ByteView bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Digest32 hash_bytes_keyed(const SecretKey32& key, ByteView bytes) noexcept {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  // The hasher's state holds the key words.
  secure_wipe(&hasher, sizeof hasher);
  return out;
}

// Takes over `fd` and closes it on every return path, so the caller must not use or close it
// afterwards. Reading starts at the descriptor's current offset, and the reported size counts the
// bytes actually hashed.
hv::Result<FileDigest, std::error_code> hash_file(int fd) {
  FdCloser closer(fd);
  auto buffer = std::make_unique<std::uint8_t[]>(kReadBufferSize);  // zero-filled
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kReadBufferSize);
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data did: nothing was hashed, so the same read is repeated.
      if (errno == EINTR) continue;
      // The error code captures errno before the destructor of `closer` runs, since close may
      // overwrite it.
      return hv::fail(std::error_code(errno, std::system_category()));
    }
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
  }
  FileDigest out;
  blake3_hasher_finalize(&hasher, out.digest.data(), out.digest.size());
  out.size = count;
  return out;
}

}  // namespace hv::crypto
