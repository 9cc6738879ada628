// Fuzzes every audit detail decoder on the same text: each gives a record or
// none, and a record written again decodes to itself.
#include <hv/app/forms/audit_details.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Input a decoder refuses is a normal outcome and ends the check. For a record it accepts,
// encoding must succeed and the new text must decode to an equal record. Records are compared, not
// texts, so a decoder may accept a spelling its encoder would not write.
template <class Dec, class Enc>
void check(std::string_view input, Dec&& decode, Enc&& encode) {
  auto record = decode(std::optional<std::string_view>(input));
  if (!record) return;
  auto text = encode(*record);
  if (!text) std::abort();
  auto again = decode(std::optional<std::string_view>(*text));
  // abort is what the fuzzer records as a failure; a plain return would hide the mismatch.
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

// Each decoder sees the input whether or not an earlier one accepted it. Empty input arrives as a
// present but empty string, so the absent case is not exercised. The acknowledgement decoder has
// no round trip here: its result is dropped and only a crash would show.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::app;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, decode_genesis_detail, encode_genesis_detail);
  check(input, decode_enrollment_detail, encode_enrollment_detail);
  check(input, decode_registration_detail, encode_registration_detail);
  check(input, decode_removed_detail, encode_removed_detail);
  check(input, decode_keys_rotated_detail, encode_keys_rotated_detail);
  check(input, decode_clinical_rotated_detail, encode_clinical_rotated_detail);
  check(input, decode_recovery_configured_detail, encode_recovery_configured_detail);
  check(input, decode_key_granted_detail, encode_key_granted_detail);
  check(input, decode_key_received_detail, encode_key_received_detail);
  check(input, decode_restored_detail, encode_restored_detail);
  check(input, decode_backup_configured_detail, encode_backup_configured_detail);
  check(input, decode_backup_created_detail, encode_backup_created_detail);
  check(input, decode_change_detail, encode_change_detail);
  (void)decode_acknowledgement_detail(input);
  return 0;
}
