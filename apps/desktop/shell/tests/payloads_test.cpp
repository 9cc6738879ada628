// Golden texts of every reply writer and of the command error: one fixture value per shape,
// compared with the whole JSON text written out by hand.

#include <gtest/gtest.h>

#include <hv/domain/ids.hpp>

#include <string>

#include "answer_shape.hpp"
#include "hv/shell/command_error.hpp"
#include "hv/shell/payloads.hpp"

namespace hv::shell {
namespace {
namespace d = hv::domain;

// The text has to be a valid UUID: the parsed optional is dereferenced without a check, which
// holds for the four constants below.
hv::Uuid id_of(std::string_view text) { return *d::parse_uuid(text); }
d::StaffId staff(std::string_view text) { return d::StaffId{id_of(text)}; }

// Four different ids, so a writer that puts one in the place of another fails the comparison: kP
// is used for patients, kR for records, kV for record versions and kS for staff.
constexpr std::string_view kP = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kR = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kV = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
constexpr std::string_view kS = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Writes a reply and returns its text. to_json can fail, so its result is checked first; a failed
// write is reported and gives an empty text, which then also fails the caller's comparison instead
// of reading an empty result. EXPECT is used since ASSERT needs a function returning void.
template <class T>
std::string json_of(const T& value) {
  auto text = to_json(value);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Each error is mapped to the code the page sees and to the few details that may go with it.
// retryAfterSecs is carried by throttled, field and reason by invalid, and one fixed reason by a
// damaged vault file; the other kinds here leave all three keys null but still write them.
TEST(ShellCommandError, EveryKindMapsToItsCodeAndOnlyItsCarriedKeys) {
  using app::AppError;
  using K = app::AppErrorKind;
  struct Case {
    AppError error;
    std::string json;
  };
  // The tail for errors without details. It begins with the comma after the code, so Locked gives
  // {"code":"locked","field":null,"reason":null,"retryAfterSecs":null}.
  const std::string nulls = ",\"field\":null,\"reason\":null,\"retryAfterSecs\":null}";
  const std::string damaged =
      "{\"code\":\"integrity\",\"field\":null,\"reason\":\"vault_file_damaged\","
      "\"retryAfterSecs\":null}";
  // Some kinds have several rows because their details decide. throttled(0) must write 0 and not
  // null, as zero seconds is a value. Of the two integrity errors, the one about the audit log
  // gets no reason and the one about the vault file gets vault_file_damaged, though they differ
  // here only in their message. Of the engine errors, 11 and 26 stand for an unreadable file and
  // turn into integrity, while 13, a full disk, stays storage.
  const Case cases[] = {
      {K::NoVault, "{\"code\":\"no_vault\"" + nulls},
      {K::AlreadyOpen, "{\"code\":\"already_open\"" + nulls},
      {K::InUse, "{\"code\":\"in_use\"" + nulls},
      {K::RestoreInterrupted, "{\"code\":\"restore_interrupted\"" + nulls},
      {K::VaultExists, "{\"code\":\"vault_exists\"" + nulls},
      {K::WrongCredentials, "{\"code\":\"wrong_credentials\"" + nulls},
      {K::KeysChanged, "{\"code\":\"keys_changed\"" + nulls},
      {AppError::throttled(42),
       "{\"code\":\"throttled\",\"field\":null,\"reason\":null,\"retryAfterSecs\":42}"},
      {AppError::throttled(0),
       "{\"code\":\"throttled\",\"field\":null,\"reason\":null,\"retryAfterSecs\":0}"},
      {K::Locked, "{\"code\":\"locked\"" + nulls},
      {K::Forbidden, "{\"code\":\"forbidden\"" + nulls},
      {K::BreakGlassRequired, "{\"code\":\"break_glass_required\"" + nulls},
      {K::NotFound, "{\"code\":\"not_found\"" + nulls},
      // The message of an integrity error stays in the back end.
      {AppError::integrity("the audit log is broken"), "{\"code\":\"integrity\"" + nulls},
      {AppError::invalid("justification", "at least 10 characters"),
       "{\"code\":\"invalid\",\"field\":\"justification\",\"reason\":\"at least 10 "
       "characters\",\"retryAfterSecs\":null}"},
      // Nothing of an operating-system or engine error is passed on.
      {AppError::storage(store::StoreError::io(std::make_error_code(std::errc::permission_denied))),
       "{\"code\":\"storage\"" + nulls},
      {AppError::storage(store::StoreError::sqlite(13, 13, "database or disk is full")),
       "{\"code\":\"storage\"" + nulls},
      // A damaged vault file (a page that fails its authentication, a
      // malformed structure) is answered as integrity, whatever met it, with
      // the reason that names it; so is the session's own answer to it.
      {AppError::storage(store::StoreError::sqlite(11, 267, "database disk image is malformed")),
       damaged},
      {AppError::storage(store::StoreError::sqlite(26, 26, "file is not a database")), damaged},
      {AppError::integrity("the vault file is damaged: restore a backup"), damaged},
      {K::Crypto, "{\"code\":\"crypto\"" + nulls},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serialize_command_error(to_command_error(c.error)), c.json) << c.error.index();
  EXPECT_EQ(serialize_command_error(command_error("update_installing")),
            "{\"code\":\"update_installing\"" + nulls);
}

// A session that fills the variable parts: a display name with quotes and letters outside ASCII,
// an alert with a line break, a list of writable kinds and a department.
app::SessionInfo nurse_session() {
  app::SessionInfo s;
  s.user = {staff(kS), "olena", "Олена \"Ко\"", d::Role::Nurse, d::Department::Surgery, "ab:cd"};
  s.demo = true;
  // In the order of the keys in the JSON text: readClinical, writableKinds, export, viewAudit,
  // manageVault, grantClinicalAccess. The last four are false here, so this value can't show two
  // of them swapped; the administrator below sets manage_vault alone to pin its place.
  s.permissions = {true, {d::RecordKind::Allergy, d::RecordKind::Note}, false, false, false, false};
  s.alerts = {{"vault_rolled_back", "line\nbreak"}};
  s.pending_grants = 0;
  return s;
}

TEST(ShellPayloads, SessionStaffAndVaultReplies) {
  EXPECT_EQ(json_of(app::VaultStatus{true, false, {}, std::nullopt}),
            R"({"exists":true,"demo":false,"demoAccounts":[],"lockFailure":null})");
  EXPECT_EQ(json_of(app::VaultStatus{true, false, {}, "header_changed"}),
            R"({"exists":true,"demo":false,"demoAccounts":[],"lockFailure":"header_changed"})");
  // The demo accounts carry their passphrases in the reply. A department left empty is written as
  // null, and InternalMedicine goes out in lower camel case as internalMedicine.
  EXPECT_EQ(
      json_of(
          app::VaultStatus{true,
                           true,
                           {{"admin", "demo passphrase", "Admin", d::Role::Admin, {}},
                            {"dr", "p", "Dr", d::Role::Doctor, d::Department::InternalMedicine}},
                           std::nullopt}),
      R"({"exists":true,"demo":true,"demoAccounts":[)"
      R"({"username":"admin","passphrase":"demo passphrase","displayName":"Admin","role":"admin","department":null},)"
      R"({"username":"dr","passphrase":"p","displayName":"Dr","role":"doctor","department":"internalMedicine"}],"lockFailure":null})");
  // The quotes in the name come out as \" and the line break as \n, so the reply stays valid JSON.
  // The expected text is a raw literal: what stands in it is what has to be written, backslashes
  // included.
  EXPECT_EQ(
      json_of(nurse_session()),
      R"({"user":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","username":"olena",)"
      R"("displayName":"Олена \"Ко\"","role":"nurse","department":"surgery","keyFingerprint":"ab:cd"},)"
      R"("demo":true,"permissions":{"readClinical":true,"writableKinds":["allergy","note"],)"
      R"("export":false,"viewAudit":false,"manageVault":false,"grantClinicalAccess":false},)"
      R"("alerts":[{"code":"vault_rolled_back","detail":"line\nbreak"}],"pendingGrants":0})");
  app::SessionInfo admin;
  admin.user = {staff(kS), "root", "R", d::Role::Admin, {}, "f"};
  admin.permissions.manage_vault = true;
  admin.pending_grants = 3;
  EXPECT_EQ(
      json_of(admin),
      R"({"user":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","username":"root","displayName":"R",)"
      R"("role":"admin","department":null,"keyFingerprint":"f"},"demo":false,)"
      R"("permissions":{"readClinical":false,"writableKinds":[],"export":false,"viewAudit":false,)"
      R"("manageVault":true,"grantClinicalAccess":false},"alerts":[],"pendingGrants":3})");
  const std::vector<app::StaffMember> staff_list = {
      {staff(kS), "u", "U", d::Role::Doctor, d::Department::Trauma, false,
       app::ClinicalAccess::AwaitingSignIn, "fp"},
      {staff(kS), "a", "A", d::Role::Admin, {}, true, app::ClinicalAccess::NotClinical, "fp2"}};
  EXPECT_EQ(
      json_of(staff_list),
      R"([{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","username":"u","displayName":"U","role":"doctor",)"
      R"("department":"trauma","canSignIn":false,"clinicalAccess":"awaitingSignIn","keyFingerprint":"fp"},)"
      R"({"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","username":"a","displayName":"A","role":"admin",)"
      R"("department":null,"canSignIn":true,"clinicalAccess":"notClinical","keyFingerprint":"fp2"}])");
  EXPECT_EQ(json_of(app::RecoveryStatus{true, false}), R"({"set":true,"used":false})");
  EXPECT_EQ(
      json_of(AppInfo{"0.2.0-alpha.2", "4.6.1 community", "openssl 3.0.11"}),
      R"({"version":"0.2.0-alpha.2","sqlcipherVersion":"4.6.1 community","cryptoProvider":"openssl 3.0.11"})");
  EXPECT_EQ(json_of(std::string("ABCD-EFGH")), R"("ABCD-EFGH")");
}

