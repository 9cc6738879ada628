/*
 * Writes clinical records and changes as JSON and reads them back, with a payload joining one of
 * each to a recorded time. Both are tagged: a record names its type under "kind" and a change
 * under "type", beside the members of the body. As the tag may follow other members, read_tagged
 * holds the rest as a json::Value and returns it with the tag, which then selects a decoder that
 * works on held values. Writing goes the other way, through std::visit and the write_body
 * overloads for records and std::get_if for changes.
 */
#include <hv/app/json_fields.hpp>
#include <hv/app/patient_forms.hpp>
#include <hv/app/record_forms.hpp>

#include "form_util.hpp"

#include <cmath>

namespace hv::app {

using detail::assign;
namespace d = hv::domain;

namespace {

// Passed to each read_struct_from_value call below, so the coding and all record bodies treat
// surplus array elements alike.
constexpr auto kExtra = json::ExtraElements::ElementsInSequence;

// ---- Writing ------------------------------------------------------------------

json::Result<void> write_timestamp(json::Writer& w, const hv::Timestamp& t) {
  HV_TRY(const std::string text, detail::timestamp_text(t));
  w.string_value(text);
  return {};
}

json::Result<void> write_date(json::Writer& w, const hv::CivilDate& date) {
  HV_TRY(const std::string text, detail::date_text(date));
  w.string_value(text);
  return {};
}

// Writes null for an empty optional and otherwise hands the value to write, whose result is passed
// on unchanged. A callable that takes a Writer and a T and returns a Result fits, such as
// write_date.
template <class T, class F>
json::Result<void> write_optional(json::Writer& w, const std::optional<T>& v, F&& write) {
  if (!v) {
    w.null_value();
    return {};
  }
  return write(w, *v);
}

// Gives encode_enum_text a Result to return, which is what write_optional expects from its
// callable.
template <class E>
json::Result<void> write_enum(json::Writer& w, E e) {
  encode_enum_text(w, e);
  return {};
}

// The write_body overloads add members to an object that encode_clinical_record has already opened
// and will close; the kind tag is written there too. The keys have to match the field tables
// further down, or stored text would not read back.
json::Result<void> write_body(json::Writer& w, const d::Condition& c) {
  w.key("code");
  encode_coding(w, c.code);
  w.key("clinicalStatus");
  encode_enum_text(w, c.clinical_status);
  w.key("onset");
  // An empty onset keeps its key with null as the value, and optional_from_value reads that null
  // back as empty.
  HV_TRY_VOID(write_optional(w, c.onset, write_date));
  w.key("severity");
  HV_TRY_VOID(write_optional(w, c.severity, write_enum<d::Severity>));
  w.key("note");
  detail::write_optional_text(w, c.note);
  return {};
}

json::Result<void> write_body(json::Writer& w, const d::Allergy& a) {
  w.key("substance");
  w.string_value(a.substance);
  w.key("category");
  encode_enum_text(w, a.category);
  w.key("reaction");
  detail::write_optional_text(w, a.reaction);
  // Severity is mandatory for an allergy, so it is written directly, whereas a condition may leave
  // it empty and goes through write_optional.
  w.key("severity");
  encode_enum_text(w, a.severity);
  w.key("criticality");
  encode_enum_text(w, a.criticality);
  return {};
}

json::Result<void> write_body(json::Writer& w, const d::Medication& m) {
  w.key("name");
  w.string_value(m.name);
  w.key("dose");
  w.string_value(m.dose);
  w.key("route");
  encode_enum_text(w, m.route);
  w.key("frequency");
  w.string_value(m.frequency);
  w.key("status");
  encode_enum_text(w, m.status);
  w.key("critical");
  w.bool_value(m.critical);
  w.key("start");
  // Start has to hold a date that can be formatted; end is the one date of a medication that may
  // be null.
  HV_TRY_VOID(write_date(w, m.start));
  w.key("end");
  HV_TRY_VOID(write_optional(w, m.end, write_date));
  w.key("indication");
  detail::write_optional_text(w, m.indication);
  return {};
}

// Three steps can fail: the finite check, the number and the time. The value key is already
// written when the first of them runs, so after an error the writer's text is unfinished and has
// to be thrown away.
json::Result<void> write_body(json::Writer& w, const d::Observation& o) {
  w.key("code");
  encode_coding(w, o.code);
  w.key("category");
  encode_enum_text(w, o.category);
  w.key("value");
  // A value that is not finite has no JSON text that reads back; writing
  // null would make the version unreadable for good, so it is refused.
  if (!std::isfinite(o.value))
    return hv::fail(json::custom_error("an observation value that is not finite cannot be stored"));
  HV_TRY_VOID(w.double_value(o.value));
  w.key("unit");
  w.string_value(o.unit);
  w.key("effectiveAt");
  return write_timestamp(w, o.effective_at);
}

// No step here fails, yet a Result is returned because std::visit needs the same return type from
// every alternative.
json::Result<void> write_body(json::Writer& w, const d::ClinicalNote& n) {
  w.key("noteType");
  encode_enum_text(w, n.note_type);
  w.key("title");
  w.string_value(n.title);
  w.key("text");
  w.string_value(n.text);
  return {};
}

json::Result<void> write_body(json::Writer& w, const d::Encounter& e) {
  // "class" is a C++ keyword, so the stored key and the member name encounter_class differ.
  w.key("class");
  encode_enum_text(w, e.encounter_class);
  w.key("department");
  encode_department(w, e.department);
  w.key("start");
  HV_TRY_VOID(write_timestamp(w, e.start));
  w.key("end");
  // write_timestamp is passed as the callable, so an end that is present is formatted exactly like
  // start.
  HV_TRY_VOID(write_optional(w, e.end, write_timestamp));
  w.key("reason");
  w.string_value(e.reason);
  return {};
}

json::Result<void> write_body(json::Writer& w, const d::TriageAssessment& t) {
  w.key("category");
  encode_enum_text(w, t.category);
  w.key("chiefComplaint");
  w.string_value(t.chief_complaint);
  w.key("mechanism");
  detail::write_optional_text(w, t.mechanism);
  w.key("assessedAt");
  return write_timestamp(w, t.assessed_at);
}

// ---- Reading held values --------------------------------------------------------

template <class F>
auto optional_from_value(const json::Value& v, F&& read)
    -> json::Result<std::optional<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  // Null gives an empty optional without calling read. T is taken from the Result that read
  // returns, so civil_date_from_value leads to an optional civil date, and an error from read is
  // passed on, not turned into an empty value.
  if (v.is_null()) return std::optional<T>{};
  HV_TRY(T inner, read(v));
  return std::optional<T>(std::move(inner));
}

// In this table and those after it, a position is the case number in the matching decoder, and the
// last entry falls to its default case. In kCodingFields, display is 2 and displayEn is 3.
// Reordering a table means reordering its switch.
constexpr json::FieldShape kCodingFields[] = {{"system"}, {"code"}, {"display"}, {"displayEn"}};
constexpr json::FieldShape kConditionFields[] = {
    {"code"}, {"clinicalStatus"}, {"onset", false}, {"severity", false}, {"note", false}};
constexpr json::FieldShape kAllergyFields[] = {
    {"substance"}, {"category"}, {"reaction", false}, {"severity"}, {"criticality"}};
// Critical is 5, start is 6, end is 7 and indication is 8. The last two are marked false, and
// decode_medication reads both into optionals.
constexpr json::FieldShape kMedicationFields[] = {
    {"name"},     {"dose"},  {"route"},      {"frequency"},        {"status"},
    {"critical"}, {"start"}, {"end", false}, {"indication", false}};
constexpr json::FieldShape kObservationFields[] = {
    {"code"}, {"category"}, {"value"}, {"unit"}, {"effectiveAt"}};
constexpr json::FieldShape kNoteFields[] = {{"noteType"}, {"title"}, {"text"}};
constexpr json::FieldShape kEncounterFields[] = {
    {"class"}, {"department"}, {"start"}, {"end", false}, {"reason"}};
constexpr json::FieldShape kTriageFields[] = {
    {"category"}, {"chiefComplaint"}, {"mechanism", false}, {"assessedAt"}};

// Gives the coding and the record bodies one rule for unknown members: they are skipped. The
// payload shape is built separately and rejects them.
constexpr json::StructShape struct_shape(std::string_view name, std::span<const json::FieldShape> fields) {
  return json::StructShape{name, fields, json::UnknownKeys::Skip};
}

// These texts go into the error raised when a tagged value is neither an object nor an array.
constexpr std::string_view kRecordExpected = "internally tagged enum ClinicalRecord";
constexpr std::string_view kChangeExpected = "internally tagged enum Change";

// Reads a tagged value: the tag by `read_tag`, every other member held.
template <class Tag, class F>
json::Result<std::pair<Tag, json::Value>> read_tagged(json::Reader& r, std::string_view tag_key,
                                                      std::string_view expected, F&& read_tag) {
  // Accepts an object with the tag among its members, or an array with the tag in front. Peeking
  // settles the form first, so that a string or a number is refused with the expected text and the
  // end of input gets an error of its own.
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(json::JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '{' && *c != '[') return hv::fail(r.unexpected(expected));
  HV_TRY_VOID(r.enter(*c));
  std::optional<Tag> tag;
  // In the array form the tag is element 0 and the rest move down by one. From [tag, a, b] the
  // held body is [a, b], so index 0 of the body is a.
  if (*c == '[') {
    bool first = true;
    HV_TRY(const bool any, r.next_element(first));
    // An empty array has no tag and gives the same missing-field error as an object without one.
    if (!any) return hv::fail(r.error(json::missing_field(tag_key)));
    HV_TRY(const Tag t, read_tag(r));
    json::Array rest;
    // The flag first carries over from reading the tag, so this loop continues the same array and
    // does not start a new one.
    for (;;) {
      HV_TRY(const bool more, r.next_element(first));
      if (!more) break;
      HV_TRY(json::Value v, r.read_value(json::ObjectMode::KeepAll));
      rest.push_back(std::move(v));
    }
    return std::pair<Tag, json::Value>(t, json::Value(std::move(rest)));
  }
  json::Object members;
  bool first = true;
  for (;;) {
    HV_TRY(auto key, r.next_key(first));
    if (!key) break;
    // The tag may stand at any position and is left out of the held members. A second tag is
    // refused before its value is read, even if it would repeat the first.
    if (*key == tag_key) {
      if (tag) return hv::fail(r.error(json::duplicate_field(tag_key)));
      HV_TRY(const Tag t, read_tag(r));
      tag = t;
      continue;
    }
    // KeepAll and the plain push_back keep repeated members, so a duplicate in the body is still
    // there for the body's reader to refuse, as reason_of does.
    HV_TRY(json::Value v, r.read_value(json::ObjectMode::KeepAll));
    members.push_back(json::Member{std::move(*key), std::move(v)});
  }
  // This can only be decided after the loop, because the tag might have been the last member.
  if (!tag) return hv::fail(r.error(json::missing_field(tag_key)));
  return std::pair<Tag, json::Value>(*tag, json::Value(std::move(members)));
}

// Lifts the result of one body decoder into a result of the variant, moving the value or the error
// across. Without it, each case in decode_clinical_record would have to repeat the error check.
template <class T>
json::Result<d::ClinicalRecord> as_record(json::Result<T>&& body) {
  if (!body) return hv::fail(std::move(body).error());
  return d::ClinicalRecord(std::move(*body));
}

// Takes the reason out of the held body of a change. An array body must have exactly one element:
// [] is refused with length 0, ["a", "b"] with length 2, and ["a"] gives a. The variant name is
// used only in the text for the empty array.
json::Result<std::string> reason_of(const json::Value& body, std::string_view variant) {
  if (const json::Array* a = body.as_array()) {
    if (a->empty())
      return hv::fail(json::invalid_length(
          0, "struct variant Change::" + std::string(variant) + " with 1 element"));
    if (a->size() > 1) return hv::fail(json::invalid_length(a->size(), "1 element in sequence"));
    return json::string_from_value(a->front());
  }
  const json::Value* reason = nullptr;
  // read_tagged builds a body as either an array or an object, and the array case has returned
  // above, so as_object can be dereferenced. A caller passing another kind of value would break
  // this.
  for (const json::Member& m : *body.as_object()) {
    if (m.key != "reason") continue;
    // With two reason members the second is refused, even if both hold the same text. Members
    // under other keys are passed over.
    if (reason != nullptr) return hv::fail(json::duplicate_field("reason"));
    reason = &m.value;
    // A bad value fails at once.
    HV_TRY(const std::string checked, json::string_from_value(m.value));
    (void)checked;
  }
  if (reason == nullptr) return hv::fail(json::missing_field("reason"));
  // Converted a second time because the checked copy exists only inside the loop; the same value
  // has already converted once without error.
  return json::string_from_value(*reason);
}

}  // namespace

