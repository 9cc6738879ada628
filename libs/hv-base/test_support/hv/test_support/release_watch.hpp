#pragma once
// The allocator watch: the global operator new and delete are replaced by
// malloc and free, and every block released through operator delete is shown
// to the test's watcher before it goes back. This header defines the
// replacements, so a test program includes it in exactly one file. Under
// AddressSanitizer the allocator is the sanitizer's and nothing is replaced.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace hv::test_support {

// `size` is what a sized delete names, 0 for an unsized one (malloc_usable_size
// gives the whole block).
using ReleaseWatcher = void (*)(const void* block, std::size_t size);

inline std::atomic<ReleaseWatcher> g_release_watcher{nullptr};

// The watcher of every later release (nullptr: none).
inline void watch_releases(ReleaseWatcher watcher) { g_release_watcher.store(watcher); }

namespace release_watch_detail {
inline void released(const void* block, std::size_t size) noexcept {
  const ReleaseWatcher watcher = g_release_watcher.load(std::memory_order_relaxed);
  if (watcher != nullptr && block != nullptr) watcher(block, size);
}
}  // namespace release_watch_detail

}  // namespace hv::test_support

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The replacement new above is malloc, so free is its match; GCC cannot see
// that once it inlines the pair into one caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  ::hv::test_support::release_watch_detail::released(p, 0);
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  ::hv::test_support::release_watch_detail::released(p, n);
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