// The same person with the optional fields empty or filled. With full false the expected text has
// null for each of them and [] for the identifiers; the family name, given name, birth date, sex
// and department are set either way.
d::Demographics demographics(bool full) {
  d::Demographics g;
  g.family_name = "Шевченко";
  g.given_name = "Тарас";
  g.birth_date = {1984, 3, 9};
  g.sex = d::Sex::Male;
  g.department = d::Department::Neurology;
  if (full) {
    g.patronymic = "Григорович";
    g.identifiers = {{d::IdentifierSystem::Rnokpp, "1234567890"}};
    g.phone = "+380";
    g.address = d::Address{"Київська", "Київ", "Хрещатик 1"};
    // The structured blood type, written as {"group":"ab","rh":"negative"}. The patient header and
    // the list item have a blood type too, but as a ready text such as AB(IV) Rh−; the two are set
    // separately.
    g.blood_type = d::BloodType{d::BloodGroup::AB, d::Rh::Negative};
    g.emergency_contact = d::EmergencyContact{"Ганна", "дружина", "+381"};
  }
  return g;
}

app::Author author() { return {staff(kS), "Dr Who", d::Role::Doctor}; }

// An amended record with two versions, used for the record, chart, card and version replies below.
// kConditionViewJson is its text written by hand, so a change here needs the same change there.
app::RecordView condition_view() {
  d::Condition c;
  c.code = {d::CodeSystem::Icd10, "I10", "Гіпертензія", "Hypertension"};
  c.clinical_status = d::ClinicalStatus::Active;
  app::RecordView v;
  v.record_id = id_of(kR);
  v.version_id = id_of(kV);
  v.record = c;
  v.status = app::RecordStatus::Amended;
  // Seconds since 1970 and nanoseconds. 1700000000 is 2023-11-14T22:13:20Z; 120000000 ns is 0.12 s
  // and is written as .12, without the trailing zeros. With 0 ns, as in first_recorded_at, the
  // fraction and its point are left out.
  v.recorded_at = {1700000000, 120000000};
  v.first_recorded_at = {1700000000, 0};
  v.author = author();
  v.version_count = 2;
  v.signature_valid = true;
  v.live = true;
  return v;
}

