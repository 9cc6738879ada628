/*
 * Converts JSON values already held in memory into typed command arguments, or into an error text
 * naming what was found and what was expected. A reader first picks the form, array or object,
 * then hands each element with its field position to a small function that stores it into a
 * default-built result. The key tables tie this together: a position in a table is at once the
 * array slot, the switch case and the bit in the required mask. Clinical records need their kind
 * read first, because it selects the body type. The first failure ends the read, and the partly
 * filled result is dropped.
 */
#include "hv/shell/arguments.hpp"

#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/record_forms.hpp>
#include <hv/json/error.hpp>
#include <hv/json/fields.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/time.hpp>
#include <hv/json/writer.hpp>

#include <cstdio>
#include <limits>
#include <utility>

namespace hv::shell {
namespace d = hv::domain;
using json::Value;

namespace {

// Quotes a string for an error text so that control characters from the input cannot break the
// message. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string escaped_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // The range test below needs the unsigned value: where char is signed, a UTF-8 byte such as
    // 0xd0 would be negative and count as a control character.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string message_of(json::JsonError e) { return std::move(e.message); }

// Bridges the JSON library's error type to the plain text that ArgResult carries; the value is
// moved through untouched.
template <class T>
ArgResult<T> from_json(json::Result<T> r) {
  if (!r) return hv::fail(message_of(std::move(r).error()));
  return std::move(*r);
}

// Goes through describe_found, so a string that has the wrong type is shown escaped in the
// message.
std::string invalid_type(const Value& found, std::string_view expected) {
  return json::invalid_type(describe_found(found), expected).message;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return json::unknown_variant(text, names).message;
}

std::string missing_field(std::string_view key) { return json::missing_field(key).message; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return json::invalid_length(n, expected).message;
}

// Exact, case-sensitive search that returns the position of the name. Callers cast that position
// straight to an enum, so each name table must list its texts in enumerator order, counting from
// 0.
ArgResult<std::size_t> lookup(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return hv::fail(unknown_variant(text, names));
}

// Decides what may stand beside the name in the map form of an enum: Argument takes only null,
// RecordContent also takes an empty object.
enum class EnumRule : std::uint8_t { Argument, RecordContent };

// Accepts a name as a plain string or as the single key of an object. For a name "x" in the table,
// "x" and {"x":null} pass under both rules, {"x":{}} passes only under RecordContent, and {"x":1}
// fails under both.
ArgResult<std::size_t> read_enum_by(const Value& value, std::span<const std::string_view> names,
                                    EnumRule rule) {
  if (const std::string* s = value.as_string()) return lookup(*s, names);
  if (const json::Object* o = value.as_object()) {
    // Also rules out the empty object, which front() below relies on.
    if (o->size() != 1)
      return hv::fail(json::invalid_value("map", "map with a single key").message);
    const json::Member& m = o->front();
    // The name is looked up before its content is examined, so an unknown name with bad content is
    // reported as an unknown variant.
    HV_TRY(const std::size_t index, lookup(m.key, names));
    const json::Object* inner = m.value.as_object();
    const bool unit = m.value.is_null() ||
                      (rule == EnumRule::RecordContent && inner != nullptr && inner->empty());
    if (!unit) return hv::fail(invalid_type(m.value, "unit"));
    return index;
  }
  return hv::fail(invalid_type(value, "string or map"));
}

// The cast has no range check of its own; it holds because the index comes from the text table of
// the same enum.
template <class E>
ArgResult<E> record_enum(const Value& value) {
  HV_TRY(const std::size_t i, read_record_enum(value, d::enum_texts<E>()));
  return static_cast<E>(i);
}

template <class E>
ArgResult<E> argument_enum(const Value& value, std::span<const std::string_view> names) {
  HV_TRY(const std::size_t i, read_argument_enum(value, names));
  return static_cast<E>(i);
}

// ---- field value types of a record ----

ArgResult<std::string> text_field(const Value& v) {
  if (const std::string* s = v.as_string()) return *s;
  return hv::fail(invalid_type(v, "a string"));
}

// Takes a number of whichever kind the JSON value holds, so an integer 5 is read as 5.0.
ArgResult<double> number_field(const Value& v) {
  if (const json::Number* n = v.as_number()) return n->as_double();
  return hv::fail(invalid_type(v, "f64"));
}

ArgResult<bool> bool_field(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return hv::fail(invalid_type(v, "a boolean"));
}

// A value that is not a string gets the type message, while a string that does not parse returns
// the parser's own text.
ArgResult<hv::CivilDate> date_field(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return hv::fail(invalid_type(v, "a date string"));
  auto date = json::parse_civil_date(*s);
  if (!date) return hv::fail(std::move(date).error());
  return *date;
}

ArgResult<hv::Timestamp> timestamp_field(const Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return hv::fail(invalid_type(v, "a timestamp string"));
  auto t = json::parse_timestamp(*s);
  if (!t) return hv::fail(std::move(t).error());
  return *t;
}

// Null gives an empty optional and anything else must satisfy the inner reader. An absent key
// never gets here and leaves the default-built field empty, so null and absence end the same in
// the object form.
template <class T, class F>
ArgResult<std::optional<T>> optional_field(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  HV_TRY(T inner, read(v));
  return std::optional<T>(std::move(inner));
}

// Lets each switch case read and assign in one expression. On failure the error is passed on and
// the target keeps its former value.
template <class T, class R>
ArgResult<void> store(T& target, R&& result) {
  if (!result) return hv::fail(std::forward<R>(result).error());
  target = std::move(*result);
  return {};
}

// ---- field lists ----

struct FieldList {
  // Used in the message for an array that is too short.
  std::string_view struct_name;
  std::span<const std::string_view> keys;
  // Consulted for the object form only; in the array form each field needs its slot, with null
  // standing for an optional one. A 64-bit mask limits a table to 64 keys.
  std::uint64_t required;  // bit i: field i is required
};

// The order in these tables is a contract: it fixes the array form, the case numbers in the
// matching reader and the bit numbers in kBodies. Moving a key without changing the others would
// store values in the wrong fields.
constexpr std::array<std::string_view, 5> kConditionKeys = {"code", "clinicalStatus", "onset",
                                                            "severity", "note"};
// In the object form the positions come from app::identify_allergy_field, so this order must agree
// with that function's numbering as well.
constexpr std::array<std::string_view, 5> kAllergyKeys = {"substance", "category", "reaction",
                                                          "severity", "criticality"};
constexpr std::array<std::string_view, 9> kMedicationKeys = {
    "name", "dose", "route", "frequency", "status", "critical", "start", "end", "indication"};
constexpr std::array<std::string_view, 5> kObservationKeys = {"code", "category", "value", "unit",
                                                              "effectiveAt"};
constexpr std::array<std::string_view, 3> kNoteKeys = {"noteType", "title", "text"};
constexpr std::array<std::string_view, 5> kEncounterKeys = {"class", "department", "start", "end",
                                                            "reason"};
constexpr std::array<std::string_view, 4> kTriageKeys = {"category", "chiefComplaint", "mechanism",
                                                         "assessedAt"};
constexpr std::array<std::string_view, 4> kCodingKeys = {"system", "code", "display", "displayEn"};
// The first three are required by read_new_member_arg; department may be left out of an object.
constexpr std::array<std::string_view, 4> kNewMemberKeys = {"username", "displayName", "role",
                                                            "department"};

// Returns none for an unknown key and leaves it to the caller whether that is skipped or refused.
std::optional<std::size_t> position(std::span<const std::string_view> keys,
                                    std::string_view key) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// Bits of the required fields, in table order.
constexpr std::uint64_t bits(std::initializer_list<int> fields) {
  std::uint64_t out = 0;
  // The 1 is widened before the shift, so bits above 31 would also work. For example, {0, 1, 3}
  // gives 1 + 2 + 8 = 11.
  for (const int f : fields) out |= std::uint64_t{1} << f;
  return out;
}

// Indexed by the numeric value of RecordKind, so the rows must follow its enumerators. The bits
// left out are exactly the fields their BodyReader reads through optional_field: for Condition the
// mask is 3, and onset, severity and note may be absent.
const FieldList kBodies[7] = {
    {"Condition", kConditionKeys, bits({0, 1})},
    {"Allergy", kAllergyKeys, bits({0, 1, 3, 4})},
    {"Medication", kMedicationKeys, bits({0, 1, 2, 3, 4, 5, 6})},
    {"Observation", kObservationKeys, bits({0, 1, 2, 3, 4})},
    {"ClinicalNote", kNoteKeys, bits({0, 1, 2})},
    {"Encounter", kEncounterKeys, bits({0, 1, 2, 4})},
    {"TriageAssessment", kTriageKeys, bits({0, 1, 3})},
};

std::string length_expectation(std::string_view struct_name, std::size_t fields) {
  return json::struct_length_expectation(struct_name, fields);
}

// Wording for an array that is too long, for example "5 elements in sequence"; a short array uses
// length_expectation instead.
std::string in_sequence(std::size_t fields) {
  return std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
}

// Reads one field of a record body by its position.
template <class Body>
struct BodyReader;

// The case numbers are positions in kConditionKeys. The default case stands for the last field,
// here as in the other readers, so callers must pass only positions found in the table.
template <>
struct BodyReader<d::Condition> {
  static ArgResult<void> read(d::Condition& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.code, read_coding(v));
      case 1:
        return store(b.clinical_status, record_enum<d::ClinicalStatus>(v));
      case 2:
        return store(b.onset, optional_field<hv::CivilDate>(v, date_field));
      case 3:
        return store(b.severity, optional_field<d::Severity>(v, record_enum<d::Severity>));
      default:
        return store(b.note, optional_field<std::string>(v, text_field));
    }
  }
};

