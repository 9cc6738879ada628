#pragma once
// The result type of every fallible operation in Halvorium: a value or an
// error of the library's own error enumeration. Errors are values; no
// exception crosses a library's public header.
//
// Running out of memory is not an error value anywhere in the program: when
// a heap block cannot be obtained the process ends. No library catches
// std::bad_alloc to turn it into a Result; code that must stop an exception
// at a boundary (a C callback, a thread's entry) ends the process through
// hv::out_of_memory() when the exception is std::bad_alloc.

#include <tl/expected.hpp>

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace hv {

template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Base = tl::expected<T, E>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

  const Base& base() const& { return *this; }
  Base&& base() && { return std::move(*this); }
};

// hv::fail(e) builds the error side of any Result<_, E>.
template <class E>
constexpr tl::unexpected<std::decay_t<E>> fail(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// The one reaction to a failed allocation: a line on standard error, then the
// process ends.
[[noreturn]] inline void out_of_memory() noexcept {
  std::fputs("Halvorium: out of memory\n", stderr);
  std::abort();
}

}  // namespace hv

// HV_TRY(var, expr): evaluates expr (a Result); on error returns it from the
// enclosing function (converted to that function's Result), else binds the
// value to `var`.
#define HV_CONCAT_INNER(a, b) a##b
#define HV_CONCAT(a, b) HV_CONCAT_INNER(a, b)
// NOLINTBEGIN(bugprone-macro-parentheses): `var` is a declaration, not an expression.
#define HV_TRY(var, expr)                                               \
  auto&& HV_CONCAT(hv_try_, __LINE__) = (expr);                         \
  if (!HV_CONCAT(hv_try_, __LINE__))                                    \
    return ::hv::fail(std::move(HV_CONCAT(hv_try_, __LINE__)).error()); \
  var = std::move(*HV_CONCAT(hv_try_, __LINE__))
// NOLINTEND(bugprone-macro-parentheses)
// HV_TRY_VOID(expr): as HV_TRY for a Result<void, E>.
#define HV_TRY_VOID(expr)                                            \
  do {                                                               \
    auto&& hv_try_v_ = (expr);                                       \
    if (!hv_try_v_) return ::hv::fail(std::move(hv_try_v_).error()); \
  } while (0)
