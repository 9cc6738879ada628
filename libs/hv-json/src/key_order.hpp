#pragma once
// The work of putting an object's members into ascending key order, counted per thread: each
// comparison of two keys and each member moved aside to make room for an insertion is one step.
// The tests bound it for large objects, where the count, unlike a time, does not depend on the
// machine.

#include <cstdint>

namespace hv::json::detail {

inline thread_local std::uint64_t g_key_order_steps = 0;

inline void count_key_order_steps(std::uint64_t steps) noexcept { g_key_order_steps += steps; }

// The steps taken on this thread so far.
inline std::uint64_t key_order_steps() noexcept { return g_key_order_steps; }

}  // namespace hv::json::detail
