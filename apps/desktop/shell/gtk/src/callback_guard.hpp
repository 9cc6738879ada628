#pragma once
// The one way C++ code runs under a callback that GTK, GLib or WebKit calls: no exception may
// travel back into C.

#include <new>
#include <utility>

#include "hv/base/result.hpp"

namespace hv::shell {

// Runs `body` and answers what it answers. A failed allocation ends the process (the program's
// out-of-memory policy); any other exception runs `on_error`, which gives the answer still owed
// to the caller (an "internal" reply, a refused request, a default decision).
template <class Body, class OnError>
auto guard_c_callback(Body&& body, OnError&& on_error) noexcept -> decltype(body()) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    hv::out_of_memory();
  } catch (...) {
    return std::forward<OnError>(on_error)();
  }
}

// For callbacks that owe no answer.
template <class Body>
void guard_c_callback(Body&& body) noexcept {
  guard_c_callback(std::forward<Body>(body), [] {});
}

}  // namespace hv::shell