// ---- Public writers -------------------------------------------------------------

void encode_coding(json::Writer& w, const d::Coding& coding) {
  // Unlike write_body, this writes a complete object with its own braces, so callers supply just
  // the key in front of it.
  w.begin_object();
  w.key("system");
  encode_enum_text(w, coding.system);
  w.key("code");
  w.string_value(coding.code);
  w.key("display");
  w.string_value(coding.display);
  w.key("displayEn");
  w.string_value(coding.display_en);
  w.end_object();
}

// The text from record_kind_text has to be one that read_record_kind_tag accepts, or the record
// cannot be read back. If a body fails, the object is left open, so the caller must discard what
// was written.
json::Result<void> encode_clinical_record(json::Writer& w, const d::ClinicalRecord& record) {
  w.begin_object();
  w.key("kind");
  w.string_value(d::record_kind_text(record));
  // The alternative held by record selects the write_body overload, so a new alternative needs an
  // overload as well as a case in decode_clinical_record.
  HV_TRY_VOID(std::visit([&](const auto& body) { return write_body(w, body); }, record));
  w.end_object();
  return {};
}

// A created change comes out with its type alone; amended and entered-in-error changes add their
// reason. No step returns an error, and the Result lets callers use HV_TRY_VOID as with the
// record.
json::Result<void> encode_record_change(json::Writer& w, const d::Change& change) {
  w.begin_object();
  w.key("type");
  w.string_value(d::to_text(d::change_type(change)));
  if (const auto* a = std::get_if<d::Amended>(&change)) {
    w.key("reason");
    w.string_value(a->reason);
  } else if (const auto* e = std::get_if<d::EnteredInError>(&change)) {
    w.key("reason");
    w.string_value(e->reason);
  }
  w.end_object();
  return {};
}

