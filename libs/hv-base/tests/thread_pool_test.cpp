/*
 * Checks a thread pool that takes two kinds of work: batch tasks, which a thread calling wait()
 * may run itself, and posted tasks, which are left to the workers. A batch must therefore finish
 * even with no worker at all, while posted tasks may be dropped. Several tests use a pool without
 * workers, or a starter that refuses threads, to make the outcome independent of timing. Tasks
 * capture local counters by reference, so those must outlive the wait or the pool.
 */
#include <hv/base/thread_pool.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace hv {
namespace {

// How many threads the failing starter below lets start before it refuses.
std::atomic<int> g_starts_left{0};

// Stands in for thread creation under a shortage. fetch_sub returns the value before the
// subtraction: with 2 left, the first two calls see 2 and 1 and start a thread, the third sees 0
// and throws the error std::thread gives when the system has no thread to spare.
std::thread start_a_few(std::function<void()> body) {
  if (g_starts_left.fetch_sub(1) <= 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return std::thread(std::move(body));
}

// Resets the shared count as well as building the options, so call it directly for the pool that
// is to use it.
ThreadPool::Options starting_at_most(int threads) {
  g_starts_left.store(threads);
  return ThreadPool::Options{{}, start_a_few};
}

// Runs `tasks` tasks in one batch; each counts its own runs.
std::vector<int> run_batch(ThreadPool& pool, std::size_t tasks) {
  // One counter per task: a task run twice cannot make up for one that was lost, as it could in a
  // single total. They are atomic because workers may run tasks at the same time.
  std::vector<std::atomic<int>> runs(tasks);
  ThreadPool::Batch batch;
  for (std::size_t i = 0; i < tasks; ++i) pool.submit(batch, [&runs, i] { ++runs[i]; });
  pool.wait(batch);
  std::vector<int> out;
  out.reserve(tasks);
  for (const auto& r : runs) out.push_back(r.load());
  return out;
}

TEST(ThreadPoolTest, EveryTaskOfABatchRunsOnceWhateverTheWorkersStarted) {
  struct Case {
    const char* name;
    std::size_t asked;
    int startable;  // threads the starter lets start
    std::size_t started;
  };
  const Case cases[] = {
      {"no worker asked", 0, 8, 0},      {"one worker", 1, 8, 1},
      {"four workers", 4, 8, 4},         {"no worker could start", 4, 0, 0},
      {"only two could start", 4, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool must come up with as many workers as could be started, the smaller of `asked` and
    // `startable`, without letting the starter's exception out.
    ThreadPool pool(c.asked, starting_at_most(c.startable));
    EXPECT_EQ(pool.size(), c.started);
    EXPECT_EQ(pool.running(), c.started != 0);
    EXPECT_EQ(run_batch(pool, 500), std::vector<int>(500, 1));
  }
}

TEST(ThreadPoolTest, WithoutWorkersTheWaitingThreadRunsTheBatch) {
  ThreadPool pool(3, starting_at_most(0));
  ASSERT_EQ(pool.size(), 0u);
  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(10);
  ThreadPool::Batch batch;
  for (std::size_t i = 0; i < ran_on.size(); ++i) {
    // Each task writes its own element, so no lock is needed.
    pool.submit(batch, [&ran_on, i] { ran_on[i] = std::this_thread::get_id(); });
  }
  pool.wait(batch);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>(10, here));
}

TEST(ThreadPoolTest, ManyBatchesFromSeveralThreadsAtOnceAllFinish) {
  struct Case {
    const char* name;
    std::size_t workers;
  };
  for (const Case& c : {Case{"no workers", 0}, Case{"fewer workers than waiters", 3},
                        Case{"more workers than waiters", 12}}) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(c.workers);
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kBatches = 40;
    constexpr std::size_t kTasks = 25;
    // Each submitter adds to its own element, and the values are read after all of them have been
    // joined.
    std::vector<std::size_t> finished(kThreads, 0);
    std::atomic<long> total{0};
    {
      std::vector<std::thread> submitters;
      for (std::size_t t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
          for (std::size_t b = 0; b < kBatches; ++b) {
            // The counters and the batch live for one round, so wait() must not return while a
            // task of this batch is still running: the task would write to counters that are gone.
            std::vector<std::atomic<int>> runs(kTasks);
            ThreadPool::Batch batch;
            for (std::size_t i = 0; i < kTasks; ++i) {
              pool.submit(batch, [&runs, &total, i] {
                ++runs[i];
                ++total;
              });
            }
            pool.wait(batch);
            // Looked at right after the wait, so a batch reported as finished too early is caught
            // even if its tasks complete later.
            bool whole = true;
            for (const auto& r : runs) whole = whole && r.load() == 1;
            if (whole) ++finished[t];
          }
        });
      }
      for (std::thread& s : submitters) s.join();
    }
    EXPECT_EQ(finished, std::vector<std::size_t>(kThreads, kBatches))
        << "each batch whole when waited";
    EXPECT_EQ(total.load(), static_cast<long>(kThreads * kBatches * kTasks));
  }
}