// kind stands in it twice, once for the view and once inside the record, where the record writer
// puts it itself. onset, severity and note are not set above and come out as null.
const std::string kConditionViewJson =
    R"({"recordId":"11111111-2222-4333-8444-555555555555","versionId":"0190a1b2-c3d4-7e5f-8a9b-000000000001",)"
    R"("kind":"condition","record":{"kind":"condition","code":{"system":"icd10","code":"I10","display":"Гіпертензія",)"
    R"("displayEn":"Hypertension"},"clinicalStatus":"active","onset":null,"severity":null,"note":null},)"
    R"("status":"amended","recordedAt":"2023-11-14T22:13:20.12Z","firstRecordedAt":"2023-11-14T22:13:20Z",)"
    R"("author":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","displayName":"Dr Who","role":"doctor"},)"
    R"("versionCount":2,"signatureValid":true,"live":true})";

// The patient header for demographics(false). fullName and age are fields of the header that the
// tests hand in ready, separate from the names and the birth date in the demographics, so the
// expected 41 does not depend on the day the test runs.
const std::string kHeaderMinimalJson =
    R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","fullName":"Шевченко Тарас","age":41,"bloodType":null,)"
    R"("demographics":{"familyName":"Шевченко","givenName":"Тарас","patronymic":null,"birthDate":"1984-03-09",)"
    R"("sex":"male","identifiers":[],"phone":null,"address":null,"bloodType":null,"emergencyContact":null,)"
    R"("department":"neurology"},"demographicsVerified":true,"recordsIntact":false})";