json::Result<std::string> encode_record_payload(const hv::Timestamp& recorded_at,
                                                const d::Change& change,
                                                const d::ClinicalRecord& record) {
  // The callback stops at the first part that fails, so the closing brace is written only after
  // the time, the change and the record have all succeeded. The three keys are the ones
  // decode_record_payload requires.
  return detail::write_compact([&](json::Writer& w) -> json::Result<void> {
    w.begin_object();
    w.key("recordedAt");
    HV_TRY_VOID(write_timestamp(w, recorded_at));
    w.key("change");
    HV_TRY_VOID(encode_record_change(w, change));
    w.key("record");
    HV_TRY_VOID(encode_clinical_record(w, record));
    w.end_object();
    return {};
  });
}

// ---- Body readers ---------------------------------------------------------------

json::Result<d::Coding> decode_coding(const json::Value& value) {
  // The decoders from here to the triage assessment share one pattern: a local value, a callback
  // that fills the member for index i, and a return of the value only once the whole struct has
  // been read.
  d::Coding c;
  HV_TRY_VOID(json::read_struct_from_value(
      value, struct_shape("Coding", kCodingFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(c.system, decode_buffered_enum<d::CodeSystem>(v));
          case 1:
            return assign(c.code, json::string_from_value(v));
          case 2:
            return assign(c.display, json::string_from_value(v));
          default:
            return assign(c.display_en, json::string_from_value(v));
        }
      }));
  return c;
}

