/*
 * Joins a failed check's field and message into one display line.
 */
#include <hv/domain/error.hpp>

namespace hv::domain {

std::string ValidationError::display_text() const {
  std::string out = "invalid ";
  out.append(field);
  out.append(": ");
  out.append(message);
  return out;
}

}  // namespace hv::domain
