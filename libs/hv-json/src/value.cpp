/*
 * Supplies comparison and widening for JSON numbers, keyed access to objects, and short
 * descriptions of values. An object is a sequence of members: setting keeps it sorted by key
 * without duplicates, provided it was so before, while finding scans it all and does not rely on
 * order.
 */
#include <hv/json/value.hpp>
#include <hv/json/writer.hpp>

#include <algorithm>
#include <iterator>

#include "key_order.hpp"

namespace hv::json {

// Integers beyond 2^53 may be rounded to a nearby double.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(u);
    case Kind::Negative:
      return static_cast<double>(i);
    case Kind::Float:
      break;
  }
  return f;
}

// Kinds must match first, so unsigned 5 and float 5.0 differ; a float NaN does not equal itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::Unsigned:
      return a.u == b.u;
    case Number::Kind::Negative:
      return a.i == b.i;
    case Number::Kind::Float:
      break;
  }
  return a.f == b.f;
}

bool operator==(const Value& a, const Value& b) { return a.m_data == b.m_data; }

void object_set(Object& object, std::string key, Value value) {
  // Members set in ascending order (the common way objects are built) append.
  if (object.empty() || object.back().key < key) {
    object.push_back(Member{std::move(key), std::move(value)});
    return;
  }
  // Reached when key is not above the last one; setting the last key again also lands here and
  // replaces its value.
  auto it = std::lower_bound(object.begin(), object.end(), key,
                             [](const Member& m, const std::string& k) {
                               detail::count_key_order_steps(1);
                               return m.key < k;
                             });
  if (it != object.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  detail::count_key_order_steps(static_cast<std::uint64_t>(std::distance(it, object.end())));
  object.insert(it, Member{std::move(key), std::move(value)});
}

// With duplicate keys the last one wins. The result points into object, or is null when the key is
// absent.
const Value* object_find(const Object& object, std::string_view key) {
  const Value* found = nullptr;
  for (const Member& m : object)
    if (m.key == key) found = &m.value;
  return found;
}

std::string describe_value(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::Num: {
      const Number& n = *value.as_number();
      if (n.kind == Number::Kind::Unsigned) return "integer `" + std::to_string(n.u) + "`";
      if (n.kind == Number::Kind::Negative) return "integer `" + std::to_string(n.i) + "`";
      return "floating point `" + format_double(n.f) + "`";
    }
    case Value::Type::Text:
      return "string \"" + *value.as_string() + "\"";
    case Value::Type::List:
      return "sequence";
    case Value::Type::Map:
      break;
  }
  return "map";
}

}  // namespace hv::json