TEST(ShellPayloads, PatientChartAndRecordReplies) {
  app::Page<app::PatientListItem> page;
  // The first item has a blood type and no flags. After it is copied into the page, the same
  // variable is changed into the second item, with flags and no blood type, so each of the two
  // optional keys is seen once as null and once filled.
  app::PatientListItem item{
      id_of(kP),    "Шевченко Тарас", {1984, 3, 9}, 41,   d::Sex::Male, d::Department::Neurology,
      "AB(IV) Rh−", std::nullopt,     true,         false};
  page.items = {item};
  item.blood_type.reset();
  item.flags = app::ClinicalFlags{
      2, true, 1, 0, d::TriageCategory::Delayed, false, hv::Timestamp{1700000000, 0}};
  page.items.push_back(item);
  page.next_cursor = "50";
  page.total = 120;
  EXPECT_EQ(
      json_of(page),
      R"({"items":[{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","fullName":"Шевченко Тарас","birthDate":"1984-03-09",)"
      R"("age":41,"sex":"male","department":"neurology","bloodType":"AB(IV) Rh−","flags":null,)"
      R"("requiresBreakGlass":true,"demographicsVerified":false},)"
      R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","fullName":"Шевченко Тарас","birthDate":"1984-03-09",)"
      R"("age":41,"sex":"male","department":"neurology","bloodType":null,"flags":{"allergyCount":2,)"
      R"("highRiskAllergy":true,"criticalMedicationCount":1,"activeConditionCount":0,"triage":"delayed",)"
      R"("admitted":false,"lastActivity":"2023-11-14T22:13:20Z"},"requiresBreakGlass":true,)"
      R"("demographicsVerified":false}],"nextCursor":"50","total":120})");
  EXPECT_EQ(json_of(app::Page<app::PatientListItem>{}),
            R"({"items":[],"nextCursor":null,"total":0})");

  EXPECT_EQ(json_of(condition_view()), kConditionViewJson);

  app::Chart chart;
  chart.patient = {id_of(kP), "Шевченко Тарас", 41, std::nullopt, demographics(false), true, false};
  chart.records = {condition_view()};
  chart.break_glass_active = true;
  EXPECT_EQ(json_of(chart), "{\"patient\":" + kHeaderMinimalJson + ",\"records\":[" +
                                kConditionViewJson + "],\"breakGlassActive\":true}");

  app::EmergencyCard card;
  card.patient = chart.patient;
  // The card takes the chart's patient and fills in what was empty. The contact in the
  // demographics does not appear as the card's own emergencyContact: that is a separate field,
  // left empty here and written as null.
  card.patient.demographics = demographics(true);
  card.patient.blood_type = "AB(IV) Rh−";
  card.allergies = {condition_view()};
  EXPECT_EQ(
      json_of(card),
      R"({"patient":{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","fullName":"Шевченко Тарас","age":41,)"
      R"("bloodType":"AB(IV) Rh−","demographics":{"familyName":"Шевченко","givenName":"Тарас","patronymic":"Григорович",)"
      R"("birthDate":"1984-03-09","sex":"male","identifiers":[{"system":"rnokpp","value":"1234567890"}],)"
      R"("phone":"+380","address":{"oblast":"Київська","city":"Київ","street":"Хрещатик 1"},)"
      R"("bloodType":{"group":"ab","rh":"negative"},"emergencyContact":{"name":"Ганна","relationship":"дружина",)"
      R"("phone":"+381"},"department":"neurology"},"demographicsVerified":true,"recordsIntact":false},)"
      R"("allergies":[)" +
          kConditionViewJson +
          R"(],"criticalMedications":[],"activeConditions":[],"latestVitals":[],"triage":null,)"
          R"("emergencyContact":null,"breakGlassActive":false})");

  // The author has no role here, which is written as null, unlike in the record view where the
  // role is set. The record is the same condition as above, without the view's status and version
  // count around it.
  app::VersionView created{id_of(kV),
                           d::Created{},
                           condition_view().record,
                           {1700000000, 0},
                           {staff(kS), "Gone", std::nullopt},
                           false};
  // Differs from the first version in its change alone: created is written as a bare type, amended
  // adds its reason to the type.
  app::VersionView amended = created;
  amended.change = d::Amended{"typo \"fixed\""};
  EXPECT_EQ(
      json_of(std::vector<app::VersionView>{created, amended}),
      R"([{"versionId":"0190a1b2-c3d4-7e5f-8a9b-000000000001","change":{"type":"created"},)"
      R"("record":{"kind":"condition","code":{"system":"icd10","code":"I10","display":"Гіпертензія",)"
      R"("displayEn":"Hypertension"},"clinicalStatus":"active","onset":null,"severity":null,"note":null},)"
      R"("recordedAt":"2023-11-14T22:13:20Z","author":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("displayName":"Gone","role":null},"signatureValid":false},)"
      R"({"versionId":"0190a1b2-c3d4-7e5f-8a9b-000000000001","change":{"type":"amended","reason":"typo \"fixed\""},)"
      R"("record":{"kind":"condition","code":{"system":"icd10","code":"I10","display":"Гіпертензія",)"
      R"("displayEn":"Hypertension"},"clinicalStatus":"active","onset":null,"severity":null,"note":null},)"
      R"("recordedAt":"2023-11-14T22:13:20Z","author":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("displayName":"Gone","role":null},"signatureValid":false}])");
}

