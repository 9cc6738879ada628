#include <hv/base/secure_memory.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace hv {
namespace {

// Small blocks come from size classes of 16 bytes to 16 KiB carved out of
// 128 KiB chunks (opened record payloads fit, so opening a chart maps
// nothing); larger blocks are mappings of their own. Every mapping is
// locked (mlock) and marked MADV_DONTDUMP. When the lock is refused (the
// RLIMIT_MEMLOCK budget is spent) the memory is used all the same: it is
// still wiped on release and still left out of dumps.
constexpr std::size_t kSmallest = 16;
constexpr std::size_t kClasses = 11;  // 16, 32, ..., 16384
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
constexpr std::size_t kChunk = 128 * 1024;

std::atomic<SecureReleaseHook> g_hook{nullptr};

[[noreturn]] void out_of_memory() {
  std::fputs("out of memory for secret data\n", stderr);
  std::abort();
}

std::size_t page_size() {
  static const std::size_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

void* map_locked(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) out_of_memory();
  (void)::madvise(p, size, MADV_DONTDUMP);
  (void)::mlock(p, size);
  return p;
}

std::size_t class_of(std::size_t size) {
  std::size_t c = 0;
  while ((kSmallest << c) < size) ++c;
  return c;
}

struct FreeBlock {
  FreeBlock* next;
};

class Arena {
 public:
  void* take(std::size_t c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_free[c] == nullptr) refill(c);
    FreeBlock* b = m_free[c];
    m_free[c] = b->next;
    b->next = nullptr;  // the whole block is zero again
    return b;
  }

  void give_back(void* block, std::size_t c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* b = static_cast<FreeBlock*>(block);
    b->next = m_free[c];
    m_free[c] = b;
  }

 private:
  // A new chunk cut into blocks of class `c`; fresh mappings are zero.
  void refill(std::size_t c) {
    const std::size_t block = kSmallest << c;
    auto* base = static_cast<unsigned char*>(map_locked(kChunk));
    for (std::size_t off = kChunk; off >= block; off -= block) {
      auto* b = reinterpret_cast<FreeBlock*>(base + off - block);
      b->next = m_free[c];
      m_free[c] = b;
    }
  }

  std::mutex m_mutex;
  std::array<FreeBlock*, kClasses> m_free{};
};

Arena& arena() {
  // Never destroyed: blocks may be released by static destructors.
  static Arena* const instance = new Arena();
  return *instance;
}

std::size_t large_size(std::size_t size) {
  const std::size_t page = page_size();
  return (size + page - 1) / page * page;
}

}  // namespace

void secure_zero(void* p, std::size_t size) noexcept {
  if (p == nullptr || size == 0) return;
  ::explicit_bzero(p, size);
}

void* secure_allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size <= kLargest) return arena().take(class_of(size));
  return map_locked(large_size(size));
}

void secure_release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size == 0) size = 1;
  const bool small = size <= kLargest;
  const std::size_t whole = small ? kSmallest << class_of(size) : large_size(size);
  secure_zero(block, whole);
  if (const SecureReleaseHook hook = g_hook.load(std::memory_order_acquire)) hook(block, size);
  if (small) {
    arena().give_back(block, class_of(size));
    return;
  }
  (void)::munlock(block, whole);
  (void)::munmap(block, whole);
}

void set_secure_release_hook(SecureReleaseHook hook) noexcept {
  g_hook.store(hook, std::memory_order_release);
}

}  // namespace hv
