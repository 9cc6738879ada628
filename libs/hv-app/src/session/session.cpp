/*
 * Keeps an unlocked vault's state in memory and decides what the signed-in member may do with it.
 * Capabilities follow from the role, clinical permissions also need the clinical key, and a single
 * chart needs either the member's own department or a break-glass grant. Grants live only in the
 * session, but each new one is first committed to the audit log, and the new audit head is then
 * handed to a witness write. The staff, grant and recovery data come from an audit replay and are
 * replaced together.
 */
#include <hv/app/audit/witness.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/base/utf8.hpp>
#include <hv/domain/search.hpp>

#include "file_damage.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

namespace hv::app {

namespace {

// The session serial: 1 for the first session of the process.
std::atomic<std::uint64_t> g_next_serial{1};

// The largest second the calendar writes (9999-12-31T23:59:59Z).
constexpr std::int64_t kLastCalendarSecond = 253'402'300'799;

// The order in which info() lists the writable kinds. A kind left out here would be missing from
// writable_kinds even where role_allows permits it.
constexpr std::array<domain::RecordKind, 7> kKindsInOrder = {
    domain::RecordKind::Condition,   domain::RecordKind::Allergy, domain::RecordKind::Medication,
    domain::RecordKind::Observation, domain::RecordKind::Note,    domain::RecordKind::Encounter,
    domain::RecordKind::Triage};

// The code points of the text without leading and trailing white space, in order.
std::vector<char32_t> trimmed_code_points(std::string_view text) {
  const std::string_view trimmed = domain::trim_white_space(text);
  std::vector<char32_t> cps;
  std::size_t pos = 0;
  char32_t cp = 0;
  while (pos < trimmed.size() && hv::next_code_point(trimmed, pos, cp)) cps.push_back(cp);
  return cps;
}

}  // namespace

// The search and sort keys both come from the same formatted name, so a change to the demographics
// needs a newly built entry.
PatientIndexEntry build_patient_index_entry(const hv::Uuid& patient_id,
                                            domain::Demographics demographics, bool verified,
                                            std::optional<ClinicalFlags> flags) {
  PatientIndexEntry entry;
  const std::string full_name = domain::format_full_name(demographics);
  entry.search_key = domain::build_search_key(full_name);
  entry.sort_key = domain::build_sort_key(full_name);
  for (const domain::Identifier& identifier : demographics.identifiers) {
    entry.identifier_text += domain::lower_case_search_text(identifier.value);
    // The zero byte ends each value so that a search can't match across two of them: "12" and "34"
    // are stored apart, and a query "23" finds nothing. The patient search relies on this when it
    // scans the whole text at once.
    entry.identifier_text += '\0';
  }
  entry.patient_id = patient_id;
  // Moved only now, since the name and the identifiers above are read from it.
  entry.demographics = std::move(demographics);
  entry.demographics_verified = verified;
  entry.flags = flags;
  return entry;
}

// ---- Roles and patient access -----------------------------------------------------------

AppResult<void> role_allows(domain::Role role, Capability capability) {
  using domain::RecordKind;
  using domain::Role;
  // Refusal is the starting point: a capability or role that no case below names ends as
  // Forbidden.
  bool allowed = false;
  switch (capability.kind) {
    case CapabilityKind::ReadClinical:
      allowed = role == Role::Doctor || role == Role::Nurse;
      break;
    case CapabilityKind::WriteRecord:
      if (role == Role::Doctor) {
        allowed = true;
      } else if (role == Role::Nurse) {
        // A nurse writes four of the seven kinds; conditions, medications and encounters are
        // refused.
        const RecordKind k = capability.record_kind;
        allowed = k == RecordKind::Allergy || k == RecordKind::Observation ||
                  k == RecordKind::Note || k == RecordKind::Triage;
      }
      break;
    case CapabilityKind::Export:
      allowed = role == Role::Doctor;
      break;
    case CapabilityKind::ViewAudit:
    case CapabilityKind::ManageVault:
      allowed = role == Role::Admin;
      break;
  }
  if (!allowed) return hv::fail(AppErrorKind::Forbidden);
  return {};
}

// These texts become part of the signed audit detail that ensure_patient_access writes. The return
// after the switch covers a value outside the enumerators.
std::string_view break_glass_audit_text(BreakGlassReason reason) noexcept {
  switch (reason) {
    case BreakGlassReason::EmergencyCare:
      return "emergency_care";
    case BreakGlassReason::ConsultationRequested:
      return "consultation_requested";
    case BreakGlassReason::ContinuityOfCare:
      return "continuity_of_care";
    case BreakGlassReason::Other:
      return "other";
  }
  return "other";
}

AppResult<void> check_justification(const BreakGlassRequest& request) {
  // Length is counted in code points, not bytes, and without the surrounding white space: ten
  // Cyrillic letters take 20 bytes and just reach the minimum. Both limits, 10 and 500, are
  // themselves allowed.
  const std::vector<char32_t> cps = trimmed_code_points(request.justification);
  if (cps.size() < 10) return hv::fail(AppError::invalid("justification", kJustificationTooShort));
  if (cps.size() > 500) return hv::fail(AppError::invalid("justification", kJustificationTooLong));
  for (char32_t cp : cps) {
    // Refuses control characters, which include a tab or line break in the middle of the text.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      return hv::fail(AppError::invalid("justification", kJustificationTooLong));
    }
  }
  return {};
}

