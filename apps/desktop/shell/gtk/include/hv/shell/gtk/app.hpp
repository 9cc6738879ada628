#pragma once
// Process entry and start-up of the desktop shell.

#include <functional>
#include <memory>
#include <string>

#include "hv/base/result.hpp"
#include "hv/shell/context.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/gtk/window.hpp"

namespace hv::shell {

inline constexpr int kExitContextFailed = 101;
inline constexpr int kExitBuildFailed = 1;
inline constexpr int kExitSetupFailed = 1;
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;
inline constexpr const char* kContextFailedMessage =
    "Halvorium: the generated application context failed during creation";

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// On failure prints the start-up message, then a line with the reason, and answers the exit
// code (101).
hv::Result<AppContext, int> build_context_on_thread();

// Acts on the end of the event loop.
void handle_app_exit(Application& app);

// What a build of the program adds between building the application and its setup hook, and to
// the command bodies before the dispatcher takes them (the shipped program adds nothing).
struct StartHooks {
  std::function<void(Application&)> built;
  std::function<void(CommandBodies&)> commands;
};

// The setup hook: data folders, the main window and the window's content protection.
hv::Result<void, std::string> setup_app(Application& app, const StartHooks& hooks = {});

// Assembles, builds and runs the application; answers the process exit code.
int run_app(const StartHooks& hooks = {});

// Ends the process with `code` once the output is flushed, without running static destructors
// (detached background threads may still be using what they would destroy).
[[noreturn]] void leave_process(int code);

// Removes the web-view variables from the environment, then runs the application.
[[noreturn]] void sanitize_environment_and_run();

}  // namespace hv::shell
