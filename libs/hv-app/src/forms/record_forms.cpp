/*
 * Turns clinical records, changes and whole payloads into JSON and back. Writing puts the tag
 * first and then the members. Reading takes out the tag and holds every other member as a plain
 * value, because the tag may come after members whose types depend on it; the tag then picks the
 * reader that turns the held body into a typed one. Errors found in held values get the reader's
 * position from the tagged readers. The payload form joins a time, a change and a record, and
 * reaches the tagged functions through two small codecs.
 */
#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/patient_forms.hpp>
#include <hv/app/forms/record_forms.hpp>
#include <hv/base/secret_text.hpp>

#include "form_util.hpp"

#include <cmath>

namespace hv::app {

namespace d = hv::domain;

namespace {

// Passed by all seven body readers, so that a body given as an array with too many elements is
// treated alike for each kind.
constexpr auto kExtra = json::ExtraElements::ElementsInSequence;

// ---- The forms ----------------------------------------------------------------

using json::field;
using json::OptionalCodec;
using json::Presence;
using json::TextCodec;
constexpr auto kSkip = json::UnknownKeys::Skip;
constexpr auto kOptional = Presence::Optional;

// A measured value. One that is not finite has no JSON text that reads back; writing null
// would make the version unreadable for good, so it is refused.
struct MeasuredValueCodec {
  static json::Result<void> write(json::Writer& w, double v) {
    // NaN and both infinities stop here, before any text of the value is written. The key and the
    // members before it may already be in the writer, so a caller has to drop the partial text, as
    // encode_record_payload does.
    if (!std::isfinite(v))
      return hv::fail(
          json::custom_error("an observation value that is not finite cannot be stored"));
    return w.double_value(v);
  }
  // There is no read from the stream beside this: observations are decoded from held values, once
  // their tag is known.
  static json::Result<double> from_value(const json::Value& v) {
    return json::double_from_value(v);
  }
};

using OptionalText = OptionalCodec<TextCodec>;
using OptionalDate = OptionalCodec<json::DateCodec>;

constexpr json::Form kCodingForm{"Coding",
                                 kSkip,
                                 field<EnumCodec<d::CodeSystem>>("system", &d::Coding::system),
                                 field<TextCodec>("code", &d::Coding::code),
                                 field<TextCodec>("display", &d::Coding::display),
                                 field<TextCodec>("displayEn", &d::Coding::display_en)};
using CodingCodec = json::FormCodec<kCodingForm>;

// The field order of a body form is part of the stored format. Members are written in this order,
// and a body that arrives as an array has no keys, so its elements can be matched by position
// alone; a new field in the middle would shift the later ones.
constexpr json::Form kConditionForm{
    "Condition",
    kSkip,
    field<CodingCodec>("code", &d::Condition::code),
    field<EnumCodec<d::ClinicalStatus>>("clinicalStatus", &d::Condition::clinical_status),
    field<OptionalDate>("onset", &d::Condition::onset, kOptional),
    field<OptionalCodec<EnumCodec<d::Severity>>>("severity", &d::Condition::severity, kOptional),
    field<OptionalText>("note", &d::Condition::note, kOptional)};

// Severity is required for an allergy, while a condition may leave it out.
constexpr json::Form kAllergyForm{
    "Allergy",
    kSkip,
    field<TextCodec>("substance", &d::Allergy::substance),
    field<EnumCodec<d::AllergyCategory>>("category", &d::Allergy::category),
    field<OptionalText>("reaction", &d::Allergy::reaction, kOptional),
    field<EnumCodec<d::Severity>>("severity", &d::Allergy::severity),
    field<EnumCodec<d::Criticality>>("criticality", &d::Allergy::criticality)};

constexpr json::Form kMedicationForm{
    "Medication",
    kSkip,
    field<TextCodec>("name", &d::Medication::name),
    field<TextCodec>("dose", &d::Medication::dose),
    field<EnumCodec<d::Route>>("route", &d::Medication::route),
    field<TextCodec>("frequency", &d::Medication::frequency),
    field<EnumCodec<d::MedicationStatus>>("status", &d::Medication::status),
    field<json::BoolCodec>("critical", &d::Medication::critical),
    field<json::DateCodec>("start", &d::Medication::start),
    field<OptionalDate>("end", &d::Medication::end, kOptional),
    field<OptionalText>("indication", &d::Medication::indication, kOptional)};

constexpr json::Form kObservationForm{
    "Observation",
    kSkip,
    field<CodingCodec>("code", &d::Observation::code),
    field<EnumCodec<d::ObservationCategory>>("category", &d::Observation::category),
    field<MeasuredValueCodec>("value", &d::Observation::value),
    field<TextCodec>("unit", &d::Observation::unit),
    field<json::TimestampCodec>("effectiveAt", &d::Observation::effective_at)};

constexpr json::Form kNoteForm{
    "ClinicalNote", kSkip, field<EnumCodec<d::NoteType>>("noteType", &d::ClinicalNote::note_type),
    field<TextCodec>("title", &d::ClinicalNote::title),
    field<TextCodec>("text", &d::ClinicalNote::text)};

// The JSON key "class" is a C++ keyword, so the struct member bears another name.
constexpr json::Form kEncounterForm{
    "Encounter",
    kSkip,
    field<EnumCodec<d::EncounterClass>>("class", &d::Encounter::encounter_class),
    field<EnumCodec<d::Department>>("department", &d::Encounter::department),
    field<json::TimestampCodec>("start", &d::Encounter::start),
    field<OptionalCodec<json::TimestampCodec>>("end", &d::Encounter::end, kOptional),
    field<TextCodec>("reason", &d::Encounter::reason)};

constexpr json::Form kTriageForm{
    "TriageAssessment",
    kSkip,
    field<EnumCodec<d::TriageCategory>>("category", &d::TriageAssessment::category),
    field<TextCodec>("chiefComplaint", &d::TriageAssessment::chief_complaint),
    field<OptionalText>("mechanism", &d::TriageAssessment::mechanism, kOptional),
    field<json::TimestampCodec>("assessedAt", &d::TriageAssessment::assessed_at)};

// The body members of each kind, after its "kind".
json::Result<void> write_body(json::Writer& w, const d::Condition& c) {
  // Writes members without braces, so that they land in the object which encode_clinical_record
  // has opened and closes again.
  return kConditionForm.write_members(w, c);
}
json::Result<void> write_body(json::Writer& w, const d::Allergy& a) {
  return kAllergyForm.write_members(w, a);
}
json::Result<void> write_body(json::Writer& w, const d::Medication& m) {
  return kMedicationForm.write_members(w, m);
}
json::Result<void> write_body(json::Writer& w, const d::Observation& o) {
  return kObservationForm.write_members(w, o);
}
json::Result<void> write_body(json::Writer& w, const d::ClinicalNote& n) {
  return kNoteForm.write_members(w, n);
}
json::Result<void> write_body(json::Writer& w, const d::Encounter& e) {
  return kEncounterForm.write_members(w, e);
}
json::Result<void> write_body(json::Writer& w, const d::TriageAssessment& t) {
  return kTriageForm.write_members(w, t);
}

constexpr std::string_view kRecordExpected = "internally tagged enum ClinicalRecord";
constexpr std::string_view kChangeExpected = "internally tagged enum Change";

// Reads a tagged value: the tag by `read_tag`, every other member held.
template <class Tag, class F>
json::Result<std::pair<Tag, json::Value>> read_tagged(json::Reader& r, std::string_view tag_key,
                                                      std::string_view expected, F&& read_tag) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(json::JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  // Two shapes are accepted. With T as the tag text, {"type":T,"reason":"x"} gives the tag and an
  // object with the reason, and [T,"x"] gives the tag and an array with the one element "x".
  if (*c != '{' && *c != '[') return hv::fail(r.unexpected(expected));
  HV_TRY_VOID(r.enter(*c));
  std::optional<Tag> tag;
  if (*c == '[') {
    bool first = true;
    HV_TRY(const bool any, r.next_element(first));
    // An empty array has no place for the tag, so it fails like an object without the tag key.
    if (!any) return hv::fail(r.error(json::missing_field(tag_key)));
    HV_TRY(const Tag t, read_tag(r));
    json::Array rest;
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
    if (*key == tag_key) {
      // Checked before the second tag is read, so a repeated tag fails even if both texts are
      // equal.
      if (tag) return hv::fail(r.error(json::duplicate_field(tag_key)));
      HV_TRY(const Tag t, read_tag(r));
      tag = t;
      continue;
    }
    HV_TRY(json::Value v, r.read_value(json::ObjectMode::KeepAll));
    // Repeated keys are kept here and not merged: two "reason" members both reach reason_of, which
    // can then refuse the second as a duplicate.
    members.push_back(json::Member{std::move(*key), std::move(v)});
  }
  if (!tag) return hv::fail(r.error(json::missing_field(tag_key)));
  return std::pair<Tag, json::Value>(*tag, json::Value(std::move(members)));
}

// Gives the typed bodies one common result type, so that each branch of the tag switch can return
// it. An error passes through unchanged.
template <class T>
json::Result<d::ClinicalRecord> as_record(json::Result<T>&& body) {
  if (!body) return hv::fail(std::move(body).error());
  return d::ClinicalRecord(std::move(*body));
}

json::Result<std::string> reason_of(const json::Value& body, std::string_view variant) {
  if (const json::Array* a = body.as_array()) {
    if (a->empty())
      return hv::fail(json::invalid_length(
          0, "struct variant Change::" + std::string(variant) + " with 1 element"));
    // The tag is already gone from the array: [T,"a"] arrives with one element and is accepted,
    // while [T,"a","b"] arrives with two and fails with length 2.
    if (a->size() > 1) return hv::fail(json::invalid_length(a->size(), "1 element in sequence"));
    return json::string_from_value(a->front());
  }
  const json::Value* reason = nullptr;
  // The dereference relies on read_tagged, which returns either an array or an object, and the
  // array case has returned above. A body from elsewhere would have to keep that rule.
  for (const json::Member& m : *body.as_object()) {
    if (m.key != "reason") continue;
    if (reason != nullptr) return hv::fail(json::duplicate_field("reason"));
    reason = &m.value;
    // A bad value fails at once.
    HV_TRY(const std::string checked, json::string_from_value(m.value));
    (void)checked;
  }
  if (reason == nullptr) return hv::fail(json::missing_field("reason"));
  // Converted only after the loop has seen every member, since a later "reason" would still be a
  // duplicate. The value passed the same conversion in the loop.
  return json::string_from_value(*reason);
}

// This codec and the next give the tagged functions the write and read pair that a form field
// calls.
struct ChangeCodec {
  static json::Result<void> write(json::Writer& w, const d::Change& change) {
    return encode_record_change(w, change);
  }
  static json::Result<d::Change> read(json::Reader& r) { return decode_record_change(r); }
};

struct RecordCodec {
  static json::Result<void> write(json::Writer& w, const d::ClinicalRecord& record) {
    return encode_clinical_record(w, record);
  }
  static json::Result<d::ClinicalRecord> read(json::Reader& r) { return decode_clinical_record(r); }
};

// Stricter than the bodies inside it: a stray key beside these three fails the payload, while an
// unknown key in a record body is skipped.
constexpr json::Form kPayloadForm{"Payload", json::UnknownKeys::Reject,
                                  field<json::TimestampCodec>("recordedAt", &Payload::recorded_at),
                                  field<ChangeCodec>("change", &Payload::change),
                                  field<RecordCodec>("record", &Payload::record)};

}  // namespace

// ---- Public writers -------------------------------------------------------------

void encode_coding(json::Writer& w, const d::Coding& coding) {
  // Text members only: writing a coding cannot fail.
  (void)json::write_form(w, kCodingForm, coding);
}

json::Result<void> encode_clinical_record(json::Writer& w, const d::ClinicalRecord& record) {
  w.begin_object();
  w.key("kind");
  w.string_value(d::record_kind_text(record));
  // The visit picks the write_body overload for the held type, so a new record type without an
  // overload does not compile. A failure returns before end_object and leaves the object open; the
  // text written so far is then not valid JSON and must be discarded.
  HV_TRY_VOID(std::visit([&](const auto& body) { return write_body(w, body); }, record));
  w.end_object();
  return {};
}

json::Result<void> encode_record_change(json::Writer& w, const d::Change& change) {
  w.begin_object();
  w.key("type");
  w.string_value(d::to_text(d::change_type(change)));
  // A change of neither kind, such as Created, ends as an object with the type alone.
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
  // The form reads the members of a Payload, so the three arguments are copied into one first.
  const Payload payload{recorded_at, change, record};
  // Built in a secret text, which wipes every block it outgrows and the
  // partial text of a failed write; the caller wipes the one copy returned.
  SecretText text;
  text.reserve(128);
  json::Writer w(text);
  HV_TRY_VOID(json::write_form(w, kPayloadForm, payload));
  return std::string(text.view());
}

// ---- Body readers ---------------------------------------------------------------

json::Result<d::Condition> decode_condition(const json::Value& body) {
  return json::form_from_value(body, kConditionForm, kExtra);
}

std::uint8_t identify_allergy_field(std::string_view key) noexcept {
  // The result is the key's place in the form: "substance" gives 0, "category" 1 and "criticality"
  // 4. Reordering the form therefore changes these numbers. The match is exact, including case,
  // and an unknown key gives kAllergyNoField.
  const auto fields = kAllergyForm.shape().fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return static_cast<std::uint8_t>(i);
  return kAllergyNoField;
}

json::Result<d::Allergy> decode_allergy(const json::Value& body) {
  return json::form_from_value(body, kAllergyForm, kExtra);
}

json::Result<d::Medication> decode_medication(const json::Value& body) {
  return json::form_from_value(body, kMedicationForm, kExtra);
}

json::Result<d::Observation> decode_observation(const json::Value& body) {
  return json::form_from_value(body, kObservationForm, kExtra);
}

json::Result<d::ClinicalNote> decode_clinical_note(const json::Value& body) {
  return json::form_from_value(body, kNoteForm, kExtra);
}

json::Result<d::Encounter> decode_encounter(const json::Value& body) {
  return json::form_from_value(body, kEncounterForm, kExtra);
}

json::Result<d::TriageAssessment> decode_triage_assessment(const json::Value& body) {
  return json::form_from_value(body, kTriageForm, kExtra);
}

// ---- Tagged readers -------------------------------------------------------------

json::Result<d::ClinicalRecord> decode_clinical_record(json::Reader& r) {
  HV_TRY(auto tagged, read_tagged<d::RecordKind>(r, "kind", kRecordExpected, read_record_kind_tag));
  const json::Value& body = tagged.second;
  // Called on the spot, so that all branches end in one result and the position is added in a
  // single place below. `body` refers into `tagged`, which outlives the call.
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
      case d::RecordKind::Triage:
        // Triage leaves the switch for the return below it, which gives the lambda a return on
        // every path. A new kind needs its own case above, or it would be read as a triage
        // assessment.
        break;
    }
    return as_record(decode_triage_assessment(body));
  }();
  // The members have all been read by now, so the position marks where the reader stopped after
  // the tagged value, not the bad member.
  if (!out) return hv::fail(r.error(std::move(out).error()));
  return out;
}

