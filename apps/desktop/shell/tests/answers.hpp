#pragma once
// Collects the answers (envelopes) the shell sends back: by call id and in the order they came,
// with the thread that sent each; waits for the ones that come from other threads.
// Every shell test that reads answers uses this one.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hv/shell/bridge.hpp"

namespace hv::shell::test {

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class Answers {
 public:
  // `patience`: how long a wait lasts before it gives up.
  explicit Answers(std::chrono::milliseconds patience = std::chrono::seconds(60))
      : m_patience(patience) {}
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // The reply of call `id`: its envelope is kept by id and in order.
  Reply reply(std::int64_t id) {
    return Reply(id, [this, id](std::string envelope) { keep(id, std::move(envelope)); });
  }
  // A sink that keeps the envelopes in order only.
  Reply::Sink sink() {
    return [this](std::string envelope) { keep(std::nullopt, std::move(envelope)); };
  }

  // The name of the thread that answered call `id` (after `of`).
  std::string thread_of(std::int64_t id) {
    const std::lock_guard lock(m_mutex);
    return m_threads[id];
  }
  // Whether call `id` has been answered (without waiting).
  bool has(std::int64_t id) {
    const std::lock_guard lock(m_mutex);
    return m_by_id.count(id) != 0;
  }
  // The envelope of call `id`, waiting for it.
  std::string of(std::int64_t id) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, m_patience, [&] { return m_by_id.count(id) != 0; });
    auto it = m_by_id.find(id);
    return it == m_by_id.end() ? std::string("<no answer>") : it->second;
  }
  // The envelopes in the order they came, once there are at least `n` (or the wait gave up).
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, m_patience, [&] { return m_in_order.size() >= n; });
    return m_in_order;
  }
  // The `n`th envelope to come (from 1), waiting for it.
  std::string wait_last(std::size_t n) {
    const auto all = wait_for(n);
    return all.size() >= n ? all[n - 1] : std::string("no answer");
  }
  // The envelopes so far, in the order they came (without waiting).
  std::vector<std::string> now() {
    const std::lock_guard lock(m_mutex);
    return m_in_order;
  }

 private:
  void keep(std::optional<std::int64_t> id, std::string envelope) {
    const std::lock_guard lock(m_mutex);
    if (id) {
      m_by_id[*id] = envelope;
      m_threads[*id] = current_thread_name();
    }
    m_in_order.push_back(std::move(envelope));
    m_changed.notify_all();
  }

  std::chrono::milliseconds m_patience;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::int64_t, std::string> m_by_id;
  std::map<std::int64_t, std::string> m_threads;
  std::vector<std::string> m_in_order;
};

}  // namespace hv::shell::test
