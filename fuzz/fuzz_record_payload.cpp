// Fuzzes the record version payload reader: any input is refused or gives a
// payload that can be written and reads back equal.
#include <hv/app/forms/record_forms.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto payload = hv::app::decode_record_payload(input);
  if (!payload) return 0;
  // Whatever is read can be written: an instant whose UTC year has no text is
  // refused when read.
  auto bytes =
      hv::app::encode_record_payload(payload->recorded_at, payload->change, payload->record);
  if (!bytes) std::abort();
  auto again = hv::app::decode_record_payload(*bytes);
  if (!again || !(*again == *payload)) std::abort();
  return 0;
}