// Severity is required here, unlike in a condition, so null is refused for it; only reaction may
// be null.
template <>
struct BodyReader<d::Allergy> {
  static ArgResult<void> read(d::Allergy& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.substance, text_field(v));
      case 1:
        return store(b.category, record_enum<d::AllergyCategory>(v));
      case 2:
        return store(b.reaction, optional_field<std::string>(v, text_field));
      case 3:
        return store(b.severity, record_enum<d::Severity>(v));
      default:
        return store(b.criticality, record_enum<d::Criticality>(v));
    }
  }
};

// Of the two dates only end may be null. The critical flag must be a real JSON boolean, not a
// number or a string.
template <>
struct BodyReader<d::Medication> {
  static ArgResult<void> read(d::Medication& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.name, text_field(v));
      case 1:
        return store(b.dose, text_field(v));
      case 2:
        return store(b.route, record_enum<d::Route>(v));
      case 3:
        return store(b.frequency, text_field(v));
      case 4:
        return store(b.status, record_enum<d::MedicationStatus>(v));
      case 5:
        return store(b.critical, bool_field(v));
      case 6:
        return store(b.start, date_field(v));
      case 7:
        return store(b.end, optional_field<hv::CivilDate>(v, date_field));
      default:
        return store(b.indication, optional_field<std::string>(v, text_field));
    }
  }
};

