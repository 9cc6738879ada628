#pragma once
// Small helpers shared by the form readers and writers.

#include <hv/json/json.hpp>

#include <new>
#include <string>
#include <utility>

namespace hv::app::detail {

// Stores the value of a successful read, or passes the error on.
template <class T, class R>
json::Result<void> assign(T& target, R&& result) {
  if (!result) return hv::fail(std::forward<R>(result).error());
  target = std::move(*result);
  return {};
}

// Runs a writer into a fresh buffer (room for 128 bytes); a failure to grow
// the buffer becomes an error rather than an exception.
template <class F>
json::Result<std::string> write_compact(F&& write) {
  try {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    auto ok = write(w);
    if (!ok) return hv::fail(std::move(ok).error());
    return out;
  } catch (const std::bad_alloc&) {
    return hv::fail(json::custom_error("out of memory"));
  }
}

// Stamps the reader's position on an error met in held values.
inline json::JsonError at(const json::Reader& r, json::JsonError e) {
  return r.error(std::move(e));
}

}  // namespace hv::app::detail
