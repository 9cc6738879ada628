#include "hv/shell/process_hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace hv::shell {

bool harden_process() noexcept {
  // A crash must not write the vault's keys or decrypted patient data to
  // disk: neither as a core file nor through a crash handler that reads the
  // process. The key blocks are also left out of dumps one by one
  // (hv/base/secure_memory.hpp); this covers everything else on the heap.
  const bool not_dumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const rlimit no_core{0, 0};
  const bool no_core_file = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
  return not_dumpable && no_core_file;
}

}  // namespace hv::shell