// No field goes through optional_field, so null is refused for each of the five.
template <>
struct BodyReader<d::Observation> {
  static ArgResult<void> read(d::Observation& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.code, read_coding(v));
      case 1:
        return store(b.category, record_enum<d::ObservationCategory>(v));
      case 2:
        return store(b.value, number_field(v));
      case 3:
        return store(b.unit, text_field(v));
      default:
        return store(b.effective_at, timestamp_field(v));
    }
  }
};

template <>
struct BodyReader<d::ClinicalNote> {
  static ArgResult<void> read(d::ClinicalNote& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.note_type, record_enum<d::NoteType>(v));
      case 1:
        return store(b.title, text_field(v));
      default:
        return store(b.text, text_field(v));
    }
  }
};

// An encounter without an end is stored with an empty optional; start is required and must parse
// as a timestamp.
template <>
struct BodyReader<d::Encounter> {
  static ArgResult<void> read(d::Encounter& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.encounter_class, record_enum<d::EncounterClass>(v));
      case 1:
        return store(b.department, record_enum<d::Department>(v));
      case 2:
        return store(b.start, timestamp_field(v));
      case 3:
        return store(b.end, optional_field<hv::Timestamp>(v, timestamp_field));
      default:
        return store(b.reason, text_field(v));
    }
  }
};

// Mechanism is the one field that may be null; assessedAt is position 3 and is handled by the
// default case.
template <>
struct BodyReader<d::TriageAssessment> {
  static ArgResult<void> read(d::TriageAssessment& b, std::size_t i, const Value& v) {
    switch (i) {
      case 0:
        return store(b.category, record_enum<d::TriageCategory>(v));
      case 1:
        return store(b.chief_complaint, text_field(v));
      case 2:
        return store(b.mechanism, optional_field<std::string>(v, text_field));
      default:
        return store(b.assessed_at, timestamp_field(v));
    }
  }
};

