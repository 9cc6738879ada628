// Fuzzes the decoding of every command's named arguments through the dispatcher's own argument
// holder: the input is the request text of a call; for each of the 45 commands it is parsed as
// that command's arguments and the command's arguments are read in its body's order with its
// readers, stopping at the first refusal, as the body does. The arguments and their types come
// from the command description (hv/shell/contract.hpp). Every refusal names the key and the
// command; a record that reads is written back and reads again to the same record.
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/shell/arguments.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/payloads.hpp"
#include "hv/shell/settings.hpp"
#include "hv/shell/updates/update_settings.hpp"

namespace {
using namespace hv::shell;
using hv::json::Value;

// A refusal names its key and its command: "invalid args `{key}` for command `{name}`: ...".
void check_refusal(const std::string& error, std::string_view key, std::string_view command) {
  const std::string head =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (error.size() <= head.size() || error.compare(0, head.size(), head) != 0) {
    std::fprintf(stderr, "refusal without its key and command: %s\n", error.c_str());
    std::abort();
  }
}

struct Call {
  std::string_view command;
  CommandArgs& args;

  template <class F>
  bool required(std::string_view key, F&& read) {
    auto r = args.required(key, read);
    if (!r) check_refusal(r.error(), key, command);
    return r.has_value();
  }
  template <class F>
  bool optional(std::string_view key, F&& read) {
    auto r = args.optional(key, read);
    if (!r) check_refusal(r.error(), key, command);
    return r.has_value();
  }
  bool secret(std::string_view key) {
    auto r = args.secret(key);
    if (!r) check_refusal(r.error(), key, command);
    return r.has_value();
  }
  // A record argument: what reads writes back and reads again to the same record.
  bool record(std::string_view key) {
    auto r = args.required(key, parse_clinical_record_arg);
    if (!r) {
      check_refusal(r.error(), key, command);
      return false;
    }
    std::string out;
    hv::json::Writer w(out);
    // Instants and dates outside the writable years are the one way writing can fail.
    if (!write_clinical_record(w, *r)) return true;
    auto again = hv::json::read_document(
        out, [](hv::json::Reader& in) { return in.read_value(hv::json::ObjectMode::Map); });
    if (!again) std::abort();
    auto back = parse_clinical_record_arg(*again);
    if (!back || !(*back == *r)) std::abort();
    return true;
  }
};

// Reads one described argument with the reader of its type, as the bodies do; false at a refusal.
// An argument type without a reader here stops the target at its first input.
bool read_argument(Call& c, const contract::ArgumentDescription& arg) {
  const std::string_view type = arg.type;
  if (type == "secret") return c.secret(arg.key);
  if (type == "ClinicalRecord") return c.record(arg.key);
  const auto read = [&](auto reader) {
    return arg.optional ? c.optional(arg.key, reader) : c.required(arg.key, reader);
  };
  if (type == "uuid") return read(read_uuid_arg);
  if (type == "text") return read(read_text_arg);
  if (type == "u32") return read(read_u32_arg);
  if (type == "u64") return read(read_u64_arg);
  if (type == "Settings") return read(read_settings_arg);
  if (type == "PatientQuery") return read(read_patient_query_arg);
  if (type == "BreakGlassRequest") return read(read_break_glass_arg);
  if (type == "Language") return read(parse_language_arg);
  if (type == "NewMember") return read(read_new_member_arg);
  if (type == "UpdateSettings") return read(update_settings_from_value);
  std::fprintf(stderr, "fuzz_command_args: no reader for the argument type %.*s\n",
               static_cast<int>(type.size()), type.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandEntry& entry = kCommandTable[i];
    const contract::CommandDescription& command = contract::kCommands[i];
    CommandArgs args(entry.name, text, entry.carries_secret);
    if (auto parsed = args.parse(); !parsed) {
      if (parsed.error().empty()) std::abort();
      return 0;  // the same text fails the same way for every command
    }
    Call call{entry.name, args};
    for (const contract::ArgumentDescription& arg : command.args)
      if (!read_argument(call, arg)) break;
  }
  // Any member read as a record or as either settings form on its own.
  auto value = hv::json::read_document(
      text, [](hv::json::Reader& r) { return r.read_value(hv::json::ObjectMode::Map); });
  if (!value || value->as_object() == nullptr) return 0;
  for (const hv::json::Member& m : *value->as_object()) {
    auto r = parse_clinical_record_arg(m.value);
    if (!r && r.error().empty()) std::abort();
    auto s = read_settings_arg(m.value);
    if (!s && s.error().empty()) std::abort();
    auto u = update_settings_from_value(m.value);
    if (!u && u.error().empty()) std::abort();
  }
  return 0;
}
