/*
 * Moves the rows of the vault database between SQLite and typed structs: audit log, record
 * versions, patients, slot registry and meta values. A method prepares its own statement, binds
 * the parameters by position and then runs it or hands it to a row reader. Queries follow one of
 * two policies: strict ones fail on a row that does not convert, tolerant ones count it and go on.
 * No method begins or commits a transaction, so a caller that needs several changes to stand or
 * fall together must hold one around them.
 */
#include <hv/store/repo.hpp>

#include "sql.hpp"

#include <algorithm>
#include <limits>

namespace hv::store {

namespace {

// The insert and the selects share this list, so a column's place in it fixes both its parameter
// and its index in read_audit_row: seq is ?1 and column 0, signature is ?12 and column 11. A
// change of order must be made in the binds and the reader too.
#define HV_AUDIT_COLUMNS                                                                \
  "seq, device_id, at_ms, actor_id, action, patient_id, record_id, detail, prev_hash, " \
  "entry_hash, signer_key, signature"
// Tied in the same way to insert_record_version and read_version_row. The scan for the newest
// clock value also reads hlc_wall_ms and hlc_counter directly, as columns 6 and 7.
#define HV_VERSION_COLUMNS                                                                   \
  "version_id, record_id, patient_id, parent_version_id, kind_tag, author_id, hlc_wall_ms, " \
  "hlc_counter, key_epoch, envelope, signature"
#define HV_PATIENT_SELECT                                                           \
  "SELECT patient_id, key_epoch, wrapped_demographics_key, wrapped_clinical_key,\n" \
  "    demographics, clinical_summary\n"                                            \
  "    FROM patients"

constexpr const char* kInsertAudit = "INSERT INTO audit_log (" HV_AUDIT_COLUMNS
                                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kAuditHead =
    "SELECT seq, entry_hash FROM audit_log ORDER BY seq DESC LIMIT 1";
// The lower bound is inclusive, so the next page starts at the last sequence number plus one.
constexpr const char* kAuditPageFrom =
    "SELECT " HV_AUDIT_COLUMNS " FROM audit_log WHERE seq >= ?1 ORDER BY seq LIMIT ?2";
// The upper bound is exclusive and the order descending: after a page of 9, 8, 7, passing 7
// continues at 6 without repeating a row.
constexpr const char* kAuditPageBefore =
    "SELECT " HV_AUDIT_COLUMNS " FROM audit_log WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2";
constexpr const char* kLastAudit =
    "SELECT " HV_AUDIT_COLUMNS " FROM audit_log ORDER BY seq DESC LIMIT 1";
constexpr const char* kAuditBySeq = "SELECT " HV_AUDIT_COLUMNS " FROM audit_log WHERE seq = ?1";
// The limit sits in the inner query because outside it would apply to the single row of the
// aggregate. With rows 5, 6 and 8, a start of 5 and a limit of 2 give 6.
constexpr const char* kAuditPageEnd =
    "SELECT MAX(seq) FROM (SELECT seq FROM audit_log WHERE seq >= ?1 ORDER BY seq LIMIT ?2)";

constexpr const char* kInsertVersion = "INSERT INTO record_versions (" HV_VERSION_COLUMNS
                                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kAllVersions = "SELECT " HV_VERSION_COLUMNS " FROM record_versions";
constexpr const char* kVersionsByRecord = "SELECT " HV_VERSION_COLUMNS
                                          " FROM record_versions WHERE record_id = ?1\n"
                                          "    ORDER BY hlc_wall_ms, hlc_counter, version_id";
// A patient's versions are read in index order and put into the stored
// order (hlc_wall_ms, hlc_counter, version_id) here: in the engine that
// order takes its sorter, which allocates (a locked, wiped block under
// cipher_memory_security) once for every row.
constexpr const char* kVersionsByPatient =
    "SELECT " HV_VERSION_COLUMNS " FROM record_versions WHERE patient_id = ?1";
// The bounds keep out values that the u64 and u32 reads in select_max_hlc could not take; one such
// row at the top would otherwise fail the query. The visitor in
// select_all_record_versions_with_max_hlc applies the same bounds, so the two must change
// together.
constexpr const char* kMaxHlc =
    "SELECT hlc_wall_ms, hlc_counter FROM record_versions\n"
    "    WHERE hlc_wall_ms >= 0 AND hlc_counter BETWEEN 0 AND 4294967295\n"
    "    ORDER BY hlc_wall_ms DESC, hlc_counter DESC LIMIT 1";
constexpr const char* kRetag = "UPDATE record_versions SET kind_tag = ?2 WHERE kind_tag = ?1";

constexpr const char* kInsertPatient =
    "INSERT INTO patients (patient_id, key_epoch, wrapped_demographics_key, wrapped_clinical_key,\n"
    "    demographics, clinical_summary)\n"
    "    VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kPatientById = HV_PATIENT_SELECT " WHERE patient_id = ?1";
constexpr const char* kAllPatients = HV_PATIENT_SELECT;
// The key is ?1 and the new value ?2, though they appear in the other order in the text; the
// helpers bind their arguments in numeric order, so callers pass the key first.
constexpr const char* kUpdateClinicalKey =
    "UPDATE patients SET wrapped_clinical_key = ?2 WHERE patient_id = ?1";
constexpr const char* kUpdateDemographicsKey =
    "UPDATE patients SET wrapped_demographics_key = ?2 WHERE patient_id = ?1";
constexpr const char* kUpdateSummary =
    "UPDATE patients SET clinical_summary = ?2 WHERE patient_id = ?1";

constexpr const char* kInsertSlot =
    "INSERT INTO slot_registry (slot_id, staff_id, slot_hash, pending_hash)\n"
    "    VALUES (?1, ?2, ?3, ?4)";
// A conflict replaces the whole row, so a row without a pending hash also clears one that was
// staged.
constexpr const char* kUpsertSlot =
    "INSERT INTO slot_registry (slot_id, staff_id, slot_hash, pending_hash) VALUES (?1, ?2, ?3, "
    "?4)\n"
    "    ON CONFLICT(slot_id) DO UPDATE SET staff_id = excluded.staff_id,\n"
    "    slot_hash = excluded.slot_hash, pending_hash = excluded.pending_hash";
constexpr const char* kStageSlot = "UPDATE slot_registry SET pending_hash = ?2 WHERE slot_id = ?1";
// SQLite computes the right-hand sides from the old row, so slot_hash receives the pending value
// before it is cleared. The NOT NULL condition keeps a slot with nothing staged from losing its
// current hash.
constexpr const char* kPromoteSlot =
    "UPDATE slot_registry SET slot_hash = pending_hash, pending_hash = NULL\n"
    "    WHERE slot_id = ?1 AND pending_hash IS NOT NULL";
constexpr const char* kDeleteSlot = "DELETE FROM slot_registry WHERE slot_id = ?1";
constexpr const char* kDeleteStaffSlots = "DELETE FROM slot_registry WHERE staff_id = ?1";
constexpr const char* kSlotById =
    "SELECT slot_id, staff_id, slot_hash, pending_hash FROM slot_registry WHERE slot_id = ?1";

constexpr const char* kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
    "    ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The first column that does not convert ends the read. Its failure kind then decides in
// tolerant_rows whether the row is skipped or the query fails.
ColumnResult<AuditRow> read_audit_row(const Statement& s) {
  AuditRow r;
  HV_TRY(auto seq, s.u64(0));
  HV_TRY(auto device, s.fixed<16>(1));
  HV_TRY(auto at, s.u64(2));
  HV_TRY(auto actor, s.optional_fixed<16>(3));
  HV_TRY(auto action, s.text(4));
  HV_TRY(auto patient, s.optional_fixed<16>(5));
  HV_TRY(auto record, s.optional_fixed<16>(6));
  HV_TRY(auto detail, s.optional_text(7));
  HV_TRY(auto prev, s.fixed<32>(8));
  HV_TRY(auto entry, s.fixed<32>(9));
  HV_TRY(auto signer, s.fixed<32>(10));
  HV_TRY(auto sig, s.fixed<64>(11));
  r.seq = seq;
  r.device_id = device;
  r.at_ms = at;
  r.actor_id = actor;
  r.action = std::move(action);
  r.patient_id = patient;
  r.record_id = record;
  r.detail = std::move(detail);
  r.prev_hash = prev;
  r.entry_hash = entry;
  r.signer_key = signer;
  r.signature = sig;
  return r;
}

// Ids, tag and signature must have their exact widths and the counter and epoch must fit 32 bits,
// while the envelope is taken at any length.
ColumnResult<RecordVersionRow> read_version_row(const Statement& s) {
  RecordVersionRow r;
  HV_TRY(auto version, s.fixed<16>(0));
  HV_TRY(auto record, s.fixed<16>(1));
  HV_TRY(auto patient, s.fixed<16>(2));
  HV_TRY(auto parent, s.optional_fixed<16>(3));
  HV_TRY(auto tag, s.fixed<32>(4));
  HV_TRY(auto author, s.fixed<16>(5));
  HV_TRY(auto wall, s.u64(6));
  HV_TRY(auto counter, s.u32(7));
  HV_TRY(auto epoch, s.u32(8));
  HV_TRY(auto envelope, s.blob(9));
  HV_TRY(auto sig, s.fixed<64>(10));
  r.version_id = version;
  r.record_id = record;
  r.patient_id = patient;
  r.parent_version_id = parent;
  r.kind_tag = tag;
  r.author_id = author;
  r.hlc_wall_ms = wall;
  r.hlc_counter = counter;
  r.key_epoch = epoch;
  r.envelope = std::move(envelope);
  r.signature = sig;
  return r;
}

// Only the id has a fixed width; the wrapped keys and the other blobs are taken at whatever length
// is stored.
ColumnResult<PatientRow> read_patient_row(const Statement& s) {
  PatientRow r;
  HV_TRY(auto id, s.fixed<16>(0));
  HV_TRY(auto epoch, s.u32(1));
  HV_TRY(auto demo_key, s.blob(2));
  HV_TRY(auto clin_key, s.blob(3));
  HV_TRY(auto demo, s.blob(4));
  HV_TRY(auto summary, s.optional_blob(5));
  r.patient_id = id;
  r.key_epoch = epoch;
  r.wrapped_demographics_key = std::move(demo_key);
  r.wrapped_clinical_key = std::move(clin_key);
  r.demographics = std::move(demo);
  r.clinical_summary = std::move(summary);
  return r;
}

ColumnResult<SlotRegistryRow> read_slot_row(const Statement& s) {
  SlotRegistryRow r;
  HV_TRY(auto slot, s.blob(0));
  HV_TRY(auto staff, s.fixed<16>(1));
  HV_TRY(auto hash, s.fixed<32>(2));
  HV_TRY(auto pending, s.optional_fixed<32>(3));
  r.slot_id = std::move(slot);
  r.staff_id = staff;
  r.slot_hash = hash;
  r.pending_hash = pending;
  return r;
}

// Strict: the first row's failure fails the statement.
template <class Row, class Reader>
Result<std::vector<Row>> strict_rows(Statement& s, Reader read) {
  // Rows gathered before a failure are dropped with it, so the caller gets the complete result or
  // an error. No rows at all is a success with an empty list.
  std::vector<Row> rows;
  for (;;) {
    HV_TRY(const bool more, s.step());
    if (!more) return rows;
    auto row = read(s);
    if (!row) return hv::fail(to_store_error(row.error()));
    rows.push_back(std::move(*row));
  }
}

// Steps once and ignores further rows, so the query itself must select the wanted row. A missing
// row is a success with an empty optional, apart from a row that exists but does not convert.
template <class Row, class Reader>
Result<std::optional<Row>> strict_first(Statement& s, Reader read) {
  HV_TRY(const bool more, s.step());
  if (!more) return std::optional<Row>();
  auto row = read(s);
  if (!row) return hv::fail(to_store_error(row.error()));
  return std::optional<Row>(std::move(*row));
}

// Tolerant: rows that fail a width, range or type rule are counted and left
// out; a text that is not UTF-8 fails the statement.
// `visit` sees every row stepped, before it is read (whether it converts or
// not).
template <class Row, class Reader, class Visit>
Result<ListedRows<Row>> tolerant_rows(Statement& s, Reader read, Visit visit) {
  ListedRows<Row> out;
  for (;;) {
    // An engine error is not tolerated: it ends the query and drops the rows read so far. Only
    // conversion failures are counted, so five rows of which one has an id of the wrong width give
    // four rows and skipped = 1.
    HV_TRY(const bool more, s.step());
    if (!more) return out;
    visit(s);
    auto row = read(s);
    if (row) {
      out.rows.push_back(std::move(*row));
    } else if (row.error().failure == ColumnFailure::Encoding) {
      return hv::fail(to_store_error(row.error()));
    } else {
      ++out.skipped;
    }
  }
}

template <class Row, class Reader>
Result<ListedRows<Row>> tolerant_rows(Statement& s, Reader read) {
  return tolerant_rows<Row>(s, read, [](const Statement&) {});
}

// Prepares `sql`, binds each value as a blob at positions 1, 2, ... and steps
// the statement to its end.
template <class... Values>
Result<void> run_with_blobs(sqlite3* db, const char* sql, const Values&... values) {
  HV_TRY(auto s, Statement::prepare(db, sql));
  int index = 1;
  // The fold below evaluates left to right and stops at the first bind that fails, leaving its
  // error here. With no values nothing is bound and this stays a success.
  Result<void> bound{};
  (void)((bound = s.bind_blob(index++, values), bound.has_value()) && ...);
  if (!bound) return bound;
  return s.run();
}

// As run_with_blobs; the number of rows the statement changed.
template <class... Values>
Result<std::uint64_t> count_changed(sqlite3* db, const char* sql, const Values&... values) {
  HV_TRY_VOID(run_with_blobs(db, sql, values...));
  // SQLite reports the count of the latest completed change on this connection, so it has to be
  // read before another statement modifies anything.
  const auto n = sqlite3_changes64(db);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// As run_with_blobs, for an update by key: any count of changed rows other
// than one is NotFound (the change, if any, stays in the caller's
// transaction).
template <class... Values>
Result<void> change_exactly_one(sqlite3* db, const char* sql, const Values&... values) {
  // SQLite counts the rows an update matched, even when the new value equals the old one. Writing
  // the same value again therefore still gives one and succeeds.
  HV_TRY(const std::uint64_t changed, count_changed(db, sql, values...));
  if (changed != 1) return hv::fail(StoreError(StoreErrorKind::NotFound));
  return {};
}

}  // namespace

// Reads m_db, so it works only inside the member functions; it is undefined again after the last
// of them.
#define HV_DB VaultDbAccess::handle(*m_db)

Result<void> VaultRepo::insert_audit_row(const AuditRow& row) {
  // Range checks before anything reaches the engine.
  const auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed 64-bit values, so 9223372036854775807 is the largest that can be
  // stored.
  if (row.seq > kMax || row.at_ms > kMax)
    return hv::fail(StoreError::invalid("integer out of range"));
  HV_TRY(auto s, Statement::prepare(HV_DB, kInsertAudit));
  HV_TRY_VOID(s.bind_u64(1, row.seq));
  HV_TRY_VOID(s.bind_blob(2, row.device_id));
  HV_TRY_VOID(s.bind_u64(3, row.at_ms));
  HV_TRY_VOID(s.bind_optional_blob(4, row.actor_id));
  HV_TRY_VOID(s.bind_text(5, row.action));
  HV_TRY_VOID(s.bind_optional_blob(6, row.patient_id));
  HV_TRY_VOID(s.bind_optional_blob(7, row.record_id));
  HV_TRY_VOID(s.bind_optional_text(8, row.detail));
  // The hashes and the signature are stored as given. Linking the entry to the previous one is up
  // to the caller, for which select_audit_head supplies the latest hash.
  HV_TRY_VOID(s.bind_blob(9, row.prev_hash));
  HV_TRY_VOID(s.bind_blob(10, row.entry_hash));
  HV_TRY_VOID(s.bind_blob(11, row.signer_key));
  HV_TRY_VOID(s.bind_blob(12, row.signature));
  return s.run();
}

// Reads the two columns more loosely than read_audit_row: a negative seq becomes 0, and a hash
// that is not 32 bytes long leaves entry_hash as the struct starts it. An empty log gives an empty
// optional.
Result<std::optional<AuditHead>> VaultRepo::select_audit_head() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAuditHead));
  HV_TRY(const bool row, s.step());
  if (!row) return std::optional<AuditHead>();
  auto seq = s.i64(0);
  auto hash = s.blob(1);
  if (!seq) return hv::fail(to_store_error(seq.error()));
  if (!hash) return hv::fail(to_store_error(hash.error()));
  AuditHead head;
  head.seq = *seq < 0 ? 0 : static_cast<std::uint64_t>(*seq);
  if (hash->size() == 32) std::copy(hash->begin(), hash->end(), head.entry_hash.begin());
  return std::optional<AuditHead>(head);
}