// Six kinds are checked on their own here; the condition is covered by kConditionViewJson. A kind
// has its own set of keys, and an unset optional is written as null, not skipped.
TEST(ShellPayloads, EveryRecordKindWritesAllItsKeysInOrder) {
  struct Case {
    d::ClinicalRecord record;
    std::string json;
  };
  // Numbers, times and text at their edges: 37.0 keeps its decimal and isn't written as 37;
  // 500000000 ns becomes .5; a single nanosecond needs all nine digits, .000000001; the tab in the
  // note's text becomes \t.
  const Case cases[] = {
      {d::Allergy{"Пеніцилін", d::AllergyCategory::Medication, std::nullopt, d::Severity::Severe,
                  d::Criticality::High},
       R"({"kind":"allergy","substance":"Пеніцилін","category":"medication","reaction":null,"severity":"severe","criticality":"high"})"},
      {d::Medication{"Metformin",
                     "500 mg",
                     d::Route::Oral,
                     "2x",
                     d::MedicationStatus::Active,
                     true,
                     {2024, 1, 2},
                     std::nullopt,
                     std::nullopt},
       R"({"kind":"medication","name":"Metformin","dose":"500 mg","route":"oral","frequency":"2x","status":"active","critical":true,"start":"2024-01-02","end":null,"indication":null})"},
      {d::Observation{{d::CodeSystem::Loinc, "8310-5", "Т", "Body temperature"},
                      d::ObservationCategory::VitalSign,
                      37.0,
                      "Cel",
                      {1700000000, 500000000}},
       R"({"kind":"observation","code":{"system":"loinc","code":"8310-5","display":"Т","displayEn":"Body temperature"},"category":"vitalSign","value":37.0,"unit":"Cel","effectiveAt":"2023-11-14T22:13:20.5Z"})"},
      {d::ClinicalNote{d::NoteType::Triage, "t", "a\tb"},
       R"({"kind":"note","noteType":"triage","title":"t","text":"a\tb"})"},
      {d::Encounter{d::EncounterClass::Emergency,
                    d::Department::Emergency,
                    {1700000000, 0},
                    std::nullopt,
                    "r"},
       R"({"kind":"encounter","class":"emergency","department":"emergency","start":"2023-11-14T22:13:20Z","end":null,"reason":"r"})"},
      {d::TriageAssessment{d::TriageCategory::Immediate, "c", "fall", {1700000000, 1}},
       R"({"kind":"triage","category":"immediate","chiefComplaint":"c","mechanism":"fall","assessedAt":"2023-11-14T22:13:20.000000001Z"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(out);
    ASSERT_TRUE(write_clinical_record(w, c.record));
    EXPECT_EQ(out, c.json);
  }
}

TEST(ShellPayloads, AuditSummaryCatalogueBackupAndExportReplies) {
  app::Page<app::AuditEntryView> audit;
  // Three entries from sparse to full. 7 has no actor, patient, record or detail, so these are
  // null; 8 has them all but no subject, and is not verified; 9 names both an actor and a subject.
  // The detail is itself JSON text and goes out as a string, escaped once more: the two
  // backslashes in entry 8 become four.
  audit.items = {{7,
                  {1700000000, 0},
                  "session.locked",
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  "dev",
                  true,
                  std::nullopt},
                 {8,
                  {1700000001, 0},
                  "record.created",
                  author(),
                  id_of(kP),
                  "Шевченко Тарас",
                  id_of(kR),
                  std::string("{\"a\":\"b\\\\\"}\n"),
                  "fp",
                  false,
                  std::nullopt},
                 {9,
                  {1700000002, 0},
                  "session.login_failed",
                  author(),
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::string("{\"atMs\":1,\"slot\":null}"),
                  "fp",
                  true,
                  author()}};
  audit.next_cursor = "7";
  // 2 although the page has three items: the number is written as given and not counted. The
  // cursor stays a string even where it looks like a number.
  audit.total = 2;
  EXPECT_EQ(
      json_of(audit),
      R"({"items":[{"seq":7,"at":"2023-11-14T22:13:20Z","action":"session.locked","actor":null,)"
      R"("patientId":null,"patientName":null,"recordId":null,"detail":null,"signerFingerprint":"dev",)"
      R"("verified":true,"subject":null},{"seq":8,"at":"2023-11-14T22:13:21Z","action":"record.created",)"
      R"("actor":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","displayName":"Dr Who","role":"doctor"},)"
      R"("patientId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","patientName":"Шевченко Тарас",)"
      R"("recordId":"11111111-2222-4333-8444-555555555555","detail":"{\"a\":\"b\\\\\"}\n",)"
      R"("signerFingerprint":"fp","verified":false,"subject":null},)"
      R"({"seq":9,"at":"2023-11-14T22:13:22Z","action":"session.login_failed",)"
      R"("actor":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","displayName":"Dr Who","role":"doctor"},)"
      R"("patientId":null,"patientName":null,"recordId":null,"detail":"{\"atMs\":1,\"slot\":null}",)"
      R"("signerFingerprint":"fp","verified":true,)"
      R"("subject":{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","displayName":"Dr Who","role":"doctor"}}],)"
      R"("nextCursor":"7","total":2})");
  // Three outcomes: nothing wrong; a failed entry, with its number and the reason; and a damaged
  // file, where ok is false although no single entry is named, and the damaged pages are listed
  // instead.
  EXPECT_EQ(json_of(app::AuditVerification{true, 12, std::nullopt, std::nullopt, false, {}}),
            R"({"ok":true,"entriesChecked":12,"failureSeq":null,"failureReason":null,)"
            R"("fileDamaged":false,"damagedPages":[]})");
  EXPECT_EQ(
      json_of(app::AuditVerification{false, 3, 3, std::string("signature invalid"), false, {}}),
      R"({"ok":false,"entriesChecked":3,"failureSeq":3,"failureReason":"signature invalid",)"
      R"("fileDamaged":false,"damagedPages":[]})");
  EXPECT_EQ(json_of(app::AuditVerification{false, 9, std::nullopt, std::nullopt, true, {5, 12}}),
            R"({"ok":false,"entriesChecked":9,"failureSeq":null,"failureReason":null,)"
            R"("fileDamaged":true,"damagedPages":[5,12]})");

  app::PatientSummary summary;
  summary.engine = "rules-v1";
  summary.language = app::Language::En;
  // One item without sources, one with two, and a section without items: each level writes its
  // empty list as []. The two source ids keep the order they were given in.
  summary.sections = {{app::SummarySectionKind::KeyFacts,
                       "Key facts",
                       {{"Age 41", app::SummarySeverity::Info, {}},
                        {"Allergy", app::SummarySeverity::Critical, {id_of(kR), id_of(kP)}}}},
                      {app::SummarySectionKind::Recent, "Recent", {}}};
  summary.disclaimer = "Not advice.";
  EXPECT_EQ(
      json_of(summary),
      R"({"engine":"rules-v1","language":"en","sections":[{"kind":"keyFacts","title":"Key facts",)"
      R"("items":[{"text":"Age 41","severity":"info","sources":[]},{"text":"Allergy","severity":"critical",)"
      R"("sources":["11111111-2222-4333-8444-555555555555","0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"]}]},)"
      R"({"kind":"recent","title":"Recent","items":[]}],"disclaimer":"Not advice."})");

  const d::CatalogCondition conditions[] = {{"I10", "Гіпертензія", "Hypertension"}};
  // The first observation has no reference range, the second has one. Ranges are written as pairs,
  // [3.9,5.5], and whole numbers in them keep .0, as in 400.0, while decimals is a plain integer.
  // The key order isn't the order of the fields: category is written before reference.
  const d::CatalogObservation observations[] = {{"29463-7",
                                                 "Маса тіла",
                                                 "Body weight",
                                                 "kg",
                                                 std::nullopt,
                                                 {0.5, 400.0},
                                                 d::ObservationCategory::VitalSign,
                                                 1},
                                                {"2345-7",
                                                 "Глюкоза",
                                                 "Glucose",
                                                 "mmol/L",
                                                 d::ValueRange{3.9, 5.5},
                                                 {0.0, 50.0},
                                                 d::ObservationCategory::Laboratory,
                                                 0}};
  EXPECT_EQ(
      json_of(CodeCatalog{conditions, observations}),
      R"({"conditions":[{"code":"I10","uk":"Гіпертензія","en":"Hypertension"}],"observations":[)"
      R"({"code":"29463-7","uk":"Маса тіла","en":"Body weight","unit":"kg","category":"vitalSign",)"
      R"("reference":null,"plausible":[0.5,400.0],"decimals":1},{"code":"2345-7","uk":"Глюкоза",)"
      R"("en":"Glucose","unit":"mmol/L","category":"laboratory","reference":[3.9,5.5],"plausible":[0.0,50.0],)"
      R"("decimals":0}]})");
  // The built-in catalogue writes in full.
  auto whole = to_json(app::code_catalog());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rfind(R"({"conditions":[{"code":")", 0), 0u);

  // due is false in a default value although no backup was ever made: the writer does not derive
  // it from the missing date.
  const app::BackupSettings empty_settings{};
  EXPECT_EQ(
      json_of(empty_settings),
      R"({"destinations":[],"lastBackupAt":null,"lastBackupId":null,"due":false,"logDamaged":false})");
  const app::BackupSettings settings{{"/mnt/a", "/mnt/b"},
                                     hv::Timestamp{1700000000, 0},
                                     std::string("halvorium-2023"),
                                     true,
                                     true};
  // Used three times below: alone, inside the backup status and inside the answer to a new
  // destination, so the settings have to be written alike in each place.
  const std::string settings_json_text =
      R"({"destinations":["/mnt/a","/mnt/b"],"lastBackupAt":"2023-11-14T22:13:20Z",)"
      R"("lastBackupId":"halvorium-2023","due":true,"logDamaged":true})";
  EXPECT_EQ(json_of(settings), settings_json_text);
  EXPECT_EQ(json_of(app::BackupStatus{settings, false, std::nullopt}),
            "{\"settings\":" + settings_json_text + ",\"running\":false,\"lastAttempt\":null}");
  const app::BackupRunSummary run{{1700000000, 0}, 1, {{"/mnt/b", "storage"}}};
  EXPECT_EQ(
      json_of(app::BackupStatus{empty_settings, true, run}),
      R"({"settings":{"destinations":[],"lastBackupAt":null,"lastBackupId":null,"due":false,"logDamaged":false},)"
      R"("running":true,"lastAttempt":{"at":"2023-11-14T22:13:20Z","stored":1,"failed":[)"
      R"({"destination":"/mnt/b","code":"storage"}]}})");
  EXPECT_EQ(json_of(std::optional<app::BackupRunSummary>{}), "null");
  EXPECT_EQ(json_of(app::DestinationAddResult{settings, true}),
            "{\"settings\":" + settings_json_text + ",\"appendOnly\":true}");
  // sameVault has three states: an empty value is written as null and must not turn into false,
  // which the next case has. 250000000 ns gives .25.
  EXPECT_EQ(
      json_of(app::BackupPreview{"halvorium-x", {1700000000, 250000000}, 88, std::nullopt}),
      R"({"id":"halvorium-x","createdAt":"2023-11-14T22:13:20.25Z","auditEntries":88,"sameVault":null})");
  // The zero timestamp is a real instant, 1970-01-01T00:00:00Z, and is not taken for a missing
  // one.
  EXPECT_EQ(json_of(app::BackupPreview{"b", {0, 0}, 0, false}),
            R"({"id":"b","createdAt":"1970-01-01T00:00:00Z","auditEntries":0,"sameVault":false})");
  EXPECT_EQ(json_of(ExportResult{true, std::string("p.json")}),
            R"({"saved":true,"fileName":"p.json"})");
  EXPECT_EQ(json_of(ExportResult{false, std::nullopt}), R"({"saved":false,"fileName":null})");
  // Pins the defaults as well as the writer: a changed default of Settings fails here.
  EXPECT_EQ(json_of(Settings{}),
            R"({"language":"uk","theme":"system","autoLockMinutes":5,"contentProtection":true})");
}

