// Fuzzes the witness file reader and the reader of each record in it.
#include <hv/app/forms/witness_forms.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = hv::app::decode_witness_document(input);
  if (!doc) return 0;
  for (const hv::json::Value& v : doc->records) {
    auto record = hv::app::witness_record_from_json(v);
    // The document holds its records as plain JSON values, so one may still be refused here; that
    // is skipped, not a failure.
    if (!record) continue;
    auto again = hv::app::witness_record_from_json(hv::app::encode_witness_record(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  // Records skipped above are still in the document written here, so none may be lost or added;
  // only the count is compared, not the values.
  auto rewritten = hv::app::decode_witness_document(hv::app::encode_witness_document(*doc));
  if (!rewritten || rewritten->records.size() != doc->records.size()) std::abort();
  return 0;
}
