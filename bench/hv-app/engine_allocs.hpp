#pragma once
// Counts the database engine's allocations. Installed under SQLCipher's own
// allocator before the engine starts: SQLCipher wraps whatever allocator it
// finds when it initialises, and with cipher_memory_security on it locks
// every block it hands out (mlock) and wipes and unlocks it when freed
// (munlock). Each allocation counted here is one such pair (a growing
// reallocation is a new block and a freed one), so the counts say how many
// lock and unlock calls an operation makes, whatever the machine's load.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace hv::bench {

struct EngineAllocs {
  std::uint64_t allocations = 0;  // blocks handed out (each locked)
  std::uint64_t frees = 0;        // blocks wiped, unlocked and freed

  EngineAllocs operator-(const EngineAllocs& o) const {
    return {allocations - o.allocations, frees - o.frees};
  }
};

namespace engine_allocs_detail {

inline sqlite3_mem_methods& system_methods() {
  static sqlite3_mem_methods m{};
  return m;
}
inline std::atomic<std::uint64_t>& allocation_count() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}
inline std::atomic<std::uint64_t>& free_count() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}
inline void* count_malloc(int n) {
  allocation_count().fetch_add(1, std::memory_order_relaxed);
  return system_methods().xMalloc(n);
}
inline void count_free(void* p) {
  if (p != nullptr) free_count().fetch_add(1, std::memory_order_relaxed);
  system_methods().xFree(p);
}
// SQLCipher never calls this with memory security on (it allocates anew and
// frees); counted the same way for the off case.
inline void* count_realloc(void* p, int n) {
  allocation_count().fetch_add(1, std::memory_order_relaxed);
  if (p != nullptr) free_count().fetch_add(1, std::memory_order_relaxed);
  return system_methods().xRealloc(p, n);
}
inline int count_size(void* p) { return system_methods().xSize(p); }
inline int count_roundup(int n) { return system_methods().xRoundup(n); }
inline int count_init(void* a) { return system_methods().xInit(a); }
inline void count_shutdown(void* a) { system_methods().xShutdown(a); }

}  // namespace engine_allocs_detail

// Call first thing in main, before anything opens a database.
inline void install_engine_alloc_counter() {
  namespace d = engine_allocs_detail;
  static sqlite3_mem_methods counting{d::count_malloc,   d::count_free,    d::count_realloc,
                                      d::count_size,     d::count_roundup, d::count_init,
                                      d::count_shutdown, nullptr};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &d::system_methods()) != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) != SQLITE_OK) {
    std::fprintf(stderr, "the engine was started before its allocations could be counted\n");
    std::abort();
  }
}

inline EngineAllocs engine_allocs() {
  namespace d = engine_allocs_detail;
  return {d::allocation_count().load(std::memory_order_relaxed),
          d::free_count().load(std::memory_order_relaxed)};
}

}  // namespace hv::bench
