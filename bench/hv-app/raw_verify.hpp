#pragma once
// The floor of the signature checks: libsodium's crypto_sign_verify_detached
// alone, spread over a number of threads (the caller and threads - 1 workers
// kept waiting between calls), each thread taking the next unchecked
// signature until none is left.

#include <sodium.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace hv::bench {

struct SignedMessage {
  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> signature{};
};

class RawVerifier {
 public:
  explicit RawVerifier(std::size_t threads) {
    for (std::size_t i = 1; i < threads; ++i) m_workers.emplace_back([this] { work(); });
  }
  ~RawVerifier() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) t.join();
  }
  RawVerifier(const RawVerifier&) = delete;
  RawVerifier& operator=(const RawVerifier&) = delete;

  std::size_t threads() const { return m_workers.size() + 1; }

  // Checks `count` signatures, taking them round robin from `messages`;
  // aborts when one fails.
  void verify(std::span<const SignedMessage> messages, std::size_t count) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages = messages;
      m_count = count;
      m_next.store(0);
      m_busy = m_workers.size();
      ++m_round;
    }
    m_wake.notify_all();
    run();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_busy == 0; });
  }

 private:
  void run() {
    for (;;) {
      const std::size_t i = m_next.fetch_add(1);
      if (i >= m_count) return;
      const SignedMessage& m = m_messages[i % m_messages.size()];
      if (crypto_sign_verify_detached(m.signature.data(), m.message.data(), m.message.size(),
                                      m.key.data()) != 0) {
        std::abort();
      }
    }
  }
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stopping || m_round != seen; });
        if (m_stopping) return;
        seen = m_round;
      }
      run();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (--m_busy == 0) m_done.notify_all();
    }
  }

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_done;
  std::span<const SignedMessage> m_messages;
  std::size_t m_count = 0;
  std::atomic<std::size_t> m_next{0};
  std::size_t m_busy = 0;
  std::uint64_t m_round = 0;
  bool m_stopping = false;
};

}  // namespace hv::bench
