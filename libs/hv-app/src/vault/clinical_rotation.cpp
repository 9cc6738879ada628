#include <hv/app/vault/clinical_rotation.hpp>

namespace hv::app {

// Nothing is rotated yet: the pending list stays in the session.
AppResult<void> rotate_clinical_key(Session& session) {
  (void)session;
  return {};
}

}  // namespace hv::app