// The limit counts stepped rows, including skipped ones. With rows 1 to 4, a limit of 4 and row 4
// unreadable, the result ends at 3 with skipped = 1; select_audit_page_end still gives 4, from
// which a caller can go on.
Result<ListedRows<AuditRow>> VaultRepo::select_audit_page_from(std::uint64_t first_seq,
                                                               std::uint32_t limit) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAuditPageFrom));
  HV_TRY_VOID(s.bind_u64(1, first_seq));
  HV_TRY_VOID(s.bind_u32(2, limit));
  return tolerant_rows<AuditRow>(s, read_audit_row);
}

Result<std::vector<AuditRow>> VaultRepo::select_audit_page_before(
    std::optional<std::uint64_t> before, std::uint32_t limit) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAuditPageBefore));
  // Without a bound the largest signed value stands in, so that one statement serves both the
  // newest page and the ones after it.
  HV_TRY_VOID(s.bind_u64(
      1, before.value_or(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  HV_TRY_VOID(s.bind_u32(2, limit));
  return strict_rows<AuditRow>(s, read_audit_row);
}

Result<std::optional<AuditRow>> VaultRepo::select_last_audit_entry() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kLastAudit));
  return strict_first<AuditRow>(s, read_audit_row);
}

Result<std::optional<AuditRow>> VaultRepo::select_audit_entry_by_seq(std::uint64_t seq) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAuditBySeq));
  HV_TRY_VOID(s.bind_u64(1, seq));
  return strict_first<AuditRow>(s, read_audit_row);
}

