/*
 * Turns the answers of the commands into the JSON the page receives. A writer puts one object, key
 * by key, on the json::Writer it is given and calls other writers for the nested parts; the
 * write_value overloads at the end choose the writer for a whole reply by its type. Writers that
 * format a time or a date, or run an encoder whose error counts, return a WriteResult, and
 * HV_TRY_VOID hands a failure straight up. The output is then left unfinished, so a caller has to
 * discard it. Optional values handled here are written null when absent, so their keys stay in
 * place.
 */
#include "hv/shell/payloads.hpp"

#include <hv/app/json_fields.hpp>
#include <hv/app/patient_forms.hpp>
#include <hv/app/record_forms.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/time.hpp>

#include <cmath>

namespace hv::shell {
namespace d = hv::domain;

namespace {

// Works for enums that have a to_text in hv::domain; the enums of other namespaces go through
// their own to_text or a text table.
template <class E>
void enum_text(json::Writer& w, E value) {
  w.string_value(d::to_text(value));
}

// Presence decides, not content: an empty string that is present is written as "" and not as null.
void text_or_null(json::Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.string_value(*v);
  else
    w.null_value();
}

void uuid(json::Writer& w, const hv::Uuid& id) { w.string_value(d::format_entity_id(id)); }

// A time that cannot be formatted is a failure, not a null. Callers have already written the key
// by then, so they must give up the object instead of going on to the next key.
WriteResult instant(json::Writer& w, const hv::Timestamp& t) {
  auto text = json::format_timestamp(t);
  if (!text) return hv::fail(json::custom_error(std::move(text).error()));
  w.string_value(*text);
  return {};
}

// Keeps two cases apart: no time at all is a valid null, while a time that is present but cannot
// be formatted fails the reply.
WriteResult optional_instant(json::Writer& w, const std::optional<hv::Timestamp>& t) {
  if (!t) {
    w.null_value();
    return {};
  }
  return instant(w, *t);
}

// Follows the same rule as instant(): nothing is written for a day that has no text form, and the
// error goes to the caller.
WriteResult date(json::Writer& w, const hv::CivilDate& day) {
  auto text = json::format_civil_date(day);
  if (!text) return hv::fail(json::custom_error(std::move(text).error()));
  w.string_value(*text);
  return {};
}

// A floating-point value: the shortest text that reads back, null when not finite.
void number(json::Writer& w, double v) {
  // JSON has no spelling for NaN or the infinities, so writing one as a number would make the
  // whole reply unreadable.
  if (!std::isfinite(v)) {
    w.null_value();
    return;
  }
  (void)w.double_value(v);
}

void department_or_null(json::Writer& w, const std::optional<d::Department>& dep) {
  if (dep)
    enum_text(w, *dep);
  else
    w.null_value();
}

// Takes writers that return nothing as well as those that return a WriteResult;
// payload_detail::call evens out the two. The first item that fails ends the loop with the array
// still open. An empty vector gives [].
template <class T, class F>
WriteResult list(json::Writer& w, const std::vector<T>& items, F&& write_item) {
  w.begin_array();
  for (const T& item : items) HV_TRY_VOID(payload_detail::call(write_item, w, item));
  w.end_array();
  return {};
}

// Embeds a stored-form encoder that appends a whole object to a buffer of its own.
template <class F>
WriteResult embed(json::Writer& w, F&& encode) {
  // The encoder fills this separate text first, so if it fails, nothing of its half-written object
  // has reached `w`.
  std::string text;
  HV_TRY_VOID(encode(text));
  // The text is already JSON; string_value would quote and escape it into a single string.
  w.raw_value(text);
  return {};
}

// The enum value is the index into these three tables, with no range check at the place of use.
// The texts must stand in the order of the enumerators, and a new enumerator needs its text here,
// or the lookup reads past the end.
constexpr std::string_view kSyncModeTexts[] = {"localOnly", "mesh"};
constexpr std::string_view kTransportKindTexts[] = {"lan", "bluetoothMesh", "cloudRelay"};
constexpr std::string_view kTransportStateTexts[] = {"planned", "disabled", "offline",
                                                     "connected"};

}  // namespace

CodeCatalog builtin_code_catalog() noexcept { return {d::ICD10_CATALOG, d::LOINC_CATALOG}; }

// A fixed answer that reads no state: local mode, three planned transports and nothing waiting.
// The 0 given as the peer count never reaches the page, because serialize_sync_status() writes
// peers for a connected transport only.
SyncStatus make_local_sync_status() {
  SyncStatus s;
  s.mode = SyncMode::LocalOnly;
  for (const TransportKind kind :
       {TransportKind::Lan, TransportKind::BluetoothMesh, TransportKind::CloudRelay})
    s.transports.push_back({kind, {TransportState::Type::Planned, 0}});
  s.pending_outbound = 0;
  return s;
}

// ---- session, staff, vault ---------------------------------------------------------------------

void write_app_info(json::Writer& w, const AppInfo& v) {
  w.begin_object();
  w.key("version");
  w.string_value(v.version);
  w.key("sqlcipherVersion");
  w.string_value(v.sqlcipher_version);
  w.key("cryptoProvider");
  w.string_value(v.crypto_provider);
  w.end_object();
}

void write_demo_account(json::Writer& w, const app::DemoAccount& v) {
  w.begin_object();
  w.key("username");
  w.string_value(v.username);
  w.key("passphrase");
  w.string_value(v.passphrase);
  w.key("displayName");
  w.string_value(v.display_name);
  w.key("role");
  enum_text(w, v.role);
  w.key("department");
  department_or_null(w, v.department);
  w.end_object();
}

// The result of the account list is dropped because write_demo_account returns nothing and so has
// no error to report. If that writer ever gains a failing step, this function must return a
// WriteResult and move to the other macro below.
void write_vault_status(json::Writer& w, const app::VaultStatus& v) {
  w.begin_object();
  w.key("exists");
  w.bool_value(v.exists);
  w.key("demo");
  w.bool_value(v.demo);
  w.key("demoAccounts");
  (void)list(w, v.demo_accounts, write_demo_account);
  w.end_object();
}

void write_session_user(json::Writer& w, const app::SessionUser& v) {
  w.begin_object();
  w.key("id");
  uuid(w, v.id.uuid);
  w.key("username");
  w.string_value(v.username);
  w.key("displayName");
  w.string_value(v.display_name);
  w.key("role");
  enum_text(w, v.role);
  w.key("department");
  department_or_null(w, v.department);
  w.key("keyFingerprint");
  w.string_value(v.key_fingerprint);
  w.end_object();
}

// A user who may write no kind of record gets an empty writableKinds array, not null. The member
// behind the key "export" has a longer name because export is a C++ keyword.
void write_permissions(json::Writer& w, const app::Permissions& v) {
  w.begin_object();
  w.key("readClinical");
  w.bool_value(v.read_clinical);
  w.key("writableKinds");
  w.begin_array();
  for (const d::RecordKind kind : v.writable_kinds) enum_text(w, kind);
  w.end_array();
  w.key("export");
  w.bool_value(v.export_records);
  w.key("viewAudit");
  w.bool_value(v.view_audit);
  w.key("manageVault");
  w.bool_value(v.manage_vault);
  w.key("grantClinicalAccess");
  w.bool_value(v.grant_clinical_access);
  w.end_object();
}

void write_integrity_alert(json::Writer& w, const app::IntegrityAlert& v) {
  w.begin_object();
  w.key("code");
  w.string_value(v.code);
  w.key("detail");
  w.string_value(v.detail);
  w.end_object();
}

// Made of the user, the permissions and the alerts, whose writers all return void. That is why the
// result of the alert list can be dropped here too.
void write_session_info(json::Writer& w, const app::SessionInfo& v) {
  w.begin_object();
  w.key("user");
  write_session_user(w, v.user);
  w.key("demo");
  w.bool_value(v.demo);
  w.key("permissions");
  write_permissions(w, v.permissions);
  w.key("alerts");
  (void)list(w, v.alerts, write_integrity_alert);
  w.key("pendingGrants");
  w.u64_value(v.pending_grants);
  w.end_object();
}

void write_staff_member(json::Writer& w, const app::StaffMember& v) {
  w.begin_object();
  w.key("id");
  uuid(w, v.id.uuid);
  w.key("username");
  w.string_value(v.username);
  w.key("displayName");
  w.string_value(v.display_name);
  w.key("role");
  enum_text(w, v.role);
  w.key("department");
  department_or_null(w, v.department);
  w.key("canSignIn");
  w.bool_value(v.can_sign_in);
  w.key("clinicalAccess");
  // The cast to an index is unchecked, so the table in hv::app must have a text for each value of
  // the enum, in the same order.
  w.string_value(app::kClinicalAccessTexts[static_cast<std::size_t>(v.clinical_access)]);
  w.key("keyFingerprint");
  w.string_value(v.key_fingerprint);
  w.end_object();
}

void write_recovery_status(json::Writer& w, const app::RecoveryStatus& v) {
  w.begin_object();
  w.key("set");
  w.bool_value(v.set);
  w.key("used");
  w.bool_value(v.used);
  w.end_object();
}

// ---- patients, charts, records -------------------------------------------------------------------

WriteResult write_clinical_flags(json::Writer& w, const app::ClinicalFlags& v) {
  // Reuses the stored-form encoder, so a change to that encoder's keys also changes what the page
  // reads.
  return embed(w, [&](std::string& out) { return app::encode_clinical_flags(v, out); });
}

WriteResult write_patient_list_item(json::Writer& w, const app::PatientListItem& v) {
  w.begin_object();
  w.key("id");
  uuid(w, v.id);
  w.key("fullName");
  w.string_value(v.full_name);
  w.key("birthDate");
  // A birth date without a text form fails the item here, with its object still open.
  HV_TRY_VOID(date(w, v.birth_date));
  w.key("age");
  w.i64_value(v.age);
  w.key("sex");
  enum_text(w, v.sex);
  w.key("department");
  enum_text(w, v.department);
  w.key("bloodType");
  text_or_null(w, v.blood_type);
  w.key("flags");
  // Null says that the item carries no flags at all, which differs from a flags object in which
  // none is raised.
  if (v.flags) {
    HV_TRY_VOID(write_clinical_flags(w, *v.flags));
  } else {
    w.null_value();
  }
  w.key("requiresBreakGlass");
  w.bool_value(v.requires_break_glass);
  w.key("demographicsVerified");
  w.bool_value(v.demographics_verified);
  w.end_object();
  return {};
}

WriteResult write_demographics(json::Writer& w, const d::Demographics& v) {
  return embed(w, [&](std::string& out) { return app::encode_demographics(v, out); });
}

// Shared by the chart and the emergency card, so a key added or renamed here changes both replies.
// The demographics are embedded as one object, while name, age and blood type stand beside them as
// keys of the header itself.
WriteResult write_patient_header(json::Writer& w, const app::PatientHeader& v) {
  w.begin_object();
  w.key("id");
  uuid(w, v.id);
  w.key("fullName");
  w.string_value(v.full_name);
  w.key("age");
  w.i64_value(v.age);
  w.key("bloodType");
  text_or_null(w, v.blood_type);
  w.key("demographics");
  HV_TRY_VOID(write_demographics(w, v.demographics));
  w.key("demographicsVerified");
  w.bool_value(v.demographics_verified);
  w.key("recordsIntact");
  w.bool_value(v.records_intact);
  w.end_object();
  return {};
}

void write_author(json::Writer& w, const app::Author& v) {
  w.begin_object();
  w.key("id");
  uuid(w, v.id.uuid);
  w.key("displayName");
  w.string_value(v.display_name);
  // An author without a role still has an id and a name, so only this key turns null and not the
  // whole author.
  w.key("role");
  if (v.role)
    enum_text(w, *v.role);
  else
    w.null_value();
  w.end_object();
}

void write_coding(json::Writer& w, const d::Coding& v) { app::encode_coding(w, v); }

WriteResult write_clinical_record(json::Writer& w, const d::ClinicalRecord& v) {
  // Unlike the embedded encoders, this one works on `w` itself, with no text of its own in
  // between.
  return app::encode_clinical_record(w, v);
}

void serialize_change(json::Writer& w, const d::Change& v) {
  (void)app::encode_record_change(w, v);
}

WriteResult write_record_view(json::Writer& w, const app::RecordView& v) {
  w.begin_object();
  w.key("recordId");
  uuid(w, v.record_id);
  w.key("versionId");
  uuid(w, v.version_id);
  // The kind is derived from the record itself and not kept as a separate field, so the two cannot
  // disagree within a reply.
  w.key("kind");
  w.string_value(d::record_kind_text(v.record));
  w.key("record");
  HV_TRY_VOID(write_clinical_record(w, v.record));
  w.key("status");
  // Indexed by the enum value without a check, like the clinical access text of a staff member.
  w.string_value(app::kRecordStatusTexts[static_cast<std::size_t>(v.status)]);
  w.key("recordedAt");
  HV_TRY_VOID(instant(w, v.recorded_at));
  w.key("firstRecordedAt");
  HV_TRY_VOID(instant(w, v.first_recorded_at));
  w.key("author");
  write_author(w, v.author);
  w.key("versionCount");
  w.u64_value(v.version_count);
  w.key("signatureValid");
  w.bool_value(v.signature_valid);
  w.key("live");
  w.bool_value(v.live);
  w.end_object();
  return {};
}

// Leaves out kind, status, versionCount and live, which a record view has, and adds the change
// that made the version.
WriteResult write_version_view(json::Writer& w, const app::VersionView& v) {
  w.begin_object();
  w.key("versionId");
  uuid(w, v.version_id);
  w.key("change");
  serialize_change(w, v.change);
  w.key("record");
  HV_TRY_VOID(write_clinical_record(w, v.record));
  w.key("recordedAt");
  HV_TRY_VOID(instant(w, v.recorded_at));
  w.key("author");
  write_author(w, v.author);
  w.key("signatureValid");
  w.bool_value(v.signature_valid);
  w.end_object();
  return {};
}

// One record that cannot be written fails the whole chart; it is not skipped, so the page never
// gets a shortened list that looks complete.
WriteResult write_chart(json::Writer& w, const app::Chart& v) {
  w.begin_object();
  w.key("patient");
  HV_TRY_VOID(write_patient_header(w, v.patient));
  w.key("records");
  HV_TRY_VOID(list(w, v.records, write_record_view));
  w.key("breakGlassActive");
  w.bool_value(v.break_glass_active);
  w.end_object();
  return {};
}

void write_emergency_contact(json::Writer& w, const d::EmergencyContact& v) {
  w.begin_object();
  w.key("name");
  w.string_value(v.name);
  w.key("relationship");
  w.string_value(v.relationship);
  w.key("phone");
  w.string_value(v.phone);
  w.end_object();
}

// The four lists and the triage use the same record form as the chart, so the page can read them
// with the same code. An empty list is [], while a missing triage or contact is null.
WriteResult write_emergency_card(json::Writer& w, const app::EmergencyCard& v) {
  w.begin_object();
  w.key("patient");
  HV_TRY_VOID(write_patient_header(w, v.patient));
  w.key("allergies");
  HV_TRY_VOID(list(w, v.allergies, write_record_view));
  w.key("criticalMedications");
  HV_TRY_VOID(list(w, v.critical_medications, write_record_view));
  w.key("activeConditions");
  HV_TRY_VOID(list(w, v.active_conditions, write_record_view));
  w.key("latestVitals");
  HV_TRY_VOID(list(w, v.latest_vitals, write_record_view));
  w.key("triage");
  if (v.triage) {
    HV_TRY_VOID(write_record_view(w, *v.triage));
  } else {
    w.null_value();
  }
  w.key("emergencyContact");
  if (v.emergency_contact)
    write_emergency_contact(w, *v.emergency_contact);
  else
    w.null_value();
  w.key("breakGlassActive");
  w.bool_value(v.break_glass_active);
  w.end_object();
  return {};
}

// ---- audit, summary, catalogue, backup, export -------------------------------------------------

WriteResult write_audit_entry_view(json::Writer& w, const app::AuditEntryView& v) {
  w.begin_object();
  w.key("seq");
  w.u64_value(v.seq);
  w.key("at");
  HV_TRY_VOID(instant(w, v.at));
  w.key("action");
  w.string_value(v.action);
  w.key("actor");
  // Actor, patient and record are tested one by one, so an entry may have one without the others.
  if (v.actor)
    write_author(w, *v.actor);
  else
    w.null_value();
  w.key("patientId");
  if (v.patient_id)
    uuid(w, *v.patient_id);
  else
    w.null_value();
  w.key("patientName");
  text_or_null(w, v.patient_name);
  w.key("recordId");
  if (v.record_id)
    uuid(w, *v.record_id);
  else
    w.null_value();
  w.key("detail");
  text_or_null(w, v.detail);
  w.key("signerFingerprint");
  w.string_value(v.signer_fingerprint);
  w.key("verified");
  w.bool_value(v.verified);
  w.end_object();
  return {};
}

void write_audit_verification(json::Writer& w, const app::AuditVerification& v) {
  w.begin_object();
  w.key("ok");
  w.bool_value(v.ok);
  w.key("entriesChecked");
  w.u64_value(v.entries_checked);
  w.key("failureSeq");
  // The test is for presence and not for zero, so a failure at sequence number 0 is written as 0
  // and null is kept for no number.
  if (v.failure_seq)
    w.u64_value(*v.failure_seq);
  else
    w.null_value();
  w.key("failureReason");
  text_or_null(w, v.failure_reason);
  w.end_object();
}

void write_patient_summary(json::Writer& w, const mock::PatientSummary& v) {
  w.begin_object();
  w.key("engine");
  w.string_value(v.engine);
  w.key("language");
  w.string_value(mock::to_text(v.language));
  w.key("sections");
  w.begin_array();
  // The sections and their items are written inline, three arrays deep with the sources. Each
  // begin needs its end at the same depth, so an early exit from these loops would leave the JSON
  // open.
  for (const mock::SummarySection& section : v.sections) {
    w.begin_object();
    w.key("kind");
    w.string_value(mock::to_text(section.kind));
    w.key("title");
    w.string_value(section.title);
    w.key("items");
    w.begin_array();
    for (const mock::SummaryItem& item : section.items) {
      w.begin_object();
      w.key("text");
      w.string_value(item.text);
      w.key("severity");
      w.string_value(mock::to_text(item.severity));
      w.key("sources");
      w.begin_array();
      // The sources go out as bare ids, without kind or title.
      for (const hv::Uuid& id : item.sources) uuid(w, id);
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("disclaimer");
  w.string_value(v.disclaimer);
  w.end_object();
}

// No step in here can fail. It still returns a WriteResult, which is what HV_RESULT_WRITER expects
// of the writer it wraps.
WriteResult write_code_catalog(json::Writer& w, const CodeCatalog& v) {
  // Writes a range as a two-element array, low first: 3.5 and 5.1 give [3.5,5.1]. A bound that is
  // not finite becomes null through number(), so an open upper end gives [3.5,null] and the array
  // keeps its length.
  const auto range = [&w](const d::ValueRange& r) {
    w.begin_array();
    number(w, r.low);
    number(w, r.high);
    w.end_array();
  };
  w.begin_object();
  w.key("conditions");
  w.begin_array();
  for (const d::CatalogCondition& c : v.conditions) {
    w.begin_object();
    w.key("code");
    w.string_value(c.code);
    w.key("uk");
    w.string_value(c.uk);
    w.key("en");
    w.string_value(c.en);
    w.end_object();
  }
  w.end_array();
  w.key("observations");
  w.begin_array();
  for (const d::CatalogObservation& o : v.observations) {
    w.begin_object();
    w.key("code");
    w.string_value(o.code);
    w.key("uk");
    w.string_value(o.uk);
    w.key("en");
    w.string_value(o.en);
    w.key("unit");
    w.string_value(o.unit);
    w.key("category");
    enum_text(w, o.category);
    w.key("reference");
    // The reference range is optional, the plausible one is not, so a reader has to expect null
    // for the first alone.
    if (o.reference)
      range(*o.reference);
    else
      w.null_value();
    w.key("plausible");
    range(o.plausible);
    w.key("decimals");
    w.u64_value(o.decimals);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return {};
}

WriteResult write_backup_settings(json::Writer& w, const app::BackupSettings& v) {
  w.begin_object();
  w.key("destinations");
  w.begin_array();
  for (const std::string& d : v.destinations) w.string_value(d);
  w.end_array();
  w.key("lastBackupAt");
  // Passes on the failure of a present time that cannot be formatted; a missing time is written
  // null and the object goes on.
  HV_TRY_VOID(optional_instant(w, v.last_backup_at));
  w.key("lastBackupId");
  text_or_null(w, v.last_backup_id);
  w.key("due");
  w.bool_value(v.due);
  w.key("logDamaged");
  w.bool_value(v.log_damaged);
  w.end_object();
  return {};
}

WriteResult write_backup_run_summary(json::Writer& w, const app::BackupRunSummary& v) {
  w.begin_object();
  w.key("at");
  HV_TRY_VOID(instant(w, v.at));
  w.key("stored");
  w.u64_value(v.stored);
  w.key("failed");
  w.begin_array();
  // `stored` is a plain number, but `failed` is a list with the destination and the code of each
  // failure. A run without failures gives an empty list.
  for (const app::DestinationFailure& f : v.failed) {
    w.begin_object();
    w.key("destination");
    w.string_value(f.destination);
    w.key("code");
    w.string_value(f.code);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return {};
}

WriteResult write_backup_status(json::Writer& w, const app::BackupStatus& v) {
  w.begin_object();
  w.key("settings");
  HV_TRY_VOID(write_backup_settings(w, v.settings));
  w.key("running");
  w.bool_value(v.running);
  w.key("lastAttempt");
  // Null stands for no attempt on record, which a summary with 0 stored would not tell.
  if (v.last_attempt) {
    HV_TRY_VOID(write_backup_run_summary(w, *v.last_attempt));
  } else {
    w.null_value();
  }
  w.end_object();
  return {};
}

// Carries the full settings beside the new flag, in the same form as write_backup_status(), so the
// page can replace what it holds without asking again.
WriteResult write_destination_add_result(json::Writer& w, const app::DestinationAddResult& v) {
  w.begin_object();
  w.key("settings");
  HV_TRY_VOID(write_backup_settings(w, v.settings));
  w.key("appendOnly");
  w.bool_value(v.append_only);
  w.end_object();
  return {};
}

WriteResult write_backup_preview(json::Writer& w, const app::BackupPreview& v) {
  w.begin_object();
  w.key("id");
  w.string_value(v.id);
  w.key("createdAt");
  HV_TRY_VOID(instant(w, v.created_at));
  w.key("auditEntries");
  w.u64_value(v.audit_entries);
  w.key("sameVault");
  // Three answers are possible: true, false, and null when it is not known. Folding null into
  // false would lose that difference.
  if (v.same_vault)
    w.bool_value(*v.same_vault);
  else
    w.null_value();
  w.end_object();
  return {};
}

// A save dialog closed without a choice gives {"saved":false,"fileName":null}. That is a normal
// reply and not a command error.
void write_export_result(json::Writer& w, const ExportResult& v) {
  w.begin_object();
  w.key("saved");
  w.bool_value(v.saved);
  w.key("fileName");
  text_or_null(w, v.file_name);
  w.end_object();
}

// settings_json already returns JSON text, so it goes in raw; the shape of this reply is decided
// there.
void write_settings_reply(json::Writer& w, const Settings& v) { w.raw_value(settings_json(v)); }

void serialize_sync_status(json::Writer& w, const SyncStatus& v) {
  w.begin_object();
  w.key("mode");
  w.string_value(kSyncModeTexts[static_cast<std::size_t>(v.mode)]);
  w.key("transports");
  w.begin_array();
  for (const Transport& t : v.transports) {
    w.begin_object();
    w.key("kind");
    w.string_value(kTransportKindTexts[static_cast<std::size_t>(t.kind)]);
    w.key("state");
    w.begin_object();
    w.key("type");
    w.string_value(kTransportStateTexts[static_cast<std::size_t>(t.state.type)]);
    // The one key here that is left out instead of written null: a connected transport gives
    // {"type":"connected","peers":3}, an offline one just {"type":"offline"}.
    if (t.state.type == TransportState::Type::Connected) {
      w.key("peers");
      w.u64_value(t.state.peers);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("pendingOutbound");
  w.u64_value(v.pending_outbound);
  w.end_object();
}

// ---- whole replies -------------------------------------------------------------------------------

#define HV_VOID_WRITER(T, f)                        \
  WriteResult write_value(json::Writer& w, const T& v) { \
    f(w, v);                                        \
    return {};                                      \
  }
// For writers that return a WriteResult. Wrapping such a writer with HV_VOID_WRITER would throw
// its error away and report success for broken output; the reverse mistake does not compile.
#define HV_RESULT_WRITER(T, f) \
  WriteResult write_value(json::Writer& w, const T& v) { return f(w, v); }

// One overload for each reply type, chosen at compile time from the static type of the answer. A
// writer whose return type changes has to change its macro here as well.
HV_VOID_WRITER(AppInfo, write_app_info)
HV_VOID_WRITER(app::VaultStatus, write_vault_status)
HV_VOID_WRITER(app::SessionInfo, write_session_info)
HV_VOID_WRITER(app::StaffMember, write_staff_member)
HV_VOID_WRITER(app::RecoveryStatus, write_recovery_status)
HV_RESULT_WRITER(app::Chart, write_chart)
HV_RESULT_WRITER(app::EmergencyCard, write_emergency_card)
HV_RESULT_WRITER(app::RecordView, write_record_view)
HV_RESULT_WRITER(app::VersionView, write_version_view)
HV_VOID_WRITER(app::AuditVerification, write_audit_verification)
HV_VOID_WRITER(mock::PatientSummary, write_patient_summary)
HV_RESULT_WRITER(CodeCatalog, write_code_catalog)
HV_RESULT_WRITER(app::BackupSettings, write_backup_settings)
HV_RESULT_WRITER(app::BackupStatus, write_backup_status)
HV_RESULT_WRITER(app::BackupRunSummary, write_backup_run_summary)
HV_RESULT_WRITER(app::DestinationAddResult, write_destination_add_result)
HV_RESULT_WRITER(app::BackupPreview, write_backup_preview)
HV_VOID_WRITER(ExportResult, write_export_result)
HV_VOID_WRITER(Settings, write_settings_reply)
HV_VOID_WRITER(SyncStatus, serialize_sync_status)

#undef HV_VOID_WRITER
#undef HV_RESULT_WRITER

WriteResult write_value(json::Writer& w, const app::Page<app::PatientListItem>& v) {
  // Pages are written out by hand because write_page needs the item writer as a third argument,
  // which the macros have no place for.
  return write_page(w, v, write_patient_list_item);
}

WriteResult write_value(json::Writer& w, const app::Page<app::AuditEntryView>& v) {
  return write_page(w, v, write_audit_entry_view);
}

// For a reply that is nothing but a text: the whole document is then one JSON string, with no
// object around it.
WriteResult write_value(json::Writer& w, const std::string& v) {
  w.string_value(v);
  return {};
}

}  // namespace hv::shell
