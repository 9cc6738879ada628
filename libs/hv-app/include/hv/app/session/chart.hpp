#pragma once
// Chart loading: every clinical view and every record change starts here.
//
//   load_patient_chart(session, patient_id) -> AppResult<ChartVersions>
//
// reads all stored versions of one patient, opens and verifies them, groups
// them per record in chain order, judges each version and record, and
// compares the whole with the audit log. From a loaded chart,
// current_record_view / build_record_view make the RecordView of a record and
// find_latest_live_version picks the version a view shows. A version that
// fails verification is never hidden: it stays in its record's list, marked
// not valid. Loading never changes the vault or the session.

#include <hv/app/core/error.hpp>
#include <hv/app/session/session.hpp>
#include <hv/app/session/views.hpp>
#include <hv/app/vault/record_version.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/domain/records.hpp>
#include <hv/store/repo.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace hv::app {

// One opened version of a chart. `version.signature_valid` is the opener's
// signature flag; `valid` is the version's whole verdict (what views call
// signatureValid for one version).
struct ChartVersion {
  OpenedRecordVersion version;
  store::Bytes64 signature{};  // the stored 64-byte signature
  bool valid = false;
};

// One record of a chart.
struct RecordVersions {
  hv::Uuid record_id;
  // The chain in chain order, then the left-over versions in stored order.
  std::vector<ChartVersion> versions;
  std::size_t chain_length = 0;  // 0 when no chain could be formed
  // The signature of the last version of `versions` (a left-over one when
  // the record has any).
  store::Bytes64 head_signature{};
  bool intact = false;       // neither bad nor tampered
  bool live = false;         // has a version to show as its current state
  hv::Uuid live_version_id;  // meaningful only when `live`
};

struct ChartVersions {
  // One per record, in the order of each record's first openable version.
  std::vector<RecordVersions> records;
  // Versions the audit log (or the patient's registration) vouches for.
  std::set<hv::Uuid> accounted;
  // No record is bad, the log comparison found nothing for the patient and
  // no stored row was unreadable.
  bool records_intact = false;
};

// The patient's clinical key (unwrapped) and key epoch.
struct PatientChartKey {
  crypto::SecretKey32 key;
  std::uint32_t key_epoch = 0;
};

// Forbidden without the clinical key, Storage, NotFound without a patients
// row, Crypto when the wrapped key does not open.
AppResult<PatientChartKey> load_patient_row(Session& session, const hv::Uuid& patient_id);

// Forbidden without the kind tags, then the errors of load_patient_row, or
// Storage when the versions cannot be read.
AppResult<ChartVersions> load_patient_chart(Session& session, const hv::Uuid& patient_id);
// The same with the patient's row already loaded by the calling operation
// (a record write reloads the chart with the key it has just written under).
AppResult<ChartVersions> load_patient_chart(Session& session, const hv::Uuid& patient_id,
                                            const PatientChartKey& patient_key);

// The patient under which the record's versions are stored: Storage,
// NotFound, or Integrity "this record is stored under more than one patient".
inline constexpr std::string_view kRecordUnderTwoPatients =
    "this record is stored under more than one patient";
AppResult<hv::Uuid> find_record_patient(Session& session, const hv::Uuid& record_id);

// Where find_latest_live_version found its version.
enum class VersionPlace : std::uint8_t { LeadingRun = 0, AfterRun = 1 };
struct FoundVersion {
  std::size_t index = 0;  // into RecordVersions::versions
  VersionPlace place = VersionPlace::LeadingRun;
};
using RecordTest = std::function<bool(const domain::ClinicalRecord&)>;

// The version of the record to show (the newest of its leading run of valid
// versions, or after it), or none for a record retracted for good.
std::optional<FoundVersion> find_latest_live_version(const RecordVersions& record,
                                                     const std::set<hv::Uuid>& accounted,
                                                     const RecordTest& test);

// The record's view: its live version, else its newest retraction, else its
// newest version; none for a record without versions.
std::optional<RecordView> current_record_view(const Session& session, const RecordVersions& record);
// The view of one version of the record; none for a record without versions.
std::optional<RecordView> build_record_view(const Session& session, const RecordVersions& record,
                                            const ChartVersion& version);

// The record of the chart with this id, or null.
const RecordVersions* find_chart_record(const ChartVersions& chart, const hv::Uuid& record_id);

bool is_entered_in_error(const domain::Change& change) noexcept;

}  // namespace hv::app
