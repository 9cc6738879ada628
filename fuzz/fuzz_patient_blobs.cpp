// Fuzzes the readers of the sealed patient blobs (demographics and clinical
// flags): refused, or read back equal after writing.
#include <hv/app/forms/patient_forms.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto d = hv::app::decode_demographics_document(input)) {
    std::string out;
    if (!hv::app::encode_demographics(*d, out)) std::abort();
    auto again = hv::app::decode_demographics_document(out);
    if (!again || !(*again == *d)) std::abort();
  }
  if (auto f = hv::app::decode_clinical_flags(input)) {
    std::string out;
    if (hv::app::encode_clinical_flags(*f, out)) {
      auto again = hv::app::decode_clinical_flags(out);
      if (!again || !(*again == *f)) std::abort();
    }
  }
  return 0;
}
