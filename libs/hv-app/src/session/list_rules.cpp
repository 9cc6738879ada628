/*
 * Filters and conversions over lists held in memory, each giving a new vector and leaving its
 * input list alone. Two families stand out. The slot and grant filters match members by id, some
 * on the id's text and some on the parsed id. The new-member functions form a chain: salts are
 * drawn first, slot keys are derived from passphrase and salt in parallel, and the per-entry
 * results are then folded into one list of keys or one error. No state is kept between calls.
 */
#include "session/list_rules.hpp"
#include <hv/base/thread_pool.hpp>
#include "forms/backup_forms.hpp"

#include <cctype>
#include <limits>
#include <utility>

namespace hv::app {

std::vector<store::KeySlot> remove_key_slots_of_staff(
    std::span<const store::KeySlot> slots, const std::optional<domain::StaffId>& member) {
  if (!member) return {slots.begin(), slots.end()};
  const std::string id = domain::format_entity_id(*member);
  std::vector<store::KeySlot> out;
  for (const store::KeySlot& slot : slots) {
    // The comparison is on text, so a slot whose staffId is not a valid id stays in the list here,
    // while the two collecting functions below skip such a slot.
    if (slot.staffId != id) out.push_back(slot);
  }
  return out;
}

std::vector<store::KeyGrant> drop_stale_key_grants(std::span<const store::KeyGrant> grants,
                                                   const std::optional<domain::StaffId>& member) {
  const std::optional<std::string> id =
      member ? std::optional(domain::format_entity_id(*member)) : std::nullopt;
  std::vector<store::KeyGrant> out;
  for (const store::KeyGrant& grant : grants) {
    // keys is a bit set and one matching bit is enough: a grant that carries the clinical key
    // together with the vault key goes as a whole.
    if ((grant.keys & (store::kGrantVaultKey | store::kGrantDemographicsKey)) != 0) continue;
    if (id && grant.recipient == *id) continue;
    out.push_back(grant);
  }
  return out;
}

std::vector<domain::StaffId> collect_slot_staff_ids_except(std::span<const store::KeySlot> slots,
                                                           const domain::StaffId& except) {
  std::vector<domain::StaffId> out;
  for (const store::KeySlot& slot : slots) {
    auto id = domain::parse_staff_id(slot.staffId);
    if (!id || *id == except) continue;
    out.push_back(*id);
  }
  return out;
}

// Joins three sources by staff id: the slots give the candidates and their order, the replayed
// registry gives role and removal, and the replayed grants and receipts show who came by the
// clinical key later. A member with two slots would be listed twice, as nothing here removes
// duplicates.
std::vector<domain::StaffId> collect_clinical_staff_ids(std::span<const store::KeySlot> slots,
                                                        const AuditReplay& replay) {
  std::vector<domain::StaffId> out;
  for (const store::KeySlot& slot : slots) {
    auto id = domain::parse_staff_id(slot.staffId);
    if (!id) continue;
    const auto it = replay.staff_registry.find(*id);
    if (it == replay.staff_registry.end()) continue;
    const ReplayedStaff& m = it->second;
    if (m.removed_at || m.profile.role == domain::Role::Admin) continue;
    const auto granted = replay.clinical_grants.find(*id);
    // A map entry with an empty list counts as no grant, so finding the member in clinical_grants
    // is not enough.
    const bool has_grant = granted != replay.clinical_grants.end() && !granted->second.empty();
    // A member without added_at was enrolled at creation and qualifies with neither receipt nor
    // grant; one added later needs at least one of the two.
    if (!m.added_at || replay.clinical_receipts.contains(*id) || has_grant) out.push_back(*id);
  }
  return out;
}

crypto::Result<std::optional<crypto::SecretKey32>> read_optional_key32(
    std::uint8_t flags, std::span<const std::uint8_t>& rest, std::uint8_t bit) {
  if ((flags & bit) == 0) return std::optional<crypto::SecretKey32>();
  // Must come before first() below, which is undefined when asked for more bytes than the span
  // holds.
  if (rest.size() < crypto::SecretKey32::kSize) {
    return hv::fail(crypto::CryptoErrorKind::InvalidLength);
  }
  HV_TRY(crypto::SecretKey32 key, crypto::load_secret_key(rest.first(crypto::SecretKey32::kSize)));
  // Moves on only once the key is loaded, so a failure leaves rest where it was. Calls for several
  // bits therefore have to follow the order in which the keys were written: with 64 bytes left and
  // two bits set, the first call takes bytes 0 to 31 and the second 32 to 63.
  rest = rest.subspan(crypto::SecretKey32::kSize);
  return std::optional<crypto::SecretKey32>(std::move(key));
}

crypto::Result<std::vector<MemberSalt>> draw_member_salts(
    std::span<const std::optional<std::string_view>> passphrases) {
  std::vector<MemberSalt> out;
  for (std::size_t i = 0; i < passphrases.size(); ++i) {
    if (!passphrases[i]) continue;
    MemberSalt s;
    // The position in the input, not in the output: with passphrases at 0 and 2 only, the result
    // holds members 0 and 2, and the caller can still match each salt to its member.
    s.member = i;
    HV_TRY_VOID(crypto::fill_random_bytes(s.salt));
    out.push_back(s);
  }
  return out;
}

std::vector<crypto::Result<crypto::SecretKey32>> derive_member_slot_keys(
    std::span<const SaltedPassphrase> entries, const crypto::SlotKdf& kdf,
    const crypto::SlotKdfPolicy& policy) {
  // Sized once and never resized while the workers run. Each worker fills only the element of its
  // own index, so no lock is needed, and the optional stands for a result not yet there.
  std::vector<std::optional<crypto::Result<crypto::SecretKey32>>> slots(entries.size());
  auto derive = [&](std::size_t i) {
    slots[i].emplace(crypto::derive_passphrase_key(entries[i].passphrase, entries[i].salt, kdf,
                                                   policy.minimum, policy.maximum));
  };
  {
    // A worker for each entry; what no worker could take is derived here.
    hv::ThreadPool pool(entries.size());
    hv::ThreadPool::Batch batch;
    // i is captured by value because the loop moves on while tasks wait; derive may be captured by
    // reference because it outlives the pool's block.
    for (std::size_t i = 0; i < entries.size(); ++i)
      pool.submit(batch, [&derive, i] { derive(i); });
    // Without this wait the loop below could read an optional that a worker is still filling or
    // has not filled yet. A failed derivation is still a filled element, so dereferencing each one
    // is valid afterwards.
    pool.wait(batch);
  }
  std::vector<crypto::Result<crypto::SecretKey32>> out;
  out.reserve(entries.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

crypto::Result<std::vector<crypto::SecretKey32>> try_collect_secret_keys(
    std::vector<crypto::Result<crypto::SecretKey32>> results) {
  std::vector<crypto::SecretKey32> keys;
  // Reserved in full so that the vector does not grow and move keys already collected to new
  // storage.
  keys.reserve(results.size());
  for (auto& r : results) {
    if (!r) return hv::fail(r.error());  // keys and results are wiped as they go
    keys.push_back(std::move(*r));
  }
  return keys;
}

std::optional<std::vector<AcknowledgedPosition>> decode_acknowledged_records(
    std::span<const AcknowledgedRecord> records) {
  std::vector<AcknowledgedPosition> out;
  out.reserve(records.size());
  for (const AcknowledgedRecord& r : records) {
    auto hash = parse_hex_32(r.entry_hash);
    if (!hash) return std::nullopt;
    out.push_back({r.seq, *hash});
  }
  return out;
}

hv::Result<std::vector<json::Value>, AppError> try_encode_witness_records(
    std::span<const StoredRecord> records) {
  // Running out of memory ends the process (hv/base/result.hpp): no error value for it here.
  std::vector<json::Value> out;
  out.reserve(records.size());
  for (const StoredRecord& r : records) out.push_back(encode_witness_record(r));
  return out;
}

std::vector<VersionContent> version_content_list(std::span<const store::RecordVersionRow> rows) {
  std::vector<VersionContent> out;
  out.reserve(rows.size());
  for (const store::RecordVersionRow& row : rows) {
    out.push_back({hv::Uuid{row.version_id}, version_content_hash(row)});
  }
  return out;
}

std::vector<store::FailedLogin> recent_failed_logins(std::span<const store::FailedLogin> failures,
                                                     std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<store::FailedLogin> out;
  for (const store::FailedLogin& f : failures) {
    // The comparison is made by subtraction because the sum itself could wrap to a small number
    // and end the window at once. A failure at 1000000 gives an end of 1900000: it still counts at
    // 1899999 and no longer at 1900000.
    const std::uint64_t end = f.at_ms > kMax - kLockoutWindowMs ? kMax : f.at_ms + kLockoutWindowMs;
    if (f.at_ms <= now_ms && now_ms < end) out.push_back(f);
  }
  return out;
}

}  // namespace hv::app
