/*
 * Sets up an unlocked session over an in-memory database and writes record versions into it, sound
 * or faulty as asked. The constructor draws the keys, fills in the member list and then moves the
 * state into `session`. After that a patient has to be added before any version, because sealing
 * looks up that patient's clinical key. `create` and `next` fill in a Craft and hand it to
 * `craft`, which seals, signs and stores the row. These rows do not pass through the session's own
 * write path, so `craft` also updates the session's clock and its replayed list of logged versions
 * by hand.
 */
#pragma once
// Crafted record rows for the chart and record tests: a signed-in session
// over a real (in-memory) vault database with a few members and patients,
// and a helper that seals, signs and stores record versions the way the
// application would, or with one thing wrong on purpose: a fork, a missing
// parent, an author whose role may not write the kind, a time in the future,
// a signature that does not verify, or no audit entry. The rows go through
// the store and are read back by chart loading, so the validity rules are
// tested on stored rows rather than on hand-made views.

#include <hv/app/audit/entry.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/test_support/session_access.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <hv/app/test_support/clock.hpp>
#include <hv/app/test_support/witness.hpp>
#include <hv/test_support/assert_ok.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::app::records_testing {

using domain::Department;
using domain::RecordKind;
using domain::Role;

inline std::string why(const AppError& e) { return describe(e); }

using TestClock = ::hv::app::test_support::FakeClock;

using NullWitness = ::hv::app::test_support::NoWitness;

// The members of the test vault; `Me` is the signed-in one.
enum class Who : std::uint8_t { Me = 1, Nurse = 2, OtherDoctor = 3, Admin = 4, Stranger = 9 };

// The enum value becomes the last byte, so the id of Nurse ends in 2. Both enroll and craft get
// their ids here, which is what makes a crafted author match an enrolled member.
inline domain::StaffId staff_id(Who who) {
  domain::StaffId id;
  id.uuid.bytes[0] = 0x51;
  id.uuid.bytes[15] = static_cast<std::uint8_t>(who);
  return id;
}

// ---- sample records (valid against the fixed clock) ---------------------------------

inline domain::ClinicalRecord allergy(domain::Criticality criticality = domain::Criticality::High,
                                      std::string substance = "Пеніцилін") {
  domain::Allergy a;
  a.substance = std::move(substance);
  a.category = domain::AllergyCategory::Medication;
  a.reaction = "Кропив'янка";
  a.severity = domain::Severity::Severe;
  a.criticality = criticality;
  // Converts to a ClinicalRecord on return; craft derives the header's kind from what the record
  // holds, so a test does not name the kind separately.
  return a;
}

// Two calls with different `critical` give records that differ in that flag alone.
inline domain::ClinicalRecord medication(bool critical = true) {
  domain::Medication m;
  m.name = "Варфарин";
  m.dose = "5 мг";
  m.route = domain::Route::Oral;
  m.frequency = "щодня";
  m.status = domain::MedicationStatus::Active;
  m.critical = critical;
  m.start = hv::CivilDate{2024, 3, 1};
  return m;
}

inline domain::ClinicalRecord condition() {
  domain::Condition c;
  c.code = domain::Coding{domain::CodeSystem::Icd10, "I10", "Есенціальна (первинна) гіпертензія",
                          "Essential (primary) hypertension"};
  c.clinical_status = domain::ClinicalStatus::Active;
  return c;
}

inline domain::ClinicalRecord note(std::string title = "Огляд") {
  domain::ClinicalNote n;
  n.note_type = domain::NoteType::Progress;
  n.title = std::move(title);
  n.text = "Стан стабільний.";
  return n;
}

// Without `end` the encounter carries no end time. Both times come from the caller; nothing here
// reads a clock.
inline domain::ClinicalRecord encounter(hv::Timestamp start,
                                        std::optional<hv::Timestamp> end = std::nullopt) {
  domain::Encounter e;
  e.encounter_class = domain::EncounterClass::Inpatient;
  e.department = Department::Surgery;
  e.start = start;
  e.end = end;
  e.reason = "Планова операція";
  return e;
}

inline domain::ClinicalRecord triage(domain::TriageCategory category, hv::Timestamp at) {
  domain::TriageAssessment t;
  t.category = category;
  t.chief_complaint = "Біль у грудях";
  // Independent of Craft::recorded_at, so the order of assessment and the order of recording can
  // differ.
  t.assessed_at = at;
  return t;
}

// ---- the vault -----------------------------------------------------------------------

