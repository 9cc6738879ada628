#pragma once
// Identifiers: 16-byte UUIDs (RFC 9562) as random version 4, time-ordered
// version 7 and name-based version 5, their text forms and parsing.

#include <hv/base/types.hpp>
#include <hv/domain/error.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hv::domain {

// Separate identifier types over the same 16 bytes. Patients, records and
// record versions use hv::Uuid itself.
struct VaultId {
  hv::Uuid uuid;
  friend constexpr auto operator<=>(const VaultId&, const VaultId&) = default;
};
struct StaffId {
  hv::Uuid uuid;
  friend constexpr auto operator<=>(const StaffId&, const StaffId&) = default;
};

// A new UUID version 4 from the operating system's random source.
IdResult<hv::Uuid> generate_random_id() noexcept;

// The UUID version 7 built from exactly these inputs: the low 48 bits of
// `unix_ms` big-endian, then the version, r[0] low nibble, r[1], the variant,
// r[2] low six bits, r[3] ... r[9].
hv::Uuid make_time_ordered_id(std::uint64_t unix_ms,
                              std::span<const std::uint8_t, 10> random) noexcept;

// A new UUID version 7 for the current system time. Identifiers made by one
// process strictly increase in byte order, also within one millisecond.
IdResult<hv::Uuid> generate_time_ordered_id() noexcept;

// The name-based UUID version 5 (SHA-1) of `name` in `namespace_id`.
hv::Uuid make_name_based_id(const hv::Uuid& namespace_id, std::string_view name) noexcept;

// Parses the four accepted text forms (hex digits of either case):
// 32 digits; hyphenated 8-4-4-4-12; hyphenated in braces; "urn:uuid:" (any
// case) followed by the hyphenated form. Nothing else, no white space.
struct UuidParseError {
  // What was wrong, e.g. "invalid length: expected 32, 36, 38 or 45 characters, found 7".
  std::string description;
};
hv::Result<hv::Uuid, UuidParseError> parse_uuid(std::string_view text);

// As parse_uuid, with the ValidationError ("VaultId" / "StaffId", "not a UUID").
Result<VaultId> parse_vault_id(std::string_view text);
Result<StaffId> parse_staff_id(std::string_view text);

// The 36-character lower-case hyphenated form.
std::string format_entity_id(const hv::Uuid& id);
inline std::string format_entity_id(const VaultId& id) { return format_entity_id(id.uuid); }
inline std::string format_entity_id(const StaffId& id) { return format_entity_id(id.uuid); }

}  // namespace hv::domain
