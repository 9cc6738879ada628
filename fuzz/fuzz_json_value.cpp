// Fuzzes the JSON core: reading a held value, skipping it, and writing it back
// in both styles must agree and never crash.
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace hv::json;
  auto kept = read_document(input, [](Reader& r) { return r.read_value(ObjectMode::KeepAll); });
  Reader skipper(input);
  const bool skipped = skipper.skip_value().has_value() && skipper.finish().has_value();
  // Skipping has no depth limit, so it accepts everything the reader does.
  if (kept && !skipped) std::abort();
  if (!kept) return 0;
  for (const std::string& text : {to_compact(*kept), to_pretty(*kept)}) {
    auto again = read_document(text, [](Reader& r) { return r.read_value(ObjectMode::KeepAll); });
    if (!again || !(*again == *kept)) std::abort();
  }
  auto map = read_document(input, [](Reader& r) { return r.read_value(ObjectMode::Map); });
  if (!map) std::abort();
  return 0;
}
