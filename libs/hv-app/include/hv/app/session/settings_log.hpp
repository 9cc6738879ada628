#pragma once
// The small session operations behind the settings screens: the recovery
// code (made by an administrator, shown once), whether one exists, and the
// audit entries of saved settings and of an update start.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/crypto/recovery.hpp>

#include <optional>
#include <string_view>

namespace hv::app {

inline constexpr std::string_view kUpdateField = "update";
inline constexpr std::string_view kUpdateMalformed = "malformed";
inline constexpr std::size_t kUpdateVersionMaxBytes = 64;

// Administrators only (else Forbidden), and only with the demographics key
// (else Forbidden): a new recovery secret (Crypto when the random source
// fails), a new recovery principal holding the vault and demographics keys
// as the header's recovery grant (replacing any earlier one) through the
// header commit, vault.recovery_configured, and the witness. The secret is
// the only way to the code: the caller shows it once. On a failed commit the
// session may already hold the freshly verified replay.
AppResult<crypto::RecoverySecret> create_recovery_code(Session& session);

// Administrators only (else Forbidden). Whether a recovery code was made and
// whether it was used, as the session's replayed state knows it.
AppResult<RecoveryStatus> recovery_status(const Session& session);

// Any signed-in member: appends settings.changed with the caller's detail
// (none when absent). Storage when the entry can't be written.
AppResult<void> log_settings_changed(Session& session, std::optional<std::string_view> detail);

// Administrators only. `from` and `to` are 1 to 64 bytes of ASCII letters,
// digits, '+', '-' and '.', `channel` is "stable", "alpha" or "beta"; else
// Invalid "update" / "malformed". Appends app.update_started {from, to,
// channel}; Storage when it can't be written.
AppResult<void> log_update_started(Session& session, std::string_view from, std::string_view to,
                                   std::string_view channel);

}  // namespace hv::app