// What one crafted version is made of; the defaults give a sound root
// version by the signed-in doctor, logged like an application write.
struct Craft {
  // Has no drawn default: create fills in a random id and next copies the parent's. Code that
  // builds a Craft directly must set it.
  hv::Uuid record_id;
  // Takes precedence over missing_parent when both are set. Only its version id and signature are
  // read.
  std::optional<store::RecordVersionRow> parent;  // the parent's stored row
  std::optional<hv::Uuid> missing_parent;         // names a parent that is not stored
  // Its variant index is also cast to LoggedChange when the version is logged.
  domain::Change change = domain::Created{};
  domain::ClinicalRecord record = allergy();
  // Selects both the author id in the header and the key that signs, so the two agree for each
  // member, Stranger included.
  Who author = Who::Me;
  // Separate from `hlc`: moving one into the future leaves the other where it was.
  std::optional<hv::Timestamp> recorded_at;  // default: the clock's now
  bool logged = true;                        // audit entry and logged version
  bool bad_signature = false;                // flip a signature byte before storing
  // Goes into the header and also selects the sealing key, so this patient must have been added
  // too.
  std::optional<hv::Uuid> stored_patient;    // store under another patient than given
  // An explicit value does not feed back into m_hlc, so a later version with the default may sort
  // before this one.
  std::optional<HlcTimestamp> hlc;           // default: the next tick of the fixture's clock
};

// Owns the session under test together with its own copies of the keys, so it can seal and open
// rows even when the session itself was given no clinical key.
class RecordsVault {
 public:
  // `role` and `department` describe the signed-in member. With `clinical` false the session gets
  // neither the clinical vault key nor the kind tags.
  explicit RecordsVault(Role role = Role::Doctor,
                        std::optional<Department> department = Department::Surgery,
                        bool clinical = true) {
    auto db_key = store::generate_database_key();
    EXPECT_TRUE(db_key);
    auto db = store::open_memory_db(*db_key);
    EXPECT_TRUE(db);
    m_keys.emplace(Who::Me, std::move(*crypto::generate_signing_key()));
    m_keys.emplace(Who::Nurse, std::move(*crypto::generate_signing_key()));
    m_keys.emplace(Who::OtherDoctor, std::move(*crypto::generate_signing_key()));
    m_keys.emplace(Who::Admin, std::move(*crypto::generate_signing_key()));
    // Stranger gets a signing key but is not enrolled below, so its versions are properly signed
    // by someone the member list does not know.
    m_keys.emplace(Who::Stranger, std::move(*crypto::generate_signing_key()));
    m_clinical_key.emplace(std::move(*crypto::generate_secret_key()));
    m_demographics_key.emplace(std::move(*crypto::generate_secret_key()));

    // The signing key is rebuilt from the seed of Me's key in m_keys, so the session and craft
    // sign as the same member, whose public key enroll records.
    UnlockedVault v(std::move(*crypto::generate_secret_key()),
                    crypto::load_signing_key(m_keys.at(Who::Me).seed()),
                    std::move(*crypto::generate_secret_key()), std::move(*db));
    v.member.user = {"me", "Доктор Я", staff_id(Who::Me), role,
                     role == Role::Admin ? std::nullopt : department};
    v.member.vault_keys.vault = std::move(*crypto::generate_secret_key());
    // A clone, because add_patient still needs the fixture's copy to wrap patient keys after the
    // session is built.
    v.member.vault_keys.demographics = crypto::clone_secret_key(*m_demographics_key);
    if (clinical) {
      v.member.vault_keys.clinical = crypto::clone_secret_key(*m_clinical_key);
      auto tags = derive_record_kind_tags(*m_clinical_key);
      EXPECT_TRUE(tags);
      v.member.kind_tags = *tags;
    }
    // Shared with the fixture: moving `clock` in a test moves the time for the session and for
    // craft alike.
    v.vault.clock = clock;
    v.vault.witness_store = std::make_shared<NullWitness>();
    v.vault.device_id[0] = 0xDE;
    v.vault.vault_id.uuid.bytes[0] = 0x7A;
    enroll(v, Who::Me, role, "Доктор Я", department);
    enroll(v, Who::Nurse, Role::Nurse, "Сестра", Department::Surgery);
    enroll(v, Who::OtherDoctor, Role::Doctor, "Інший лікар", Department::Neurology);
    enroll(v, Who::Admin, Role::Admin, "Адмін", std::nullopt);
    // Comes after the enrolments because `v` is moved from here; later changes go through state().
    session.emplace(std::move(v));
    // Derived again outside the `clinical` branch, since craft needs the tags whether or not the
    // session has them.
    auto tags = derive_record_kind_tags(*m_clinical_key);
    EXPECT_TRUE(tags);
    m_tags = *tags;
  }

  // A reference into the live session, so changes made through it are seen by the code under test.
  UnlockedVault& state() { return session_state(*session); }