// Finds the last sequence number of a page without converting its rows, so unreadable rows cannot
// hide where the page ends. It covers the same rows as select_audit_page_from when both get the
// same arguments.
Result<std::optional<std::uint64_t>> VaultRepo::select_audit_page_end(std::uint64_t first_seq,
                                                                      std::uint32_t limit) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAuditPageEnd));
  HV_TRY_VOID(s.bind_u64(1, first_seq));
  HV_TRY_VOID(s.bind_u32(2, limit));
  HV_TRY(const bool row, s.step());
  // An aggregate returns one row even over nothing, so an empty page shows as NULL and not as a
  // missing row.
  if (!row || s.column_type(0) == SQLITE_NULL) return std::optional<std::uint64_t>();
  auto v = s.i64(0);
  if (!v) return hv::fail(to_store_error(v.error()));
  if (*v < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

Result<void> VaultRepo::insert_record_version(const RecordVersionRow& row) {
  const auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Only the wall time needs a check: the counter and the epoch are 32-bit values and fit a signed
  // 64-bit column.
  if (row.hlc_wall_ms > kMax) return hv::fail(StoreError::invalid("integer out of range"));
  HV_TRY(auto s, Statement::prepare(HV_DB, kInsertVersion));
  HV_TRY_VOID(s.bind_blob(1, row.version_id));
  HV_TRY_VOID(s.bind_blob(2, row.record_id));
  HV_TRY_VOID(s.bind_blob(3, row.patient_id));
  HV_TRY_VOID(s.bind_optional_blob(4, row.parent_version_id));
  HV_TRY_VOID(s.bind_blob(5, row.kind_tag));
  HV_TRY_VOID(s.bind_blob(6, row.author_id));
  HV_TRY_VOID(s.bind_u64(7, row.hlc_wall_ms));
  HV_TRY_VOID(s.bind_u32(8, row.hlc_counter));
  HV_TRY_VOID(s.bind_u32(9, row.key_epoch));
  HV_TRY_VOID(s.bind_blob(10, row.envelope));
  HV_TRY_VOID(s.bind_blob(11, row.signature));
  return s.run();
}

// The query sets no order, so callers must not rely on the one they get.
Result<ListedRows<RecordVersionRow>> VaultRepo::select_all_record_versions() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAllVersions));
  return tolerant_rows<RecordVersionRow>(s, read_version_row);
}