// Maps a key to the position the BodyReader of the same kind expects. The triage case leaves the
// switch, so the last return serves it and the function has a result on every path.
std::optional<std::size_t> identify_body_field(d::RecordKind kind, std::string_view key) {
  switch (kind) {
    case d::RecordKind::Condition:
      return identify_condition_field(key);
    case d::RecordKind::Allergy:
      return identify_allergy_field(key);
    case d::RecordKind::Medication:
      return identify_medication_field(key);
    case d::RecordKind::Observation:
      return identify_observation_field(key);
    case d::RecordKind::Note:
      return identify_note_field(key);
    case d::RecordKind::Encounter:
      return identify_encounter_field(key);
    case d::RecordKind::Triage:
      break;
  }
  return identify_triage_field(key);
}

// Object form: the kept entries (all but `kind`) in walk order.
template <class Body>
ArgResult<d::ClinicalRecord> read_body_object(d::RecordKind kind, const json::Object& object) {
  const FieldList& list = kBodies[static_cast<std::size_t>(kind)];
  // Value-initialised, so optional fields whose keys are absent stay empty.
  Body body{};
  std::uint64_t seen = 0;
  for (const json::Member& m : object) {
    // The caller has already read the kind, and it has no position in the key table.
    if (m.key == "kind") continue;
    const auto index = identify_body_field(kind, m.key);
    // Unknown keys are ignored together with their values, whatever type those have.
    if (!index) continue;
    HV_TRY_VOID(BodyReader<Body>::read(body, *index, m.value));
    // Set only after a successful read. If the object holds a key twice, both values are checked
    // and the later one stays.
    seen |= std::uint64_t{1} << *index;
  }
  // Missing fields are reported in table order, not input order. A condition with only "code" ends
  // with seen = 1 against required = 3, so bit 1 is open and clinicalStatus is named.
  for (std::size_t i = 0; i < list.keys.size(); ++i)
    if ((list.required & (std::uint64_t{1} << i)) != 0 && (seen & (std::uint64_t{1} << i)) == 0)
      return hv::fail(missing_field(list.keys[i]));
  return d::ClinicalRecord(std::move(body));
}

// Array form: the elements after the kind, one per field.
template <class Body>
ArgResult<d::ClinicalRecord> read_body_array(d::RecordKind kind, const json::Array& array) {
  const FieldList& list = kBodies[static_cast<std::size_t>(kind)];
  // The array must not be empty, or this subtraction would wrap around; parse_clinical_record_arg
  // checks that first. The kind is not counted in the lengths that the messages report.
  const std::size_t given = array.size() - 1;
  Body body{};
  for (std::size_t i = 0; i < list.keys.size(); ++i) {
    // Length is tested as the fields are read, so a bad early element is reported before a short
    // array. A condition with the kind and three elements has given = 3: positions 0 to 2 are read
    // and position 3 fails with length 3.
    if (i >= given)
      return hv::fail(
          invalid_length(given, length_expectation(list.struct_name, list.keys.size())));
    // Slot 0 holds the kind, so field i sits in slot i + 1.
    HV_TRY_VOID(BodyReader<Body>::read(body, i, array[i + 1]));
  }
  // Surplus elements are noticed only after each field has been read, so an invalid field takes
  // precedence over this error.
  if (given > list.keys.size())
    return hv::fail(invalid_length(given, in_sequence(list.keys.size())));
  return d::ClinicalRecord(std::move(body));
}

// Turns the run-time kind into a compile-time body type. The empty body passed to read only
// carries its type, which the caller's generic lambda takes with decltype; its content is not
// used.
template <class F>
ArgResult<d::ClinicalRecord> by_kind(d::RecordKind kind, F&& read) {
  switch (kind) {
    case d::RecordKind::Condition:
      return read(d::Condition{});
    case d::RecordKind::Allergy:
      return read(d::Allergy{});
    case d::RecordKind::Medication:
      return read(d::Medication{});
    case d::RecordKind::Observation:
      return read(d::Observation{});
    case d::RecordKind::Note:
      return read(d::ClinicalNote{});
    case d::RecordKind::Encounter:
      return read(d::Encounter{});
    case d::RecordKind::Triage:
      break;
  }
  return read(d::TriageAssessment{});
}