  // A patient row under fresh keys, and its index entry.
  hv::Uuid add_patient(Department department = Department::Surgery, bool verified = true,
                       std::string family = "Шевченко") {
    // Draws one key for clinical data and one for demographics. Each is wrapped under the matching
    // vault key, bound to the patient id, the key kind and epoch 1, the same epoch that craft and
    // stored_flags use.
    hv::Uuid id = *domain::generate_random_id();
    crypto::SecretKey32 clinical = std::move(*crypto::generate_patient_key());
    crypto::SecretKey32 demo = std::move(*crypto::generate_patient_key());
    domain::Demographics d;
    d.family_name = std::move(family);
    d.given_name = "Тарас";
    d.birth_date = hv::CivilDate{1980, 5, 4};
    d.department = department;
    store::PatientRow row;
    row.patient_id = id.bytes;
    row.key_epoch = 1;
    auto wrapped_demo = crypto::wrap_patient_key(*m_demographics_key, id.bytes,
                                                 crypto::PatientKeyKind::Demographics, 1, demo);
    auto wrapped_clinical = crypto::wrap_patient_key(*m_clinical_key, id.bytes,
                                                     crypto::PatientKeyKind::Clinical, 1, clinical);
    EXPECT_TRUE(wrapped_demo && wrapped_clinical);
    row.wrapped_demographics_key.assign(wrapped_demo->begin(), wrapped_demo->end());
    row.wrapped_clinical_key.assign(wrapped_clinical->begin(), wrapped_clinical->end());
    auto sealed = seal_demographics(demo, id, 1, d);
    EXPECT_TRUE(sealed);
    row.demographics.assign(sealed->begin(), sealed->end());
    store::VaultRepo repo(state().vault.store);
    EXPECT_TRUE(repo.insert_patient_row(row));
    // The row alone would not be seen by code that reads the session's index, so the entry is
    // added by hand, without clinical flags.
    state().book.patients.push_back(build_patient_index_entry(id, d, verified, std::nullopt));
    // Moved only after wrapping above has used the key. The demographics key is not kept, as no
    // later helper opens demographics.
    m_patient_keys.emplace(id, std::move(clinical));
    return id;
  }

  // Seals, signs and stores one version for `patient` as `c` says; answers
  // the stored row.
  store::RecordVersionRow craft(const hv::Uuid& patient, const Craft& c) {
    const crypto::SigningKey& author = m_keys.at(c.author);
    RecordVersionHeader header;
    header.version_id = *domain::generate_time_ordered_id();
    header.record_id = c.record_id;
    header.patient_id = c.stored_patient.value_or(patient);
    header.author_id = staff_id(c.author);
    // Ticks on each call, even when c.hlc overrides the result, so versions with default times
    // keep advancing.
    m_hlc = tick_hlc(m_hlc, clock->now_ms());
    const HlcTimestamp at = c.hlc.value_or(m_hlc);
    header.hlc_wall_ms = at.wall_ms;
    header.hlc_counter = at.counter;
    header.key_epoch = 1;
    header.kind = domain::record_kind(c.record);
    if (c.parent) {
      // Hashes the signature as stored. For a parent made with bad_signature that is the flipped
      // one, so the link itself still matches.
      header.parent =
          VersionParent{hv::Uuid{c.parent->version_id}, hash_parent_signature(c.parent->signature)};
    } else if (c.missing_parent) {
      // The hash is left at its default, since there is no parent signature to take it from.
      header.parent = VersionParent{*c.missing_parent, store::Bytes32{}};
    }
    // Sealed under the key of the patient in the header. `at` throws if that patient was not added
    // through this fixture.
    auto row = seal_record_version(m_patient_keys.at(header.patient_id), m_tags, author, header,
                                   c.recorded_at.value_or(clock->now()), c.change, c.record);
    EXPECT_TRUE(row) << describe(row.error());
    // One bit changes after signing but before hashing and storing, so the log entry agrees with
    // the stored row and the signature is what fails.
    if (c.bad_signature) row->signature[5] ^= 0x40;
    // Moves the session's clock forward to this row, so that its next write does not start from an
    // older time. A row at or before the newest time leaves the clock alone.
    if (state().book.hlc.newest() < HlcTimestamp{row->hlc_wall_ms, row->hlc_counter}) {
      state().book.hlc = HlcClock({row->hlc_wall_ms, row->hlc_counter});
    }
    if (c.logged) {
      const Hash32 content = version_content_hash(*row);
      AuditEntryDraft draft;
      draft.action = std::string(audit_action::kRecordCreated);
      draft.actor_id = header.author_id;
      draft.patient_id = header.patient_id;
      draft.record_id = header.record_id;
      draft.detail = *encode_change_detail(header.version_id, content);
      // Row and audit entry are stored together. The entry is signed with the session's key even
      // when the version has another author, while actor_id names that author.
      auto stored = insert_version_in_transaction(
          state().vault.store, *row, state().vault.device_id, state().member.signing_key,
          clock->now_ms(), std::move(draft));
      EXPECT_TRUE(stored) << describe(stored.error());
      // The session does not replay the log after this insert, so the same facts are added to its
      // replayed state here. Without them the new version would look unlogged to the session.
      LoggedVersion l;
      // Relies on the alternatives of Change and the values of LoggedChange being in the same
      // order.
      l.change = static_cast<LoggedChange>(c.change.index());
      l.patient_id = header.patient_id;
      l.record_id = header.record_id;
      l.version_id = header.version_id;
      l.author_id = header.author_id;
      l.content_hash = content;
      state().replayed.logged_versions.add(l);
    } else {
      // Stores the bare row: no audit entry, and nothing added to logged_versions.
      store::VaultRepo repo(state().vault.store);
      EXPECT_TRUE(repo.insert_record_version(*row));
    }
    // Returned as stored, including a flipped signature, so it can serve directly as the parent of
    // a next version.
    return *row;
  }

