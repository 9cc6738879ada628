// The Halvorium desktop program. It takes no command-line options.
#include "hv/shell/gtk/app.hpp"
#include "hv/shell/process_hardening.hpp"

int main() {
  // Before anything else, and so before any key or patient data exists.
  (void)hv::shell::harden_process();
  hv::shell::sanitize_environment_and_run();
}