AppResult<store::AuditRow> append_audit_in_transaction(store::VaultDb& db, AuditEntryDraft draft,
                                                       const store::Bytes16& device_id,
                                                       const crypto::SigningKey& signer,
                                                       std::uint64_t at_ms) {
  // The write lock is taken before the entry is appended, so no other writer can come in between.
  // Any failure after this point rolls back, and the row is returned only once it is committed.
  if (auto begun = db.begin_immediate(); !begun) return hv::fail(AppError(begun.error()));
  auto row = audit_append(db, device_id, signer, at_ms, std::move(draft));
  if (!row) {
    db.rollback_if_open();
    return hv::fail(AppError(row.error()));
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback_if_open();
    return hv::fail(AppError(committed.error()));
  }
  return std::move(*row);
}

// ---- The session --------------------------------------------------------------------------

Session::Session(UnlockedVault vault)
    : m_parts(std::move(vault)), m_serial(g_next_serial.fetch_add(1)) {}

// Only m_parts leaves the session; the break-glass grants stay behind and are not handed on.
UnlockedVault take_session_state(Session&& session) { return std::move(session.m_parts); }

crypto::Digest32 Session::genesis() const { return m_parts.member.genesis_hash; }

void Session::adopt_slot_key(crypto::SecretKey32 slot_key) {
  MemberKeys& member = m_parts.member;
  member.slot_key = std::move(slot_key);
  // The member's slot is read again from the header, so the header must already hold the new slot
  // when this is called. If no slot has that name, the earlier copy stays.
  const std::vector<store::KeySlot>& slots = m_parts.vault.header.slots;
  if (const auto at = store::find_name_position(slots, member.key_slot.slotId)) {
    member.key_slot = slots[*at];
  }
}

void Session::adopt_clinical_key(crypto::SecretKey32 clinical, RecordKindTags kind_tags) {
  // Key and kind tags are set together because both are needed: info() judges clinical access by
  // the key, while writing a record is refused without the tags.
  m_parts.member.vault_keys.clinical = std::move(clinical);
  m_parts.member.kind_tags = kind_tags;
}

const crypto::SecretKey32& Session::vault_key() const {
  // Every unlocked session holds the vault key: the unlock refuses a slot
  // without it.
  return *m_parts.member.vault_keys.vault;
}

ClinicalAccess Session::clinical_access_of(const ReplayedStaff& entry) const {
  if (entry.profile.role == domain::Role::Admin) return ClinicalAccess::NotClinical;
  const domain::StaffId& id = entry.profile.id;
  // A member with no added_at counts as holding the key without being listed among the holders;
  // anyone added later must be listed. A removed member is never Granted.
  if (!entry.removed_at && (!entry.added_at || m_parts.replayed.clinical_holders.contains(id))) {
    return ClinicalAccess::Granted;
  }
  // A replayed grant alone is not enough: the header must still hold a grant for this recipient
  // with exactly the clinical key set. Otherwise the member needs a new one.
  if (m_parts.replayed.clinical_grants.contains(id)) {
    const std::string recipient = domain::format_entity_id(id);
    for (const store::KeyGrant& grant : m_parts.vault.header.grants) {
      if (grant.recipient == recipient && grant.keys == kKeySetClinical) {
        return ClinicalAccess::AwaitingSignIn;
      }
    }
  }
  return ClinicalAccess::AwaitingGrant;
}

