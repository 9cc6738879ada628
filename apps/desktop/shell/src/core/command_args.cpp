/*
 * Holds the table of commands and carries the arguments of one call from their raw JSON text to
 * their release. A CommandArgs takes the text, parse() turns it into one JSON object, and the
 * readers then look values up by key and put the command's name in their refusals. release() ends
 * that life, called by hand or from the destructor; after it the text is empty and the parsed
 * value is back to its default. With the wipe flag set, the text and the parsed strings are
 * overwritten before their memory is given back.
 */
#include "core/command_args.hpp"

#include <hv/crypto/bytes.hpp>
#include <hv/json/reader.hpp>

namespace hv::shell {
namespace {

constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode L = CommandMode::Long;

// Every text held in a parsed value: keys and strings, at any depth.
void wipe_value(json::Value& v) noexcept {
  // Numbers, booleans and null match none of the three branches and stay as they are. The
  // recursion goes as deep as the value is nested.
  if (const std::string* s = v.as_string()) {
    wipe_request_text(const_cast<std::string&>(*s));  // NOLINT: the value is ours and not const
  } else if (json::Array* a = v.as_array()) {
    for (json::Value& e : *a) wipe_value(e);
  } else if (json::Object* o = v.as_object()) {
    for (json::Member& m : *o) {
      wipe_request_text(m.key);
      wipe_value(m.value);
    }
  }
}

void probe_value(const json::Value& v) noexcept {
  if (const std::string* s = v.as_string()) {
    probe_released_buffer(*s);
  } else if (const json::Array* a = v.as_array()) {
    for (const json::Value& e : *a) probe_value(e);
  } else if (const json::Object* o = v.as_object()) {
    for (const json::Member& m : *o) {
      probe_released_buffer(m.key);
      probe_value(m.value);
    }
  }
}

}  // namespace

// Overwrites the whole capacity, not just the size, because a string that was once longer can
// still hold old characters behind its end. The length does not change, so a caller that wants an
// empty string must clear it afterwards.
void wipe_request_text(std::string& s) noexcept {
  if (s.capacity() != 0) crypto::secure_wipe(s.data(), s.capacity());
}

// The size is written out by hand: one row too many does not compile, but one too few leaves a
// defaulted entry at the end, so the number has to change with the rows.
const std::array<CommandEntry, 45> kCommandTable = {{
    {"app_info", S, false},
    {"vault_status", S, false},
    {"session", S, false},
    {"lock", S, false},
    {"touch", S, false},
    {"get_settings", S, false},
    {"save_settings", S, false},
    {"list_patients", S, false},
    {"open_chart", S, false},
    {"emergency_card", S, false},
    {"patient_summary", S, false},
    {"add_record", S, false},
    {"amend_record", S, false},
    {"mark_entered_in_error", S, false},
    {"record_history", S, false},
    {"log_print", S, false},
    {"code_catalog", S, false},
    {"sync_status", S, false},
    {"audit_page", S, false},
    {"verify_audit", S, false},
    {"acknowledge_rollback", S, false},
    {"list_staff", S, false},
    {"grant_clinical_access", S, false},
    {"create_recovery_code", S, false},
    {"recovery_status", S, false},
    {"backup_status", S, false},
    {"remove_backup_destination", S, false},
    {"update_status", S, false},
    {"set_update_settings", S, false},
    {"unlock", L, true},
    {"create_vault", L, true},
    {"use_recovery_code", L, true},
    {"create_demo_vault", L, false},
    {"rotate_keys", L, false},
    {"remove_staff", L, false},
    {"add_staff", L, true},
    {"change_passphrase", L, true},
    {"backup_now", L, false},
    {"backup_to_folder", L, false},
    {"add_backup_destination", L, false},
    {"choose_backup", L, false},
    {"restore_backup", L, true},
    {"export_fhir", L, false},
    {"check_for_update", L, false},
    {"install_update", L, false},
}};

const CommandEntry* find_command(std::string_view name) noexcept {
  for (const CommandEntry& e : kCommandTable)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

// ---- arguments -------------------------------------------------------------------------------

CommandArgs::CommandArgs(std::string_view command, std::string text, bool wipe_on_release)
    : m_command(command), m_text(std::move(text)), m_wipe(wipe_on_release) {}

CommandArgs::~CommandArgs() { release(); }

ArgResult<void> CommandArgs::parse() {
  json::Reader r(m_text);
  auto value = r.read_value(json::ObjectMode::Map);
  if (value) {
    // What follows the first value counts as well. Moving that error into `value` lets one refusal
    // below serve both reading steps and the non-object case, and m_value is set only after all
    // three checks have passed.
    auto end = r.finish();
    if (!end) value = hv::fail(std::move(end).error());
  }
  if (!value || value->as_object() == nullptr) {
    std::string detail = value ? std::string("the arguments are not a JSON object")
                               : value.error().display_text();
    return hv::fail("invalid args for command `" + m_command + "`: " + detail);
  }
  m_value = std::move(*value);
  return {};
}

const json::Value* CommandArgs::find(std::string_view key) const {
  const json::Object* o = m_value.as_object();
  return o != nullptr ? json::object_find(*o, key) : nullptr;
}

std::string CommandArgs::missing_key(std::string_view key) const {
  return "command " + m_command + " missing required key " + std::string(key);
}

std::string CommandArgs::refusal(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + m_command +
         "`: " + std::string(detail);
}

// The bytes are copied, so the result outlives release(). An absent `pin` for `unlock` is refused
// as: invalid args `pin` for command `unlock`: command unlock missing required key pin.
ArgResult<crypto::WipingBuffer> CommandArgs::secret(std::string_view key) {
  const json::Value* v = find(key);
  if (v == nullptr) return hv::fail(refusal(key, missing_key(key)));
  const std::string* s = v->as_string();
  if (s == nullptr)
    return hv::fail(refusal(key, json::invalid_type(describe_found(*v), "a string").message));
  return crypto::WipingBuffer::copy_of(
      {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()});
}

// The wipe must come before clear() and shrink_to_fit(), which can free the buffer and put it out
// of reach. A second call, such as the destructor's after an explicit release, finds an empty text
// and a default value.
void CommandArgs::release() noexcept {
  if (m_wipe) {
    wipe_request_text(m_text);
    wipe_value(m_value);
  }
  probe_released_buffer(m_text);
  probe_value(m_value);
  m_text.clear();
  m_text.shrink_to_fit();
  m_value = json::Value();
}

}  // namespace hv::shell
