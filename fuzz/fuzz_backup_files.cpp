// Fuzzes the readers of the backup manifest and the restore journal.
#include <hv/app/backup/manifest.hpp>
#include "forms/backup_forms.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto m = hv::app::decode_stored_manifest(input)) {
    auto again = hv::app::decode_stored_manifest(hv::app::encode_stored_manifest(*m));
    if (!again || !(*again == *m)) std::abort();
    (void)hv::app::parse_hex_32(m->genesis);
    (void)hv::app::parse_hex_64(m->signature);
  }
  // The backup reader: what decodes encodes again to the same values.
  if (auto b = hv::app::decode_backup_manifest(input)) {
    auto text = hv::app::encode_backup_manifest(*b);
    if (!text) std::abort();
    auto again = hv::app::decode_backup_manifest(*text);
    if (!again || !(*again == *b)) std::abort();
    (void)hv::app::hash_backup_manifest(*b);
  }
  if (auto j = hv::app::decode_restore_journal(input)) {
    auto again = hv::app::decode_restore_journal(hv::app::encode_restore_journal(*j));
    if (!again || !(*again == *j)) std::abort();
  }
  return 0;
}
