#pragma once
// HV_ASSERT_OK(expr): the test stops unless the result holds a value, and says why it did not
// (the error's description, found beside the error's type, or "failed" for an error without one).
// Every library's tests use this one.

#include <string>

namespace hv::test_support {

template <class R>
std::string why(const R& result) {
  if constexpr (requires { describe(result.error()); }) {
    return std::string(describe(result.error()));
  } else {
    return "failed";
  }
}

}  // namespace hv::test_support

#define HV_ASSERT_OK(expr)                                  \
  do {                                                      \
    auto&& hv_ok_ = (expr);                                 \
    ASSERT_TRUE(hv_ok_) << ::hv::test_support::why(hv_ok_); \
  } while (0)