// Strict, unlike the query by patient: one unreadable version fails the whole history of the
// record. Versions come oldest first.
Result<std::vector<RecordVersionRow>> VaultRepo::select_record_versions_by_record(
    const Bytes16& record_id) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kVersionsByRecord));
  HV_TRY_VOID(s.bind_blob(1, record_id));
  return strict_rows<RecordVersionRow>(s, read_version_row);
}

Result<ListedRows<RecordVersionRow>> VaultRepo::select_record_versions_by_patient(
    const Bytes16& patient_id) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kVersionsByPatient));
  HV_TRY_VOID(s.bind_blob(1, patient_id));
  HV_TRY(ListedRows<RecordVersionRow> listed, tolerant_rows<RecordVersionRow>(s, read_version_row));
  // The engine's order of these columns: integers by value (a converted row
  // has none negative), blobs byte by byte; version_id is unique, so the
  // order is total.
  std::sort(listed.rows.begin(), listed.rows.end(),
            [](const RecordVersionRow& a, const RecordVersionRow& b) {
              // Wall time decides first, then the counter, then the id: (100, 5) comes before
              // (100, 7), and both before (101, 0).
              if (a.hlc_wall_ms != b.hlc_wall_ms) return a.hlc_wall_ms < b.hlc_wall_ms;
              if (a.hlc_counter != b.hlc_counter) return a.hlc_counter < b.hlc_counter;
              return a.version_id < b.version_id;
            });
  return listed;
}

