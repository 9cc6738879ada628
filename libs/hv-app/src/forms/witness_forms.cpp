/*
 * Converts witness documents and their stored records to and from JSON. One constexpr table per
 * shape drives both directions, so each key is stated once for writing and reading. Records travel
 * inside a document as generic JSON values, which encode_witness_record produces and
 * witness_record_from_json turns back into structs.
 */
#include <hv/app/forms/json_fields.hpp>
#include <hv/app/forms/witness_forms.hpp>

namespace hv::app {

namespace {

// Since records stays an array of values, the members of a record are checked against kRecordForm
// later and not while the document is read.
constexpr json::Form kDocumentForm{
    "Document", json::UnknownKeys::Reject,
    json::field<json::TextCodec>("format", &WitnessDocument::format),
    json::field<json::U32Codec>("version", &WitnessDocument::version),
    json::field<json::ValueArrayCodec>("records", &WitnessDocument::records)};

constexpr json::Form kRecordForm{
    "StoredRecord",
    json::UnknownKeys::Reject,
    json::field<IdCodec<domain::VaultId>>("vaultId", &StoredRecord::vault_id),
    json::field<json::TextCodec>("genesis", &StoredRecord::genesis),
    json::field<json::U64Codec>("seq", &StoredRecord::seq),
    json::field<json::TextCodec>("entryHash", &StoredRecord::entry_hash),
    json::field<json::U64Codec>("atMs", &StoredRecord::at_ms),
    json::field<IdCodec<domain::StaffId>>("staffId", &StoredRecord::staff_id),
    json::field<json::TextCodec>("signature", &StoredRecord::signature)};

}  // namespace

// If writing or reading back fails, the caller gets the default-constructed held value and no
// error.
json::Value encode_witness_record(const StoredRecord& record) {
  // Written by the table, then held as a map (members in ascending key order).
  std::string text;
  json::Writer w(text);
  json::Value held;
  if (json::write_form(w, kRecordForm, record)) {
    json::Reader r(text);
    if (auto v = r.read_value(json::ObjectMode::Map)) held = std::move(*v);
  }
  return held;
}

std::string encode_witness_document(const WitnessDocument& document) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  (void)json::write_form(w, kDocumentForm, document);
  return out;
}

json::Result<WitnessDocument> decode_witness_document(std::string_view bytes) {
  return json::read_document(bytes,
                             [](json::Reader& r) { return json::read_form(r, kDocumentForm); });
}

// Decodes one element of a document's records, so a bad record fails by itself.
json::Result<StoredRecord> witness_record_from_json(const json::Value& value) {
  return json::form_from_value(value, kRecordForm, json::ExtraElements::FewerElementsInArray);
}

}  // namespace hv::app
