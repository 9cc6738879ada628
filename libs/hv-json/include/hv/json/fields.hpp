#pragma once
// Typed field readers: each reads exactly one JSON form for its type, from a
// reader positioned before the value (white space skipped first), or from a
// held value. Nothing is coerced.

#include <hv/base/types.hpp>
#include <hv/json/reader.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::json {

// ---- From bytes -------------------------------------------------------------

// A JSON string, escapes decoded (empty allowed).
Result<std::string> read_json_string(Reader& r);
// null gives none; anything else is read by read_json_string.
Result<std::optional<std::string>> read_json_optional_string(Reader& r);
// true or false.
Result<bool> read_json_bool(Reader& r);
// Plain digits only; a minus sign is out of range, a fraction or exponent
// the wrong type.
Result<std::uint32_t> read_json_u32(Reader& r);
Result<std::uint64_t> read_json_u64(Reader& r);
// As read_json_u64, named as a machine-word count in errors.
Result<std::uint64_t> read_json_count(Reader& r);
// Any JSON number, converted to binary64.
Result<double> read_json_double(Reader& r);
// A string holding an RFC 3339 date-time with an offset.
Result<hv::Timestamp> read_json_timestamp(Reader& r);
Result<std::optional<hv::Timestamp>> read_json_optional_timestamp(Reader& r);
// A string holding YYYY-MM-DD.
Result<hv::CivilDate> read_json_civil_date(Reader& r);
// An array of any values, each held (objects as maps: last value of a
// repeated key).
Result<std::vector<Value>> read_json_value_array(Reader& r);
// An array of strings.
Result<std::vector<std::string>> read_json_string_list(Reader& r);

// Text input (the audit detail texts, text already) goes through the same readers as bytes;
// these are the names the audit detail readers use.
Result<std::uint64_t> read_json_count_from_text(Reader& r);
Result<std::vector<std::string>> read_string_list_from_text(Reader& r);

// Optional values: when the next value starts with 'n' it must be null
// (true, consumed) and gives none; false means another value stands next.
Result<bool> read_null_if_present(Reader& r);

// Entering an array for a list (the value must be an array, expecting "a
// sequence").
Result<void> enter_list(Reader& r);

// A list of T: an array whose elements are each read by `read_element`.
template <class F>
auto read_json_list(Reader& r, F&& read_element)
    -> Result<std::vector<typename decltype(read_element(r))::value_type>> {
  using T = typename decltype(read_element(r))::value_type;
  HV_TRY_VOID(enter_list(r));
  std::vector<T> out;
  bool first = true;
  for (;;) {
    HV_TRY(const bool more, r.next_element(first));
    if (!more) break;
    HV_TRY(T item, read_element(r));
    out.push_back(std::move(item));
  }
  return out;
}

// null gives none; anything else is read by `read_inner`.
template <class F>
auto read_json_optional(Reader& r, F&& read_inner)
    -> Result<std::optional<typename decltype(read_inner(r))::value_type>> {
  using T = typename decltype(read_inner(r))::value_type;
  HV_TRY(const bool is_null, read_null_if_present(r));
  if (is_null) return std::optional<T>{};
  HV_TRY(T v, read_inner(r));
  return std::optional<T>(std::move(v));
}

// ---- From held values -------------------------------------------------------

Result<std::string> string_from_value(const Value& v);
Result<bool> bool_from_value(const Value& v);
Result<std::uint64_t> u64_from_value(const Value& v);
Result<double> double_from_value(const Value& v);
Result<hv::Timestamp> timestamp_from_value(const Value& v);
Result<hv::CivilDate> civil_date_from_value(const Value& v);

}  // namespace hv::json