json::Result<d::Condition> decode_condition(const json::Value& body) {
  d::Condition c;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("Condition", kConditionFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(c.code, decode_coding(v));
          case 1:
            return assign(c.clinical_status, decode_buffered_enum<d::ClinicalStatus>(v));
          case 2:
            // A null onset gives an empty optional. Anything else has to parse as a civil date, so
            // a malformed date is an error and does not pass as empty.
            return assign(c.onset, optional_from_value(v, json::civil_date_from_value));
          case 3:
            return assign(c.severity, optional_from_value(v, decode_buffered_enum<d::Severity>));
          default:
            return assign(c.note, detail::optional_text_from_value(v));
        }
      }));
  return c;
}

// Searches the same table that decode_allergy uses, so the result equals the index in that switch:
// "severity" gives 3. The comparison is exact, and a key that is not in the table gives
// kAllergyNoField. The cast to eight bits holds as long as the table stays small.
std::uint8_t identify_allergy_field(std::string_view key) noexcept {
  for (std::size_t i = 0; i < std::size(kAllergyFields); ++i)
    if (kAllergyFields[i].key == key) return static_cast<std::uint8_t>(i);
  return kAllergyNoField;
}

json::Result<d::Allergy> decode_allergy(const json::Value& body) {
  d::Allergy a;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("Allergy", kAllergyFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(a.substance, json::string_from_value(v));
          case 1:
            return assign(a.category, decode_buffered_enum<d::AllergyCategory>(v));
          case 2:
            return assign(a.reaction, detail::optional_text_from_value(v));
          case 3:
            return assign(a.severity, decode_buffered_enum<d::Severity>(v));
          default:
            return assign(a.criticality, decode_buffered_enum<d::Criticality>(v));
        }
      }));
  return a;
}

