// Fuzzes the reader of typed recovery codes: whatever the text, parsing
// stops with one of its three errors or gives a secret whose formatted code
// reads back to the same secret and whose check symbols the parser accepted.
#include <hv/crypto/recovery.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::crypto;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_recovery_code(input);
  if (!parsed) {
    const RecoveryCodeError e = parsed.error();
    if (e != RecoveryCodeError::WrongLength && e != RecoveryCodeError::InvalidCharacter &&
        e != RecoveryCodeError::ChecksumMismatch) {
      std::abort();
    }
    // A text with no accepted symbol at all can only be too short.
    const bool blank = std::all_of(input.begin(), input.end(), [](char c) {
      return c == ' ' || c == '-' || (c >= '\t' && c <= '\r');
    });
    if (blank && e != RecoveryCodeError::WrongLength) std::abort();
    return 0;
  }
  const std::string code = format_recovery_code(*parsed);
  if (code.size() != kRecoveryCodeLength) std::abort();
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool dash = i % 5 == 4;
    if ((code[i] == '-') != dash) std::abort();
  }
  if (code[0] < '0' || code[0] > '7') std::abort();
  auto again = parse_recovery_code(code);
  if (!again ||
      !std::equal(again->bytes().begin(), again->bytes().end(), parsed->bytes().begin())) {
    std::abort();
  }
  // The check symbols of the secret read are those of its code.
  const auto check = compute_recovery_checksum(*parsed);
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (code[32] != kAlphabet[check[0]] || code[33] != kAlphabet[check[1]]) std::abort();
  return 0;
}
