#pragma once
// The run time of the long commands: a few worker threads for the command tasks and a blocking
// pool for their vault work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv::shell {

// Threads taking jobs from one queue. A job that throws is dropped with its exception; a
// cancelled job is destroyed without running (what it owned answers for it).
class TaskPool {
 public:
  TaskPool(std::size_t threads, std::string name);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> job);
  // Drops every job that has not started; answers how many.
  std::size_t cancel_pending();

 private:
  void run();
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stopping = false;
  std::string m_name;
  std::vector<std::thread> m_threads;
};

class CommandRuntime {
 public:
  CommandRuntime(std::size_t workers = 2, std::size_t blocking = 4)
      : m_workers(workers, "hv-command"), m_blocking(blocking, "hv-blocking") {}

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
  TaskPool m_workers;
  TaskPool m_blocking;
};

}  // namespace hv::shell