// A record of the shell's own (new member, patient query, break-glass request) in object or
// array form. `read_field(i, value)` reads field i.
enum class UnknownKey : std::uint8_t { Refuse, Skip };

// Shared walk for the shell's own records. The array form must have exactly one element per key,
// even for keys outside the required mask, while the object form may omit those. Values go to
// read_field by position, and its first error is returned at once.
template <class F>
ArgResult<void> read_arg_record(const Value& value, std::string_view struct_name,
                                std::span<const std::string_view> keys, std::uint64_t required,
                                UnknownKey unknown, F&& read_field) {
  if (const json::Array* a = value.as_array()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i >= a->size())
        return hv::fail(invalid_length(a->size(), length_expectation(struct_name, keys.size())));
      HV_TRY_VOID(read_field(i, (*a)[i]));
    }
    // A surplus of elements gets a different text from the one clinical records use.
    if (a->size() > keys.size())
      return hv::fail(invalid_length(a->size(), "fewer elements in array"));
    return {};
  }
  const json::Object* o = value.as_object();
  if (o == nullptr) return hv::fail(invalid_type(value, json::struct_expectation(struct_name)));
  std::uint64_t seen = 0;
  for (const json::Member& m : *o) {
    const auto index = position(keys, m.key);
    if (!index) {
      // The message is given the whole key table, not just the offending key.
      if (unknown == UnknownKey::Refuse) return hv::fail(json::unknown_field(m.key, keys).message);
      continue;
    }
    HV_TRY_VOID(read_field(*index, m.value));
    seen |= std::uint64_t{1} << *index;
  }
  // With required = 0 this loop finds nothing, so an empty object succeeds and the caller's
  // defaults stay.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if ((required & (std::uint64_t{1} << i)) != 0 && (seen & (std::uint64_t{1} << i)) == 0)
      return hv::fail(missing_field(keys[i]));
  return {};
}

}  // namespace

// Strings are handled here to get the escaping above; other values use the JSON library's
// description.
std::string describe_found(const Value& value) {
  if (const std::string* s = value.as_string()) return "string " + escaped_for_message(*s);
  return json::describe_value(value);
}

ArgResult<std::size_t> read_argument_enum(const Value& value,
                                          std::span<const std::string_view> names) {
  return read_enum_by(value, names, EnumRule::Argument);
}

ArgResult<std::size_t> read_record_enum(const Value& value,
                                        std::span<const std::string_view> names) {
  return read_enum_by(value, names, EnumRule::RecordContent);
}

// Accepts a plain string only: the map form that the enum readers take is refused for the kind.
// The resulting value also indexes kBodies, so the order of the kind texts matters twice.
ArgResult<d::RecordKind> parse_record_kind_tag(const Value& value) {
  const std::string* s = value.as_string();
  if (s == nullptr) return hv::fail(invalid_type(value, "variant identifier"));
  HV_TRY(const std::size_t i, lookup(*s, d::enum_texts<d::RecordKind>()));
  return static_cast<d::RecordKind>(i);
}

ArgResult<d::Role> parse_role_arg(const Value& value) {
  return argument_enum<d::Role>(value, d::enum_texts<d::Role>());
}

// Null means no department and is a success; an unknown name is still an error.
ArgResult<std::optional<d::Department>> parse_department_arg(const Value& value) {
  if (value.is_null()) return std::optional<d::Department>{};
  HV_TRY(const auto dep, argument_enum<d::Department>(value, d::enum_texts<d::Department>()));
  return std::optional<d::Department>(dep);
}

// The cast behind this relies on kLanguageTexts following the order of Language; the theme and
// break-glass reason readers depend on their tables in the same way.
ArgResult<Language> parse_language_arg(const Value& value) {
  return argument_enum<Language>(value, kLanguageTexts);
}

ArgResult<Theme> parse_theme(const Value& value) {
  return argument_enum<Theme>(value, kThemeTexts);
}

ArgResult<BreakGlassReason> parse_break_glass_reason(const Value& value) {
  return argument_enum<BreakGlassReason>(value, kBreakGlassReasonTexts);
}

