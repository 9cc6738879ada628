/*
 * Enrolls staff into the registry built by an audit replay, and derives from the replayed state
 * who has clinical access and which clinical key ids a member may hold. Answers reflect only the
 * entries applied so far, so the chain walk must query them in log order. Removed members stay in
 * the registry, marked by removed_at.
 */
#include <hv/app/audit/replay.hpp>

#include <utility>

namespace hv::app {

std::optional<std::string_view> enroll_staff_in_replay(StaffRegistry& registry,
                                                       ReplayedStaff member) {
  const domain::StaffId id = member.profile.id;
  for (const auto& [known_id, known] : registry) {
    if (known_id == id) return kStaffEnrolledTwice;
    // A removed member's username may be reused, but their id and keys stay taken.
    if (!known.removed_at && known.profile.username == member.profile.username) {
      return kStaffEnrolledTwice;
    }
  }
  // A second pass, so an id or username clash with any member is reported before a key clash.
  for (const auto& [known_id, known] : registry) {
    if (known.signing_key == member.signing_key) return kStaffKeyEnrolledTwice;
    if (member.agreement_key && known.agreement_key &&
        *known.agreement_key == *member.agreement_key) {
      return kStaffKeyEnrolledTwice;
    }
  }
  registry.emplace(id, std::move(member));
  return std::nullopt;
}

bool has_replayed_clinical_access(const AuditReplay& replay, const domain::StaffId& id) {
  const auto it = replay.staff_registry.find(id);
  if (it == replay.staff_registry.end()) return false;
  const ReplayedStaff& m = it->second;
  if (m.removed_at || m.profile.role == domain::Role::Admin) return false;
  // Members without added_at come from the genesis block and need no receipt; one added at entry
  // 40 does.
  return !m.added_at || replay.clinical_receipts.contains(id);
}

std::vector<Hash32> list_granted_clinical_key_ids(const AuditReplay& replay,
                                                  const domain::StaffId& id) {
  std::vector<Hash32> out;
  const auto granted = replay.clinical_grants.find(id);
  if (granted != replay.clinical_grants.end()) out = granted->second;
  if (!replay.clinical_key_id) return out;
  const auto it = replay.staff_registry.find(id);
  if (it == replay.staff_registry.end()) return out;
  const ReplayedStaff& m = it->second;
  if (m.removed_at || m.profile.role == domain::Role::Admin) return out;
  // A grant suffices here, before any receipt: grants {A} with current key B give {A, B}.
  if (!m.added_at || replay.clinical_receipts.contains(id) ||
      granted != replay.clinical_grants.end()) {
    out.push_back(*replay.clinical_key_id);
  }
  return out;
}

}  // namespace hv::app
