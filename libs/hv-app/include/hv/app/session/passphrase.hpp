#pragma once
// A signed-in member changes their passphrase: the current one must open the
// member's key slot as the header on disk holds it (a wrong one counts as a
// failed sign-in for the vault's lock-out), the new one must pass the
// passphrase policy, and the slot is re-sealed under a key derived from the
// new passphrase with a new salt and the default cost, through the header
// commit.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>

#include <string_view>

namespace hv::app {

// Throttled while the vault is locked out; Storage when the failed sign-in
// journal or the header can't be read; Integrity "key slot missing" or
// "malformed key slot"; Crypto when the slot's cost is outside the policy or
// a derivation or the random source fails; WrongCredentials (after the
// failure is journalled) when the current passphrase doesn't open the slot;
// Invalid "passphrase" with the policy's reason; otherwise the header
// commit's error. On success the session holds the new slot key and slot,
// and the new head is witnessed.
AppResult<void> change_passphrase(Session& session, std::string_view current,
                                  std::string_view new_passphrase);

}  // namespace hv::app