TEST(ThreadPoolTest, ATaskThatThrowsEndsAsIfItHadReturned) {
  // With no workers the tasks run inside wait() on this thread, so that case also shows that
  // wait() does not pass the exception on.
  for (const std::size_t workers : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(workers);
    ThreadPool pool(workers);
    std::atomic<int> ran{0};
    ThreadPool::Batch batch;
    for (int i = 0; i < 20; ++i) {
      pool.submit(batch, [&ran, i] {
        if (i % 3 == 0) throw std::runtime_error("task failed");
        ++ran;
      });
    }
    pool.wait(batch);
    // The multiples of 3 from 0 to 18 throw, seven of the 20 tasks, which leaves 13.
    EXPECT_EQ(ran.load(), 13);
    EXPECT_EQ(run_batch(pool, 5), std::vector<int>(5, 1)) << "the pool goes on";
  }
}

TEST(ThreadPoolTest, PostedTasksRunOnAWorkerOnlyAndMayBeDropped) {
  // Without workers nothing can take a posted task before it is cancelled, which makes the counts
  // below exact.
  ThreadPool pool(0);
  auto owned = std::make_shared<int>(0);
  std::atomic<int> posted_runs{0};
  for (int i = 0; i < 3; ++i) {
    pool.post([&posted_runs, owned] {
      ++posted_runs;
      (void)owned;
    });
  }
  std::atomic<int> batch_runs{0};
  ThreadPool::Batch batch;
  pool.submit(batch, [&batch_runs] { ++batch_runs; });
  pool.submit(batch, [&batch_runs] { ++batch_runs; });
  // The local pointer and one copy in each of the three queued tasks.
  EXPECT_EQ(owned.use_count(), 4);

  EXPECT_EQ(pool.cancel_pending(), 3u) << "only the posted tasks are dropped";
  EXPECT_EQ(owned.use_count(), 1) << "what a dropped task owned is released";
  // The batch survived the cancelling: its two tasks run here, on the waiting thread.
  pool.wait(batch);
  EXPECT_EQ(batch_runs.load(), 2);
  EXPECT_EQ(posted_runs.load(), 0) << "a waiting thread never runs a posted task";
  EXPECT_EQ(pool.cancel_pending(), 0u);
}

TEST(ThreadPoolTest, TheEndOfThePoolDropsPostedTasksAndRunsBatchTasksNotStarted) {
  auto owned = std::make_shared<int>(0);
  std::atomic<int> posted_runs{0};
  std::atomic<int> batch_runs{0};
  // Declared outside the pool's scope so that it outlives the pool, whose destructor still has to
  // finish the batch's task. No wait() is called, so the run counted below can come from the
  // destructor alone.
  ThreadPool::Batch batch;
  {
    ThreadPool pool(0);
    pool.post([&posted_runs, owned] {
      ++posted_runs;
      (void)owned;
    });
    pool.submit(batch, [&batch_runs] { ++batch_runs; });
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(posted_runs.load(), 0);
  EXPECT_EQ(batch_runs.load(), 1);
}

TEST(ThreadPoolTest, WorkersRunPostedTasksUnderTheirName) {
  // A null starter leaves the pool to start its threads itself.
  ThreadPool pool(2, ThreadPool::Options{"hv-test-pool-worker", nullptr});
  ASSERT_EQ(pool.size(), 2u);
  std::promise<std::string> seen;
  std::future<std::string> name = seen.get_future();
  pool.post([&seen] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen.set_value(buffer);
  });
  // get() blocks until a worker has run the task. Linux holds 16 bytes for a thread name, the
  // closing zero included, so the 19 characters have to be cut to 15; a longer name passed on as
  // it is would be refused and not set.
  EXPECT_EQ(name.get(), "hv-test-pool-wo") << "the first 15 bytes";
}

}  // namespace
}  // namespace hv
