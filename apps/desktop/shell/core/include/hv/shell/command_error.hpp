#pragma once
// The command error: the one failure answer of every command body, and the mapping of the vault
// operations' error kinds onto its codes.
//
//   serialize_command_error(to_command_error(app::AppError::throttled(42)))
//     -> {"code":"throttled","field":null,"reason":null,"retryAfterSecs":42}

#include <hv/app/core/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/shell/contract.hpp"  // the codes by name: codes::kLocked, codes::kInternal, ...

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

// A command error with only its code (the shell's own codes: codes::kLocked, codes::kInternal,
// ...).
[[nodiscard]] CommandError command_error(std::string_view code);

// The fixed table: the code by kind, retryAfterSecs only for Throttled, field and reason only for
// Invalid. The message of an Integrity error and the store error of a Storage error stay behind
// in the back end. Never fails.
[[nodiscard]] CommandError to_command_error(const app::AppError& error);

// The JSON object with the four keys in the order code, field, reason, retryAfterSecs; an absent
// value is written null, never left out.
[[nodiscard]] std::string serialize_command_error(const CommandError& error);

}  // namespace hv::shell