json::Result<d::Change> decode_record_change(json::Reader& r) {
  HV_TRY(auto tagged, read_tagged<d::ChangeType>(r, "type", kChangeExpected, read_change_type_tag));
  const json::Value& body = tagged.second;
  switch (tagged.first) {
    case d::ChangeType::Created:
      // An array may hold nothing after the tag, but the members of an object are not looked at:
      // {"type":T,"reason":"x"} with the tag of Created is accepted and the reason is dropped.
      if (const json::Array* a = body.as_array(); a != nullptr && !a->empty())
        return hv::fail(r.error(json::invalid_length(a->size(), "0 elements in sequence")));
      return d::Change(d::Created{});
    case d::ChangeType::Amended: {
      auto reason = reason_of(body, "Amended");
      if (!reason) return hv::fail(r.error(std::move(reason).error()));
      return d::Change(d::Amended{std::move(*reason)});
    }
    case d::ChangeType::EnteredInError:
      // Handled after the switch, in the same way as triage above.
      break;
  }
  auto reason = reason_of(body, "EnteredInError");
  if (!reason) return hv::fail(r.error(std::move(reason).error()));
  return d::Change(d::EnteredInError{std::move(*reason)});
}

// ---- Payload --------------------------------------------------------------------

json::Result<Payload> decode_record_payload(std::string_view bytes) {
  // The form calls decode_record_change and decode_clinical_record through the codecs, so an error
  // in either one fails the whole payload.
  return json::read_document(bytes,
                             [](json::Reader& r) { return json::read_form(r, kPayloadForm); });
}

}  // namespace hv::app
