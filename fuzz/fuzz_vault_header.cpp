// Fuzzes the vault header decoder: any input is either refused or decodes to a
// header whose written form decodes back to the same header.
#include <hv/store/header.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto header = hv::store::decode_vault_header(input);
  if (!header) {
    if (header.error().kind() != hv::store::StoreErrorKind::Corrupt) std::abort();
    return 0;
  }
  (void)hv::store::validate_vault_header(*header);
  auto bytes = hv::store::encode_vault_header(*header);
  if (!bytes) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto again = hv::store::decode_vault_header(text);
  if (!again || !(*again == *header)) std::abort();
  return 0;
}
