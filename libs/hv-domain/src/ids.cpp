/*
 * Creates 128-bit identifiers and converts them to and from text. They come from random bytes,
 * from a millisecond time plus random bytes, or from hashing a namespace with a name; fixed
 * version and variant bits are then laid over bytes 6 and 8. Generating a time-ordered id goes
 * through one process-wide state under a mutex, so ids keep rising across threads, while the other
 * makers keep nothing between calls. Parsing picks a layout by text length, strips any wrapper and
 * hands the digits to one shared routine, which the typed parsers reuse.
 */
#include <hv/domain/ids.hpp>

#include <hv/base/hex.hpp>
#include <hv/crypto/secret.hpp>

#include "sha1.hpp"
#include "time_ordered.hpp"

#include <chrono>
#include <mutex>

namespace hv::domain {

namespace detail {

// The pair (m_ms, m_counter) rises with every successful call and is written high bits first, so
// ids compare bytewise in call order. With m_ms at 1000, a call at 990 keeps 1000 and adds one to
// the counter. The state has no lock of its own, so callers must serialise calls.
std::optional<hv::Uuid> TimeOrderedIdState::next(std::uint64_t now_ms,
                                                 std::span<const std::uint8_t, 10> random) {
  // A fresh counter starts in the lower half of its range so that at least
  // 2^41 identifiers fit into the same millisecond.
  const auto seed = [&] {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 6; ++i) v = (v << 8) | random[i];
    return v & (kCounterMask >> 1);
  };
  if (!m_started || now_ms > m_ms) {
    // Checked before any member changes, so a refused call leaves the state as it was.
    if (now_ms > kMaxMillis) return std::nullopt;
    m_ms = now_ms;
    m_counter = seed();
    m_started = true;
  } else if (m_counter < kCounterMask) {
    ++m_counter;  // same millisecond, or the clock stepped back: keep counting
  } else {
    if (m_ms >= kMaxMillis) return std::nullopt;
    // The stored time now runs ahead of the clock; later calls count on from it until now_ms
    // passes it.
    ++m_ms;  // counter exhausted: borrow the next millisecond
    m_counter = seed();
  }
  hv::Uuid id;
  auto& b = id.bytes;
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(m_ms >> (40 - 8 * i));
  // The 42 counter bits are split 4, 8, 6, 8, 8 and 8 around version 7 in the high nibble here and
  // the variant bits 10 at the top of byte 8.
  b[6] = static_cast<std::uint8_t>(0x70 | ((m_counter >> 38) & 0x0F));
  b[7] = static_cast<std::uint8_t>(m_counter >> 30);
  b[8] = static_cast<std::uint8_t>(0x80 | ((m_counter >> 24) & 0x3F));
  b[9] = static_cast<std::uint8_t>(m_counter >> 16);
  b[10] = static_cast<std::uint8_t>(m_counter >> 8);
  b[11] = static_cast<std::uint8_t>(m_counter);
  // These four bytes are fresh for each id; the first six random bytes matter only when the
  // counter is seeded.
  for (std::size_t i = 0; i < 4; ++i) b[12 + i] = random[6 + i];
  return id;
}

}  // namespace detail

