/*
 * Compares the opened header slot with the database and writes what an unlock leaves behind. When
 * check_header_against_database returns a generation, the slot matched only the pending hash, and
 * complete_pending_slot_commit can finish that change with the number. The two writing functions
 * each open their own immediate transaction and roll it back on failure, so neither may be called
 * inside another one.
 */
#include "vault/unlock.hpp"
#include <hv/app/audit/entry.hpp>

#include <algorithm>

namespace hv::app {

namespace {

// Uppercase digits are refused too. The text is later placed in JSON without escaping, so this
// check keeps quotes and backslashes out.
bool is_slot_id_text(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::mutex& header_lock() noexcept {
  static std::mutex lock;
  return lock;
}

// Success has two forms: empty when the slot matches the registered hash, or the header's
// generation when it matches the pending one. With 7 stored, a header at 8 whose slot has the
// pending hash returns 8.
AppResult<std::optional<std::uint64_t>> check_header_against_database(
    store::VaultDb& db, const SlotId& slot_id, const store::KeySlot& slot,
    std::uint64_t header_generation) {
  store::VaultRepo repo(db);
  auto row = repo.select_slot_registry_row(store::ByteString(slot_id.begin(), slot_id.end()));
  if (!row) return hv::fail(AppError(row.error()));
  if (!*row) return hv::fail(AppError::integrity(unlock_refusal::kSlotNotRegistered));
  auto stored = repo.select_meta_value(store::kMetaHeaderGeneration);
  if (!stored) return hv::fail(AppError(stored.error()));
  const std::optional<std::uint64_t> stored_generation =
      *stored ? store::decode_header_generation(**stored) : std::nullopt;
  if (!stored_generation) return hv::fail(AppError::integrity(unlock_refusal::kMetadataMissing));
  // Only an older header is refused here. One that is ahead goes on to the hash comparison, since
  // an interrupted change can leave the database behind.
  if (header_generation < *stored_generation) {
    return hv::fail(AppError::integrity(unlock_refusal::kHeaderOlder));
  }
  const crypto::Digest32 hash = hash_key_slot(slot);
  if (hash == (*row)->slot_hash) return std::optional<std::uint64_t>{};
  if ((*row)->pending_hash && *(*row)->pending_hash == hash) {
    return std::optional<std::uint64_t>{header_generation};
  }
  return hv::fail(AppError::integrity(unlock_refusal::kSlotStale));
}

store::Result<void> complete_pending_slot_commit(store::VaultDb& db, const SlotId& slot_id,
                                                 std::uint64_t generation) {
  // The promoted hash and the new generation share one transaction, so a failure between them
  // cannot leave one without the other.
  HV_TRY_VOID(db.begin_immediate());
  store::VaultRepo repo(db);
  auto step = [&]() -> store::Result<void> {
    HV_TRY_VOID(repo.promote_pending_slot_hash(store::ByteString(slot_id.begin(), slot_id.end())));
    HV_TRY_VOID(repo.upsert_meta_value(store::kMetaHeaderGeneration,
                                       store::encode_header_generation(generation)));
    return db.commit();
  }();
  if (!step) db.rollback_if_open();
  return step;
}

AppResult<store::Bytes16> read_device_id(store::VaultDb& db) {
  store::VaultRepo repo(db);
  auto value = repo.select_meta_value(store::kMetaDeviceId);
  if (!value) return hv::fail(AppError(value.error()));
  // The length must be checked before the copy below, which fills a fixed array of 16 bytes.
  if (!*value || (*value)->size() != 16) {
    return hv::fail(AppError::integrity(unlock_refusal::kMetadataMissing));
  }
  store::Bytes16 id{};
  std::copy((*value)->begin(), (*value)->end(), id.begin());
  return id;
}

// The entries are appended in a fixed order, with the unlock itself last, and its row is the one
// returned.
store::Result<store::AuditRow> append_unlock_entries(store::VaultDb& db,
                                                     const UnlockEntriesContext& context) {
  HV_TRY_VOID(db.begin_immediate());
  auto append = [&](std::string_view action, std::optional<std::string> detail) {
    AuditEntryDraft draft;
    draft.action = std::string(action);
    draft.actor_id = context.member;
    draft.detail = std::move(detail);
    return audit_append(db, context.device_id, context.signer, context.now_ms, std::move(draft));
  };
  auto body = [&]() -> store::Result<store::AuditRow> {
    if (context.header_from_backup) {
      if (auto r = append(audit_action::kVaultHeaderRecovered, std::nullopt); !r)
        return hv::fail(r.error());
    }
    for (const store::FailedLogin& failed : context.failed_logins) {
      // A failure at 1500 without a usable slot id becomes {"atMs":1500,"slot":null}.
      std::string detail = "{\"atMs\":" + std::to_string(failed.at_ms) + ",\"slot\":";
      if (failed.slot_id && is_slot_id_text(*failed.slot_id)) {
        detail += "\"" + *failed.slot_id + "\"}";
      } else {
        detail += "null}";
      }
      if (auto r = append(audit_action::kSessionLoginFailed, std::move(detail)); !r)
        return hv::fail(r.error());
    }
    for (const IntegrityAlert& alert : context.alerts) {
      if (auto r = append(audit_action::kIntegrityAlert, alert.code); !r)
        return hv::fail(r.error());
    }
    auto unlocked = append(audit_action::kSessionUnlocked, std::nullopt);
    if (!unlocked) return unlocked;
    HV_TRY_VOID(db.commit());
    return unlocked;
  }();
  // One failed append or commit drops the whole batch, so no partial set of entries stays in the
  // log.
  if (!body) db.rollback_if_open();
  return body;
}

}  // namespace hv::app
