#pragma once
// The tests' way into a session's parts. The operations reach them through
// the session's narrow accessors; a fixture that sets a session up as a
// damaged or crafted vault would leave it, or that looks at what an
// operation kept, takes them whole here.

#include <hv/app/session/session.hpp>

namespace hv::app::test_support {

struct SessionTestAccess {
  static UnlockedVault& state(Session& session) noexcept { return session.m_parts; }
  static const UnlockedVault& state(const Session& session) noexcept { return session.m_parts; }
};

}  // namespace hv::app::test_support

namespace hv::app {

// Found by argument lookup from any test.
inline UnlockedVault& session_state(Session& session) noexcept {
  return test_support::SessionTestAccess::state(session);
}
inline const UnlockedVault& session_state(const Session& session) noexcept {
  return test_support::SessionTestAccess::state(session);
}

}  // namespace hv::app
