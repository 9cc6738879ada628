#include <hv/base/result.hpp>
#include <hv/base/thread_pool.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace hv {
namespace {

// Linux keeps at most 15 bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void run_guarded(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    out_of_memory();
  } catch (...) {
    // The task's own frame answers for what it threw; the pool goes on.
  }
}

// Moves the posted tasks (no batch) out of `queue`, keeping the others in order.
template <class Queue>
Queue take_posted(Queue& queue) noexcept {
  Queue posted, kept;
  try {
    for (auto& task : queue) (task.batch == nullptr ? posted : kept).push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  queue.swap(kept);
  return posted;
}

}  // namespace

ThreadPool::ThreadPool(std::size_t workers, const Options& options) noexcept {
  const ThreadStarter start = options.start != nullptr ? options.start : start_std_thread;
  try {
    m_name = std::string(options.name.substr(0, kThreadNameBytes));
    m_threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        m_threads.push_back(start([this] { run(); }));
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        break;  // fewer workers: the waiting threads do the rest
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

ThreadPool::~ThreadPool() {
  std::deque<Task> dropped;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    dropped = take_posted(m_queue);
  }
  m_work.notify_all();
  dropped.clear();  // outside the lock: what a task owned may answer now
  for (std::thread& t : m_threads) t.join();
  // Without workers, the batch tasks nobody waited for run here.
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_queue.empty()) run_task(lock, m_queue.begin());
}

void ThreadPool::submit(Batch& batch, std::function<void()> task) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back({&batch, std::move(task)});
    ++batch.m_pending;
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
  m_work.notify_one();
}

void ThreadPool::wait(Batch& batch) noexcept {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (batch.m_pending != 0) {
    const auto queued = std::find_if(m_queue.begin(), m_queue.end(),
                                     [](const Task& t) { return t.batch != nullptr; });
    if (queued != m_queue.end()) {
      run_task(lock, queued);
      continue;
    }
    m_done.wait(lock);
  }
}

void ThreadPool::post(std::function<void()> task) noexcept {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return;  // dropped: what it owned answers as it is destroyed
    try {
      m_queue.push_back({nullptr, std::move(task)});
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  }
  m_work.notify_one();
}

std::size_t ThreadPool::cancel_pending() noexcept {
  std::deque<Task> dropped;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    dropped = take_posted(m_queue);
  }
  const std::size_t n = dropped.size();
  dropped.clear();
  return n;
}

void ThreadPool::run_task(std::unique_lock<std::mutex>& lock,
                          const std::deque<Task>::iterator& at) noexcept {
  Task task = std::move(*at);
  m_queue.erase(at);
  lock.unlock();
  run_guarded(task.fn);
  task.fn = nullptr;  // what the task owned goes before the lock is taken again
  lock.lock();
  if (task.batch != nullptr && --task.batch->m_pending == 0) m_done.notify_all();
}

void ThreadPool::run() noexcept {
  if (!m_name.empty()) pthread_setname_np(pthread_self(), m_name.c_str());
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping
    run_task(lock, m_queue.begin());
  }
}

}  // namespace hv