std::optional<std::size_t> identify_condition_field(std::string_view key) noexcept {
  return position(kConditionKeys, key);
}
std::optional<std::size_t> identify_allergy_field(std::string_view key) noexcept {
  // One identifier serves this reader and the stored allergy form.
  const std::uint8_t i = app::identify_allergy_field(key);
  // The marker for "no such field" becomes an empty optional, so it is never used as a switch case
  // or a shift count by read_body_object.
  if (i == app::kAllergyNoField) return std::nullopt;
  return i;
}
std::optional<std::size_t> identify_medication_field(std::string_view key) noexcept {
  return position(kMedicationKeys, key);
}
std::optional<std::size_t> identify_observation_field(std::string_view key) noexcept {
  return position(kObservationKeys, key);
}
std::optional<std::size_t> identify_note_field(std::string_view key) noexcept {
  return position(kNoteKeys, key);
}
std::optional<std::size_t> identify_encounter_field(std::string_view key) noexcept {
  return position(kEncounterKeys, key);
}
std::optional<std::size_t> identify_triage_field(std::string_view key) noexcept {
  return position(kTriageKeys, key);
}
std::optional<std::size_t> identify_coding_field(std::string_view key) noexcept {
  return position(kCodingKeys, key);
}

// Unlike the other identify functions, an unknown key is an error here, with the same text
// read_arg_record gives under UnknownKey::Refuse.
ArgResult<std::size_t> identify_new_member_field(std::string_view key) {
  if (const auto i = position(kNewMemberKeys, key)) return *i;
  return hv::fail(json::unknown_field(key, kNewMemberKeys).message);
}

// Reads the nested code of a condition or observation from an array of four or from an object. The
// four fields are required in both forms, and unknown object keys are skipped. The steps match
// read_arg_record, but the text for an array that is too long is the one used for clinical
// records.
ArgResult<d::Coding> read_coding(const Value& value) {
  d::Coding c;
  // Writes into c by reference, so both forms below share one mapping from position to field.
  const auto read_field = [&c](std::size_t i, const Value& v) -> ArgResult<void> {
    switch (i) {
      case 0:
        return store(c.system, record_enum<d::CodeSystem>(v));
      case 1:
        return store(c.code, text_field(v));
      case 2:
        return store(c.display, text_field(v));
      default:
        return store(c.display_en, text_field(v));
    }
  };
  if (const json::Array* a = value.as_array()) {
    for (std::size_t i = 0; i < kCodingKeys.size(); ++i) {
      if (i >= a->size())
        return hv::fail(
            invalid_length(a->size(), length_expectation("Coding", kCodingKeys.size())));
      HV_TRY_VOID(read_field(i, (*a)[i]));
    }
    if (a->size() > kCodingKeys.size())
      return hv::fail(invalid_length(a->size(), in_sequence(kCodingKeys.size())));
    return c;
  }
  const json::Object* o = value.as_object();
  if (o == nullptr) return hv::fail(invalid_type(value, "struct Coding"));
  std::uint64_t seen = 0;
  for (const json::Member& m : *o) {
    const auto index = identify_coding_field(m.key);
    if (!index) continue;
    HV_TRY_VOID(read_field(*index, m.value));
    seen |= std::uint64_t{1} << *index;
  }
  // There is no mask to consult because each key is required; the first gap in table order is
  // reported.
  for (std::size_t i = 0; i < kCodingKeys.size(); ++i)
    if ((seen & (std::uint64_t{1} << i)) == 0) return hv::fail(missing_field(kCodingKeys[i]));
  return c;
}

// The kind is the first element of an array or the "kind" key of an object. It is resolved before
// a body field is looked at, so a bad kind is reported ahead of other errors.
ArgResult<d::ClinicalRecord> parse_clinical_record_arg(const Value& value) {
  if (const json::Array* a = value.as_array()) {
    // Besides giving a clear message, this keeps front() and the size subtraction in
    // read_body_array valid.
    if (a->empty()) return hv::fail(missing_field("kind"));
    HV_TRY(const d::RecordKind kind, parse_record_kind_tag(a->front()));
    return by_kind(kind, [&](auto body) { return read_body_array<decltype(body)>(kind, *a); });
  }
  const json::Object* o = value.as_object();
  if (o == nullptr) return hv::fail(invalid_type(value, "internally tagged enum ClinicalRecord"));
  // Looked up by name, so "kind" may stand anywhere among the keys.
  const Value* tag = json::object_find(*o, "kind");
  if (tag == nullptr) return hv::fail(missing_field("kind"));
  HV_TRY(const d::RecordKind kind, parse_record_kind_tag(*tag));
  return by_kind(kind, [&](auto body) { return read_body_object<decltype(body)>(kind, *o); });
}