  // A sound root version of a new record.
  store::RecordVersionRow create(const hv::Uuid& patient, domain::ClinicalRecord record,
                                 Who author = Who::Me) {
    Craft c;
    c.record_id = *domain::generate_random_id();
    c.record = std::move(record);
    c.author = author;
    return craft(patient, c);
  }

  // A sound next version of `parent`.
  store::RecordVersionRow next(const hv::Uuid& patient, const store::RecordVersionRow& parent,
                               domain::Change change, domain::ClinicalRecord record,
                               Who author = Who::Me) {
    // Calling this twice with the same parent makes a fork, as nothing here checks for an existing
    // child.
    Craft c;
    c.record_id = hv::Uuid{parent.record_id};
    c.parent = parent;
    c.change = std::move(change);
    c.record = std::move(record);
    c.author = author;
    return craft(patient, c);
  }

  // Reads back through the real chart loading, so the result reflects the stored rows and the
  // session's state.
  AppResult<ChartVersions> chart(const hv::Uuid& patient) {
    return load_patient_chart(*session, patient);
  }

  // The sequence number of the newest entry, or 0 for an empty log. Compare it before and after an
  // action to see whether entries were appended.
  std::uint64_t audit_count() {
    store::VaultRepo repo(state().vault.store);
    auto head = repo.select_audit_head();
    EXPECT_TRUE(head);
    return *head ? (*head)->seq : 0;
  }

  // Counts raw rows, including those that chart loading would judge invalid.
  std::size_t stored_versions(const hv::Uuid& patient) {
    store::VaultRepo repo(state().vault.store);
    auto rows = repo.select_record_versions_by_patient(patient.bytes);
    EXPECT_TRUE(rows);
    return rows->rows.size();
  }

  // The flags stored in the patient's row, opened.
  std::optional<ClinicalFlags> stored_flags(const hv::Uuid& patient) {
    store::VaultRepo repo(state().vault.store);
    auto row = repo.select_patient_row(patient.bytes);
    EXPECT_TRUE(row && *row);
    // No summary stored is an ordinary answer, not a failure; one that does not open fails the
    // test.
    if (!(*row)->clinical_summary) return std::nullopt;
    auto flags =
        open_clinical_flags(m_patient_keys.at(patient), patient, 1, *(*row)->clinical_summary);
    EXPECT_TRUE(flags);
    return *flags;
  }

  // The reference points into the session's patient list, so take it again after adding a patient.
  const PatientIndexEntry& index_entry(const hv::Uuid& patient) {
    for (const PatientIndexEntry& e : state().book.patients) {
      if (e.patient_id == patient) return e;
    }
    ADD_FAILURE() << "patient not in the index";
    return state().book.patients.front();
  }

  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // Optional because the constructor can build the session only once its state is complete.
  std::optional<Session> session;

 private:
  // Needs the member's key in m_keys already, as the public half is stored as the signing key that
  // versions are checked against.
  void enroll(UnlockedVault& v, Who who, Role role, std::string name,
              std::optional<Department> department) {
    ReplayedStaff s;
    s.profile.id = staff_id(who);
    s.profile.username = "member" + std::to_string(static_cast<int>(who));
    s.profile.display_name = std::move(name);
    s.profile.role = role;
    s.profile.department = department;
    s.signing_key = m_keys.at(who).public_key();
    v.replayed.staff.emplace(s.profile.id, s);
  }

  std::map<Who, crypto::SigningKey> m_keys;
  std::optional<crypto::SecretKey32> m_clinical_key;
  std::optional<crypto::SecretKey32> m_demographics_key;
  // Clinical keys by patient, in the clear, for sealing versions and opening flags.
  std::map<hv::Uuid, crypto::SecretKey32> m_patient_keys;
  RecordKindTags m_tags{};
  // The last default tick given out by craft, kept apart from the session's own clock.
  HlcTimestamp m_hlc;
};

}  // namespace hv::app::records_testing
