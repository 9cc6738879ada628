#pragma once
// The two guards a key rotation or a staff removal passes while the
// administrator's session is still open: who may rotate or remove (and
// whom), and whether the session still matches the vault on disk.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/domain/ids.hpp>

#include <optional>

namespace hv::app {

// Forbidden unless an administrator; Integrity "the audit log is broken"
// when the session's replay failed; with a member: NotFound (unknown or
// removed), Invalid "staff" with "yourself", "last clinician" or "last
// doctor". Reads only the session.
AppResult<void> check_staff_removal(const Session& session,
                                    const std::optional<domain::StaffId>& member);

// Re-reads the header (its error passes through), requires the member's slot
// with the same slotId, salt and costs as at sign-in (else InUse), verifies
// the chain again (Storage; Integrity "the audit log is broken") and takes
// the new replay into the session.
AppResult<void> refresh_from_vault(Session& session);

}  // namespace hv::app
