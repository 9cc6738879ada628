// Fuzzes the decoding of every command's named arguments: a JSON object in; for each of the
// commands, its arguments read in their order with the shell's readers, stopping at the first
// refusal. Every refusal is a non-empty message; a record that reads is written back and reads
// again to the same record.
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hv/shell/arguments.hpp"
#include "hv/shell/payloads.hpp"
#include "hv/shell/settings.hpp"

namespace {
using namespace hv::shell;
using hv::json::Value;

const Value* find(const Value& args, std::string_view key) {
  return hv::json::object_find(*args.as_object(), key);
}

// A required argument: absent, or refused with a message. True when it read.
template <class F>
bool required(const Value& args, std::string_view key, F&& read) {
  const Value* v = find(args, key);
  if (v == nullptr) return false;
  auto r = read(*v);
  if (!r && r.error().empty()) std::abort();
  return r.has_value();
}

template <class F>
bool optional(const Value& args, std::string_view key, F&& read) {
  const Value* v = find(args, key);
  if (v == nullptr || v->is_null()) return true;
  return required(args, key, read);
}

bool record(const Value& args) {
  const Value* v = find(args, "record");
  if (v == nullptr) return false;
  auto r = parse_clinical_record_arg(*v);
  if (!r) {
    if (r.error().empty()) std::abort();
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

void decode_all(const Value& args) {
  const auto uuid = read_uuid_arg;
  const auto text = read_text_arg;
  (void)(required(args, "patientId", uuid) && optional(args, "breakGlass", read_break_glass_arg));
  (void)(required(args, "patientId", uuid) && required(args, "language", parse_language_arg));
  (void)(required(args, "patientId", uuid) && record(args));
  (void)(required(args, "recordId", uuid) && record(args) && required(args, "reason", text));
  (void)(required(args, "recordId", uuid) && required(args, "reason", text));
  (void)required(args, "query", read_patient_query_arg);
  (void)(optional(args, "before", read_u64_arg) && required(args, "limit", read_u32_arg));
  (void)required(args, "staffId", uuid);
  (void)required(args, "destination", text);
  (void)required(args, "settings", read_settings_arg);
  (void)(required(args, "username", text) && required(args, "passphrase", text));
  (void)(required(args, "admin", read_new_member_arg) && required(args, "adminPassphrase", text) &&
         required(args, "doctor", read_new_member_arg) &&
         required(args, "doctorPassphrase", text));
  (void)(required(args, "code", text) && required(args, "member", read_new_member_arg) &&
         required(args, "passphrase", text));
  (void)(required(args, "member", read_new_member_arg) && required(args, "passphrase", text));
  (void)(required(args, "current", text) && required(args, "new", text));
  (void)required(args, "version", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto args = hv::json::read_document(
      input, [](hv::json::Reader& r) { return r.read_value(hv::json::ObjectMode::Map); });
  if (!args || args->as_object() == nullptr) return 0;
  decode_all(*args);
  // Any member read as a record on its own.
  for (const hv::json::Member& m : *args->as_object()) {
    auto r = parse_clinical_record_arg(m.value);
    if (!r && r.error().empty()) std::abort();
  }
  return 0;
}
