#pragma once
// Internal observation point of the atomic file writer, used by the crash
// tests to stop a child process between two steps of a write.

namespace hv::store::detail {

enum class WriteStep : int {
  TempCreated = 0,
  PartWritten = 1,
  TempFlushed = 2,
  Renamed = 3,
  FolderFlushed = 4,
};

// Called after each step when set; never set in the program itself.
using WriteStepHook = void (*)(WriteStep step);
void set_write_step_hook(WriteStepHook hook) noexcept;

}  // namespace hv::store::detail