namespace {

std::mutex g_time_ordered_lock;
detail::TimeOrderedIdState g_time_ordered_state;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position and text of the first offending character, for the description.
std::string describe_char(std::string_view text, std::size_t pos, std::string_view expected) {
  std::string out = "invalid character: expected ";
  out.append(expected);
  out.append(", found `");
  out.push_back(text[pos]);
  out.append("` at ");
  // Positions are reported from 1, so index 0 reads as 1.
  out.append(std::to_string(pos + 1));
  return out;
}

// The text must hold exactly 32 digits besides its hyphens, because nothing here bounds the index
// into id.bytes; parse_uuid ensures this by length. The offset is where text begins inside whole,
// so errors give positions in the string the caller passed.
hv::Result<hv::Uuid, UuidParseError> parse_plain(std::string_view text, std::size_t offset,
                                                 std::string_view whole, bool hyphenated) {
  hv::Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return hv::fail(UuidParseError{describe_char(whole, offset + i, "`-`")});
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      return hv::fail(UuidParseError{describe_char(whole, offset + i, "a hexadecimal digit")});
    }
    auto& byte = id.bytes[nibble / 2];
    // The first digit of a pair overwrites the byte and the second is OR-ed in: "7f" gives 0x70,
    // then 0x7f.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

// Folds a alone, so b must already be lower case.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

IdResult<hv::Uuid> generate_random_id() noexcept {
  hv::Uuid id;
  if (!crypto::fill_random_bytes(id.bytes)) {
    return hv::fail(IdGenerationError::RandomnessUnavailable);
  }
  // Keeps the low nibble and sets version 4, so 0xAB becomes 0x4B; the next line likewise turns
  // 0xFF into 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// Works without the shared state, so ids from the same millisecond are ordered by their random
// bits alone. Time bits above the low 48 are dropped.
hv::Uuid make_time_ordered_id(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> r) noexcept {
  hv::Uuid id;
  auto& b = id.bytes;
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  b[7] = r[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  b[9] = r[3];
  for (std::size_t i = 0; i < 6; ++i) b[10 + i] = r[4 + i];
  return id;
}

IdResult<hv::Uuid> generate_time_ordered_id() noexcept {
  std::array<std::uint8_t, 10> random{};
  if (!crypto::fill_random_bytes(random)) {
    return hv::fail(IdGenerationError::RandomnessUnavailable);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A time before the epoch would turn into a huge value in the unsigned cast below.
  if (ms < 0) return hv::fail(IdGenerationError::ClockOutOfRange);
  std::optional<hv::Uuid> id;
  {
    // The clock was read before locking, so a thread may arrive with an older time than the last
    // one used; next() then counts on instead of going back.
    std::lock_guard lock(g_time_ordered_lock);
    id = g_time_ordered_state.next(static_cast<std::uint64_t>(ms), random);
  }
  if (!id) return hv::fail(IdGenerationError::ClockOutOfRange);
  return *id;
}

// The same namespace and name always give the same id. Of the 20 digest bytes the first 16 are
// kept, then marked as version 5.
hv::Uuid make_name_based_id(const hv::Uuid& namespace_id, std::string_view name) noexcept {
  detail::Sha1 h;
  h.update(namespace_id.bytes);
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  const auto digest = h.finish();
  hv::Uuid id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = digest[i];
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

// Length alone selects the form: 32 bare digits, 36 with hyphens, 38 in braces (1 + 36 + 1), or 45
// with a prefix (9 + 36).
hv::Result<hv::Uuid, UuidParseError> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_plain(text, 0, text, false);
    case 36:
      return parse_plain(text, 0, text, true);
    case 38:
      if (text.front() != '{') return hv::fail(UuidParseError{describe_char(text, 0, "`{`")});
      if (text.back() != '}') return hv::fail(UuidParseError{describe_char(text, 37, "`}`")});
      return parse_plain(text.substr(1, 36), 1, text, true);
    case 45:
      if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) {
        return hv::fail(UuidParseError{"invalid prefix: expected `urn:uuid:`"});
      }
      return parse_plain(text.substr(9), 9, text, true);
    default:
      return hv::fail(UuidParseError{"invalid length: expected length 32, 36, 38 or 45, found " +
                                     std::to_string(text.size())});
  }
}

Result<VaultId> parse_vault_id(std::string_view text) {
  auto id = parse_uuid(text);
  // The detailed parse message is dropped here; callers learn just which type was refused.
  if (!id) return hv::fail(ValidationError{"VaultId", "not a UUID"});
  return VaultId{*id};
}

Result<StaffId> parse_staff_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) return hv::fail(ValidationError{"StaffId", "not a UUID"});
  return StaffId{*id};
}

std::string format_entity_id(const hv::Uuid& id) {
  // 8-4-4-4-12 digits: groups of 4, 2, 2, 2 and 6 bytes.
  static constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};
  const std::span<const std::uint8_t> bytes(id.bytes);
  std::string out;
  out.reserve(36);
  std::size_t at = 0;
  for (const std::size_t n : kGroups) {
    if (at != 0) out.push_back('-');
    append_hex(out, bytes.subspan(at, n));
    at += n;
  }
  return out;
}

}  // namespace hv::domain
