#pragma once
// The run time of the long commands: a few worker threads for the command tasks and a blocking
// pool for their vault work.

#include <hv/base/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace hv::shell {

// Each pool's threads take jobs from one queue (hv::ThreadPool). A job that throws is dropped
// with its exception; a cancelled job is destroyed without running (what it owned answers for
// it). Their threads start through spawn_thread: one that cannot be started ends the process.
class CommandRuntime {
 public:
  CommandRuntime(std::size_t workers = 2, std::size_t blocking = 4);

  // A command task on a worker thread.
  void spawn(std::function<void()> task) { m_workers.post(std::move(task)); }

  // Runs `job` (which owns everything it needs) on the blocking pool and waits for it. None when
  // the job did not run to its end: it threw, or it was cancelled before it started.
  template <class F>
  auto run_blocking(F job) -> std::optional<decltype(job())> {
    using T = decltype(job());
    std::future<T> done;
    {
      // Only the job holds the promise: a job dropped unstarted (cancelled, or posted to a pool
      // that is stopping) breaks it, and the wait below ends.
      auto promise = std::make_shared<std::promise<T>>();
      done = promise->get_future();
      m_blocking.post([promise = std::move(promise), job = std::move(job)]() mutable {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    try {
      return done.get();
    } catch (...) {
      return std::nullopt;
    }
  }

  // Drops the tasks and jobs that have not started (a reload of the page): each answers.
  std::size_t cancel_pending() { return m_workers.cancel_pending() + m_blocking.cancel_pending(); }

 private:
  hv::ThreadPool m_workers;
  hv::ThreadPool m_blocking;
};

}  // namespace hv::shell
