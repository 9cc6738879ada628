#pragma once
// The file layer's failures as the store's Io error.

#include <hv/base/durable_file.hpp>
#include <hv/store/error.hpp>

#include <system_error>
#include <utility>

namespace hv::store {

template <class T>
Result<T> io(hv::FileResult<T> done) {
  return std::move(done).map_error([](std::error_code e) { return StoreError::io(e); });
}

}  // namespace hv::store
