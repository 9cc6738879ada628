#pragma once
// The page-to-back-end bridge: checks each call from the page and answers it exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/shell/command_error.hpp"
#include "hv/shell/permissions.hpp"

namespace hv::shell {

// What a command answers: a JSON result, a command error, or a plain text rejection.
class CommandOutcome {
 public:
  static CommandOutcome ok(std::string result_json);
  static CommandOutcome error(const CommandError& error);
  static CommandOutcome message(std::string text);

  // The reply the page's bridge script reads:
  // {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":...}.
  [[nodiscard]] std::string envelope(std::int64_t id) const;
  [[nodiscard]] bool is_ok() const noexcept { return m_kind == Kind::ok; }

 private:
  enum class Kind : std::uint8_t { ok, error, message };
  CommandOutcome(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
  Kind m_kind;
  std::string m_text;  // result JSON, error JSON, or the plain message
};

[[nodiscard]] std::string json_quote(std::string_view text);

// A one-shot answer to one call. Move-only; answering twice does nothing, and a reply dropped
// without an answer answers the command error "internal", so the page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(std::string envelope)>;
  Reply(std::int64_t id, Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(const CommandOutcome& outcome);
  [[nodiscard]] bool answered() const noexcept { return !m_sink; }

 private:
  std::int64_t m_id = 0;
  Sink m_sink;
};

struct CommandCall {
  std::string command;
  std::string args_json;  // a JSON object
  std::string window_label;
};

// Runs commands that passed the permission check. May answer later and from another thread.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch_command(CommandCall call, Reply reply) = 0;
};

// Answers every name as a dispatcher without command bodies does: "Command <name> not found".
class UnknownCommandDispatcher final : public CommandDispatcher {
 public:
  void dispatch_command(CommandCall call, Reply reply) override;
};

// One message as the page posted it. The window layer fills it from the script value.
struct BridgeMessage {
  std::optional<double> id;            // absent when not a number
  std::optional<std::string> command;  // absent when not a text
  enum class Args : std::uint8_t { missing, object, invalid } args = Args::missing;
  std::string args_json;  // for Args::object
};

inline constexpr std::string_view kInvalidMessage = "Invalid bridge message";

class Bridge {
 public:
  Bridge(const CommandAuthority& authority, std::shared_ptr<CommandDispatcher> dispatcher);

  // Checks the message and the caller and either answers at once or hands the call to the
  // dispatcher. `sink` receives the one answer envelope.
  // The message's argument text moves on to the dispatcher; nothing of it stays here.
  void handle(BridgeMessage message, const CallSite& site, Reply::Sink sink) const;

  void set_dispatcher(std::shared_ptr<CommandDispatcher> dispatcher);

 private:
  const CommandAuthority& m_authority;
  std::shared_ptr<CommandDispatcher> m_dispatcher;
};

// The script injected at document start into the top frame only, before any page script:
// defines the frozen global window.__HALVORIUM__ = {invoke} over the script message handler
// `handler_name` and, when `freeze_prototype` is set, then freezes Object.prototype. Every
// message it posts carries `frame_key` as "frameKey", a secret of the view that no page script
// can read: the handler is reachable from every frame, and a message without the key did not
// come from this script in the top frame.
[[nodiscard]] std::string bridge_script(std::string_view handler_name, std::string_view frame_key,
                                        bool freeze_prototype);
inline constexpr std::string_view kBridgeHandler = "halvorium";
inline constexpr std::string_view kFrameKeyProperty = "frameKey";

// True when `given` is the view's non-empty frame key (compared in constant time).
[[nodiscard]] bool is_frame_key(std::string_view expected, std::string_view given) noexcept;

// Tests only: sees every request buffer the bridge and the dispatcher release, right before it
// is freed (after any wipe). Not set in the program.
using ReleasedBufferProbe = std::function<void(std::string_view bytes)>;
void set_released_buffer_probe(ReleasedBufferProbe probe);
void probe_released_buffer(std::string_view bytes) noexcept;

}  // namespace hv::shell