SessionInfo Session::info() const {
  const SessionMember& user = m_parts.member.user;
  const bool holds_clinical = m_parts.member.vault_keys.clinical.has_value();

  SessionInfo info;
  info.user.id = user.staff_id;
  info.user.username = user.username;
  info.user.display_name = user.display_name;
  info.user.role = user.role;
  info.user.department = user.department;
  const crypto::PublicKey32 public_key = m_parts.member.signing_key.public_key();
  info.user.key_fingerprint = crypto::format_key_fingerprint(public_key);
  info.demo = m_parts.vault.header.demo;

  Permissions& p = info.permissions;
  // A doctor who doesn't hold the clinical key yet gets no read, write or export permission here,
  // although the role alone would allow all three.
  p.read_clinical = holds_clinical && may(CapabilityKind::ReadClinical);
  if (holds_clinical) {
    for (domain::RecordKind kind : kKindsInOrder) {
      if (may(Capability::write_record(kind))) p.writable_kinds.push_back(kind);
    }
  }
  p.export_records = holds_clinical && may(CapabilityKind::Export);
  p.view_audit = may(CapabilityKind::ViewAudit);
  p.manage_vault = may(CapabilityKind::ManageVault);
  p.grant_clinical_access = may_grant_clinical_access(*this);
  if (p.grant_clinical_access) {
    std::uint64_t waiting = 0;
    for (const auto& [id, entry] : m_parts.replayed.staff) {
      // Removed staff are skipped here because clinical_access_of can answer AwaitingGrant for
      // them too.
      if (!entry.removed_at && clinical_access_of(entry) == ClinicalAccess::AwaitingGrant) {
        ++waiting;
      }
    }
    info.pending_grants = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(waiting, std::numeric_limits<std::uint32_t>::max()));
  }
  info.alerts = m_parts.book.alerts.list();
  return info;
}

Author Session::author_of(const domain::StaffId& id) const {
  Author author;
  author.id = id;
  // The lookup ignores removed_at, so a removed member who is still in the registry keeps a name
  // and role on old records.
  if (auto it = m_parts.replayed.staff.find(id); it != m_parts.replayed.staff.end()) {
    author.display_name = it->second.profile.display_name;
    author.role = it->second.profile.role;
  } else {
    author.display_name.assign(1, '?');  // (a plain "?" trips a false -Wrestrict in g++ 12)
  }
  return author;
}

AppResult<store::AuditRow> Session::append_audit(AuditEntryDraft draft) {
  return hv::app::append_audit_in_transaction(m_parts.vault.store, std::move(draft),
                                              m_parts.vault.device_id, m_parts.member.signing_key,
                                              m_parts.vault.clock->now_ms());
}

void Session::raise_vault_file_damaged() { detail::raise_vault_file_damaged(*this, {}); }

void Session::index_flags(const hv::Uuid& patient_id, const ClinicalFlags& flags) {
  // Changes the index in memory only; storing the sealed flags is a separate step. An unknown
  // patient is passed over silently.
  for (PatientIndexEntry& entry : m_parts.book.patients) {
    if (entry.patient_id == patient_id) {
      entry.flags = flags;
      return;
    }
  }
}

std::vector<StoredRecord> Session::acknowledge_rollback() {
  m_parts.book.alerts.acknowledge(
      {unlock_alert::kVaultRestoreUnconfirmed, unlock_alert::kVaultRolledBack});
  m_parts.book.restore_unconfirmed = false;
  // Hands the evidence over and leaves the list empty, so later witness writes no longer carry it
  // and the caller holds the only copy from the book.
  return std::exchange(m_parts.book.rollback_evidence, {});
}