// The strictest of these records: an object with a key outside kNewMemberKeys is refused as a
// whole. Department may be absent or null in an object, but an array needs a fourth element, null
// if there is none.
ArgResult<d::NewMember> read_new_member_arg(const Value& value) {
  d::NewMember m;
  const auto read_field = [&m](std::size_t i, const Value& v) -> ArgResult<void> {
    switch (i) {
      case 0:
        return store(m.username, text_field(v));
      case 1:
        return store(m.display_name, text_field(v));
      case 2:
        return store(m.role, parse_role_arg(v));
      default:
        return store(m.department, parse_department_arg(v));
    }
  };
  HV_TRY_VOID(read_arg_record(value, "NewMember", kNewMemberKeys, bits({0, 1, 2}),
                              UnknownKey::Refuse, read_field));
  return m;
}

// Nothing is required, so {} yields a default-built query, and unknown keys are skipped. An array
// still needs all five elements.
ArgResult<PatientQuery> read_patient_query_arg(const Value& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"text", "department",
                                                            "onlyMyDepartment", "cursor", "limit"};
  PatientQuery q;
  const auto read_field = [&q](std::size_t i, const Value& v) -> ArgResult<void> {
    switch (i) {
      case 0:
        return store(q.text, optional_field<std::string>(v, text_field));
      case 1:
        return store(q.department, parse_department_arg(v));
      case 2:
        // The one field here that does not accept null; to keep its default, the key has to be
        // left out of the object.
        return store(q.only_my_department, bool_field(v));
      case 3:
        return store(q.cursor, optional_field<std::string>(v, text_field));
      default:
        return store(q.limit, optional_field<std::uint32_t>(v, read_u32_arg));
    }
  };
  HV_TRY_VOID(read_arg_record(value, "PatientQuery", kKeys, 0, UnknownKey::Skip, read_field));
  return q;
}

// Both fields are required, and unknown keys are skipped. The justification is checked only for
// being a string, so an empty one passes this step.
ArgResult<BreakGlassRequest> read_break_glass_arg(const Value& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"reason", "justification"};
  BreakGlassRequest b;
  const auto read_field = [&b](std::size_t i, const Value& v) -> ArgResult<void> {
    if (i == 0) return store(b.reason, parse_break_glass_reason(v));
    return store(b.justification, text_field(v));
  };
  HV_TRY_VOID(read_arg_record(value, "BreakGlassRequest", kKeys, bits({0, 1}), UnknownKey::Skip,
                              read_field));
  return b;
}

ArgResult<hv::Uuid> read_uuid_arg(const Value& value) {
  return from_json(app::uuid_from_value(value));
}

ArgResult<std::string> read_text_arg(const Value& value) { return text_field(value); }

// A number held as a float is refused as a wrong type whatever its value, while a negative integer
// has the right type but an invalid value. The two cases give different messages.
ArgResult<std::uint64_t> read_u64_arg(const Value& value) {
  const json::Number* n = value.as_number();
  if (n == nullptr || n->kind == json::Number::Kind::Float)
    return hv::fail(invalid_type(value, "u64"));
  if (n->kind == json::Number::Kind::Negative)
    return hv::fail(json::invalid_value(describe_found(value), "u64").message);
  // Read only once the float and negative kinds are ruled out, so it is the number's non-negative
  // value.
  return n->u;
}

ArgResult<std::uint32_t> read_u32_arg(const Value& value) {
  const json::Number* n = value.as_number();
  if (n == nullptr || n->kind == json::Number::Kind::Float)
    return hv::fail(invalid_type(value, "u32"));
  // The kind is tested first, so the comparison sees only non-negative values. 4294967295 passes
  // and 4294967296 is refused, which means the cast below cannot cut off bits.
  if (n->kind == json::Number::Kind::Negative || n->u > std::numeric_limits<std::uint32_t>::max())
    return hv::fail(json::invalid_value(describe_found(value), "u32").message);
  return static_cast<std::uint32_t>(n->u);
}

}  // namespace hv::shell
