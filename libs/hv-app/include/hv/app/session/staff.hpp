#pragma once
// The staff side of an open session: the staff list, adding a member (who
// starts without the clinical key) and granting the clinical key to a member
// who waits for it. Members exist through the audit log's enrolment entries
// and their key slots in the header; both changes go through the header
// commit and then bring the session's replayed state up to date.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/domain/staff.hpp>

#include <string_view>
#include <vector>

namespace hv::app {

inline constexpr std::string_view kStaffField = "staff";
inline constexpr std::string_view kNotAwaitingClinicalAccess = "not awaiting clinical access";
inline constexpr std::string_view kNoKeyToGrantTo = "the member has no key to grant to";

// The view of one registry entry: whether the header holds a slot for it,
// its clinical access and its key fingerprint.
StaffMember build_staff_view(const Session& session, const ReplayedStaff& entry);

// The signed-in member is a doctor holding the clinical key whose own
// registry entry is live, not an administrator's, and has clinical access.
bool may_grant_clinical_access(const Session& session);

// Administrators, and members who may grant clinical access (else
// Forbidden): every member not removed, sorted by display name (bytes,
// stable over the registry's order). Writes nothing.
AppResult<std::vector<StaffMember>> list_staff(const Session& session);

// Administrators only. Enrols a member with the passphrase: the user name,
// profile and passphrase are checked (Invalid with the checker's field and
// reason; "username" / "already taken" for a live member's name), new keys
// are made (Crypto), the key slot holds the vault key and the demographics
// key when the session has it, never the clinical key. Then the header
// commit (its error), staff.added, the registry and the witness.
AppResult<StaffMember> add_staff(Session& session, const domain::NewMember& member,
                                 std::string_view passphrase);

// A member who may grant seals the clinical key to a member awaiting it:
// NotFound for an unknown or removed recipient, Invalid "staff" / "not
// awaiting clinical access" for oneself or anyone not awaiting a grant,
// Integrity when the recipient has no agreement key, else the header commit
// (staff.key_granted). Answers the recipient's view (awaitingSignIn).
AppResult<StaffMember> grant_clinical_access(Session& session, const domain::StaffId& recipient);

}  // namespace hv::app
