#pragma once
// The context of the embedded interface, for the tests that link the asset table.
#include "hv/shell/context.hpp"
#include "hv/shell/embedded_assets.hpp"

namespace hv::shell::test {

inline const AppContext& context() {
  static const AppContext ctx =
      *create_context(generated::embedded_assets(), generated::embedded_window_icon());
  return ctx;
}

}  // namespace hv::shell::test
