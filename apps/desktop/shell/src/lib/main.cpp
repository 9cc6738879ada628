// The Halvorium desktop program. It takes no command-line options.
#include "app.hpp"

int main() { hv::shell::sanitize_environment_and_run(); }