json::Result<d::Medication> decode_medication(const json::Value& body) {
  d::Medication m;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("Medication", kMedicationFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(m.name, json::string_from_value(v));
          case 1:
            return assign(m.dose, json::string_from_value(v));
          case 2:
            return assign(m.route, decode_buffered_enum<d::Route>(v));
          case 3:
            return assign(m.frequency, json::string_from_value(v));
          case 4:
            return assign(m.status, decode_buffered_enum<d::MedicationStatus>(v));
          case 5:
            return assign(m.critical, json::bool_from_value(v));
          case 6:
            // Start is converted directly, while end at index 7 goes through optional_from_value,
            // where null means empty.
            return assign(m.start, json::civil_date_from_value(v));
          case 7:
            return assign(m.end, optional_from_value(v, json::civil_date_from_value));
          default:
            return assign(m.indication, detail::optional_text_from_value(v));
        }
      }));
  return m;
}

json::Result<d::Observation> decode_observation(const json::Value& body) {
  d::Observation o;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("Observation", kObservationFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(o.code, decode_coding(v));
          case 1:
            return assign(o.category, decode_buffered_enum<d::ObservationCategory>(v));
          case 2:
            // The writer refuses values that are not finite, so text written by this code has a
            // real number in this place and not null.
            return assign(o.value, json::double_from_value(v));
          case 3:
            return assign(o.unit, json::string_from_value(v));
          default:
            return assign(o.effective_at, json::timestamp_from_value(v));
        }
      }));
  return o;
}

json::Result<d::ClinicalNote> decode_clinical_note(const json::Value& body) {
  d::ClinicalNote n;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("ClinicalNote", kNoteFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(n.note_type, decode_buffered_enum<d::NoteType>(v));
          case 1:
            return assign(n.title, json::string_from_value(v));
          default:
            return assign(n.text, json::string_from_value(v));
        }
      }));
  return n;
}

json::Result<d::Encounter> decode_encounter(const json::Value& body) {
  d::Encounter e;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("Encounter", kEncounterFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(e.encounter_class, decode_buffered_enum<d::EncounterClass>(v));
          case 1:
            // The body is a held value by now and no longer behind a Reader, hence the buffered
            // variant of the department decoder.
            return assign(e.department, decode_buffered_department(v));
          case 2:
            return assign(e.start, json::timestamp_from_value(v));
          case 3:
            return assign(e.end, optional_from_value(v, json::timestamp_from_value));
          default:
            return assign(e.reason, json::string_from_value(v));
        }
      }));
  return e;
}

json::Result<d::TriageAssessment> decode_triage_assessment(const json::Value& body) {
  d::TriageAssessment t;
  HV_TRY_VOID(json::read_struct_from_value(
      body, struct_shape("TriageAssessment", kTriageFields), kExtra,
      [&](std::size_t i, const json::Value& v) -> json::Result<void> {
        switch (i) {
          case 0:
            return assign(t.category, decode_buffered_enum<d::TriageCategory>(v));
          case 1:
            return assign(t.chief_complaint, json::string_from_value(v));
          case 2:
            return assign(t.mechanism, detail::optional_text_from_value(v));
          default:
            // Index 3, assessedAt, the counterpart of the time that write_body puts last.
            return assign(t.assessed_at, json::timestamp_from_value(v));
        }
      }));
  return t;
}