// Gets the rows and the newest clock value in one pass over the table. The clock is taken in the
// visitor, before conversion, so a row skipped for a bad signature width still counts towards it.
Result<RecordVersionScan> VaultRepo::select_all_record_versions_with_max_hlc() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAllVersions));
  // The clock time as kMaxHlc selects it: the greatest (wall, counter) among
  // the rows whose wall time is not negative and whose counter fits 32 bits,
  // whether the rest of the row converts or not.
  std::optional<HlcValue> newest;
  auto visit = [&newest](const Statement& row) {
    // SQLite converts other types when asked for an integer, so without this test a text value
    // could pass as a clock time.
    if (row.column_type(6) != SQLITE_INTEGER || row.column_type(7) != SQLITE_INTEGER) return;
    const std::int64_t wall = row.column_int64(6);
    const std::int64_t counter = row.column_int64(7);
    if (wall < 0 || counter < 0 ||
        counter > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
      return;
    const HlcValue value{static_cast<std::uint64_t>(wall), static_cast<std::uint32_t>(counter)};
    // Compares the pair as a whole: (100, 7) replaces (100, 5), and (101, 0) replaces both
    // although its counter is smaller.
    if (!newest || value.wall_ms > newest->wall_ms ||
        (value.wall_ms == newest->wall_ms && value.counter > newest->counter)) {
      newest = value;
    }
  };
  HV_TRY(ListedRows<RecordVersionRow> listed,
         tolerant_rows<RecordVersionRow>(s, read_version_row, visit));
  return RecordVersionScan{std::move(listed), newest};
}

