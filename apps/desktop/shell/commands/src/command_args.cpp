/*
 * Turns the text of one call's arguments into a parsed object, and turns the command descriptions
 * into the lookup table the dispatcher uses. A CommandArgs holds both the raw text and the tree
 * that parse builds from it, and find and secret read from that tree, so parse has to succeed
 * first. For a command that carries a secret, both holders are wiped when the arguments are
 * released.
 */
#include "command_args.hpp"

#include <hv/crypto/bytes.hpp>
#include <hv/json/reader.hpp>

namespace hv::shell {
namespace {

constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode L = CommandMode::Long;

// Every text held in a parsed value: keys and strings, at any depth.
void wipe_value(json::Value& v) noexcept {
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

// Walks the same keys and strings as wipe_value, so each buffer the wipe covered is also probed.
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

void wipe_request_text(std::string& s) noexcept {
  // A string that was once longer can still hold old text past its size, which is why the length
  // wiped is the capacity.
  if (s.capacity() != 0) crypto::secure_wipe(s.data(), s.capacity());
}

// The table is the command description's (commands.json), in its order.
const std::array<CommandEntry, kCommandCount> kCommandTable = [] {
  std::array<CommandEntry, kCommandCount> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const contract::CommandDescription& command = contract::kCommands[i];
    table[i] = CommandEntry{command.name, command.long_running ? L : S, command.carries_secret};
  }
  return table;
}();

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
    auto end = r.finish();
    if (!end) value = hv::fail(std::move(end).error());
  }
  // Two failures meet here: the reader's own error, and well-formed JSON of another kind. For
  // `[1]` the detail is "the arguments are not a JSON object". In both cases m_value stays as it
  // was.
  if (!value || value->as_object() == nullptr) {
    std::string detail =
        value ? std::string("the arguments are not a JSON object") : value.error().display_text();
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

ArgResult<crypto::WipingBuffer> CommandArgs::secret(std::string_view key) {
  const json::Value* v = find(key);
  // The missing-key text is nested in the refusal: key `k` of command `c` gives "invalid args `k`
  // for command `c`: command c missing required key k".
  if (v == nullptr) return hv::fail(refusal(key, missing_key(key)));
  const std::string* s = v->as_string();
  if (s == nullptr)
    return hv::fail(refusal(key, json::invalid_type(describe_found(*v), "a string").message));
  // The caller gets its own wiping copy, which outlives these arguments; the parsed string stays
  // in m_value until release.
  return crypto::WipingBuffer::copy_of(
      {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()});
}

// The order matters: wipe, then probe, then free. Once the string and the tree have given up their
// memory, their buffers can no longer be reached for either step.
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
