#pragma once
// Blocks for secret bytes (keys, opened plaintexts, passphrases, the JSON text
// of patient data). A block is zero-filled when obtained and overwritten with
// zeros before it is released, and it comes from memory that is locked
// against paging out and left out of core dumps.

#include <cstddef>

namespace hv {

// A zero-filled block of `size` bytes (at least one byte is obtained for a
// size of 0). Running out of memory ends the process, as everywhere.
void* secure_allocate(std::size_t size);
// Overwrites the whole block with zeros, then releases it. `size` is the size
// it was obtained with. A null block is ignored.
void secure_release(void* block, std::size_t size) noexcept;
// Overwrites `size` bytes at `p` with zeros; the writes are never optimised
// away.
void secure_zero(void* p, std::size_t size) noexcept;

// Called with every block once it is wiped and before it is released: tests
// watch releases through it. None is set in the program.
using SecureReleaseHook = void (*)(const void* block, std::size_t size);
void set_secure_release_hook(SecureReleaseHook hook) noexcept;

}  // namespace hv
