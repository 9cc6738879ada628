#include "chart_opening.hpp"
#include "view_support.hpp"

#include <hv/app/session/clinical_flags.hpp>
#include <hv/app/session/records.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/app/session/version_hashes.hpp>
#include <hv/app/vault/patient_blobs.hpp>
#include <hv/base/fault.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/validation.hpp>
#include "session/file_damage.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

namespace hv::app {

namespace {

AppError id_failure(domain::IdGenerationError e) {
  if (e == domain::IdGenerationError::ClockOutOfRange) {
    return AppError::integrity(kClockOutOfRange);
  }
  return AppError(crypto::CryptoErrorKind::RandomnessUnavailable);
}

AppError injected(int e) {
  return AppError::storage(store::StoreError::io(std::error_code(e, std::generic_category())));
}

// Derives the patient's flags from the chart and stores them sealed; the
// index entry takes the new flags as soon as they are known.
AppResult<void> store_chart_flags(Session& session, const hv::Uuid& patient_id,
                                  const PatientChartKey& key, const ChartVersions& chart) {
  const ClinicalFlags flags = derive_chart_flags(chart);
  session.index_flags(patient_id, flags);
  HV_TRY(const crypto::Bytes sealed,
         seal_clinical_flags(key.key, patient_id, key.key_epoch, flags));
  HV_TRY_VOID(store_clinical_summary(session.db(), patient_id, sealed));
  return {};
}

// The same from a fresh chart.
AppResult<void> refresh_clinical_flags(Session& session, const hv::Uuid& patient_id,
                                       const PatientChartKey& key) {
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id, key));
  return store_chart_flags(session, patient_id, key, chart);
}

// The version and its audit entry in one transaction; `after_version` runs
// inside it once the version is written (before its entry, which changes no
// version row), and whatever it does cannot fail the transaction.
AppResult<void> insert_version_then(store::VaultDb& db, const store::RecordVersionRow& row,
                                    const store::Bytes16& device_id,
                                    const crypto::SigningKey& signer, std::uint64_t at_ms,
                                    AuditEntryDraft draft,
                                    const std::function<void()>& after_version) {
  if (auto begun = db.begin_immediate(); !begun) {
    return hv::fail(AppError::storage(std::move(begun).error()));
  }
  auto fail = [&db](store::StoreError e) -> AppResult<void> {
    db.rollback_if_open();
    return hv::fail(AppError::storage(std::move(e)));
  };
  store::VaultRepo repo(db);
  if (auto inserted = repo.insert_record_version(row); !inserted) {
    return fail(std::move(inserted).error());
  }
  if (after_version) after_version();
  if (const int e = hv::fault_point("session.record.audit")) {
    return fail(store::StoreError::io(std::error_code(e, std::generic_category())));
  }
  if (auto appended = audit_append(db, device_id, signer, at_ms, std::move(draft)); !appended) {
    return fail(std::move(appended).error());
  }
  if (auto committed = db.commit(); !committed) return fail(std::move(committed).error());
  return {};
}

}  // namespace

AppResult<void> insert_version_in_transaction(store::VaultDb& db,
                                              const store::RecordVersionRow& row,
                                              const store::Bytes16& device_id,
                                              const crypto::SigningKey& signer, std::uint64_t at_ms,
                                              AuditEntryDraft draft) {
  return insert_version_then(db, row, device_id, signer, at_ms, std::move(draft), {});
}

AppResult<void> store_clinical_summary(store::VaultDb& db, const hv::Uuid& patient_id,
                                       crypto::ByteView sealed_flags) {
  if (const int e = hv::fault_point("session.flags.store")) return hv::fail(injected(e));
  if (auto begun = db.begin_immediate(); !begun) {
    return hv::fail(AppError::storage(std::move(begun).error()));
  }
  store::VaultRepo repo(db);
  auto updated = repo.update_patient_summary(
      patient_id.bytes, store::ByteString(sealed_flags.begin(), sealed_flags.end()));
  if (!updated) {
    db.rollback_if_open();
    return hv::fail(AppError::storage(std::move(updated).error()));
  }
  if (auto committed = db.commit(); !committed) {
    db.rollback_if_open();
    return hv::fail(AppError::storage(std::move(committed).error()));
  }
  return {};
}

ClinicalFlags derive_chart_flags(const ChartVersions& chart) {
  std::vector<FlagVersion> counted;
  for (const RecordVersions& r : chart.records) {
    // The versions that count are those a summary or an export shows.
    const ChartVersion* counts = find_exportable_version(r);
    if (counts == nullptr) continue;
    counted.push_back(FlagVersion{&counts->version.record, counts->version.recorded_at});
  }
  return derive_clinical_flags(counted);
}

