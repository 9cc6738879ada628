#pragma once
// Locking ends a session: a clinical grant the member took up is recorded
// (staff.key_received), then session.locked, in one transaction;
// session.locked is witnessed and its position, the head of the log, is
// sealed into the member's key slot as the logout checkpoint (which the next
// sign-in compares with the log), and the header is written through the
// header commit. The session is consumed whatever the outcome; a failure only
// means that part of the record of the logout was not stored.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>

#include <string_view>

namespace hv::app {

// What the shell prints to standard error when a lock fails; it then carries
// on as after a successful lock.
inline constexpr std::string_view kLockCheckpointFailed =
    "Halvorium: storing the lock checkpoint failed; session closed anyway";

// Nothing, or the first error met. The session's keys are wiped before it
// returns.
AppResult<void> lock_session(Session session);

// The failure of a lock as the sign-in screen names it: "header_changed"
// (the header on disk is not the one the session committed, say an older
// copy put back, so the lock would not write over it), "vault_file_damaged",
// or the error's command code ("storage", "integrity", ...).
std::string lock_failure_reason(const AppError& error);

}  // namespace hv::app