// An empty optional means that no row has a usable clock value, which includes an empty table.
Result<std::optional<HlcValue>> VaultRepo::select_max_hlc() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kMaxHlc));
  HV_TRY(const bool row, s.step());
  if (!row) return std::optional<HlcValue>();
  auto wall = s.u64(0);
  if (!wall) return hv::fail(to_store_error(wall.error()));
  auto counter = s.u32(1);
  if (!counter) return hv::fail(to_store_error(counter.error()));
  return std::optional<HlcValue>(HlcValue{*wall, *counter});
}

// Changes the rows of all records that carry the old tag. Finding none is not an error, and the
// caller gets 0.
Result<std::uint64_t> VaultRepo::retag_record_versions(const Bytes32& old_tag,
                                                       const Bytes32& new_tag) {
  return count_changed(HV_DB, kRetag, old_tag, new_tag);
}

Result<void> VaultRepo::insert_patient_row(const PatientRow& row) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kInsertPatient));
  HV_TRY_VOID(s.bind_blob(1, row.patient_id));
  HV_TRY_VOID(s.bind_u32(2, row.key_epoch));
  HV_TRY_VOID(s.bind_blob(3, row.wrapped_demographics_key));
  HV_TRY_VOID(s.bind_blob(4, row.wrapped_clinical_key));
  HV_TRY_VOID(s.bind_blob(5, row.demographics));
  HV_TRY_VOID(s.bind_optional_blob(6, row.clinical_summary));
  return s.run();
}

