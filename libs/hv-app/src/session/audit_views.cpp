#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/audit_views.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/base/hex.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>
#include "session/audit_rows.hpp"
#include "vault/unlock_alerts.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_damage.hpp"
#include "view_support.hpp"

namespace hv::app {

namespace {

// The demographics of the patients a page names, found in one pass over the
// index (a page names at most 200 patients, the index may hold thousands).
std::map<hv::Uuid, const domain::Demographics*> named_patients(
    const std::vector<store::AuditRow>& rows, const std::vector<PatientIndexEntry>& index) {
  std::map<hv::Uuid, const domain::Demographics*> named;
  for (const store::AuditRow& row : rows) {
    if (row.patient_id) named.emplace(hv::Uuid{*row.patient_id}, nullptr);
  }
  if (named.empty()) return named;
  std::size_t left = named.size();
  for (const PatientIndexEntry& entry : index) {
    auto it = named.find(entry.patient_id);
    if (it == named.end() || it->second != nullptr) continue;
    it->second = &entry.demographics;
    if (--left == 0) break;
  }
  return named;
}

// A failed sign-in is recorded by the next unlock, under the member who
// unlocked; the attempt itself names only the key slot it tried. A slot id
// is derived from the vault id and the user name, so each member of the
// registry (removed ones included) is matched by the slot id of their user
// name. An attempt whose slot matches nobody (or that named no slot) keeps
// no subject: its user name is not one of this vault's.
void name_failed_sign_in_members(std::vector<AuditEntryView>& rows, const StaffRegistry& staff,
                                 const domain::VaultId& vault_id) {
  std::map<std::string, domain::StaffId, std::less<>> by_slot;
  bool derived = false;
  for (AuditEntryView& row : rows) {
    if (row.action != audit_action::kSessionLoginFailed || !row.detail) continue;
    const auto detail = decode_failed_sign_in_detail(std::string_view(*row.detail));
    if (!detail || !detail->slot) continue;
    if (!derived) {
      for (const auto& [id, member] : staff) {
        by_slot.emplace(to_hex(derive_slot_id(vault_id, member.profile.username)), id);
      }
      derived = true;
    }
    const auto it = by_slot.find(*detail->slot);
    if (it != by_slot.end()) row.subject = author_from_registry(staff, it->second);
  }
}

}  // namespace

namespace {

AppResult<Page<AuditEntryView>> audit_page_steps(Session& session,
                                                 std::optional<std::uint64_t> before,
                                                 std::uint32_t limit) {
  HV_TRY_VOID(session.require(CapabilityKind::ViewAudit));
  limit = std::clamp(limit, kAuditPageMinLimit, kAuditPageMaxLimit);

  store::VaultRepo repo(session.db());
  auto rows = repo.select_audit_page_before(before, limit);
  if (!rows) return hv::fail(detail::session_store_failure(session, std::move(rows).error()));
  auto head = repo.select_audit_head();
  if (!head) return hv::fail(detail::session_store_failure(session, std::move(head).error()));

  Page<AuditEntryView> page;
  if (!rows->empty() && rows->size() == limit) page.next_cursor = std::to_string(rows->back().seq);
  const std::uint64_t head_seq = *head ? (*head)->seq : 0;
  page.total = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(head_seq, std::numeric_limits<std::uint32_t>::max()));

  const auto named = named_patients(*rows, session.book().patients);
  const AuditPageState state{
      session.vault().audit_failure,
      session.replayed().staff,
      session.replayed().clinical_holders,
      session.replayed().retired_principals,
      session.replayed().recovery,
      [&named](const hv::Uuid& id) -> const domain::Demographics* {
        auto it = named.find(id);
        return it == named.end() ? nullptr : it->second;
      },
  };
  page.items = build_audit_rows(std::move(*rows), state);
  name_failed_sign_in_members(page.items, session.replayed().staff, session.vault().vault_id);
  return page;
}

}  // namespace

AppResult<Page<AuditEntryView>> audit_page(Session& session, std::optional<std::uint64_t> before,
                                           std::uint32_t limit) {
  return detail::told_damage(session, audit_page_steps(session, before, limit));
}