namespace {

AppResult<RecordView> write_record_version_steps(Session& session, const hv::Uuid& patient_id,
                                                 const hv::Uuid& record_id,
                                                 const std::optional<VersionParent>& parent,
                                                 const domain::Change& change,
                                                 const domain::ClinicalRecord& record,
                                                 std::string_view action) {
  if (!session.member().kind_tags) return hv::fail(AppErrorKind::Forbidden);
  HV_TRY(const PatientChartKey key, load_patient_row(session, patient_id));

  const hv::Timestamp recorded_at = session.vault().clock->now();
  const std::uint64_t ms = session.vault().clock->now_ms();
  const HlcTimestamp hlc = session.hlc().tick(ms);  // stays even when the write fails below

  auto version_id = domain::generate_time_ordered_id();
  if (!version_id) return hv::fail(id_failure(version_id.error()));

  RecordVersionHeader header;
  header.version_id = *version_id;
  header.record_id = record_id;
  header.patient_id = patient_id;
  header.author_id = session.member().user.staff_id;
  header.hlc_wall_ms = hlc.wall_ms;
  header.hlc_counter = hlc.counter;
  header.key_epoch = key.key_epoch;
  header.kind = domain::record_kind(record);
  header.parent = parent;
  HV_TRY(const store::RecordVersionRow row,
         seal_record_version(key.key, *session.member().kind_tags, session.member().signing_key,
                             header, recorded_at, change, record));
  const Hash32 content = version_content_hash(row);
  HV_TRY(std::string detail, encode_change_detail(header.version_id, content));

  AuditEntryDraft draft;
  draft.action = std::string(action);
  draft.actor_id = session.member().user.staff_id;
  draft.patient_id = patient_id;
  draft.record_id = record_id;
  draft.detail = std::move(detail);
  const std::uint64_t at_ms = session.vault().clock->now_ms();
  // The chart the write reloads is the patient's rows as this transaction
  // commits them: they are read inside it, once the new version is written
  // (no other writer can come in between, "BEGIN IMMEDIATE" holds the write
  // lock; the audit entry changes no version row), and opened and checked
  // on the chart's workers while the entry is signed and written and the
  // commit is flushed. When that read fails the chart is loaded after the
  // commit.
  std::unique_ptr<detail::ChartOpening> opening;
  const auto read_chart_rows = [&] {
    auto listed =
        store::VaultRepo(session.db()).select_record_versions_by_patient(patient_id.bytes);
    if (listed) opening = std::make_unique<detail::ChartOpening>(session, key, std::move(*listed));
  };
  HV_TRY_VOID(insert_version_then(session.db(), row, session.vault().device_id,
                                  session.member().signing_key, at_ms, std::move(draft),
                                  read_chart_rows));

  LoggedVersion logged;
  logged.change = static_cast<LoggedChange>(change.index());
  logged.patient_id = patient_id;
  logged.record_id = record_id;
  logged.version_id = header.version_id;
  logged.author_id = session.member().user.staff_id;
  logged.content_hash = content;
  session.add_logged_version(logged);

  // Second step: the flags. The version stays stored whatever happens here.
  auto chart = opening ? AppResult<ChartVersions>(opening->finish(session, patient_id))
                       : load_patient_chart(session, patient_id, key);
  if (!chart) {
    session.mark_flags_stale(patient_id);
    return hv::fail(std::move(chart).error());
  }
  // The version and its entry are committed: a failure to store the flags
  // leaves the patient marked, and the flags are stored at the patient's next
  // write or at lock. The write itself succeeded and answers its view (an
  // error here would have the user write the record a second time).
  if (store_chart_flags(session, patient_id, key, *chart)) {
    session.flags_stored(patient_id);
  } else {
    session.mark_flags_stale(patient_id);
  }

  const RecordVersions* written = find_chart_record(*chart, record_id);
  if (written == nullptr) return hv::fail(AppErrorKind::NotFound);
  auto view = current_record_view(session, *written);
  if (!view) return hv::fail(AppErrorKind::NotFound);
  return std::move(*view);
}

}  // namespace

AppResult<RecordView> write_record_version(Session& session, const hv::Uuid& patient_id,
                                           const hv::Uuid& record_id,
                                           const std::optional<VersionParent>& parent,
                                           const domain::Change& change,
                                           const domain::ClinicalRecord& record,
                                           std::string_view action) {
  return detail::told_damage(session, write_record_version_steps(session, patient_id, record_id,
                                                                 parent, change, record, action));
}

