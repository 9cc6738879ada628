/*
 * Turns the shell's reply values into JSON. Each table pairs a key with a codec and a pointer to a
 * member, and json::write_form writes an object from it. Tables nest through FormCodec, so a table
 * has to stand above those that use it. The named functions apply a table, or an encoder from app,
 * to one value, and the write_value overloads at the end give whole replies one common name.
 * Output goes into the caller's json::Writer; a function that can fail returns WriteResult, and
 * one that returns void must hold only members that cannot fail.
 */
#include "hv/shell/payloads.hpp"

#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/forms/record_forms.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/time.hpp>

#include <cmath>

namespace hv::shell {
namespace d = hv::domain;

namespace {

using app::EnumCodec;
using app::UuidCodec;
using json::BoolCodec;
using json::field;
using json::FormCodec;
using json::ListCodec;
using json::OptionalCodec;
using json::TextCodec;
using json::U64Codec;
// Every table below is built with this policy on unknown keys. It concerns reading, and the tables
// are only written from here.
constexpr auto kReply = json::UnknownKeys::Reject;

// ---- codecs of the reply members ----------------------------------------------------------------

using StaffIdCodec = app::IdCodec<d::StaffId>;
using OptionalText = OptionalCodec<TextCodec>;
using OptionalDepartment = OptionalCodec<EnumCodec<d::Department>>;
using InstantCodec = json::TimestampCodec;

// Like the other codecs here, a type with a static write that field<> can name. It always reports
// success, so a table that uses it, as for an age, gains no error path from it.
struct I64Codec {
  static WriteResult write(json::Writer& w, std::int64_t v) {
    w.i64_value(v);
    return {};
  }
};

// A floating-point value: the shortest text that reads back, null when not finite.
struct NumberCodec {
  static WriteResult write(json::Writer& w, double v) {
    // JSON has no text for NaN or infinity, so null stands in for them and the reply stays valid.
    // A reader must therefore accept null wherever this codec is used.
    if (!std::isfinite(v)) {
      w.null_value();
      return {};
    }
    return w.double_value(v);
  }
};

// An enumeration by its position in a table of texts.
template <const auto& kTexts>
struct TextOfCodec {
  // E comes from the member's type, so one codec serves unrelated enumerations. The index is not
  // range-checked: the enumerators must count up from 0 in the order of the table, and a new one
  // needs its text at the same position.
  template <class E>
  static WriteResult write(json::Writer& w, E value) {
    // With kSyncModeTexts, value 0 writes "localOnly" and value 1 writes "mesh".
    w.string_value(kTexts[static_cast<std::size_t>(value)]);
    return {};
  }
};

// The summary's enumerations, by their own texts.
struct MockTextCodec {
  // The to_text overload is picked at compile time from the member's type, which lets severity,
  // section kind and language share this codec without a table of texts here.
  template <class E>
  static WriteResult write(json::Writer& w, E value) {
    w.string_value(app::to_text(value));
    return {};
  }
};

// A stored form whose encoder appends a whole object to a buffer of its own.
template <auto kEncode>
struct EmbeddedCodec {
  // Bridges encoders that fill a std::string into a form that writes through json::Writer. The
  // encoder is a template argument, so each alias below is a distinct codec with no state.
  template <class T>
  static WriteResult write(json::Writer& w, const T& v) {
    std::string text;
    // An error leaves here before raw_value runs, so no half-written object from the encoder gets
    // into the reply.
    HV_TRY_VOID(kEncode(v, text));
    // The text goes in as it is, without quoting or escaping, so the encoder must have produced
    // exactly one complete JSON value.
    w.raw_value(text);
    return {};
  }
};
using FlagsCodec = EmbeddedCodec<&app::encode_clinical_flags>;
using DemographicsCodec = EmbeddedCodec<&app::encode_demographics>;

// Encodes straight into w with no buffer between, and hands the encoder's result on to the form.
struct RecordCodec {
  static WriteResult write(json::Writer& w, const d::ClinicalRecord& v) {
    return app::encode_clinical_record(w, v);
  }
};

// The kind text of a record, written from the record itself.
struct KindOfRecordCodec {
  // Takes the whole record rather than a kind member: kRecordViewForm points both "kind" and
  // "record" at the same member, so the two keys cannot disagree.
  static WriteResult write(json::Writer& w, const d::ClinicalRecord& v) {
    w.string_value(d::record_kind_text(v));
    return {};
  }
};

struct ChangeCodec {
  // Goes through serialize_change, so a change inside a version reads the same as one written
  // alone. That function returns void, which leaves this codec only success to report.
  static WriteResult write(json::Writer& w, const d::Change& v) {
    serialize_change(w, v);
    return {};
  }
};

// [low, high].
struct RangeCodec {
  // Always two elements, since a bound that is not finite becomes null rather than being left out:
  // low 3.5 with an infinite high gives [3.5,null].
  static WriteResult write(json::Writer& w, const d::ValueRange& r) {
    w.begin_array();
    // An error returns with the array still open, so the text in w is not complete JSON after a
    // failure and must not be sent.
    HV_TRY_VOID(NumberCodec::write(w, r.low));
    HV_TRY_VOID(NumberCodec::write(w, r.high));
    w.end_array();
    return {};
  }
};

// Indexed by the number of the SyncMode value, so the order has to follow the enumerators. The
// texts are what the reader of the reply sees; renaming one changes the format.
constexpr std::string_view kSyncModeTexts[] = {"localOnly", "mesh"};
// Same rule for TransportKind, through TextOfCodec in kTransportForm.
constexpr std::string_view kTransportKindTexts[] = {"lan", "bluetoothMesh", "cloudRelay"};
// Indexed by TransportState::Type directly in TransportStateCodec, not through TextOfCodec.
constexpr std::string_view kTransportStateTexts[] = {"planned", "disabled", "offline", "connected"};

// {"type"}, with "peers" only when connected.
struct TransportStateCodec {
  // Written by hand rather than as a table because a key comes and goes with the state, while a
  // table names a fixed set of keys.
  static WriteResult write(json::Writer& w, const TransportState& state) {
    w.begin_object();
    w.key("type");
    w.string_value(kTransportStateTexts[static_cast<std::size_t>(state.type)]);
    // Connected with 3 peers gives {"type":"connected","peers":3}. In the other states the count
    // is dropped whatever it holds, so Planned gives {"type":"planned"}.
    if (state.type == TransportState::Type::Connected) {
      w.key("peers");
      w.u64_value(state.peers);
    }
    w.end_object();
    return {};
  }
};

// ---- one table per reply value
// --------------------------------------------------------------------

constexpr json::Form kAppInfoForm{"AppInfo", kReply, field<TextCodec>("version", &AppInfo::version),
                                  field<TextCodec>("sqlcipherVersion", &AppInfo::sqlcipher_version),
                                  field<TextCodec>("cryptoProvider", &AppInfo::crypto_provider)};

// Also nested in kVaultStatusForm, so a key added here shows up in each element of "demoAccounts"
// too.
constexpr json::Form kDemoAccountForm{
    "DemoAccount",
    kReply,
    field<TextCodec>("username", &app::DemoAccount::username),
    field<TextCodec>("passphrase", &app::DemoAccount::passphrase),
    field<TextCodec>("displayName", &app::DemoAccount::display_name),
    field<EnumCodec<d::Role>>("role", &app::DemoAccount::role),
    field<OptionalDepartment>("department", &app::DemoAccount::department)};

// The form sets no condition between its members: the account list is written as it stands,
// whatever "exists" and "demo" say. Whoever fills VaultStatus has to keep them consistent.
constexpr json::Form kVaultStatusForm{"VaultStatus", kReply,
                                      field<BoolCodec>("exists", &app::VaultStatus::exists),
                                      field<BoolCodec>("demo", &app::VaultStatus::demo),
                                      field<ListCodec<FormCodec<kDemoAccountForm>>>(
                                          "demoAccounts", &app::VaultStatus::demo_accounts)};

// Close to kStaffMemberForm but a separate table, so a key meant for both has to be added twice.
constexpr json::Form kSessionUserForm{
    "SessionUser",
    kReply,
    field<StaffIdCodec>("id", &app::SessionUser::id),
    field<TextCodec>("username", &app::SessionUser::username),
    field<TextCodec>("displayName", &app::SessionUser::display_name),
    field<EnumCodec<d::Role>>("role", &app::SessionUser::role),
    field<OptionalDepartment>("department", &app::SessionUser::department),
    field<TextCodec>("keyFingerprint", &app::SessionUser::key_fingerprint)};

// The key "export" is taken from export_records, since export is a reserved word in C++ and cannot
// name a member.
constexpr json::Form kPermissionsForm{
    "Permissions",
    kReply,
    field<BoolCodec>("readClinical", &app::Permissions::read_clinical),
    field<ListCodec<EnumCodec<d::RecordKind>>>("writableKinds", &app::Permissions::writable_kinds),
    field<BoolCodec>("export", &app::Permissions::export_records),
    field<BoolCodec>("viewAudit", &app::Permissions::view_audit),
    field<BoolCodec>("manageVault", &app::Permissions::manage_vault),
    field<BoolCodec>("grantClinicalAccess", &app::Permissions::grant_clinical_access)};

constexpr json::Form kIntegrityAlertForm{"IntegrityAlert", kReply,
                                         field<TextCodec>("code", &app::IntegrityAlert::code),
                                         field<TextCodec>("detail", &app::IntegrityAlert::detail)};

// Builds on the three tables above, so a change to the user, the permissions or an alert changes
// this reply as well.
constexpr json::Form kSessionInfoForm{
    "SessionInfo",
    kReply,
    field<FormCodec<kSessionUserForm>>("user", &app::SessionInfo::user),
    field<BoolCodec>("demo", &app::SessionInfo::demo),
    field<FormCodec<kPermissionsForm>>("permissions", &app::SessionInfo::permissions),
    field<ListCodec<FormCodec<kIntegrityAlertForm>>>("alerts", &app::SessionInfo::alerts),
    field<U64Codec>("pendingGrants", &app::SessionInfo::pending_grants)};

// "clinicalAccess" is looked up by position in a table that belongs to app. A new access level
// there needs its text at the matching position, with no change here.
constexpr json::Form kStaffMemberForm{
    "StaffMember",
    kReply,
    field<StaffIdCodec>("id", &app::StaffMember::id),
    field<TextCodec>("username", &app::StaffMember::username),
    field<TextCodec>("displayName", &app::StaffMember::display_name),
    field<EnumCodec<d::Role>>("role", &app::StaffMember::role),
    field<OptionalDepartment>("department", &app::StaffMember::department),
    field<BoolCodec>("canSignIn", &app::StaffMember::can_sign_in),
    field<TextOfCodec<app::kClinicalAccessTexts>>("clinicalAccess",
                                                  &app::StaffMember::clinical_access),
    field<TextCodec>("keyFingerprint", &app::StaffMember::key_fingerprint)};

constexpr json::Form kRecoveryStatusForm{"RecoveryStatus", kReply,
                                         field<BoolCodec>("set", &app::RecoveryStatus::set),
                                         field<BoolCodec>("used", &app::RecoveryStatus::used)};

// The age is written from its own member and not worked out from birthDate here, so whoever fills
// the item must keep the two in step. The flags go through an encoder that can fail, which makes
// this form fallible.
constexpr json::Form kPatientListItemForm{
    "PatientListItem",
    kReply,
    field<UuidCodec>("id", &app::PatientListItem::id),
    field<TextCodec>("fullName", &app::PatientListItem::full_name),
    field<json::DateCodec>("birthDate", &app::PatientListItem::birth_date),
    field<I64Codec>("age", &app::PatientListItem::age),
    field<EnumCodec<d::Sex>>("sex", &app::PatientListItem::sex),
    field<EnumCodec<d::Department>>("department", &app::PatientListItem::department),
    field<OptionalText>("bloodType", &app::PatientListItem::blood_type),
    field<OptionalCodec<FlagsCodec>>("flags", &app::PatientListItem::flags),
    field<BoolCodec>("requiresBreakGlass", &app::PatientListItem::requires_break_glass),
    field<BoolCodec>("demographicsVerified", &app::PatientListItem::demographics_verified)};

// The name and age come from the header's own members, beside the whole demographics object, so a
// reader of the header need not look inside that object for them.
constexpr json::Form kPatientHeaderForm{
    "PatientHeader",
    kReply,
    field<UuidCodec>("id", &app::PatientHeader::id),
    field<TextCodec>("fullName", &app::PatientHeader::full_name),
    field<I64Codec>("age", &app::PatientHeader::age),
    field<OptionalText>("bloodType", &app::PatientHeader::blood_type),
    field<DemographicsCodec>("demographics", &app::PatientHeader::demographics),
    field<BoolCodec>("demographicsVerified", &app::PatientHeader::demographics_verified),
    field<BoolCodec>("recordsIntact", &app::PatientHeader::records_intact)};

// Shared by record views, versions and audit entries, so a change here reaches all three. The role
// is optional, while the id and display name are always taken from the author.
constexpr json::Form kAuthorForm{
    "Author", kReply, field<StaffIdCodec>("id", &app::Author::id),
    field<TextCodec>("displayName", &app::Author::display_name),
    field<OptionalCodec<EnumCodec<d::Role>>>("role", &app::Author::role)};
using AuthorCodec = FormCodec<kAuthorForm>;

// Used for a chart's records and for the lists and triage of the emergency card, so a key added
// here appears in each of them. The status text is looked up by position in kRecordStatusTexts.
constexpr json::Form kRecordViewForm{
    "RecordView",
    kReply,
    field<UuidCodec>("recordId", &app::RecordView::record_id),
    field<UuidCodec>("versionId", &app::RecordView::version_id),
    field<KindOfRecordCodec>("kind", &app::RecordView::record),
    field<RecordCodec>("record", &app::RecordView::record),
    field<TextOfCodec<app::kRecordStatusTexts>>("status", &app::RecordView::status),
    field<InstantCodec>("recordedAt", &app::RecordView::recorded_at),
    field<InstantCodec>("firstRecordedAt", &app::RecordView::first_recorded_at),
    field<AuthorCodec>("author", &app::RecordView::author),
    field<U64Codec>("versionCount", &app::RecordView::version_count),
    field<BoolCodec>("signatureValid", &app::RecordView::signature_valid),
    field<BoolCodec>("live", &app::RecordView::live)};
using RecordViewCodec = FormCodec<kRecordViewForm>;
using RecordViewList = ListCodec<RecordViewCodec>;

// Has no recordId, kind or status key of its own, unlike kRecordViewForm; a version is told apart
// by its versionId, and "change" takes the place of the status.
constexpr json::Form kVersionViewForm{
    "VersionView",
    kReply,
    field<UuidCodec>("versionId", &app::VersionView::version_id),
    field<ChangeCodec>("change", &app::VersionView::change),
    field<RecordCodec>("record", &app::VersionView::record),
    field<InstantCodec>("recordedAt", &app::VersionView::recorded_at),
    field<AuthorCodec>("author", &app::VersionView::author),
    field<BoolCodec>("signatureValid", &app::VersionView::signature_valid)};

constexpr json::Form kChartForm{
    "Chart", kReply, field<FormCodec<kPatientHeaderForm>>("patient", &app::Chart::patient),
    field<RecordViewList>("records", &app::Chart::records),
    field<BoolCodec>("breakGlassActive", &app::Chart::break_glass_active)};

constexpr json::Form kEmergencyContactForm{
    "EmergencyContact", kReply, field<TextCodec>("name", &d::EmergencyContact::name),
    field<TextCodec>("relationship", &d::EmergencyContact::relationship),
    field<TextCodec>("phone", &d::EmergencyContact::phone)};

// Writes the lists as they are given, with no filtering or sorting: what counts as critical,
// active or latest must be settled before the card gets here. Triage is a single optional record,
// not a list.
constexpr json::Form kEmergencyCardForm{
    "EmergencyCard",
    kReply,
    field<FormCodec<kPatientHeaderForm>>("patient", &app::EmergencyCard::patient),
    field<RecordViewList>("allergies", &app::EmergencyCard::allergies),
    field<RecordViewList>("criticalMedications", &app::EmergencyCard::critical_medications),
    field<RecordViewList>("activeConditions", &app::EmergencyCard::active_conditions),
    field<RecordViewList>("latestVitals", &app::EmergencyCard::latest_vitals),
    field<OptionalCodec<RecordViewCodec>>("triage", &app::EmergencyCard::triage),
    field<OptionalCodec<FormCodec<kEmergencyContactForm>>>("emergencyContact",
                                                           &app::EmergencyCard::emergency_contact),
    field<BoolCodec>("breakGlassActive", &app::EmergencyCard::break_glass_active)};

// Each optional member stands on its own. A patientId does not bring a patientName with it, and an
// entry can lack an actor or a subject, so a reader has to check each one.
constexpr json::Form kAuditEntryViewForm{
    "AuditEntryView",
    kReply,
    field<U64Codec>("seq", &app::AuditEntryView::seq),
    field<InstantCodec>("at", &app::AuditEntryView::at),
    field<TextCodec>("action", &app::AuditEntryView::action),
    field<OptionalCodec<AuthorCodec>>("actor", &app::AuditEntryView::actor),
    field<OptionalCodec<UuidCodec>>("patientId", &app::AuditEntryView::patient_id),
    field<OptionalText>("patientName", &app::AuditEntryView::patient_name),
    field<OptionalCodec<UuidCodec>>("recordId", &app::AuditEntryView::record_id),
    field<OptionalText>("detail", &app::AuditEntryView::detail),
    field<TextCodec>("signerFingerprint", &app::AuditEntryView::signer_fingerprint),
    field<BoolCodec>("verified", &app::AuditEntryView::verified),
    field<OptionalCodec<AuthorCodec>>("subject", &app::AuditEntryView::subject)};

// The failure members are optional independently of "ok"; nothing here ties them together, so the
// caller must leave them unset when the check succeeded.
constexpr json::Form kAuditVerificationForm{
    "AuditVerification",
    kReply,
    field<BoolCodec>("ok", &app::AuditVerification::ok),
    field<U64Codec>("entriesChecked", &app::AuditVerification::entries_checked),
    field<OptionalCodec<U64Codec>>("failureSeq", &app::AuditVerification::failure_seq),
    field<OptionalText>("failureReason", &app::AuditVerification::failure_reason)};

// The sources go out as bare ids; a reader has to look up what they point to by itself.
constexpr json::Form kSummaryItemForm{
    "SummaryItem", kReply, field<TextCodec>("text", &app::SummaryItem::text),
    field<MockTextCodec>("severity", &app::SummaryItem::severity),
    field<ListCodec<UuidCodec>>("sources", &app::SummaryItem::sources)};

constexpr json::Form kSummarySectionForm{
    "SummarySection", kReply, field<MockTextCodec>("kind", &app::SummarySection::kind),
    field<TextCodec>("title", &app::SummarySection::title),
    field<ListCodec<FormCodec<kSummaryItemForm>>>("items", &app::SummarySection::items)};

// The nesting runs from item to section to summary, and the tables are defined in that order
// because each names the one inside it.
constexpr json::Form kPatientSummaryForm{
    "PatientSummary",
    kReply,
    field<TextCodec>("engine", &app::PatientSummary::engine),
    field<MockTextCodec>("language", &app::PatientSummary::language),
    field<ListCodec<FormCodec<kSummarySectionForm>>>("sections", &app::PatientSummary::sections),
    field<TextCodec>("disclaimer", &app::PatientSummary::disclaimer)};

constexpr json::Form kCatalogConditionForm{"CatalogCondition", kReply,
                                           field<TextCodec>("code", &d::CatalogCondition::code),
                                           field<TextCodec>("uk", &d::CatalogCondition::uk),
                                           field<TextCodec>("en", &d::CatalogCondition::en)};

// "reference" may be absent but "plausible" is required. Both are two-element arrays from
// RangeCodec, whose numbers can report an error, so the catalogue is written by a function that
// returns WriteResult.
constexpr json::Form kCatalogObservationForm{
    "CatalogObservation",
    kReply,
    field<TextCodec>("code", &d::CatalogObservation::code),
    field<TextCodec>("uk", &d::CatalogObservation::uk),
    field<TextCodec>("en", &d::CatalogObservation::en),
    field<TextCodec>("unit", &d::CatalogObservation::unit),
    field<EnumCodec<d::ObservationCategory>>("category", &d::CatalogObservation::category),
    field<OptionalCodec<RangeCodec>>("reference", &d::CatalogObservation::reference),
    field<RangeCodec>("plausible", &d::CatalogObservation::plausible),
    field<U64Codec>("decimals", &d::CatalogObservation::decimals)};

constexpr json::Form kCodeCatalogForm{
    "CodeCatalog", kReply,
    field<ListCodec<FormCodec<kCatalogConditionForm>>>("conditions", &CodeCatalog::conditions),
    field<ListCodec<FormCodec<kCatalogObservationForm>>>("observations",
                                                         &CodeCatalog::observations)};

// Nested in both the backup status and the reply to adding a destination, so the settings have the
// same shape in all three replies.
constexpr json::Form kBackupSettingsForm{
    "BackupSettings",
    kReply,
    field<ListCodec<TextCodec>>("destinations", &app::BackupSettings::destinations),
    field<OptionalCodec<InstantCodec>>("lastBackupAt", &app::BackupSettings::last_backup_at),
    field<OptionalText>("lastBackupId", &app::BackupSettings::last_backup_id),
    field<BoolCodec>("due", &app::BackupSettings::due),
    field<BoolCodec>("logDamaged", &app::BackupSettings::log_damaged)};
using BackupSettingsCodec = FormCodec<kBackupSettingsForm>;

constexpr json::Form kDestinationFailureForm{
    "DestinationFailure", kReply,
    field<TextCodec>("destination", &app::DestinationFailure::destination),
    field<TextCodec>("code", &app::DestinationFailure::code)};

// The two outcomes differ in shape: "stored" is a number, while "failed" is a list with one object
// for each entry, holding its destination and code.
constexpr json::Form kBackupRunSummaryForm{
    "BackupRunSummary", kReply, field<InstantCodec>("at", &app::BackupRunSummary::at),
    field<U64Codec>("stored", &app::BackupRunSummary::stored),
    field<ListCodec<FormCodec<kDestinationFailureForm>>>("failed", &app::BackupRunSummary::failed)};

// "lastAttempt" and the lastBackupAt inside "settings" come from separate members and are not
// reconciled here, so a reader must not take one for the other.
constexpr json::Form kBackupStatusForm{
    "BackupStatus", kReply, field<BackupSettingsCodec>("settings", &app::BackupStatus::settings),
    field<BoolCodec>("running", &app::BackupStatus::running),
    field<OptionalCodec<FormCodec<kBackupRunSummaryForm>>>("lastAttempt",
                                                           &app::BackupStatus::last_attempt)};

// Returns the whole settings rather than just the new destination, so a reader can replace what it
// holds instead of merging.
constexpr json::Form kDestinationAddResultForm{
    "DestinationAddResult", kReply,
    field<BackupSettingsCodec>("settings", &app::DestinationAddResult::settings),
    field<BoolCodec>("appendOnly", &app::DestinationAddResult::append_only)};

// "sameVault" has three states: true, false and no value. A reader must not treat a missing answer
// as false.
constexpr json::Form kBackupPreviewForm{
    "BackupPreview",
    kReply,
    field<TextCodec>("id", &app::BackupPreview::id),
    field<InstantCodec>("createdAt", &app::BackupPreview::created_at),
    field<U64Codec>("auditEntries", &app::BackupPreview::audit_entries),
    field<OptionalCodec<BoolCodec>>("sameVault", &app::BackupPreview::same_vault)};

constexpr json::Form kExportResultForm{"ExportResult", kReply,
                                       field<BoolCodec>("saved", &ExportResult::saved),
                                       field<OptionalText>("fileName", &ExportResult::file_name)};

// The kind is a plain text from a table, but the state is an object, as it may carry a peer count.
constexpr json::Form kTransportForm{
    "Transport", kReply, field<TextOfCodec<kTransportKindTexts>>("kind", &Transport::kind),
    field<TransportStateCodec>("state", &Transport::state)};

// For the value from make_local_sync_status the first transport reads
// {"kind":"lan","state":{"type":"planned"}}, with "mode" set to "localOnly" and "pendingOutbound"
// to 0.
constexpr json::Form kSyncStatusForm{
    "SyncStatus", kReply, field<TextOfCodec<kSyncModeTexts>>("mode", &SyncStatus::mode),
    field<ListCodec<FormCodec<kTransportForm>>>("transports", &SyncStatus::transports),
    field<U64Codec>("pendingOutbound", &SyncStatus::pending_outbound)};

// The writers below whose tables hold only members that cannot fail.
template <class S, class... F>
void write_infallible(json::Writer& w, const json::Form<S, F...>& form, const S& v) {
  (void)json::write_form(w, form, v);
}

}  // namespace

// Builds a fixed status without asking any transport: local mode, three planned transports and
// nothing waiting to go out. It takes no input, so each call gives an equal value.
SyncStatus make_local_sync_status() {
  SyncStatus s;
  s.mode = SyncMode::LocalOnly;
  // The list is in this order in the reply too. A kind added to the enumeration does not appear
  // until it is named here, and it also needs a text in kTransportKindTexts.
  for (const TransportKind kind :
       {TransportKind::Lan, TransportKind::BluetoothMesh, TransportKind::CloudRelay})
    s.transports.push_back({kind, {TransportState::Type::Planned, 0}});
  s.pending_outbound = 0;
  return s;
}

// ---- session, staff, vault ---------------------------------------------------------------------

void write_app_info(json::Writer& w, const AppInfo& v) { write_infallible(w, kAppInfoForm, v); }
void write_demo_account(json::Writer& w, const app::DemoAccount& v) {
  write_infallible(w, kDemoAccountForm, v);
}
// The void functions here rest on write_infallible, which drops the result of write_form. Before a
// table of theirs gains a timestamp, a floating-point number or an embedded object, its function
// must return WriteResult and its line among the macros below must change with it.
void write_vault_status(json::Writer& w, const app::VaultStatus& v) {
  write_infallible(w, kVaultStatusForm, v);
}
void write_session_user(json::Writer& w, const app::SessionUser& v) {
  write_infallible(w, kSessionUserForm, v);
}
void write_permissions(json::Writer& w, const app::Permissions& v) {
  write_infallible(w, kPermissionsForm, v);
}
void write_integrity_alert(json::Writer& w, const app::IntegrityAlert& v) {
  write_infallible(w, kIntegrityAlertForm, v);
}
// Returning void holds through the nesting: the user, permissions and alerts contain just texts,
// ids, enumerations and flags, and the session adds a flag and a count.
void write_session_info(json::Writer& w, const app::SessionInfo& v) {
  write_infallible(w, kSessionInfoForm, v);
}
void write_staff_member(json::Writer& w, const app::StaffMember& v) {
  write_infallible(w, kStaffMemberForm, v);
}
void write_recovery_status(json::Writer& w, const app::RecoveryStatus& v) {
  write_infallible(w, kRecoveryStatusForm, v);
}

// ---- patients, charts, records
// -------------------------------------------------------------------

WriteResult write_clinical_flags(json::Writer& w, const app::ClinicalFlags& v) {
  // Uses the same codec as the "flags" key of a patient list item, so both give the same object.
  return FlagsCodec::write(w, v);
}
WriteResult write_patient_list_item(json::Writer& w, const app::PatientListItem& v) {
  return json::write_form(w, kPatientListItemForm, v);
}
WriteResult write_demographics(json::Writer& w, const d::Demographics& v) {
  return DemographicsCodec::write(w, v);
}
// Can fail because the demographics are encoded into a buffer first, and that encoder may report
// an error.
WriteResult write_patient_header(json::Writer& w, const app::PatientHeader& v) {
  return json::write_form(w, kPatientHeaderForm, v);
}
void write_author(json::Writer& w, const app::Author& v) { write_infallible(w, kAuthorForm, v); }
// Has no table here; the shape comes from app::encode_coding alone.
void write_coding(json::Writer& w, const d::Coding& v) { app::encode_coding(w, v); }
// Calls the same encoder as RecordCodec, so a record written alone matches the one inside a view
// or a version.
WriteResult write_clinical_record(json::Writer& w, const d::ClinicalRecord& v) {
  return app::encode_clinical_record(w, v);
}
void serialize_change(json::Writer& w, const d::Change& v) {
  (void)app::encode_record_change(w, v);
}
WriteResult write_record_view(json::Writer& w, const app::RecordView& v) {
  return json::write_form(w, kRecordViewForm, v);
}
WriteResult write_version_view(json::Writer& w, const app::VersionView& v) {
  return json::write_form(w, kVersionViewForm, v);
}
// An error may come from the patient's demographics as well as from a record or its timestamps.
WriteResult write_chart(json::Writer& w, const app::Chart& v) {
  return json::write_form(w, kChartForm, v);
}
void write_emergency_contact(json::Writer& w, const d::EmergencyContact& v) {
  write_infallible(w, kEmergencyContactForm, v);
}
WriteResult write_emergency_card(json::Writer& w, const app::EmergencyCard& v) {
  return json::write_form(w, kEmergencyCardForm, v);
}

// ---- audit, summary, catalogue, backup, export -------------------------------------------------

WriteResult write_audit_entry_view(json::Writer& w, const app::AuditEntryView& v) {
  return json::write_form(w, kAuditEntryViewForm, v);
}
void write_audit_verification(json::Writer& w, const app::AuditVerification& v) {
  write_infallible(w, kAuditVerificationForm, v);
}
void write_patient_summary(json::Writer& w, const app::PatientSummary& v) {
  write_infallible(w, kPatientSummaryForm, v);
}
WriteResult write_code_catalog(json::Writer& w, const CodeCatalog& v) {
  return json::write_form(w, kCodeCatalogForm, v);
}
WriteResult write_backup_settings(json::Writer& w, const app::BackupSettings& v) {
  return json::write_form(w, kBackupSettingsForm, v);
}
WriteResult write_backup_run_summary(json::Writer& w, const app::BackupRunSummary& v) {
  return json::write_form(w, kBackupRunSummaryForm, v);
}
WriteResult write_backup_status(json::Writer& w, const app::BackupStatus& v) {
  return json::write_form(w, kBackupStatusForm, v);
}
WriteResult write_destination_add_result(json::Writer& w, const app::DestinationAddResult& v) {
  return json::write_form(w, kDestinationAddResultForm, v);
}
WriteResult write_backup_preview(json::Writer& w, const app::BackupPreview& v) {
  return json::write_form(w, kBackupPreviewForm, v);
}
void write_export_result(json::Writer& w, const ExportResult& v) {
  write_infallible(w, kExportResultForm, v);
}
// Settings have no table: settings_json supplies the finished text, which goes in unquoted. It
// must therefore be one complete JSON value, as in EmbeddedCodec.
void write_settings_reply(json::Writer& w, const Settings& v) { w.raw_value(settings_json(v)); }
void serialize_sync_status(json::Writer& w, const SyncStatus& v) {
  write_infallible(w, kSyncStatusForm, v);
}

// ---- whole replies
// -------------------------------------------------------------------------------

#define HV_VOID_WRITER(T, f)                             \
  WriteResult write_value(json::Writer& w, const T& v) { \
    f(w, v);                                             \
    return {};                                           \
  }
// For functions that return WriteResult, passing it through; HV_VOID_WRITER reports success by
// itself. The choice matters: a void function does not compile with this one, but a fallible
// function under HV_VOID_WRITER would have its error dropped.
#define HV_RESULT_WRITER(T, f) \
  WriteResult write_value(json::Writer& w, const T& v) { return f(w, v); }

// Each line defines one write_value overload, picked by the type of the reply. Types that only
// occur inside others, such as Permissions, have none; a new kind of whole reply needs its line
// here.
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
HV_VOID_WRITER(app::PatientSummary, write_patient_summary)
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
  // The page gets the function for a single item, so items in a page look the same as one written
  // alone. That function can fail, so the page returns a result too.
  return write_page(w, v, write_patient_list_item);
}

WriteResult write_value(json::Writer& w, const app::Page<app::AuditEntryView>& v) {
  return write_page(w, v, write_audit_entry_view);
}

// Writes a JSON string, quoted and escaped. Text that is already JSON would come out as one quoted
// string here and needs raw_value instead.
WriteResult write_value(json::Writer& w, const std::string& v) {
  w.string_value(v);
  return {};
}

}  // namespace hv::shell
