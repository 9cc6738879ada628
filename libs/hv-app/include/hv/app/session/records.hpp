#pragma once
// Record writes: every creation, amendment and retraction of a clinical
// record stores one new signed, sealed version chained to its predecessor.
// Records are never updated or deleted; a record retracted as entered in
// error accepts no further change.
//
// write_record_version is the one path that stores a version: it ticks the
// session's hybrid logical clock, seals and signs the version, stores it with
// its audit entry in one transaction, then derives the patient's clinical
// flags from the reloaded chart and stores them in a second transaction.
// When storing the flags fails the version stays stored and the write answers
// its view all the same (it succeeded; an error would have the user write the
// record twice); the patient's flags are marked stale in the session and
// stored again at the patient's next write or at lock
// (store_stale_clinical_flags). When the chart cannot be loaded again there
// is no view to answer: the error, with the patient marked. The patient
// index takes the new flags as soon as they are derived, so the list does not
// wait for that.
//
// A change continues the record's chain from its last chained version: the
// parent's id and signature hash both come from that version. A record with
// no chain (no single root) cannot be changed: Invalid "record", "failed
// verification".

#include <hv/app/audit/entry.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/session/chart.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/records.hpp>
#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace hv::app {

inline constexpr std::string_view kWasEnteredInError = "was entered in error";
inline constexpr std::string_view kFailedVerification = "failed verification";
inline constexpr std::string_view kKindCantChange = "kind can't change";

// Stores one new version of a record and answers the record's view after
// the write. The caller has decided role, access and validity.
AppResult<RecordView> write_record_version(Session& session, const hv::Uuid& patient_id,
                                           const hv::Uuid& record_id,
                                           const std::optional<VersionParent>& parent,
                                           const domain::Change& change,
                                           const domain::ClinicalRecord& record,
                                           std::string_view action);

// BEGIN IMMEDIATE, the version row, its audit entry, COMMIT; any failure
// rolls back and stores nothing.
AppResult<void> insert_version_in_transaction(store::VaultDb& db,
                                              const store::RecordVersionRow& row,
                                              const store::Bytes16& device_id,
                                              const crypto::SigningKey& signer, std::uint64_t at_ms,
                                              AuditEntryDraft draft);

// BEGIN IMMEDIATE, the patient's clinical_summary, COMMIT.
AppResult<void> store_clinical_summary(store::VaultDb& db, const hv::Uuid& patient_id,
                                       crypto::ByteView sealed_flags);

// The flags of a loaded chart, from the versions that count: per intact
// record the last of its leading run of valid versions, unless the record
// is retracted.
ClinicalFlags derive_chart_flags(const ChartVersions& chart);

// The three record changes. Each checks role, access and validity in a fixed
// order and stores exactly one version; nothing is stored on a refusal.
AppResult<RecordView> add_record(Session& session, const hv::Uuid& patient_id,
                                 const domain::ClinicalRecord& record);
AppResult<RecordView> amend_record(Session& session, const hv::Uuid& record_id,
                                   const domain::ClinicalRecord& record, std::string_view reason);
AppResult<RecordView> mark_entered_in_error(Session& session, const hv::Uuid& record_id,
                                            std::string_view reason);
// The shared body of the two above; `record` is none for a retraction.
AppResult<RecordView> change_record(Session& session, const hv::Uuid& record_id,
                                    const std::optional<domain::ClinicalRecord>& record,
                                    const domain::Change& change, std::string_view action);

// Derives and stores the flags of every patient marked stale (for the lock).
// Patients stored are unmarked; the first failure is answered after all
// were tried.
AppResult<void> store_stale_clinical_flags(Session& session);

}  // namespace hv::app
