/*
 * Enrols staff members, lists them, and passes the clinical key on to members who wait for it. The
 * staff registry comes from replaying the audit log, while the ability to sign in comes from the
 * header's key slots, and build_staff_view joins the two. Both changing calls follow one path:
 * check the caller and the input, prepare the sealed key material and an audit draft, commit these
 * to the header and log, then update the session. Removed members stay in the registry with
 * removed_at set, so lookups and listings have to pass over them.
 */
#include <hv/app/audit/entry.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/app/session/staff.hpp>
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include "session/file_damage.hpp"
#include "session/header_commit.hpp"
#include "session/passphrase_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

namespace hv::app {

namespace {

// An unknown member and a removed one both give null. The pointer refers into the registry passed
// in, so it must not be used once that registry is replaced.
const ReplayedStaff* find_live(const StaffRegistry& registry, const domain::StaffId& id) {
  const auto it = registry.find(id);
  if (it == registry.end() || it->second.removed_at) return nullptr;
  return &it->second;
}

}  // namespace

StaffMember build_staff_view(const Session& session, const ReplayedStaff& entry) {
  StaffMember view;
  view.id = entry.profile.id;
  view.username = entry.profile.username;
  view.display_name = entry.profile.display_name;
  view.role = entry.profile.role;
  view.department = entry.profile.department;
  // Slots carry the staff id as text, so the id is formatted once here and compared as text. A
  // member in the log without a slot in the header is still listed, with can_sign_in false.
  const std::string id_text = domain::format_entity_id(entry.profile.id);
  const auto& slots = session.vault().header.slots;
  view.can_sign_in = std::any_of(slots.begin(), slots.end(),
                                 [&](const store::KeySlot& s) { return s.staffId == id_text; });
  view.clinical_access = session.clinical_access_of(entry);
  view.key_fingerprint = crypto::format_key_fingerprint(entry.signing_key);
  return view;
}

// Asks two sources: the signed-in member must be a doctor who holds the clinical key, and the
// replayed log must still show that member as live, not an administrator, and granted. A doctor
// whom the latest replay shows as removed is refused although the key is still in the session.
bool may_grant_clinical_access(const Session& session) {
  if (session.member().user.role != domain::Role::Doctor || !session.member().vault_keys.clinical)
    return false;
  const ReplayedStaff* self = find_live(session.replayed().staff, session.member().user.staff_id);
  return self != nullptr && self->profile.role != domain::Role::Admin &&
         session.clinical_access_of(*self) == ClinicalAccess::Granted;
}

AppResult<std::vector<StaffMember>> list_staff(const Session& session) {
  // Either right is enough: administrators need the list to manage staff, and doctors who may
  // grant need it to find a recipient.
  if (!session.may(CapabilityKind::ManageVault) && !may_grant_clinical_access(session)) {
    return hv::fail(AppErrorKind::Forbidden);
  }
  std::vector<StaffMember> members;
  for (const auto& [id, entry] : session.replayed().staff) {
    if (!entry.removed_at) members.push_back(build_staff_view(session, entry));
  }
  // Byte order (char_traits compare as unsigned), a prefix first.
  std::stable_sort(members.begin(), members.end(), [](const StaffMember& a, const StaffMember& b) {
    // Upper case sorts before lower case, so "Zoe" comes before "adam". Members with equal display
    // names keep the registry's order, because the sort is stable.
    return std::string_view(a.display_name) < std::string_view(b.display_name);
  });
  return members;
}

namespace {

// Everything up to commit_header_for_new_member only checks input or prepares values in memory, so
// a refusal before that call leaves the header and the log as they were. The session's registry
// gets the member after the commit.
AppResult<StaffMember> add_staff_steps(Session& session, const domain::NewMember& member,
                                       std::string_view passphrase) {
  HV_TRY_VOID(session.require(CapabilityKind::ManageVault));

  auto new_id = domain::generate_random_id();
  if (!new_id) return hv::fail(AppError(crypto::CryptoErrorKind::RandomnessUnavailable));
  const domain::StaffId staff_id{*new_id};

  // Normalised before any other use, because the profile, the passphrase policy, the duplicate
  // check and the slot id must all work from one spelling. With the raw text, two spellings of one
  // name could pass the duplicate check.
  auto username = domain::normalize_username(member.username);
  if (!username) return hv::fail(AppError::invalid(username.error()));
  domain::StaffProfile profile;
  profile.id = staff_id;
  profile.username = *username;
  profile.display_name = member.display_name;
  profile.role = member.role;
  profile.department = member.department;
  if (auto checked = domain::check_staff_profile(profile); !checked) {
    return hv::fail(AppError::invalid(checked.error()));
  }
  if (auto checked = check_passphrase_policy(passphrase, profile.username); !checked) {
    return hv::fail(AppError::invalid(checked.error()));
  }
  // Only live members block a name, so the username of a removed member can be given out again.
  // The comparison is exact, since the new name is already normalised.
  for (const auto& [id, entry] : session.replayed().staff) {
    if (!entry.removed_at && entry.profile.username == profile.username) {
      return hv::fail(AppError::invalid(header_commit_refusal::kUsernameField,
                                        header_commit_refusal::kUsernameTaken));
    }
  }

  HV_TRY(crypto::SigningKey signing, crypto::generate_signing_key());
  HV_TRY(crypto::SecretKey32 agreement, crypto::generate_agreement_secret());
  // Each new slot draws its own salt, so two members with the same passphrase get different slot
  // keys. Salt and costs are stored in the slot below, because the key cannot be derived from the
  // passphrase again without them.
  std::array<std::uint8_t, crypto::kPassphraseSaltSize> salt{};
  if (auto drawn = crypto::fill_random_bytes(salt); !drawn) {
    return hv::fail(AppError(drawn.error()));
  }
  const crypto::SlotKdf kdf = session.vault().kdf_policy.default_kdf;
  HV_TRY(crypto::SecretKey32 slot_key,
         crypto::derive_passphrase_key(passphrase, salt, kdf, session.vault().kdf_policy.minimum,
                                       session.vault().kdf_policy.maximum));

  // Depends on the vault and the username, not on the random staff id drawn above.
  const SlotId slot_id = derive_slot_id(session.vault().vault_id, profile.username);
  // Both public keys must be taken now: the private keys are moved into the slot's plaintext
  // below, and the enrolment detail and registry entry still need the public halves.
  const crypto::PublicKey32 signing_public = signing.public_key();
  const crypto::PublicKey32 agreement_public = crypto::compute_agreement_public_key(agreement);
  const KeySlotContext context{session.vault().vault_id, staff_id, slot_id, kdf,
                               session.vault().header.demo};
  store::KeySlot slot;
  {
    // The inner block ends the life of the plaintext, with its key copies and private keys, as
    // soon as it is sealed. Keys are cloned because the session goes on using its own. The new
    // member gets the vault key and, if the caller holds it, the demographics key; the clinical
    // key is not copied here and takes a later grant_clinical_access.
    KeySlotPlaintext plain{crypto::clone_secret_key(*session.member().vault_keys.vault),
                           std::nullopt,
                           std::nullopt,
                           std::move(signing),
                           std::move(agreement),
                           session.member().genesis_hash,
                           0,
                           {}};
    if (session.member().vault_keys.demographics) {
      plain.demographics_key = crypto::clone_secret_key(*session.member().vault_keys.demographics);
    }
    HV_TRY(crypto::Envelope sealed, seal_key_slot(slot_key, context, plain));
    slot.sealed = std::move(sealed);
  }
  slot.slotId = to_hex(slot_id);
  slot.staffId = domain::format_entity_id(staff_id);
  slot.kdf = kdf;
  slot.salt.assign(salt.begin(), salt.end());
  // Taken once all five slot fields are filled, and before the slot is moved into NewMemberSlot.
  const crypto::Digest32 slot_hash = hash_key_slot(slot);

  // The log gets the profile and the public keys in hex; the private keys exist only inside the
  // sealed slot.
  auto detail = encode_enrollment_detail(
      EnrollmentDetail{profile, to_hex(signing_public), to_hex(agreement_public)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kStaffAdded);
  draft.actor_id = session.member().user.staff_id;
  draft.detail = std::move(*detail);

  std::optional<AuditReplay> fresh;
  auto committed = commit_header_for_new_member(
      session, NewMemberSlot{std::move(slot), profile, slot_id, slot_hash, staff_id}, fresh,
      std::move(draft));
  // The freshly replayed registry is taken up whatever the commit's outcome.
  session.apply_audit_replay(fresh);
  if (!committed) return hv::fail(std::move(committed).error());
  // The row's seq is needed for the registry entry below, so a result without a row cannot be
  // carried further.
  if (!*committed) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  const store::AuditRow& row = **committed;

  ReplayedStaff entry;
  // Must be set: holds_clinical_access in staff removal reads an empty added_at as enrolled at the
  // vault's creation, and would count this member as a holder of clinical access. With a row of
  // seq 42, added_at is 42.
  entry.added_at = row.seq;
  entry.profile = profile;
  entry.signing_key = signing_public;
  entry.agreement_key = agreement_public;
  // Built before the entry is moved into the session, and after the commit because it looks
  // through the session's header slots.
  StaffMember view = build_staff_view(session, entry);
  if (auto refused = session.enroll_staff(std::move(entry))) {
    return hv::fail(AppError::integrity(*refused));
  }
  session.witness_audit_head(row);
  return view;
}

}  // namespace

AppResult<StaffMember> add_staff(Session& session, const domain::NewMember& member,
                                 std::string_view passphrase) {
  return detail::told_damage(session, add_staff_steps(session, member, passphrase));
}

namespace {

AppResult<StaffMember> grant_clinical_access_steps(Session& session,
                                                   const domain::StaffId& recipient) {
  if (!may_grant_clinical_access(session)) return hv::fail(AppErrorKind::Forbidden);
  const ReplayedStaff* entry = find_live(session.replayed().staff, recipient);
  if (entry == nullptr) return hv::fail(AppErrorKind::NotFound);
  // Granting to oneself is refused, and so is any state but AwaitingGrant, which also covers a
  // member who already has access.
  if (recipient == session.member().user.staff_id ||
      session.clinical_access_of(*entry) != ClinicalAccess::AwaitingGrant) {
    return hv::fail(AppError::invalid(kStaffField, kNotAwaitingClinicalAccess));
  }
  // The registry holds the agreement key as an optional, and without it there is nothing to seal
  // the grant to.
  if (!entry->agreement_key) return hv::fail(AppError::integrity(kNoKeyToGrantTo));

  // Sealed with the recipient's public agreement key, so the recipient's passphrase is not needed
  // and the recipient need not be present.
  HV_TRY(
      store::KeyGrant grant,
      seal_clinical_grant(session.vault().vault_id, session.member().genesis_hash, recipient.uuid,
                          *entry->agreement_key, *session.member().vault_keys.clinical));
  // The log records an id derived from the clinical key, never the key itself. The same id goes to
  // the session through add_clinical_grant, so log and session name the same key.
  HV_TRY(const crypto::Digest32 key_id, derive_key_id(*session.member().vault_keys.clinical));
  auto detail = encode_key_granted_detail(KeyGrantedDetail{recipient, to_hex(key_id)});
  if (!detail) return hv::fail(AppError::integrity(kCannotEncodeAuditDetail));
  AuditEntryDraft draft;
  draft.action = std::string(audit_action::kStaffKeyGranted);
  draft.actor_id = session.member().user.staff_id;
  draft.detail = std::move(*detail);

  std::optional<AuditReplay> fresh;
  auto committed = commit_header_for_grant(session, std::move(grant), fresh, std::move(draft));
  if (!committed) return hv::fail(std::move(committed).error());
  session.apply_audit_replay(fresh);
  session.add_clinical_grant(recipient, key_id);
  if (*committed) session.witness_audit_head(**committed);
  // Looked up again because applying the replay can replace the registry that the earlier entry
  // pointer refers into. The view also has to show the access after the grant.
  const auto after = session.replayed().staff.find(recipient);
  if (after == session.replayed().staff.end()) return hv::fail(AppErrorKind::NotFound);
  return build_staff_view(session, after->second);
}

}  // namespace

AppResult<StaffMember> grant_clinical_access(Session& session, const domain::StaffId& recipient) {
  return detail::told_damage(session, grant_clinical_access_steps(session, recipient));
}

}  // namespace hv::app
