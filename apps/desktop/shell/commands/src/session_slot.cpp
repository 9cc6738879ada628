#include "session_slot.hpp"

#include <hv/app/session/lock.hpp>

#include <utility>

namespace hv::shell {

VaultSessionSlot::VaultSessionSlot(app::Session session)
    : m_session(std::move(session)), m_serial(m_session->serial()) {}

app::SessionInfo VaultSessionSlot::info() const {
  // A locked holder has no session left; the slot drops it right after the lock.
  return m_session ? m_session->info() : app::SessionInfo{};
}

app::AppResult<void> VaultSessionSlot::lock_session() {
  if (!m_session) return {};
  app::Session session(std::move(*m_session));
  m_session.reset();
  return app::lock_session(std::move(session));
}

}  // namespace hv::shell