// ---- Tagged readers -------------------------------------------------------------

json::Result<d::ClinicalRecord> decode_clinical_record(json::Reader& r) {
  // After this line the reader has taken in the whole record. What follows works on the held body,
  // which has every member except kind.
  HV_TRY(auto tagged, read_tagged<d::RecordKind>(r, "kind", kRecordExpected, read_record_kind_tag));
  const json::Value& body = tagged.second;
  // The lambda collects the outcome of every body decoder in one place, so that a single check
  // below can handle the error.
  json::Result<d::ClinicalRecord> out = [&]() -> json::Result<d::ClinicalRecord> {
    switch (tagged.first) {
      case d::RecordKind::Condition:
        return as_record(decode_condition(body));
      case d::RecordKind::Allergy:
        return as_record(decode_allergy(body));
      case d::RecordKind::Medication:
        return as_record(decode_medication(body));
      case d::RecordKind::Observation:
        return as_record(decode_observation(body));
      case d::RecordKind::Note:
        return as_record(decode_clinical_note(body));
      case d::RecordKind::Encounter:
        return as_record(decode_encounter(body));
      // Triage leaves the switch and is decoded by the return after it, which gives every path a
      // return value. A RecordKind added without a case would be decoded as a triage assessment.
      case d::RecordKind::Triage:
        break;
    }
    return as_record(decode_triage_assessment(body));
  }();
  // Body decoders see only held values and have no reader, so their errors are passed through
  // r.error here before they reach the caller.
  if (!out) return hv::fail(r.error(std::move(out).error()));
  return out;
}

json::Result<d::Change> decode_record_change(json::Reader& r) {
  HV_TRY(auto tagged, read_tagged<d::ChangeType>(r, "type", kChangeExpected, read_change_type_tag));
  const json::Value& body = tagged.second;
  switch (tagged.first) {
    case d::ChangeType::Created:
      // A created change has no fields, so an array may hold nothing besides the tag: one extra
      // element is refused with length 1. The members of an object body are not looked at.
      if (const json::Array* a = body.as_array(); a != nullptr && !a->empty())
        return hv::fail(r.error(json::invalid_length(a->size(), "0 elements in sequence")));
      return d::Change(d::Created{});
    case d::ChangeType::Amended: {
      auto reason = reason_of(body, "Amended");
      if (!reason) return hv::fail(r.error(std::move(reason).error()));
      return d::Change(d::Amended{std::move(*reason)});
    }
    // Handled after the switch, as triage is for records, so a ChangeType added without a case
    // would be read as entered in error.
    case d::ChangeType::EnteredInError:
      break;
  }
  auto reason = reason_of(body, "EnteredInError");
  if (!reason) return hv::fail(r.error(std::move(reason).error()));
  return d::Change(d::EnteredInError{std::move(*reason)});
}

// ---- Payload --------------------------------------------------------------------

json::Result<Payload> decode_record_payload(std::string_view bytes) {
  // The outer object is strict where the record bodies are lenient: a fourth key next to these
  // three is rejected. No entry is marked false, and the positions are the case numbers below.
  static constexpr json::FieldShape kPayloadFields[] = {{"recordedAt"}, {"change"}, {"record"}};
  static constexpr json::StructShape kPayloadShape{"Payload", kPayloadFields,
                                                 json::UnknownKeys::Reject};
  return json::read_document(bytes, [](json::Reader& r) -> json::Result<Payload> {
    // These defaults last only until read_struct has filled them. On an error HV_TRY_VOID returns
    // first, so a Payload is never built from a mix of read and default parts.
    hv::Timestamp at;
    d::Change change;
    d::ClinicalRecord record;
    HV_TRY_VOID(json::read_struct(r, kPayloadShape,
                                  [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
                                    switch (i) {
                                      case 0:
                                        return assign(at, json::read_json_timestamp(rr));
                                      case 1:
                                        return assign(change, decode_record_change(rr));
                                      default:
                                        return assign(record, decode_clinical_record(rr));
                                    }
                                  }));
    return Payload{at, std::move(change), std::move(record)};
  });
}

}  // namespace hv::app
