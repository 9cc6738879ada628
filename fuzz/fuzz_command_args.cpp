// Fuzzes the decoding of every command's named arguments through the dispatcher's own argument
// holder: the input is the request text of a call; for each of the 45 commands it is parsed as
// that command's arguments and the command's arguments are read in its body's order with its
// readers, stopping at the first refusal, as the body does. Every refusal names the key and the
// command; a record that reads is written back and reads again to the same record. The table
// below must name exactly the commands of the dispatcher's table (checked at start).
#include <hv/json/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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
  // The record argument: what reads writes back and reads again to the same record.
  bool record() {
    auto r = args.required("record", parse_clinical_record_arg);
    if (!r) {
      check_refusal(r.error(), "record", command);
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

using Decode = void (*)(Call&);

void no_arguments(Call&) {}
void patient_and_glass(Call& c) {
  (void)(c.required("patientId", read_uuid_arg) && c.optional("breakGlass", read_break_glass_arg));
}
void patient_only(Call& c) { (void)c.required("patientId", read_uuid_arg); }
void record_only(Call& c) { (void)c.required("recordId", read_uuid_arg); }
void staff_only(Call& c) { (void)c.required("staffId", read_uuid_arg); }
void username_and_passphrase(Call& c) {
  (void)(c.required("username", read_text_arg) && c.secret("passphrase"));
}

// Each command's arguments in its body's order.
const std::map<std::string_view, Decode> kDecoders = {
    {"app_info", no_arguments},
    {"vault_status", no_arguments},
    {"session", no_arguments},
    {"lock", no_arguments},
    {"touch", no_arguments},
    {"get_settings", no_arguments},
    {"save_settings", [](Call& c) { (void)c.required("settings", read_settings_arg); }},
    {"list_patients", [](Call& c) { (void)c.required("query", read_patient_query_arg); }},
    {"open_chart", patient_and_glass},
    {"emergency_card", patient_and_glass},
    {"patient_summary",
     [](Call& c) {
       (void)(c.required("patientId", read_uuid_arg) && c.required("language", parse_language_arg));
     }},
    {"add_record", [](Call& c) { (void)(c.required("patientId", read_uuid_arg) && c.record()); }},
    {"amend_record",
     [](Call& c) {
       (void)(c.required("recordId", read_uuid_arg) && c.record() &&
              c.required("reason", read_text_arg));
     }},
    {"mark_entered_in_error",
     [](Call& c) {
       (void)(c.required("recordId", read_uuid_arg) && c.required("reason", read_text_arg));
     }},
    {"record_history", record_only},
    {"log_print", patient_only},
    {"code_catalog", no_arguments},
    {"sync_status", no_arguments},
    {"audit_page",
     [](Call& c) {
       (void)(c.optional("before", read_u64_arg) && c.required("limit", read_u32_arg));
     }},
    {"verify_audit", no_arguments},
    {"acknowledge_rollback", no_arguments},
    {"list_staff", no_arguments},
    {"grant_clinical_access", staff_only},
    {"create_recovery_code", no_arguments},
    {"recovery_status", no_arguments},
    {"backup_status", no_arguments},
    {"remove_backup_destination", [](Call& c) { (void)c.required("destination", read_text_arg); }},
    {"update_status", no_arguments},
    {"set_update_settings",
     [](Call& c) { (void)c.required("settings", update_settings_from_value); }},
    {"unlock", username_and_passphrase},
    {"create_vault",
     [](Call& c) {
       (void)(c.required("admin", read_new_member_arg) && c.secret("adminPassphrase") &&
              c.required("doctor", read_new_member_arg) && c.secret("doctorPassphrase"));
     }},
    {"use_recovery_code",
     [](Call& c) {
       (void)(c.secret("code") && c.required("member", read_new_member_arg) &&
              c.secret("passphrase"));
     }},
    {"create_demo_vault", no_arguments},
    {"rotate_keys", no_arguments},
    {"remove_staff", staff_only},
    {"add_staff",
     [](Call& c) { (void)(c.required("member", read_new_member_arg) && c.secret("passphrase")); }},
    {"change_passphrase", [](Call& c) { (void)(c.secret("current") && c.secret("new")); }},
    {"backup_now", no_arguments},
    {"backup_to_folder", no_arguments},
    {"add_backup_destination", no_arguments},
    {"choose_backup", no_arguments},
    {"restore_backup", username_and_passphrase},
    {"export_fhir", patient_only},
    {"check_for_update", no_arguments},
    {"install_update", [](Call& c) { (void)c.required("version", read_text_arg); }},
};

// The table above and the dispatcher's table name the same commands.
const bool kTablesAgree = [] {
  bool agree = kDecoders.size() == kCommandTable.size();
  for (const CommandEntry& e : kCommandTable) {
    if (kDecoders.count(e.name) == 0) {
      std::fprintf(stderr, "fuzz_command_args: no decoder for command %.*s\n",
                   static_cast<int>(e.name.size()), e.name.data());
      agree = false;
    }
  }
  if (!agree) std::abort();
  return agree;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kTablesAgree) std::abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const CommandEntry& entry : kCommandTable) {
    CommandArgs args(entry.name, text, entry.carries_secret);
    if (auto parsed = args.parse(); !parsed) {
      if (parsed.error().empty()) std::abort();
      return 0;  // the same text fails the same way for every command
    }
    Call call{entry.name, args};
    kDecoders.at(entry.name)(call);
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
