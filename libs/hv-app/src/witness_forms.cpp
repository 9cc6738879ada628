/*
 * Turns witness documents and their records into JSON and back, in two layers.
 * encode_witness_record makes one record a JSON value, and encode_witness_document prints the
 * document around values made beforehand. On the way back decode_witness_document keeps the
 * records as plain values, and the two witness_record_from functions turn one value into a
 * StoredRecord. The field tables and the switches are tied by position, so they must change
 * together.
 */
#include <hv/app/json_fields.hpp>
#include <hv/app/witness_forms.hpp>

#include "form_util.hpp"

namespace hv::app {

using detail::assign;

namespace {

// The position of a name is the index that decode_witness_document switches on;
// UnknownKeys::Reject makes any other key an error.
constexpr json::FieldShape kDocumentFields[] = {{"format"}, {"version"}, {"records"}};
constexpr json::StructShape kDocumentShape{"Document", kDocumentFields, json::UnknownKeys::Reject};

// The array form carries no names, so this order is also its layout.
constexpr json::FieldShape kRecordFields[] = {{"vaultId"}, {"genesis"}, {"seq"},      {"entryHash"},
                                             {"atMs"},    {"staffId"}, {"signature"}};
constexpr json::StructShape kRecordShape{"StoredRecord", kRecordFields, json::UnknownKeys::Reject};

// Reads the field at position i of kRecordFields: index 2 is "seq", and the default stands for
// index 6, "signature". A field added to the table needs a case of its own, or its value would
// land in the signature.
json::Result<void> read_record_field(StoredRecord& s, std::size_t i, const json::Value& v) {
  switch (i) {
    case 0:
      return assign(s.vault_id.uuid, uuid_from_value(v));
    case 1:
      return assign(s.genesis, json::string_from_value(v));
    case 2:
      return assign(s.seq, json::u64_from_value(v));
    case 3:
      return assign(s.entry_hash, json::string_from_value(v));
    case 4:
      return assign(s.at_ms, json::u64_from_value(v));
    case 5:
      return assign(s.staff_id.uuid, uuid_from_value(v));
    default:
      return assign(s.signature, json::string_from_value(v));
  }
}

}  // namespace

// The keys must match kRecordFields exactly, since the reader rejects unknown ones.
json::Value encode_witness_record(const StoredRecord& record) {
  json::Object o;
  json::object_set(o, "vaultId", json::Value(domain::format_entity_id(record.vault_id)));
  json::object_set(o, "genesis", json::Value(record.genesis));
  json::object_set(o, "seq", json::Value::from_u64(record.seq));
  json::object_set(o, "entryHash", json::Value(record.entry_hash));
  json::object_set(o, "atMs", json::Value::from_u64(record.at_ms));
  json::object_set(o, "staffId", json::Value(domain::format_entity_id(record.staff_id)));
  json::object_set(o, "signature", json::Value(record.signature));
  return json::Value(std::move(o));
}

std::string encode_witness_document(const WitnessDocument& document) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("format");
  w.string_value(document.format);
  w.key("version");
  w.u64_value(document.version);
  w.key("records");
  w.begin_array();
  for (const json::Value& record : document.records) w.value(record);
  w.end_array();
  w.end_object();
  return out;
}

json::Result<WitnessDocument> decode_witness_document(std::string_view bytes) {
  return json::read_document(bytes, [](json::Reader& r) -> json::Result<WitnessDocument> {
    WitnessDocument d;
    HV_TRY_VOID(json::read_struct(r, kDocumentShape,
                                  [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
                                    switch (i) {
                                      case 0:
                                        return assign(d.format, json::read_json_string(rr));
                                      case 1:
                                        return assign(d.version, json::read_json_u32(rr));
                                      default:
                                        // Records are not checked against kRecordShape here, so
                                        // one with wrong fields does not fail the whole document;
                                        // the error appears when that record is converted.
                                        return assign(d.records, json::read_json_value_array(rr));
                                    }
                                  }));
    return d;
  });
}

// Takes both forms of a record: an array goes to witness_record_from_array, and anything else is
// read by key.
json::Result<StoredRecord> witness_record_from_json(const json::Value& value) {
  if (const json::Array* a = value.as_array()) return witness_record_from_array(*a);
  StoredRecord s;
  HV_TRY_VOID(json::read_struct_from_value(
      value, kRecordShape, json::ExtraElements::FewerElementsInArray,
      [&](std::size_t i, const json::Value& v) { return read_record_field(s, i, v); }));
  return s;
}

json::Result<StoredRecord> witness_record_from_array(const json::Array& elements) {
  StoredRecord s;
  // The shared reader takes a Value, so the elements are copied into one first.
  HV_TRY_VOID(json::read_struct_from_value(
      json::Value(elements), kRecordShape, json::ExtraElements::FewerElementsInArray,
      [&](std::size_t i, const json::Value& v) { return read_record_field(s, i, v); }));
  return s;
}

}  // namespace hv::app
