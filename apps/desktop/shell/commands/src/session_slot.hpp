#pragma once
// The session slot's holder of a vault session: what the shell asks of an open session, answered
// by the real `app::Session`. Locking consumes the session; afterwards the holder is empty.

#include <hv/app/session/session.hpp>

#include <cstdint>
#include <optional>

#include "hv/shell/app_state.hpp"

namespace hv::shell {

class VaultSessionSlot final : public OpenSession {
 public:
  explicit VaultSessionSlot(app::Session session);

  [[nodiscard]] std::uint64_t serial() const override { return m_serial; }
  [[nodiscard]] app::SessionInfo info() const override;
  [[nodiscard]] app::AppResult<void> lock_session() override;
  [[nodiscard]] app::BackupSession* backup_session() noexcept override { return vault_session(); }
  [[nodiscard]] app::Session* vault_session() noexcept override {
    return m_session ? &*m_session : nullptr;
  }
  // The held session itself, for the operations that take it out (the key rotations); the
  // holder is empty afterwards.
  [[nodiscard]] std::optional<app::Session>& held_session() noexcept { return m_session; }

 private:
  std::optional<app::Session> m_session;
  std::uint64_t m_serial;
};

}  // namespace hv::shell