AppResult<AuditVerification> verify_audit(Session& session) {
  HV_TRY_VOID(session.require(CapabilityKind::ViewAudit));
  // The pages are read ahead on read-only connections opened with the key
  // of the session's own one.
  std::optional<store::DatabaseKey> reader_key;
  if (session.member().vault_keys.vault) {
    if (auto key = derive_database_key(*session.member().vault_keys.vault))
      reader_key.emplace(std::move(*key));
  }
  auto replay =
      reader_key
          ? verify_audit_chain(session.db(), session.member().genesis_hash,
                               machine_verify_options(session.vault().paths.database, *reader_key))
          : verify_audit_chain(session.db(), session.member().genesis_hash);
  if (!replay) return hv::fail(detail::session_store_failure(session, std::move(replay).error()));

  AuditVerification result;
  result.entries_checked = replay->entries_checked;
  std::string detail;
  if (replay->failure) {
    session.set_audit_failure(replay->failure->seq);
    detail = "failed at " + std::to_string(replay->failure->seq);
    result.failure_seq = replay->failure->seq;
    result.failure_reason = replay->failure->reason;
  } else {
    session.set_audit_failure(std::nullopt);
    detail = std::string(kAuditVerifiedOk);
  }
  result.ok = !replay->failure.has_value();

  AuditEntryDraft draft = detail::member_draft(session, audit_action::kAuditVerified);
  draft.detail = std::move(detail);
  auto row =
      append_audit_in_transaction(session.db(), std::move(draft), session.vault().device_id,
                                  session.member().signing_key, session.vault().clock->now_ms());
  if (!row) return hv::fail(detail::session_failure(session, std::move(row).error()));

  // The chain holds; the file's pages are checked too, so that damage where
  // no chain read reaches (an index, a record) is found here rather than by
  // the next backup. A reader connection keeps the session's own out of it;
  // where none can be opened the session's own connection reads the pages.
  std::optional<store::VaultDb> reader;
  if (reader_key) {
    if (auto opened = store::open_vault_db_reader(session.vault().paths.database, *reader_key)) {
      reader.emplace(std::move(*opened));
    }
  }
  auto pages = store::check_cipher_integrity(reader ? *reader : session.db());
  if (!pages) return hv::fail(detail::session_store_failure(session, std::move(pages).error()));
  if (!pages->intact()) {
    // Answered, not refused: the administrator is shown the pages found.
    detail::raise_vault_file_damaged(session, pages->damaged_pages);
    result.ok = false;
    result.file_damaged = true;
    result.damaged_pages.assign(pages->damaged_pages.begin(), pages->damaged_pages.end());
  }
  return result;
}

namespace {

AppResult<SessionInfo> acknowledge_rollback_steps(Session& session) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));
  if (session.book().rollback_evidence.empty() && !session.book().restore_unconfirmed) {
    return hv::fail(AppErrorKind::NotFound);
  }
  auto detail = encode_acknowledgement_detail(session.book().rollback_evidence);
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));

  AuditEntryDraft draft = detail::member_draft(session, audit_action::kVaultRollbackAcknowledged);
  draft.detail = std::move(*detail);
  auto row =
      append_audit_in_transaction(session.db(), std::move(draft), session.vault().device_id,
                                  session.member().signing_key, session.vault().clock->now_ms());
  if (!row) return hv::fail(std::move(row).error());

  const std::vector<StoredRecord> evidence = session.acknowledge_rollback();
  std::vector<json::Value> acknowledged;
  acknowledged.reserve(evidence.size());
  for (const StoredRecord& record : evidence) {
    if (auto value = serialize_witness_record_checked(record)) {
      acknowledged.push_back(std::move(*value));
    }
  }
  session.witness_audit_head(*row, std::move(acknowledged));
  return session.info();
}

}  // namespace

AppResult<SessionInfo> acknowledge_rollback(Session& session) {
  return detail::told_damage(session, acknowledge_rollback_steps(session));
}

}  // namespace hv::app
