#pragma once
// The JSON replies of the commands: one writer per type, appending the compact object to the
// output in one pass, keys in their fixed order, absent values written null, identifiers as
// lower-case hyphenated UUIDs, instants as RFC 3339 UTC texts, enumerations as their names.
// A writer fails only for a value no JSON text can carry (a year outside 0000..9999, a
// non-finite number where a number must stand).
//
//   to_json(app::VaultStatus{true, false, {}}) -> {"exists":true,"demo":false,"demoAccounts":[]}

#include <hv/app/backup/views.hpp>
#include <hv/app/core/summarizer.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/app/session/views.hpp>
#include <hv/domain/catalog.hpp>
#include <hv/json/writer.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hv/shell/settings.hpp"

namespace hv::shell {

struct AppInfo {
  std::string version;
  std::string sqlcipher_version;
  std::string crypto_provider;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct ExportResult {
  bool saved = false;
  std::optional<std::string> file_name;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// The built-in code catalogue as code_catalog answers it.
using CodeCatalog = app::CodeCatalog;

// The fixed local synchronisation status.
enum class SyncMode : std::uint8_t { LocalOnly = 0, Mesh = 1 };
enum class TransportKind : std::uint8_t { Lan = 0, BluetoothMesh = 1, CloudRelay = 2 };
struct TransportState {
  enum class Type : std::uint8_t { Planned = 0, Disabled = 1, Offline = 2, Connected = 3 };
  Type type = Type::Planned;
  std::uint32_t peers = 0;  // Connected only
  friend bool operator==(const TransportState&, const TransportState&) = default;
};
struct Transport {
  TransportKind kind = TransportKind::Lan;
  TransportState state;
  friend bool operator==(const Transport&, const Transport&) = default;
};
struct SyncStatus {
  SyncMode mode = SyncMode::LocalOnly;
  std::vector<Transport> transports;
  std::uint32_t pending_outbound = 0;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};
// localOnly; lan, bluetoothMesh and cloudRelay, each planned; nothing pending.
[[nodiscard]] SyncStatus make_local_sync_status();

using WriteResult = json::Result<void>;

// ---- session, staff, vault -------------------------------------------------------------------
void write_app_info(json::Writer& w, const AppInfo& v);
void write_demo_account(json::Writer& w, const app::DemoAccount& v);
void write_vault_status(json::Writer& w, const app::VaultStatus& v);
void write_session_user(json::Writer& w, const app::SessionUser& v);
void write_permissions(json::Writer& w, const app::Permissions& v);
void write_integrity_alert(json::Writer& w, const app::IntegrityAlert& v);
void write_session_info(json::Writer& w, const app::SessionInfo& v);
void write_staff_member(json::Writer& w, const app::StaffMember& v);
void write_recovery_status(json::Writer& w, const app::RecoveryStatus& v);

// ---- patients, charts, records ---------------------------------------------------------------
[[nodiscard]] WriteResult write_clinical_flags(json::Writer& w, const app::ClinicalFlags& v);
[[nodiscard]] WriteResult write_patient_list_item(json::Writer& w, const app::PatientListItem& v);
[[nodiscard]] WriteResult write_demographics(json::Writer& w, const domain::Demographics& v);
[[nodiscard]] WriteResult write_patient_header(json::Writer& w, const app::PatientHeader& v);
void write_author(json::Writer& w, const app::Author& v);
void write_coding(json::Writer& w, const domain::Coding& v);
[[nodiscard]] WriteResult write_clinical_record(json::Writer& w, const domain::ClinicalRecord& v);
void serialize_change(json::Writer& w, const domain::Change& v);
[[nodiscard]] WriteResult write_record_view(json::Writer& w, const app::RecordView& v);
[[nodiscard]] WriteResult write_version_view(json::Writer& w, const app::VersionView& v);
[[nodiscard]] WriteResult write_chart(json::Writer& w, const app::Chart& v);
[[nodiscard]] WriteResult write_emergency_card(json::Writer& w, const app::EmergencyCard& v);
void write_emergency_contact(json::Writer& w, const domain::EmergencyContact& v);

// ---- audit, summary, catalogue, backup, export ----------------------------------------------
[[nodiscard]] WriteResult write_audit_entry_view(json::Writer& w, const app::AuditEntryView& v);
void write_audit_verification(json::Writer& w, const app::AuditVerification& v);
void write_patient_summary(json::Writer& w, const app::PatientSummary& v);
[[nodiscard]] WriteResult write_code_catalog(json::Writer& w, const CodeCatalog& v);
[[nodiscard]] WriteResult write_backup_settings(json::Writer& w, const app::BackupSettings& v);
[[nodiscard]] WriteResult write_backup_run_summary(json::Writer& w, const app::BackupRunSummary& v);
[[nodiscard]] WriteResult write_backup_status(json::Writer& w, const app::BackupStatus& v);
[[nodiscard]] WriteResult write_destination_add_result(json::Writer& w,
                                                       const app::DestinationAddResult& v);
[[nodiscard]] WriteResult write_backup_preview(json::Writer& w, const app::BackupPreview& v);
void write_export_result(json::Writer& w, const ExportResult& v);
void write_settings_reply(json::Writer& w, const Settings& v);
void serialize_sync_status(json::Writer& w, const SyncStatus& v);

// A page of any element type, with the element's writer.
template <class T, class F>
WriteResult write_page(json::Writer& w, const app::Page<T>& page, F&& write_item);

// ---- whole replies ---------------------------------------------------------------------------
// The compact JSON text of one reply value (the buffer starts with room for 128 bytes).
template <class T>
json::Result<std::string> to_json(const T& value);

}  // namespace hv::shell

#include "hv/shell/payloads_inl.hpp"
