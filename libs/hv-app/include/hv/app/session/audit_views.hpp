#pragma once
// What an administrator does with the audit log of an open session: reading
// it page by page (newest first), checking the whole chain on demand, and
// acknowledging a detected rollback or an unconfirmed restore.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::app {

// The page sizes an audit page is held to.
inline constexpr std::uint32_t kAuditPageMinLimit = 1;
inline constexpr std::uint32_t kAuditPageMaxLimit = 200;

// The detail of audit.verified when the chain verified.
inline constexpr std::string_view kAuditVerifiedOk = "ok";

// Administrators only (else Forbidden). The entries whose seq is below
// `before` (all of them without it), newest first, at most `limit` (held to
// 1..200). `next_cursor` is the oldest seq of a full page; `total` is the
// head's seq (saturating). Storage when the page or the head can't be read.
// Appends nothing.
AppResult<Page<AuditEntryView>> audit_page(Session& session, std::optional<std::uint64_t> before,
                                           std::uint32_t limit);

// Administrators only. Verifies the whole chain, records the first failure
// (or its absence) in the session, then appends audit.verified with "ok" or
// "failed at N". Storage when the log can't be read (session unchanged) or
// the entry can't be written (the session already updated).
AppResult<AuditVerification> verify_audit(Session& session);

// Administrators only. NotFound when there is neither rollback evidence nor
// an unconfirmed restore. Appends vault.rollback_acknowledged with the
// acknowledged witness records, then drops the two alerts, the evidence and
// the unconfirmed restore, and witnesses the new head carrying the evidence
// records. Answers the session's info afterwards.
AppResult<SessionInfo> acknowledge_rollback(Session& session);

}  // namespace hv::app
