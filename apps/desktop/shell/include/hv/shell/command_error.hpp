#pragma once
// The command error: the one failure answer of every command body, and the mapping of the vault
// operations' error kinds onto its codes.
//
//   serialize_command_error(to_command_error({AppErrorKind::Throttled, 42}))
//     -> {"code":"throttled","field":null,"reason":null,"retryAfterSecs":42}

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hv::shell {

// {code, field, reason, retryAfterSecs}. Every text is fixed in the program: nothing of a path,
// an engine error or a record reaches the page through it.
struct CommandError {
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_after_secs;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// A command error with only its code (the shell's own codes: "locked", "internal", "busy", ...).
[[nodiscard]] CommandError command_error(std::string_view code);

// The sixteen kinds of the vault operations' error, in their fixed order.
enum class AppErrorKind : std::uint8_t {
  NoVault = 0,
  AlreadyOpen = 1,
  InUse = 2,
  RestoreInterrupted = 3,
  VaultExists = 4,
  WrongCredentials = 5,
  KeysChanged = 6,
  Throttled = 7,
  Locked = 8,
  Forbidden = 9,
  BreakGlassRequired = 10,
  NotFound = 11,
  Integrity = 12,
  Invalid = 13,
  Storage = 14,
  Crypto = 15,
};

inline constexpr std::array<std::string_view, 16> kAppErrorCodes = {
    "no_vault",  "already_open", "in_use",    "restore_interrupted",  "vault_exists",
    "wrong_credentials", "keys_changed", "throttled", "locked", "forbidden",
    "break_glass_required", "not_found", "integrity", "invalid", "storage", "crypto"};

// What the mapping reads of an application error: its kind, the whole seconds a Throttled error
// carries, and the field and reason of an Invalid one. The message of an Integrity error and the
// store error of a Storage error stay behind in the back end.
struct AppErrorFacts {
  AppErrorFacts(AppErrorKind k = AppErrorKind::Storage, std::uint64_t secs = 0, std::string f = {},
                std::string r = {})
      : kind(k), retry_after_secs(secs), field(std::move(f)), reason(std::move(r)) {}
  AppErrorKind kind = AppErrorKind::Storage;
  std::uint64_t retry_after_secs = 0;  // Throttled only
  std::string field;                   // Invalid only
  std::string reason;                  // Invalid only
};

// The fixed table: the code by kind, retryAfterSecs only for Throttled, field and reason only for
// Invalid. Never fails.
[[nodiscard]] CommandError to_command_error(AppErrorFacts error);

// The JSON object with the four keys in the order code, field, reason, retryAfterSecs; an absent
// value is written null, never left out.
[[nodiscard]] std::string serialize_command_error(const CommandError& error);

}  // namespace hv::shell
