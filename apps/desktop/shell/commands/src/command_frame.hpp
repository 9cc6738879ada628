#pragma once
// The frames the command bodies share: the session frame (activity, the session lock, `locked`
// without a session) and the permission guard of the administration commands.

#include <optional>
#include <utility>

#include "hv/shell/dispatcher.hpp"

namespace hv::shell {

// Records activity, takes the session lock and runs `work` with the open session under it;
// `locked` when the slot is empty.
template <class F>
CommandOutcome with_open_session(AppState& state, F&& work) {
  state.touch_activity();
  SessionSlotGuard slot = state.lock_session_slot();
  if (!slot.session) return answer_code(codes::kLocked);
  return std::forward<F>(work)(*slot.session);
}

// As `with_open_session`, for work on the vault's session itself. A slot holding a stand-in with
// no vault session answers `internal`.
template <class F>
CommandOutcome with_vault_session(AppState& state, F&& work) {
  return with_open_session(state, [&](OpenSession& open) -> CommandOutcome {
    app::Session* session = open.vault_session();
    if (session == nullptr) return answer_code(codes::kInternal);
    return std::forward<F>(work)(*session);
  });
}

// require_manage_vault: activity, the session lock, `locked` without a session, `forbidden`
// without the manageVault permission. None when the caller may go on.
[[nodiscard]] std::optional<CommandOutcome> require_manage_vault(AppState& state);
// The same; on success the open session's serial.
[[nodiscard]] hv::Result<std::uint64_t, CommandOutcome> require_manage_vault_serial(
    AppState& state);

}  // namespace hv::shell