// An unknown patient gives an empty optional; a row that is there but does not convert gives an
// error.
Result<std::optional<PatientRow>> VaultRepo::select_patient_row(const Bytes16& patient_id) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kPatientById));
  HV_TRY_VOID(s.bind_blob(1, patient_id));
  return strict_first<PatientRow>(s, read_patient_row);
}

Result<ListedRows<PatientRow>> VaultRepo::select_all_patients() {
  HV_TRY(auto s, Statement::prepare(HV_DB, kAllPatients));
  return tolerant_rows<PatientRow>(s, read_patient_row);
}

Result<void> VaultRepo::update_patient_clinical_key(const Bytes16& patient_id,
                                                    const ByteString& wrapped) {
  return change_exactly_one(HV_DB, kUpdateClinicalKey, patient_id, wrapped);
}

Result<void> VaultRepo::update_patient_demographics_key(const Bytes16& patient_id,
                                                        const ByteString& wrapped) {
  return change_exactly_one(HV_DB, kUpdateDemographicsKey, patient_id, wrapped);
}

// Runs one prepared statement for the whole batch. It stops at the first failure, and the updates
// before it stay in the caller's transaction, which must be rolled back if the batch is to count
// as a unit. An empty batch succeeds without touching the database.
Result<void> VaultRepo::update_patient_keys(PatientKeyColumn column,
                                            const std::vector<PatientKeyUpdate>& updates) {
  if (updates.empty()) return {};
  HV_TRY(auto s,
         Statement::prepare(HV_DB, column == PatientKeyColumn::Demographics ? kUpdateDemographicsKey
                                                                            : kUpdateClinicalKey));
  for (const PatientKeyUpdate& u : updates) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the binds of the next round.
    s.reset();
    // Both pointers must be non-null, and the bytes behind them must stay in place and unchanged
    // until run returns.
    HV_TRY_VOID(s.bind_blob_borrowed(1, u.patient_id->data(), u.patient_id->size()));
    HV_TRY_VOID(s.bind_blob_borrowed(2, u.wrapped->data(), u.wrapped->size()));
    HV_TRY_VOID(s.run());
    // The count covers only the latest run, so it is checked for each patient and not once after
    // the loop.
    if (sqlite3_changes64(HV_DB) != 1) return hv::fail(StoreError(StoreErrorKind::NotFound));
  }
  return {};
}

Result<void> VaultRepo::update_patient_summary(const Bytes16& patient_id,
                                               const ByteString& sealed_flags) {
  return change_exactly_one(HV_DB, kUpdateSummary, patient_id, sealed_flags);
}

