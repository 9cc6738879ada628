/*
 * Carries calls from page script to native commands and sends the answers back as JSON text.
 * bridge_script builds the page side, whose invoke posts an id, a command and arguments;
 * Bridge::handle checks the message, then the permission, and hands a CommandCall with its Reply
 * to the dispatcher. The Reply owns the way back: it answers at most once, and with an internal
 * error if it is dropped unanswered. A process-wide probe, when set, is shown the argument buffer
 * after its wipe.
 */
#include "hv/shell/bridge.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include <hv/crypto/bytes.hpp>
#include "hv/json/writer.hpp"

namespace hv::shell {

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::append_escaped_string(out, text);
  return out;
}

// result_json must already be valid JSON, because envelope copies it in unescaped. An empty text
// stands for null.
CommandOutcome CommandOutcome::ok(std::string result_json) {
  return {Kind::ok, std::move(result_json)};
}
CommandOutcome CommandOutcome::error(const CommandError& error) {
  return {Kind::error, serialize_command_error(error)};
}
// Takes plain text, which envelope escapes; the page's promise is then rejected with a string
// instead of an error object.
CommandOutcome CommandOutcome::message(std::string text) {
  return {Kind::message, std::move(text)};
}

// For id 7, an ok outcome holding [1,2] gives {"id":7,"ok":true,"value":[1,2]}, and a message "no"
// gives {"id":7,"ok":false,"error":"no"}. The page script reads ok to choose between resolve and
// reject.
std::string CommandOutcome::envelope(std::int64_t id) const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.i64_value(id);
  w.key("ok");
  w.bool_value(m_kind == Kind::ok);
  switch (m_kind) {
    case Kind::ok:
      w.key("value");
      if (m_text.empty())
        w.null_value();
      else
        w.raw_value(m_text);
      break;
    case Kind::error:
      w.key("error");
      w.raw_value(m_text);
      break;
    case Kind::message:
      w.key("error");
      w.string_value(m_text);
      break;
  }
  w.end_object();
  return out;
}

Reply::Reply(std::int64_t id, Sink sink) : m_id(id), m_sink(std::move(sink)) {}

// The source is emptied explicitly, since a set sink is what marks a Reply as still owing an
// answer; otherwise both objects could answer the same call.
Reply::Reply(Reply&& other) noexcept : m_id(other.m_id), m_sink(std::move(other.m_sink)) {
  other.m_sink = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call this object held so far would lose its only way back, so it is answered before
    // being overwritten.
    if (m_sink) answer(CommandOutcome::error({std::string(codes::kInternal), {}, {}, {}}));
    m_id = other.m_id;
    m_sink = std::move(other.m_sink);
    other.m_sink = nullptr;
  }
  return *this;
}

// Covers a dispatcher that drops its Reply or throws: the page's promise settles instead of
// waiting forever. Exceptions stop here because a destructor must not let them out.
Reply::~Reply() {
  if (m_sink) {
    try {
      answer(CommandOutcome::error({std::string(codes::kInternal), {}, {}, {}}));
    } catch (...) {
      // Nothing more can be done for this call.
    }
  }
}

void Reply::answer(const CommandOutcome& outcome) {
  if (!m_sink) return;
  // The sink is taken out before it is called, so a second answer, or the destructor after a sink
  // that threw, finds nothing to send.
  Sink sink = std::move(m_sink);
  m_sink = nullptr;
  sink(outcome.envelope(m_id));
}

void UnknownCommandDispatcher::dispatch_command(CommandCall call, Reply reply) {
  reply.answer(CommandOutcome::message("Command " + call.command + " not found"));
}

Bridge::Bridge(const CommandAuthority& authority, std::shared_ptr<CommandDispatcher> dispatcher)
    : m_authority(authority), m_dispatcher(std::move(dispatcher)) {
  // Null is replaced here and in set_dispatcher, which lets handle call the dispatcher without a
  // test.
  if (!m_dispatcher) m_dispatcher = std::make_shared<UnknownCommandDispatcher>();
}

void Bridge::set_dispatcher(std::shared_ptr<CommandDispatcher> dispatcher) {
  m_dispatcher = dispatcher ? std::move(dispatcher) : std::make_shared<UnknownCommandDispatcher>();
}

