#pragma once
// Start-up hardening of the program's process, run before any secret exists.

namespace hv::shell {

// Makes the process not dumpable (no core file, no ptrace attach by other
// processes of the same user, /proc/<pid> files owned by root) and sets the
// core file size limit to 0, soft and hard. Returns false when either step
// was refused; the program starts all the same.
bool harden_process() noexcept;

}  // namespace hv::shell
