#pragma once
// Held JSON values: a generic tree for the parts of a document that are kept
// for a later, separate read (members met before a record's tag, witness
// records, arrays of any values).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace hv::json {

// A JSON number as read: plain digits give Unsigned, a minus sign Negative
// (minus zero excepted), a fraction, an exponent or too many digits Float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned = 0, Negative = 1, Float = 2 };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0.0;       // Float

  static Number from_unsigned(std::uint64_t v) { return Number{Kind::Unsigned, v, 0, 0.0}; }
  static Number from_negative(std::int64_t v) { return Number{Kind::Negative, 0, v, 0.0}; }
  static Number from_float(double v) { return Number{Kind::Float, 0, 0, v}; }
  // The nearest binary64 value.
  double as_double() const;
  friend bool operator==(const Number& a, const Number& b);
};

class Value;
struct Member;
using Array = std::vector<Value>;
// Members in the order they are held (document order for held record members,
// ascending key order for values read or built as maps).
using Object = std::vector<Member>;

class Value {
 public:
  // In the order of the held alternatives.
  enum class Type : std::uint8_t { Null = 0, Bool = 1, Num = 2, Text = 3, List = 4, Map = 5 };

  // Constructors are defined below, once Member is complete. A boolean is
  // only built on purpose (explicit), and integers, floating values and
  // pointers other than text have no constructor at all: each would
  // otherwise become a boolean. Numbers go through Number, from_u64 or
  // from_double.
  Value();
  Value(std::nullptr_t);
  explicit Value(bool b);
  Value(Number n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T)
  = delete;
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) Value(T*)
  = delete;
  static Value from_u64(std::uint64_t v);
  static Value from_double(double v);

  Type type() const { return static_cast<Type>(m_data.index()); }
  bool is_null() const { return type() == Type::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&m_data); }
  const Number* as_number() const { return std::get_if<Number>(&m_data); }
  const std::string* as_string() const { return std::get_if<std::string>(&m_data); }
  const Array* as_array() const { return std::get_if<Array>(&m_data); }
  Array* as_array() { return std::get_if<Array>(&m_data); }
  const Object* as_object() const;
  Object* as_object();

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, std::vector<Member>> m_data;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : m_data(b) {}
inline Value::Value(Number n) : m_data(n) {}
inline Value::Value(std::string s) : m_data(std::move(s)) {}
inline Value::Value(std::string_view s) : m_data(std::string(s)) {}
inline Value::Value(const char* s) : m_data(std::string(s)) {}
inline Value::Value(Array a) : m_data(std::move(a)) {}
inline Value::Value(Object o) : m_data(std::move(o)) {}
inline Value Value::from_u64(std::uint64_t v) { return Value(Number::from_unsigned(v)); }
inline Value Value::from_double(double v) { return Value(Number::from_float(v)); }
inline const Object* Value::as_object() const { return std::get_if<Object>(&m_data); }
inline Object* Value::as_object() { return std::get_if<Object>(&m_data); }

// Map-style access: sets `key` keeping the members in ascending byte order of
// their keys; an existing member with that key is replaced.
void object_set(Object& object, std::string key, Value value);
// The value of the last member named `key`, or nullptr.
const Value* object_find(const Object& object, std::string_view key);

// Describes a value for an error text: "integer `5`", "string \"x\"", "map".
std::string describe_value(const Value& value);

}  // namespace hv::json
