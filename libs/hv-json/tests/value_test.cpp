#include <hv/json/value.hpp>
#include <hv/json/writer.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace hv::json {
namespace {

// A number or a pointer must never become a boolean on its way into a value:
// `Value v = 5;` and `Value w(3.5);` do not compile, and a boolean is only
// built on purpose.
static_assert(!std::is_constructible_v<Value, int>);
static_assert(!std::is_constructible_v<Value, unsigned>);
static_assert(!std::is_constructible_v<Value, std::int64_t>);
static_assert(!std::is_constructible_v<Value, std::uint64_t>);
static_assert(!std::is_constructible_v<Value, double>);
static_assert(!std::is_constructible_v<Value, float>);
static_assert(!std::is_constructible_v<Value, char>);
static_assert(!std::is_constructible_v<Value, const int*>);
static_assert(!std::is_constructible_v<Value, const Value*>);
static_assert(!std::is_convertible_v<bool, Value>);
static_assert(std::is_convertible_v<std::nullptr_t, Value>);  // null, never text
static_assert(std::is_constructible_v<Value, bool>);
static_assert(std::is_convertible_v<const char*, Value>);
static_assert(std::is_convertible_v<std::string_view, Value>);
static_assert(std::is_convertible_v<std::string, Value>);
static_assert(std::is_convertible_v<Number, Value>);

TEST(Value, EachConstructorHoldsItsOwnType) {
  EXPECT_EQ(Value(true).type(), Value::Type::Bool);
  EXPECT_EQ(Value("x").type(), Value::Type::Text);
  EXPECT_EQ(Value(nullptr).type(), Value::Type::Null);
  const Value null = nullptr;
  EXPECT_TRUE(null.is_null());
  EXPECT_EQ(to_compact(Value::from_u64(5)), "5");
  EXPECT_EQ(to_compact(Value::from_double(3.5)), "3.5");
  EXPECT_EQ(to_compact(Value(Number::from_negative(-2))), "-2");
}

}  // namespace
}  // namespace hv::json
