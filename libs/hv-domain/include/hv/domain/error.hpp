#pragma once
// The error of the domain checks: the offending field and a short fixed
// message, both constant texts. Display form: "invalid <field>: <message>".

#include <hv/base/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace hv::domain {

struct ValidationError {
  std::string_view field;
  std::string_view message;

  // "invalid " + field + ": " + message.
  std::string display_text() const;

  friend constexpr bool operator==(const ValidationError&, const ValidationError&) = default;
};

template <class T>
using Result = hv::Result<T, ValidationError>;

// Why a new identifier could not be made. Identifier generation never falls
// back to a predictable value: it reports the failure instead.
enum class IdGenerationError : std::uint8_t {
  // The operating system's random source failed.
  RandomnessUnavailable = 0,
  // The system clock reads a time before 1970 or beyond 48-bit milliseconds.
  ClockOutOfRange = 1,
};

template <class T>
using IdResult = hv::Result<T, IdGenerationError>;

}  // namespace hv::domain
