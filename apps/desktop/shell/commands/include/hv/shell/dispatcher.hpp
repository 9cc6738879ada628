#pragma once
// The command dispatcher: finds one of the 45 commands by name, decodes its named arguments, runs
// its body (at once for the 29 short ones, as a task of the run time for the 16 long ones) and
// answers exactly once. A name without a body answers "Command {name} not found"; a body that
// throws, or a long command's job that does not run to its end, answers `internal`.

#include <hv/crypto/secret.hpp>
#include <hv/json/value.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hv/shell/app_state.hpp"
#include "hv/shell/arguments.hpp"
#include "hv/shell/bridge.hpp"
#include "hv/shell/contract.hpp"
#include "hv/shell/dialogs.hpp"
#include "hv/shell/payloads.hpp"
#include "hv/shell/runtime.hpp"

namespace hv::shell {

// The running application as the command bodies reach it (the `app` argument).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  [[nodiscard]] virtual bool has_main_window() = 0;
  // Sends `main` the content-protection message; false when it could not be delivered.
  [[nodiscard]] virtual bool set_content_protection(bool on) = 0;
  // Reloads the page of `main`, if the window exists.
  virtual void reload_main_window() = 0;
  // The native dialogs; without a window every dialog answers cancelled.
  [[nodiscard]] virtual NativeDialogs& dialogs();
};

enum class CommandMode : std::uint8_t { Sync = 0, Long = 1 };

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  // The call carries a passphrase or a recovery code: its request text and every decoded copy
  // are wiped once the call is answered.
  bool carries_secret;
};

inline constexpr std::size_t kCommandCount = contract::kCommands.size();
extern const std::array<CommandEntry, kCommandCount> kCommandTable;
[[nodiscard]] const CommandEntry* find_command(std::string_view name) noexcept;

// The named arguments of one call, decoded on demand. Refusals come back as the page's text:
// "invalid args `{key}` for command `{name}`: {detail}".
class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::string text, bool wipe_on_release);
  ~CommandArgs();
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  // Parses the request text (a JSON object; keys held in ascending byte order, a repeated key
  // with its last value).
  [[nodiscard]] ArgResult<void> parse();

  // A required argument read by `read` (a reader of arguments.hpp).
  template <class F>
  auto required(std::string_view key, F&& read)
      -> ArgResult<typename decltype(read(std::declval<const json::Value&>()))::value_type> {
    const json::Value* v = find(key);
    if (v == nullptr) return hv::fail(refusal(key, missing_key(key)));
    auto r = read(*v);
    if (!r) return hv::fail(refusal(key, r.error()));
    return std::move(*r);
  }
  // An optional argument: absent or null give none.
  template <class F>
  auto optional(std::string_view key, F&& read) -> ArgResult<
      std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const json::Value&>()))::value_type;
    const json::Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto r = read(*v);
    if (!r) return hv::fail(refusal(key, r.error()));
    return std::optional<T>(std::move(*r));
  }
  // A passphrase or recovery-code text, in a holder that wipes itself.
  [[nodiscard]] ArgResult<crypto::WipingBuffer> secret(std::string_view key);

  // Wipes and frees the request text and the held values (also done by the destructor).
  void release() noexcept;

 private:
  const json::Value* find(std::string_view key) const;
  std::string missing_key(std::string_view key) const;
  std::string refusal(std::string_view key, std::string_view detail) const;

  std::string m_command;
  std::string m_text;
  json::Value m_value;
  bool m_wipe;
};

struct CommandContext {
  std::string_view name;
  AppState& state;
  AppHandle& app;
  CommandArgs& args;
  CommandRuntime& runtime;
};

using CommandBody = std::function<CommandOutcome(CommandContext&)>;
using CommandBodies = std::map<std::string, CommandBody, std::less<>>;

// The bodies that exist: app_info, vault_status, session, lock, touch, get_settings.
[[nodiscard]] CommandBodies builtin_command_bodies();

// Helpers for bodies.
[[nodiscard]] CommandOutcome answer_error(const app::AppError& error);
[[nodiscard]] CommandOutcome answer_code(std::string_view code);
template <class T>
[[nodiscard]] CommandOutcome answer(const T& value) {
  auto text = to_json(value);
  if (!text) return CommandOutcome::message(text.error().message);
  return CommandOutcome::ok(std::move(*text));
}
[[nodiscard]] inline CommandOutcome answer_null() { return CommandOutcome::ok("null"); }

// The guard of every command that needs the vault service without an open session: `in_use`
// while an update is installed; then the service (built on first use), and the window's content
// protection applied from the current settings.
[[nodiscard]] app::AppResult<std::shared_ptr<app::VaultService>> obtain_command_service(
    AppHandle& app, AppState& state);

class Dispatcher final : public CommandDispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
             CommandBodies bodies = builtin_command_bodies(), std::size_t workers = 2,
             std::size_t blocking = 4);
  ~Dispatcher() override;

  void dispatch_command(CommandCall call, Reply reply) override;
  // Drops the long commands that have not started; each of them answers `internal`.
  std::size_t cancel_pending();

 private:
  std::shared_ptr<AppState> m_state;
  std::shared_ptr<AppHandle> m_app;
  CommandBodies m_bodies;
  std::unique_ptr<CommandRuntime> m_runtime;
};

}  // namespace hv::shell