void Session::witness_audit_head(const store::AuditRow& head, std::vector<json::Value> extra) {
  StoredRecord record = sign_witness_record(
      m_parts.vault.vault_id, m_parts.member.genesis_hash, head.seq, head.entry_hash, head.at_ms,
      m_parts.member.user.staff_id, m_parts.member.signing_key);
  auto value = serialize_witness_record_checked(record);
  // A record that can't be serialised ends the call before anything is changed or written, and the
  // caller is not told.
  if (!value) return;
  // Each write also brings the record before it: after heads 41 and 42, the write for 42 carries
  // 41 in `extra`, and 42 waits to go with the next one.
  for (json::Value& carried : m_parts.book.witness_carry) extra.push_back(std::move(carried));
  m_parts.book.witness_carry.clear();
  m_parts.book.witness_carry.push_back(std::move(*value));
  std::vector<json::Value> evidence;
  evidence.reserve(m_parts.book.rollback_evidence.size());
  // The evidence is copied, not moved, so every write repeats it until acknowledge_rollback
  // empties the list.
  for (const StoredRecord& r : m_parts.book.rollback_evidence) {
    if (auto v = serialize_witness_record_checked(r)) evidence.push_back(std::move(*v));
  }
  spawn_witness_write(m_parts.vault.witness_store, std::move(record), std::move(extra),
                      std::move(evidence));
}

void Session::apply_audit_replay(const std::optional<AuditReplay>& replay) {
  // Without a replay the earlier state stays. With one, all five parts are replaced together,
  // since clinical_access_of compares staff, grants and holders with each other.
  if (!replay) return;
  m_parts.replayed.staff = replay->staff_registry;
  m_parts.replayed.clinical_grants = replay->clinical_grants;
  m_parts.replayed.clinical_holders = replay->clinical_receipts;
  m_parts.replayed.retired_principals = replay->recovery_uses;
  m_parts.replayed.recovery = replay->recovery;
}

// Answers false when the member's own department opens the chart and true when a break-glass grant
// does. A caller that passes no request can use a live grant but never create one.
AppResult<bool> Session::ensure_patient_access(const hv::Uuid& patient_id,
                                               const std::optional<BreakGlassRequest>& request) {
  const SessionMember& user = m_parts.member.user;
  HV_TRY_VOID(require(CapabilityKind::ReadClinical));
  auto patient =
      std::find_if(m_parts.book.patients.begin(), m_parts.book.patients.end(),
                   [&](const PatientIndexEntry& e) { return e.patient_id == patient_id; });
  if (patient == m_parts.book.patients.end()) return hv::fail(AppErrorKind::NotFound);
  // The department counts only when the demographics are verified; otherwise even a patient of the
  // member's own department needs break glass.
  if (user.department && patient->demographics.department == *user.department &&
      patient->demographics_verified) {
    return false;
  }
  const hv::Timestamp now = m_parts.vault.clock->now();
  if (auto grant = m_break_glass.find(patient_id); grant != m_break_glass.end()) {
    // A grant whose expiry equals the current time is already over. While one is live, a new
    // request neither extends it nor adds an audit entry.
    if (grant->second > now) return true;
  }
  if (!request) return hv::fail(AppErrorKind::BreakGlassRequired);
  if (auto checked = check_justification(*request); !checked) return hv::fail(checked.error());

  hv::Timestamp expiry = m_parts.vault.clock->now();
  // Compared by subtraction before the seconds are added, so the expiry can't pass the last
  // calendar second. A clock this late is refused before any audit entry is written.
  if (expiry.secs > kLastCalendarSecond - kBreakGlassSeconds) {
    return hv::fail(AppError::integrity(kClockOutOfRange));
  }
  expiry.secs += kBreakGlassSeconds;

  // The detail reads like "emergency_care: unconscious on arrival", with the justification trimmed
  // as it was when checked.
  std::string detail(break_glass_audit_text(request->reason));
  detail += ": ";
  detail += domain::trim_white_space(request->justification);
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kChartBreakGlass);
  draft.actor_id = user.staff_id;
  draft.patient_id = patient_id;
  draft.detail = std::move(detail);
  // The entry must be committed before the grant exists: if the append fails, the chart stays
  // closed, so no access is given without a trace in the log.
  auto row = append_audit(std::move(draft));
  if (!row) return hv::fail(row.error());
  witness_audit_head(*row);
  // Assigning matters here, because an expired grant may still be in the map and a plain insert
  // would keep its old expiry.
  m_break_glass.insert_or_assign(patient_id, expiry);
  return true;
}

}  // namespace hv::app
