#include "hv/shell/runtime.hpp"

#include <pthread.h>

#include "hv/shell/threads.hpp"

namespace hv::shell {

TaskPool::TaskPool(std::size_t threads, std::string name) : m_name(std::move(name)) {
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    m_threads.push_back(spawn_thread([this] { run(); }));
    pthread_setname_np(m_threads.back().native_handle(), m_name.substr(0, 15).c_str());
  }
}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_queue);
  }
  m_wake.notify_all();
  dropped.clear();  // outside the lock: what a job owned may answer now
  for (std::thread& t : m_threads) t.join();
}

void TaskPool::post(std::function<void()> job) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_stopping) return;  // dropped here: its owned answer goes out as it is destroyed
    m_queue.push_back(std::move(job));
  }
  m_wake.notify_one();
}

std::size_t TaskPool::cancel_pending() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(m_mutex);
    dropped.swap(m_queue);
  }
  const std::size_t n = dropped.size();
  dropped.clear();
  return n;
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_queue.empty()) return;
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job's own frame answers for it; nothing more to do here.
    }
  }
}

}  // namespace hv::shell
