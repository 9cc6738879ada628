// Fuzzes a witness rewrite over whatever file is found: the bytes are the
// existing file, a new record is added, and the file written back must be a
// witness document of at most 32 records that holds the new record, keeps
// every record of the old file that it does not drop, and reads back to the
// same values when rewritten again.
#include <hv/app/audit/witness.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace {

class OneFile final : public hv::app::WitnessStore {
 public:
  explicit OneFile(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const hv::app::WitnessKey&) const override {
    return std::optional(m_bytes);
  }
  hv::Result<void, std::error_code> save(const hv::app::WitnessKey&,
                                         std::span<const std::uint8_t> bytes) const override {
    m_bytes.assign(bytes.begin(), bytes.end());
    return {};
  }
  const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

 private:
  mutable std::vector<std::uint8_t> m_bytes;
};

hv::app::StoredRecord new_record() {
  hv::app::StoredRecord r;
  r.genesis = std::string(64, 'a');
  r.seq = 7;
  r.entry_hash = std::string(64, 'b');
  r.at_ms = 1'700'000'000'000;
  r.signature = std::string(128, 'c');
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::app;
  const std::vector<std::uint8_t> input(data, data + size);
  const auto before = parse_witness_document(input);
  if (before && before->size() > kMaxWitnessRecords) std::abort();

  auto store = std::make_shared<OneFile>(input);
  const StoredRecord record = new_record();
  const hv::json::Value newest = serialize_witness_record(record);
  // Half of the old records are named as records to keep.
  std::vector<hv::json::Value> keep;
  if (before) {
    for (std::size_t i = 0; i < before->size(); i += 2) keep.push_back((*before)[i]);
  }
  write_witness_file({store, record, {}, keep});

  const auto after = parse_witness_document(store->bytes());
  if (!after || after->empty() || after->size() > kMaxWitnessRecords) std::abort();
  bool found = false;
  for (const auto& v : *after) found = found || same_witness_value(v, newest);
  if (!found) std::abort();
  // Nothing is invented: every value but the new one came from the old file.
  for (const auto& v : *after) {
    if (same_witness_value(v, newest)) continue;
    bool old = false;
    for (const auto& w : before ? *before : std::vector<hv::json::Value>{}) old = old || v == w;
    if (!old) std::abort();
  }
  // The same write again changes nothing.
  const std::vector<std::uint8_t> once = store->bytes();
  write_witness_file({store, record, {}, keep});
  if (store->bytes() != once) std::abort();
  return 0;
}
