#pragma once
// The update commands as dispatcher bodies: update_status and set_update_settings (short),
// check_for_update and install_update (long), over the application state.

#include <string_view>

#include "hv/shell/dispatcher.hpp"
#include "hv/shell/updates/update_commands.hpp"

namespace hv::shell {

// The audit entries of the update commands, written through the open session. The session in the
// slot offers them beside `OpenSession`; while it does not, the two commands that must write an
// entry (a change of the update settings, an install) answer `internal` and change nothing.
class UpdateAuditLog {
 public:
  virtual ~UpdateAuditLog() = default;
  // settings.changed with the detail, the signed-in member as actor.
  [[nodiscard]] virtual app::AppResult<void> log_settings_changed(std::string_view detail) = 0;
  // app.update_started {from, to, channel}; administrators only.
  [[nodiscard]] virtual app::AppResult<void> log_update_started(std::string_view from,
                                                                std::string_view to,
                                                                std::string_view channel) = 0;
};

// The host of the update command bodies over the application state, the window and the run time.
[[nodiscard]] UpdateCommandHost make_update_command_host(AppState& state, AppHandle& app,
                                                         CommandRuntime& runtime);

// Adds the four update commands to `bodies`.
void add_update_command_bodies(CommandBodies& bodies);

}  // namespace hv::shell
