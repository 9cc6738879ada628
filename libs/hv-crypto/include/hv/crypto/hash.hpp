#pragma once
// BLAKE3-256 hashing of byte strings and files.

#include <hv/base/result.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/secret.hpp>

#include <array>
#include <cstdint>
#include <system_error>

namespace hv::crypto {

using Digest32 = std::array<std::uint8_t, 32>;

// The digest of a file's content and the number of bytes read.
struct FileDigest {
  Digest32 digest{};
  std::uint64_t size = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// BLAKE3 in its standard hash mode, 32 bytes of output.
Digest32 hash_bytes(ByteView bytes) noexcept;
// BLAKE3 in its keyed mode under the key's 32 bytes.
Digest32 hash_bytes_keyed(const SecretKey32& key, ByteView bytes) noexcept;

// Hashes an open file from its current position to its end in 64 KiB reads.
// The descriptor is handed over: it is closed before the call returns, on
// every path. Interrupted reads are retried; any other read error is returned
// as it came from the system.
hv::Result<FileDigest, std::error_code> hash_file(int fd);

}  // namespace hv::crypto
