#pragma once
// A small pool of worker threads for the chain verifier's per-entry checks.
// Tasks are grouped in batches; waiting for a batch runs queued tasks on the
// waiting thread too, so a batch always finishes even with no worker left.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hv::app::detail {

class CheckPool {
 public:
  struct Batch {
    std::size_t pending = 0;  // guarded by the pool's mutex
  };

  explicit CheckPool(std::size_t workers) {
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        m_threads.emplace_back([this] { run(); });
      } catch (const std::exception&) {
        break;  // fewer workers; waiting threads do the rest
      }
    }
  }
  ~CheckPool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  bool running() const { return !m_threads.empty(); }
  std::size_t size() const { return m_threads.size(); }

  void submit(Batch& batch, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++batch.pending;
      m_queue.push_back({&batch, std::move(task)});
    }
    m_work.notify_one();
  }

  // Returns once every task of the batch has run.
  void wait(Batch& batch) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (batch.pending != 0) {
      if (!m_queue.empty()) {
        run_one(lock);
        continue;
      }
      m_done.wait(lock);
    }
  }

 private:
  struct Task {
    Batch* batch;
    std::function<void()> fn;
  };

  // Runs the front task with the lock released; the lock is held on return.
  void run_one(std::unique_lock<std::mutex>& lock) {
    Task task = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    task.fn();
    lock.lock();
    if (--task.batch->pending == 0) m_done.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_queue.empty()) return;  // stopping
      run_one(lock);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_work, m_done;
  std::deque<Task> m_queue;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace hv::app::detail