AppResult<RecordView> add_record(Session& session, const hv::Uuid& patient_id,
                                 const domain::ClinicalRecord& record) {
  HV_TRY_VOID(session.require(Capability::write_record(domain::record_kind(record))));
  HV_TRY(const bool via_break_glass, session.ensure_patient_access(patient_id, std::nullopt));
  (void)via_break_glass;
  const hv::Timestamp now = session.vault().clock->now();
  if (auto valid = domain::validate_record(record, now, session.vault().clock->local_date(now));
      !valid) {
    return hv::fail(AppError::invalid(valid.error()));
  }
  auto record_id = domain::generate_random_id();
  if (!record_id) return hv::fail(id_failure(record_id.error()));
  return write_record_version(session, patient_id, *record_id, std::nullopt, domain::Created{},
                              record, audit_action::kRecordCreated);
}

AppResult<RecordView> amend_record(Session& session, const hv::Uuid& record_id,
                                   const domain::ClinicalRecord& record, std::string_view reason) {
  const domain::Change change = domain::Amended{std::string(reason)};
  if (auto valid = domain::validate_change(change); !valid) {
    return hv::fail(AppError::invalid(valid.error()));
  }
  const Clock& clock = *session.vault().clock;
  const hv::Timestamp now = clock.now();
  if (auto valid = domain::validate_record(record, now, clock.local_date(now)); !valid) {
    return hv::fail(AppError::invalid(valid.error()));
  }
  return change_record(session, record_id, record, change, audit_action::kRecordAmended);
}

AppResult<RecordView> mark_entered_in_error(Session& session, const hv::Uuid& record_id,
                                            std::string_view reason) {
  const domain::Change change = domain::EnteredInError{std::string(reason)};
  if (auto valid = domain::validate_change(change); !valid) {
    return hv::fail(AppError::invalid(valid.error()));
  }
  return change_record(session, record_id, std::nullopt, change,
                       audit_action::kRecordEnteredInError);
}

AppResult<RecordView> change_record(Session& session, const hv::Uuid& record_id,
                                    const std::optional<domain::ClinicalRecord>& record,
                                    const domain::Change& change, std::string_view action) {
  HV_TRY(const hv::Uuid patient_id, find_record_patient(session, record_id));
  HV_TRY(const bool via_break_glass, session.ensure_patient_access(patient_id, std::nullopt));
  (void)via_break_glass;
  HV_TRY(const ChartVersions chart, load_patient_chart(session, patient_id));
  const RecordVersions* found = find_chart_record(chart, record_id);
  if (found == nullptr || found->versions.empty()) return hv::fail(AppErrorKind::NotFound);

  // Without a chain there is no version to continue from: neither an
  // amendment nor a retraction can be linked to the record.
  if (found->chain_length == 0 || found->chain_length > found->versions.size()) {
    return hv::fail(AppError::invalid("record", kFailedVerification));
  }
  const ChartVersion& last = found->versions[found->chain_length - 1];
  if (is_entered_in_error(last.version.change)) {
    return hv::fail(AppError::invalid("record", kWasEnteredInError));
  }
  const bool all_valid = std::all_of(found->versions.begin(), found->versions.end(),
                                     [](const ChartVersion& v) { return v.valid; });
  if (record && !(found->intact && all_valid)) {
    return hv::fail(AppError::invalid("record", kFailedVerification));
  }
  const domain::RecordKind last_kind = domain::record_kind(last.version.record);
  HV_TRY_VOID(session.require(Capability::write_record(last_kind)));
  const domain::ClinicalRecord& next = record ? *record : last.version.record;
  if (domain::record_kind(next) != last_kind) {
    return hv::fail(AppError::invalid("record", kKindCantChange));
  }
  // The parent's id and hash come from the same version: the last chained
  // one (the record's head signature may be a left-over version's).
  const VersionParent parent{last.version.version_id, hash_parent_signature(last.signature)};
  return write_record_version(session, patient_id, record_id, parent, change, next, action);
}

AppResult<void> store_stale_clinical_flags(Session& session) {
  std::optional<AppError> first;
  const std::vector<hv::Uuid> stale(session.book().stale_flags.begin(),
                                    session.book().stale_flags.end());
  for (const hv::Uuid& patient_id : stale) {
    auto key = load_patient_row(session, patient_id);
    AppResult<void> stored = key ? refresh_clinical_flags(session, patient_id, *key)
                                 : AppResult<void>(hv::fail(std::move(key).error()));
    if (stored) {
      session.flags_stored(patient_id);
    } else if (!first) {
      first = std::move(stored).error();
    }
  }
  if (first) return hv::fail(std::move(*first));
  return {};
}

}  // namespace hv::app
