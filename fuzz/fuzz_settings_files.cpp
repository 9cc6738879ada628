// Fuzzes the two files the shell reads at start: settings.json (the four user settings) and
// updates.json (the update channel and automatic checks). The input is read as each of them.
// What decodes is written back by the writer of the file and decodes again to the same values;
// the same values come out of the argument forms that save_settings and set_update_settings read
// from the page (the file readers accept nothing the argument readers refuse).
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/shell/settings.hpp"
#include "hv/shell/updates/update_settings.hpp"

namespace {
using namespace hv::shell;

hv::json::Result<hv::json::Value> value_of(std::string_view text) {
  return hv::json::read_document(
      text, [](hv::json::Reader& r) { return r.read_value(hv::json::ObjectMode::Map); });
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_settings_files: %s\n", what);
  std::abort();
}

void check_settings(std::string_view input) {
  const auto s = decode_settings_file(input);
  if (!s) {
    if (s.error().empty()) fail("settings.json refused without a message");
    return;
  }
  const auto again = decode_settings_file(settings_file_text(*s));
  if (!again || !(*again == *s)) fail("settings.json does not read back its written form");
  const auto compact = decode_settings_file(settings_json(*s));
  if (!compact || !(*compact == *s)) fail("the settings reply does not read back");
  const auto value = value_of(input);
  if (!value) fail("settings.json decodes but is not a JSON value");
  const auto arg = read_settings_arg(*value);
  if (!arg || !(*arg == *s)) fail("the settings argument reads settings.json otherwise");
}

void check_update_settings(std::string_view input) {
  const auto s = decode_update_settings_file(input);
  if (!s) {
    if (s.error().empty()) fail("updates.json refused without a message");
    return;
  }
  const auto again = decode_update_settings_file(update_settings_file_text(*s));
  if (!again || !(*again == *s)) fail("updates.json does not read back its written form");
  const auto value = value_of(input);
  if (!value) fail("updates.json decodes but is not a JSON value");
  const auto arg = update_settings_from_value(*value);
  if (!arg || !(*arg == *s)) fail("the update settings argument reads updates.json otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_settings(input);
  check_update_settings(input);
  return 0;
}
