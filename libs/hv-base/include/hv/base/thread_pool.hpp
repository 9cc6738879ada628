#pragma once
// A fixed number of worker threads taking tasks from one queue.
//
// Tasks are grouped in batches: waiting for a batch runs queued batch tasks
// on the waiting thread too, so a batch always finishes, even when no worker
// could be started. A worker that cannot be started leaves the pool with one
// worker fewer. A task may also be posted alone, with nobody waiting for it:
// only a worker runs it, and it may be dropped unstarted (cancel_pending, or
// the pool's end). Nothing here throws: a task that throws ends as if it had
// returned (running out of memory ends the process).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv {

class ThreadPool {
 public:
  // Starts a thread running `body`; it may throw, or end the process, when
  // no thread can be had. The pool's own starts std::thread and, when that
  // throws, the pool has one worker fewer.
  using ThreadStarter = std::thread (*)(std::function<void()> body);

  struct Options {
    std::string_view name;          // the workers' thread name (its first 15 bytes); empty: none
    ThreadStarter start = nullptr;  // none: std::thread
  };

  // The tasks a thread waits for. Outlives every task submitted with it.
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class ThreadPool;
    std::size_t m_pending = 0;  // guarded by the pool's mutex
  };

  explicit ThreadPool(std::size_t workers) noexcept : ThreadPool(workers, Options{}) {}
  ThreadPool(std::size_t workers, const Options& options) noexcept;
  // Drops the posted tasks not started; the batch tasks still queued run
  // before the pool ends (on this thread when there are no workers).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers started (fewer than asked when some could not be).
  std::size_t size() const noexcept { return m_threads.size(); }
  bool running() const noexcept { return !m_threads.empty(); }

  // Queues `task` in `batch`.
  void submit(Batch& batch, std::function<void()> task) noexcept;
  // Returns once every task of `batch` has run; runs queued batch tasks (of
  // any batch) meanwhile.
  void wait(Batch& batch) noexcept;

  // Queues `task` for a worker, with no batch (dropped at once when the
  // pool is ending).
  void post(std::function<void()> task) noexcept;
  // Drops every posted task not started and answers how many; batch tasks
  // stay.
  std::size_t cancel_pending() noexcept;

 private:
  struct Task {
    Batch* batch;  // none: posted
    std::function<void()> fn;
  };

  void run() noexcept;
  // Takes the task at `at` and runs it with the lock released; the lock is
  // held on return.
  void run_task(std::unique_lock<std::mutex>& lock, const std::deque<Task>::iterator& at) noexcept;

  std::mutex m_mutex;
  std::condition_variable m_work, m_done;
  std::deque<Task> m_queue;
  bool m_stopping = false;
  std::string m_name;
  std::vector<std::thread> m_threads;
};

}  // namespace hv
