#pragma once
// The failed sign-in journal "failed-logins.jsonl": one compact JSON line per
// failed attempt, outside the database.

#include <hv/store/error.hpp>
#include <hv/store/fs_guard.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::store {

struct FailedLogin {
  std::uint64_t at_ms = 0;             // Unix milliseconds
  std::optional<std::string> slot_id;  // the slot aimed at, when known
  friend bool operator==(const FailedLogin&, const FailedLogin&) = default;
};

// A journal larger than this is deleted before the next append.
inline constexpr std::uint64_t kFailedLoginsSizeLimit = 262'144;
// Reading stops quietly after this many bytes or entries: the journal is a
// file anyone can write, and what lies beyond is treated as damage.
inline constexpr std::size_t kFailedLoginsReadLimit = 1'048'576;
inline constexpr std::size_t kFailedLoginsMaxEntries = 65'536;

// The entries in file order; a missing journal is empty; invalid lines are
// skipped; a line that is not UTF-8, a read error or the bounds end the list.
Result<std::vector<FailedLogin>> read_failed_logins(const VaultPaths& paths);
Result<void> append_failed_login(const VaultPaths& paths, const FailedLogin& entry);
Result<void> clear_failed_logins(const VaultPaths& paths);

// One line (without its line feed) as an entry, or none when it is not one.
std::optional<FailedLogin> decode_failed_login(std::string_view line);
// The line loop of the reader over the journal's bytes.
std::vector<FailedLogin> parse_failed_login_lines(std::string_view content);
// The compact line of an entry, with its line feed.
std::string encode_failed_login(const FailedLogin& entry);

}  // namespace hv::store
