/*
 * Keeps command tasks and blocking jobs on separate thread pools, with both pools' threads made by
 * spawn_thread.
 */
#include "hv/shell/runtime.hpp"

#include "hv/shell/threads.hpp"

namespace hv::shell {

CommandRuntime::CommandRuntime(std::size_t workers, std::size_t blocking)
    : m_workers(workers, hv::ThreadPool::Options{"hv-command", spawn_thread}),
      m_blocking(blocking, hv::ThreadPool::Options{"hv-blocking", spawn_thread}) {}

}  // namespace hv::shell