// Registers a slot whose hash is still only pending: slot_hash gets a zero-filled value until
// promote_pending_slot_hash moves the pending one into it.
Result<void> VaultRepo::insert_slot_registry_row(const ByteString& slot_id, const Bytes16& staff_id,
                                                 const Bytes32& pending_hash) {
  return run_with_blobs(HV_DB, kInsertSlot, slot_id, staff_id, Bytes32{}, pending_hash);
}

// Sets both hashes directly, without the staging step, and creates the row if the slot is not
// there yet.
Result<void> VaultRepo::upsert_slot_registry_row(const SlotRegistryRow& row) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kUpsertSlot));
  HV_TRY_VOID(s.bind_blob(1, row.slot_id));
  HV_TRY_VOID(s.bind_blob(2, row.staff_id));
  HV_TRY_VOID(s.bind_blob(3, row.slot_hash));
  HV_TRY_VOID(s.bind_optional_blob(4, row.pending_hash));
  return s.run();
}

// Leaves the current slot_hash in place beside the new one and overwrites a hash staged earlier.
// An unknown slot is NotFound.
Result<void> VaultRepo::stage_pending_slot_hash(const ByteString& slot_id,
                                                const Bytes32& pending_hash) {
  return change_exactly_one(HV_DB, kStageSlot, slot_id, pending_hash);
}

// Turns a row with current hash S and pending hash P into P with nothing pending. A second call
// then matches no row and returns NotFound, the same answer as for an unknown slot.
Result<void> VaultRepo::promote_pending_slot_hash(const ByteString& slot_id) {
  return change_exactly_one(HV_DB, kPromoteSlot, slot_id);
}

// Deleting a slot that is not there succeeds with 0, so callers that need it to exist must look at
// the count.
Result<std::uint64_t> VaultRepo::delete_slot_registry_row(const ByteString& slot_id) {
  return count_changed(HV_DB, kDeleteSlot, slot_id);
}

Result<std::uint64_t> VaultRepo::delete_staff_slot_registry_rows(const Bytes16& staff_id) {
  return count_changed(HV_DB, kDeleteStaffSlots, staff_id);
}

Result<std::optional<SlotRegistryRow>> VaultRepo::select_slot_registry_row(
    const ByteString& slot_id) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kSlotById));
  HV_TRY_VOID(s.bind_blob(1, slot_id));
  return strict_first<SlotRegistryRow>(s, read_slot_row);
}

// An absent key gives an empty optional, which differs from a key stored with an empty value.
Result<std::optional<ByteString>> VaultRepo::select_meta_value(const std::string& key) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kSelectMeta));
  HV_TRY_VOID(s.bind_text(1, key));
  HV_TRY(const bool row, s.step());
  if (!row) return std::optional<ByteString>();
  auto v = s.blob(0);
  if (!v) return hv::fail(to_store_error(v.error()));
  return std::optional<ByteString>(std::move(*v));
}

Result<void> VaultRepo::upsert_meta_value(const std::string& key, const ByteString& value) {
  HV_TRY(auto s, Statement::prepare(HV_DB, kUpsertMeta));
  HV_TRY_VOID(s.bind_text(1, key));
  HV_TRY_VOID(s.bind_blob(2, value));
  return s.run();
}

#undef HV_DB

// Writes eight bytes, most significant first, so 258 becomes six zero bytes followed by 1 and 2.
// The fixed width lets decode_header_generation recognise a value by its length.
ByteString encode_header_generation(std::uint64_t generation) {
  ByteString out(8);
  // The index is signed because the loop ends when it falls below zero; an unsigned one would wrap
  // around and not stop.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(generation & 0xFF);
    generation >>= 8;
  }
  return out;
}

// The inverse of encode_header_generation. Any other length, including empty, gives no value; at
// eight bytes the shifts fill the 64 bits exactly, and a tail of 1, 2 yields 1 * 256 + 2 = 258.
std::optional<std::uint64_t> decode_header_generation(const ByteString& value) {
  if (value.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (const auto b : value) v = (v << 8) | b;
  return v;
}

}  // namespace hv::store
