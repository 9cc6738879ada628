// Fuzzes the failed sign-in journal reader: whatever the file holds, the
// entries stay within the bounds and each one survives its own written form.
#include <hv/store/failed_logins.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto entries = hv::store::parse_failed_login_lines(input);
  if (entries.size() > hv::store::kFailedLoginsMaxEntries) std::abort();
  if (entries.size() > input.size() / 2 + 1) std::abort();
  for (const auto& e : entries) {
    std::string line = hv::store::encode_failed_login(e);
    if (line.empty() || line.back() != '\n') std::abort();
    line.pop_back();
    const auto back = hv::store::decode_failed_login(line);
    if (!back || !(*back == e)) std::abort();
  }
  return 0;
}