TEST(ShellPayloads, SyncStatusWritesTaggedTransportStates) {
  // The state of a transport is an object tagged by its type. planned stands alone, connected adds
  // the number of peers; the three transports of the local status keep this order.
  EXPECT_EQ(
      json_of(make_local_sync_status()),
      R"({"mode":"localOnly","transports":[{"kind":"lan","state":{"type":"planned"}},)"
      R"({"kind":"bluetoothMesh","state":{"type":"planned"}},{"kind":"cloudRelay","state":{"type":"planned"}}],)"
      R"("pendingOutbound":0})");
  SyncStatus mesh{SyncMode::Mesh, {{TransportKind::Lan, {TransportState::Type::Connected, 2}}}, 4};
  EXPECT_EQ(
      json_of(mesh),
      R"({"mode":"mesh","transports":[{"kind":"lan","state":{"type":"connected","peers":2}}],"pendingOutbound":4})");
}

TEST(ShellPayloads, AnInstantOutsideTheWritableYearsFailsTheReply) {
  // 400000000000 seconds are some 12,675 years after 1970, so the year has five digits. The write
  // fails as a whole and gives no text, instead of a reply with a wrong or missing date.
  app::BackupPreview preview{"b", {400000000000, 0}, 0, true};
  EXPECT_FALSE(to_json(preview).has_value());
}

