#pragma once
// The clinical key rotation that a vault key rotation leaves pending, run on
// the session of the next passphrase sign-in.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>

namespace hv::app {

// Finishes a pending clinical key rotation when the unlock listed the
// members to receive the new key. Its outcome reaches the user only as an
// alert in the session; sign-in ignores the result.
AppResult<void> rotate_clinical_key(Session& session);

}  // namespace hv::app
