#pragma once
// The rollback witness file: its document and the records held in it.

#include <hv/domain/ids.hpp>
#include <hv/json/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

struct StoredRecord {
  domain::VaultId vault_id;  // "vaultId"
  std::string genesis;       // "genesis", 64 hex
  std::uint64_t seq = 0;     // "seq"
  std::string entry_hash;    // "entryHash", 64 hex
  std::uint64_t at_ms = 0;   // "atMs"
  domain::StaffId staff_id;  // "staffId"
  std::string signature;     // "signature", 128 hex
  friend bool operator==(const StoredRecord&, const StoredRecord&) = default;
};

// The witness file: records are held as generic values, each read on its own.
struct WitnessDocument {
  std::string format;  // "halvorium-witness"
  std::uint32_t version = 0;
  std::vector<json::Value> records;
};

// An object value with the seven keys (held in ascending key order).
json::Value encode_witness_record(const StoredRecord& record);
// Pretty: format, version, records; no trailing newline.
std::string encode_witness_document(const WitnessDocument& document);

// The form only (no check of format, version or the number of records).
json::Result<WitnessDocument> decode_witness_document(std::string_view bytes);
// An object (unknown keys refused) or a seven-element array.
json::Result<StoredRecord> witness_record_from_json(const json::Value& value);

}  // namespace hv::app