// The check the hand-written answers go through: each way a writer can drift from the description
// is found, at the key where it happens, also inside a nested answer and a later array element.
TEST(ShellAnswerShapes, AWrittenAnswerDiffersFromItsDescriptionWhereItDrifts) {
  // Two answers that match their descriptions, put together below into a BackupStatus. They are
  // written by hand and not by to_json, so the check is tested apart from the writers.
  const std::string settings =
      R"({"destinations":["/b"],"lastBackupAt":null,"lastBackupId":null,"due":false,"logDamaged":false})";
  const std::string summary =
      R"({"at":"2026-03-01T10:00:00Z","stored":1,"failed":[)"
      R"({"destination":"/a","code":"storage"},{"destination":"/b","code":"x"}]})";
  struct Case {
    const char* what;
    std::string text;
    std::string_view answer;
    std::string difference;
  };
  // The keys are compared by position: in {"fileName":null,"saved":true} the first place should be
  // saved, so the difference is reported there, though both keys are present. A wrong number of
  // keys is reported for the answer as a whole. The path grows with the nesting:
  // BackupStatus.settings.logDamaged, and failed[1] for the second element, counted from 0. A name
  // without a description gives a difference too, so a misspelt name in a test can't pass
  // unnoticed.
  const Case cases[] = {
      {"as described", R"({"saved":true,"fileName":null})", "ExportResult", ""},
      {"a null the description allows", R"({"saved":false,"fileName":"a.json"})", "ExportResult",
       ""},
      {"a renamed key", R"({"saved":true,"filename":null})", "ExportResult",
       "ExportResult.fileName: written as filename"},
      {"keys out of order", R"({"fileName":null,"saved":true})", "ExportResult",
       "ExportResult.saved: written as fileName"},
      {"a key left out", R"({"saved":true})", "ExportResult", "ExportResult: 1 keys, described 2"},
      {"a key too many", R"({"saved":true,"fileName":null,"size":1})", "ExportResult",
       "ExportResult: 3 keys, described 2"},
      {"another JSON type", R"({"saved":"yes","fileName":null})", "ExportResult",
       "ExportResult.saved: not of the described JSON type"},
      {"a null where none is allowed", R"({"saved":null,"fileName":null})", "ExportResult",
       "ExportResult.saved: null"},
      {"a nested answer",
       R"({"settings":)" + settings + R"(,"running":false,"lastAttempt":)" + summary + "}",
       "BackupStatus", ""},
      {"a renamed key in a nested answer",
       R"({"settings":{"destinations":[],"lastBackupAt":null,"lastBackupId":null,"due":false,"damaged":false})"
       R"(,"running":false,"lastAttempt":null})",
       "BackupStatus", "BackupStatus.settings.logDamaged: written as damaged"},
      {"a later element of an array of answers",
       R"({"at":"2026-03-01T10:00:00Z","stored":1,"failed":[{"destination":"/a","code":"x"},)"
       R"({"destination":"/b","code":1}]})",
       "BackupRunSummary", "BackupRunSummary.failed[1].code: not of the described JSON type"},
      {"not an object", "[]", "ExportResult", "ExportResult: not an object"},
      {"an answer nobody described", "{}", "Nothing", "Nothing: Nothing is not described"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::answer_shape_difference(c.text, c.answer), c.difference) << c.what;
}

}  // namespace
}  // namespace hv::shell
