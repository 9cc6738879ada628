/*
 * Parses a JSON text and walks it in step with the table of described answers, returning the path
 * and reason of the first mismatch. An object is compared key by key, and a member whose type
 * names another answer sends the walk back into the table for that answer. An empty string means
 * no difference; the first non-empty result is passed straight up, so later differences are not
 * reported.
 */
#pragma once
// Checks a written answer against the description of its answer (hv/shell/answers.hpp): for the
// answers a writer writes by hand rather than through a checked form.

#include <hv/json/json.hpp>

#include <string>
#include <string_view>

#include "hv/shell/answers.hpp"

namespace hv::shell::test {

namespace answer_shape_detail {

inline const answers::Answer* find(std::string_view name) {
  for (const answers::Answer& a : answers::kAnswers)
    if (a.name == name) return &a;
  return nullptr;
}

inline bool has_json(const json::Value& v, answers::Json kind) {
  switch (kind) {
    case answers::Json::String:
      return v.as_string() != nullptr;
    case answers::Json::Number:
      return v.as_number() != nullptr;
    case answers::Json::Boolean:
      return v.as_bool() != nullptr;
    case answers::Json::Array:
      return v.as_array() != nullptr;
    case answers::Json::Object:
      return v.as_object() != nullptr;
  }
  return false;
}

inline std::string difference(const json::Value& v, std::string_view name, const std::string& at);

inline std::string member_difference(const json::Value& v, const answers::Member& m,
                                     const std::string& at) {
  // Null is settled before the type check, because has_json finds no described kind in a null.
  if (v.is_null()) return m.nullable ? "" : at + ": null";
  if (!has_json(v, m.json)) return at + ": not of the described JSON type";
  if (m.type.empty()) return "";
  if (m.json == answers::Json::Object) return difference(v, m.type, at);
  // Only an array may get here: a member with a type name must be described as Object or Array, or
  // as_array() would give null.
  const json::Array& items = *v.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string item_at = at + "[" + std::to_string(i) + "]";
    if (items[i].as_object() == nullptr) return item_at + ": not an object";
    if (auto d = difference(items[i], m.type, item_at); !d.empty()) return d;
  }
  return "";
}

inline std::string difference(const json::Value& v, std::string_view name, const std::string& at) {
  const answers::Answer* answer = find(name);
  if (answer == nullptr) return at + ": " + std::string(name) + " is not described";
  const json::Object* object = v.as_object();
  if (object == nullptr) return at + ": not an object";
  // Equal counts let the loop below use one index for both lists; keys are then compared by
  // position, so a changed order is a difference.
  if (object->size() != answer->members.size())
    return at + ": " + std::to_string(object->size()) + " keys, described " +
           std::to_string(answer->members.size());
  for (std::size_t i = 0; i < object->size(); ++i) {
    const answers::Member& m = answer->members[i];
    const json::Member& got = (*object)[i];
    const std::string key_at = at + "." + std::string(m.key);
    if (got.key != m.key) return key_at + ": written as " + got.key;
    if (auto d = member_difference(got.value, m, key_at); !d.empty()) return d;
  }
  return "";
}

}  // namespace answer_shape_detail

// The first place where `text` differs from the answer described as `name` (keys in order, JSON
// types, nulls, nested answers), or "" when it is written as described.
inline std::string answer_shape_difference(std::string_view text, std::string_view name) {
  auto value = json::read_document(
      text, [](json::Reader& r) { return r.read_value(json::ObjectMode::KeepAll); });
  if (!value) return "not JSON";
  // The path starts at the answer's name, so a report reads like name.key[0].key: reason.
  return answer_shape_detail::difference(*value, name, std::string(name));
}

}  // namespace hv::shell::test
