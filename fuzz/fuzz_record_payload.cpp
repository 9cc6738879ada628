// Fuzzes the record version payload reader: any input is refused or gives a
// payload that, when it can be written, reads back equal.
#include <hv/app/record_forms.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto payload = hv::app::decode_record_payload(input);
  if (!payload) return 0;
  // Instants read with an offset may fall outside the writable years.
  auto bytes = hv::app::encode_record_payload(payload->recorded_at, payload->change, payload->record);
  if (!bytes) return 0;
  auto again = hv::app::decode_record_payload(*bytes);
  if (!again || !(*again == *payload)) std::abort();
  return 0;
}
