#pragma once
// Storage errors that carry an operating-system error, and the fault points
// of the steps that write: a test can stop the process or fail the step there.

#include <hv/app/core/error.hpp>
#include <hv/store/fs_guard.hpp>

#include <string_view>
#include <system_error>
#include <utility>

namespace hv::app::detail {

inline AppError io_error(std::error_code error) {
  return AppError::storage(store::StoreError::io(error));
}
inline AppError io_error(int errno_value) {
  return io_error(std::error_code(errno_value, std::generic_category()));
}

// Fails with the errno when the fault point `point` is armed to fail.
inline AppResult<void> step(std::string_view point) {
  auto reached = store::fault_step(point);
  if (!reached) return hv::fail(AppError::storage(std::move(reached).error()));
  return {};
}

}  // namespace hv::app::detail