void Bridge::handle(BridgeMessage message, const CallSite& site, Reply::Sink sink) const {
  // Whatever way the call goes, no copy of its argument text stays behind here.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() {
      // Wipes the capacity, not just the size: after a move the size may be 0 while a short text's
      // bytes still lie in the string's inline buffer.
      if (text.capacity() != 0) crypto::secure_wipe(text.data(), text.capacity());
      probe_released_buffer(text);
    }
  } wipe{message.args_json};
  constexpr double kMaxId = 9007199254740991.0;  // largest integer a script number holds exactly
  // Script numbers arrive as doubles, so 1.5, -1, NaN and anything above the limit are refused
  // before the cast to an integer, which would be undefined for values out of range.
  const bool good_id = message.id && std::isfinite(*message.id) && *message.id >= 0 &&
                       *message.id <= kMaxId && std::floor(*message.id) == *message.id;
  // A message without a usable id is still answered, under id 0. From here on, each way out of
  // handle goes through this Reply.
  Reply reply(good_id ? static_cast<std::int64_t>(*message.id) : 0, std::move(sink));
  if (!good_id || !message.command) {
    reply.answer(CommandOutcome::message(std::string(kInvalidMessage)));
    return;
  }
  // The permission check comes first: a refused name never reaches the dispatcher.
  if (auto checked = check_command(m_authority, *message.command, site); !checked) {
    reply.answer(CommandOutcome::message(checked.error()));
    return;
  }
  // Arguments are one JSON object (a Date, for one, is an object that serialises to a text).
  const bool object_text = !message.args_json.empty() && message.args_json.front() == '{';
  if (message.args == BridgeMessage::Args::invalid ||
      (message.args == BridgeMessage::Args::object && !object_text)) {
    reply.answer(CommandOutcome::message(std::string(kInvalidMessage)));
    return;
  }
  // Absent arguments become an empty object, so the dispatcher receives object text in both cases.
  CommandCall call{*message.command,
                   message.args == BridgeMessage::Args::object ? std::move(message.args_json)
                                                               : std::string("{}"),
                   std::string(site.window_label)};
  m_dispatcher->dispatch_command(std::move(call), std::move(reply));
}

// Builds the script with both names filled in as quoted literals. It picks up JSON.parse, Promise
// and the bound postMessage once at the start, so it has to run before page code that might
// replace them.
std::string bridge_script(std::string_view handler_name, std::string_view frame_key,
                          bool freeze_prototype) {
  std::string script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers[HANDLER] : undefined;
  const post = channel ? channel.postMessage.bind(channel) : undefined;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const frameKey = FRAME_KEY;
  let next = 1;
  function invoke(command, args) {
    const id = next++;
    return new PromiseCtor((resolve, reject) => {
      if (!post) { reject("The back end is not reachable"); return; }
      let sent;
      try {
        const message = { id: id, command: command, frameKey: frameKey };
        if (args !== undefined && args !== null) message.args = args;
        sent = post(message);
      } catch (e) {
        reject("Invalid bridge message");
        return;
      }
      sent.then((text) => {
        let reply;
        try { reply = parse(text); } catch (e) { reject("Malformed reply"); return; }
        if (reply !== null && typeof reply === "object" && reply.ok === true) resolve(reply.value);
        else reject(reply !== null && typeof reply === "object" ? reply.error : "Malformed reply");
      }, (error) => reject(String(error && error.message ? error.message : error)));
    });
  }
  Object.defineProperty(window, "__HALVORIUM__", {
    value: Object.freeze({ invoke: invoke }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";
  // Replaces the first occurrence only, and the key must be present: otherwise find gives npos and
  // replace throws.
  const auto put = [&script](std::string_view key, std::string_view value) {
    script.replace(script.find(key), key.size(), json_quote(value));
  };
  put("HANDLER", handler_name);
  put("FRAME_KEY", frame_key);
  if (freeze_prototype) script += "Object.freeze(Object.prototype);\n";
  return script;
}

namespace {
// The mutex guards g_probe; the atomic flag lets probe_released_buffer return without locking when
// no probe is set.
std::mutex g_probe_mutex;
ReleasedBufferProbe g_probe;
std::atomic<bool> g_probe_set{false};
}  // namespace

// Folds the differences of all bytes together and decides at the end, so the time taken does not
// tell where the first mismatch lies. "ab" against "ac" leaves 1 in differ. An empty expected key
// matches nothing, not even an empty one.
bool is_frame_key(std::string_view expected, std::string_view given) noexcept {
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    differ |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return differ == 0;
}

void set_released_buffer_probe(ReleasedBufferProbe probe) {
  const std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
  g_probe_set.store(static_cast<bool>(g_probe));
}

// The probe runs with the mutex held, so it must not call set_released_buffer_probe, which would
// lock the same mutex again. It is tested once more under the lock because it may have been
// cleared since the flag was read.
void probe_released_buffer(std::string_view bytes) noexcept {
  if (!g_probe_set.load()) return;
  try {
    const std::lock_guard lock(g_probe_mutex);
    if (g_probe) g_probe(bytes);
  } catch (...) {
    // A probe that fails sees nothing more.
  }
}

}  // namespace hv::shell
