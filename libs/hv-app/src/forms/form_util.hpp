#pragma once
// Small helpers shared by the form readers and writers.

#include <hv/json/json.hpp>

#include <optional>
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

// Runs a writer into a fresh buffer (room for 128 bytes). Running out of
// memory ends the process, as everywhere (see hv/base/result.hpp).
template <class F>
json::Result<std::string> write_compact(F&& write) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  auto ok = write(w);
  if (!ok) return hv::fail(std::move(ok).error());
  return out;
}

// The RFC 3339 text of an instant, or the writer's error for one that has
// none (years outside 0000..9999).
inline json::Result<std::string> timestamp_text(const hv::Timestamp& t) {
  auto text = json::format_timestamp(t);
  if (!text) return hv::fail(json::custom_error(std::move(text).error()));
  return std::move(*text);
}

// The YYYY-MM-DD text of a date, or the writer's error.
inline json::Result<std::string> date_text(const hv::CivilDate& d) {
  auto text = json::format_civil_date(d);
  if (!text) return hv::fail(json::custom_error(std::move(text).error()));
  return std::move(*text);
}

// An optional text: the JSON string, or null when absent.
inline void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string_value(*text);
  else
    w.null_value();
}

// An optional text from a held value: null gives none, a string its text.
inline json::Result<std::optional<std::string>> optional_text_from_value(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  HV_TRY(std::string text, json::string_from_value(v));
  return std::optional<std::string>(std::move(text));
}

// Stamps the reader's position on an error met in held values.
inline json::JsonError at(const json::Reader& r, json::JsonError e) {
  return r.error(std::move(e));
}

}  // namespace hv::app::detail
