// The load run: client threads issue commands through the shell's real dispatcher over a real demo
// vault in a temporary folder (fast key-slot costs), each call handed to the dispatcher on one
// main-loop thread as the window does (short commands run there, long ones on the run time's
// pools), while the auto-lock and the backup scheduler run their passes on short clocks: from every
// twentieth pass (5 s) on, the auto-lock sees an idle user until it has closed a session (the
// clients may have none open just then), the scheduler finds the daily backup due at every pass
// (the vault's clock moves a day on before each) and backs up. Checked: no call waits longer than
// the stall limit (a watchdog prints the calls still open and aborts the process: a deadlock fails
// the test instead of hanging it), every call is answered exactly once with its own id, no call
// answers `internal`, and the vault's audit chain still verifies afterwards. Built with
// ThreadSanitizer (scripts/load.sh) the same run checks the lock order and reports every data race.
//
//   HV_LOAD_SECS        length of the run (default 30; scripts/load.sh runs 600)
//   HV_LOAD_THREADS     client threads (default 6)
//   HV_LOAD_STALL_SECS  the longest a call may stay unanswered (default 120)
//   HV_LOAD_SEED        seed of the clients' choices (default from the clock; printed)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "hv/shell/demo_command.hpp"
#include "hv/shell/threads.hpp"
#include "hv/shell/update_bodies.hpp"

namespace hv::shell {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::fast_vault_service_factory;
using test::TempDir;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The system clock moved on by an offset the scheduler's passes advance: the vault reads its time
// here, so a backup is due again at every pass.
class ShiftingClock final : public app::Clock {
 public:
  hv::Timestamp now() const override {
    hv::Timestamp t = m_system.now();
    t.secs += static_cast<std::int64_t>(m_offset_ms.load() / 1000);
    return t;
  }
  std::uint64_t now_ms() const override { return m_system.now_ms() + m_offset_ms.load(); }
  void advance(std::chrono::milliseconds by) {
    m_offset_ms += static_cast<std::uint64_t>(by.count());
  }

 private:
  app::SystemClock m_system;
  std::atomic<std::uint64_t> m_offset_ms{0};
};

// Every call made, its answers and how long it has been open.
class Tracker {
 public:
  struct Call {
    std::string command;
    std::string args;
    Steady::time_point started;
    int answers = 0;
    std::string envelope;
  };

  std::int64_t begin(const std::string& command, const std::string& args = {}) {
    const std::lock_guard lock(m_mutex);
    const std::int64_t id = ++m_last_id;
    m_calls[id] = Call{command, args.size() < 200 ? args : std::string(), Steady::now(), 0, {}};
    return id;
  }

  Reply reply(std::int64_t id) {
    return Reply(id, [this, id](std::string envelope) { answered(id, std::move(envelope)); });
  }

  // The envelope of call `id` once it is answered (the watchdog ends a wait that never ends).
  std::string wait(std::int64_t id) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_calls[id].answers != 0; });
    return std::exchange(m_calls[id].envelope, std::string());
  }

  // The calls open for longer than `limit`, oldest first, as lines.
  std::vector<std::string> overdue(std::chrono::seconds limit) {
    const std::lock_guard lock(m_mutex);
    const auto now = Steady::now();
    std::vector<std::string> out;
    for (const auto& [id, c] : m_calls) {
      if (c.answers != 0 || now - c.started < limit) continue;
      out.push_back("call " + std::to_string(id) + " " + c.command + " open for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(now - c.started).count()) +
                    " s");
    }
    return out;
  }

  struct Totals {
    std::int64_t calls = 0;
    std::int64_t unanswered = 0;
    std::vector<std::string> problems;
    std::map<std::string, std::pair<int, int>> per_command;  // ok, error
    std::map<std::string, double> total_ms;                  // time to the answer, in all
    std::map<std::string, int> refusals;                     // "command: code"
    std::vector<std::string> integrity;                      // the first integrity answers
  };
  Totals totals() {
    const std::lock_guard lock(m_mutex);
    Totals t;
    t.calls = m_last_id;
    t.problems = m_problems;
    for (const auto& [id, c] : m_calls) {
      if (c.answers == 0) {
        ++t.unanswered;
        t.problems.push_back("call " + std::to_string(id) + " " + c.command + " never answered");
      }
    }
    t.per_command = m_per_command;
    t.refusals = m_refusals;
    t.total_ms = m_total_ms;
    t.integrity = m_integrity;
    return t;
  }

 private:
  void answered(std::int64_t id, std::string envelope) {
    const std::lock_guard lock(m_mutex);
    Call& c = m_calls[id];
    ++c.answers;
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    if (c.answers > 1)
      m_problems.push_back("call " + std::to_string(id) + " " + c.command + " answered twice");
    if (envelope.rfind(head, 0) != 0)
      m_problems.push_back("call " + std::to_string(id) + " " + c.command +
                           " answered with another id: " + envelope.substr(0, 80));
    const bool ok = envelope.size() > head.size() && envelope.compare(head.size(), 4, "true") == 0;
    if (envelope.find(R"("code":"integrity")") != std::string::npos && m_integrity.size() < 5)
      m_integrity.push_back(c.command + " " + c.args + ": " + envelope.substr(0, 300));
    if (envelope.find(R"("code":"internal")") != std::string::npos)
      m_problems.push_back("call " + std::to_string(id) + " " + c.command + " answered internal");
    auto& counts = m_per_command[c.command];
    ++(ok ? counts.first : counts.second);
    m_total_ms[c.command] +=
        std::chrono::duration<double, std::milli>(Steady::now() - c.started).count();
    if (!ok) {
      const auto at = envelope.find(R"("code":")");
      const std::string code = at == std::string::npos
                                   ? "message"
                                   : envelope.substr(at + 8, envelope.find('"', at + 8) - at - 8);
      ++m_refusals[c.command + ": " + code];
    }
    c.envelope = std::move(envelope);
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::int64_t m_last_id = 0;
  std::map<std::int64_t, Call> m_calls;
  std::vector<std::string> m_problems;
  std::map<std::string, std::pair<int, int>> m_per_command;
  std::map<std::string, int> m_refusals;
  std::map<std::string, double> m_total_ms;
  std::vector<std::string> m_integrity;
};

// The program's main loop as far as the dispatcher sees it: the window hands every call to the
// dispatcher on the main thread, one after the other (a short command runs there; a long one is
// handed to the run time's pools). The clients post their calls here.
class MainLoop {
 public:
  MainLoop() : m_thread([this] { run(); }) {}
  ~MainLoop() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  void post(std::function<void()> job) {
    {
      const std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::thread m_thread;
};

CommandBodies all_bodies() {
  CommandBodies bodies = builtin_command_bodies();
  add_demo_command_body(bodies);
  add_update_command_bodies(bodies);
  return bodies;
}

struct Account {
  const char* username;
  const char* passphrase;
};
constexpr Account kAccounts[] = {{"admin.tkachuk", "trial-boss"},
                                 {"dr.koval", "trial-medic1"},
                                 {"dr.melnyk", "trial-medic2"},
                                 {"nurse.bondar", "trial-nurse"}};

// One of the client's calls: its command and its arguments.
using Pick = std::function<std::pair<std::string, std::string>(std::mt19937_64&)>;

std::string value_of(const std::string& envelope) {
  const auto at = envelope.find("\"value\":");
  return at == std::string::npos ? std::string() : envelope.substr(at + 8);
}

TEST(LoadRun, ClientsSchedulerAndAutoLockThroughTheDispatcher) {
  const auto run_for = std::chrono::seconds(env_number("HV_LOAD_SECS", 30));
  const auto threads = static_cast<int>(env_number("HV_LOAD_THREADS", 6));
  const auto stall = std::chrono::seconds(env_number("HV_LOAD_STALL_SECS", 120));
  const std::uint64_t seed = env_number(
      "HV_LOAD_SEED", static_cast<std::uint64_t>(Steady::now().time_since_epoch().count()));
  std::printf("load run: %lld s, %d client threads, seed %llu (replay with HV_LOAD_SEED)\n",
              static_cast<long long>(run_for.count()), threads,
              static_cast<unsigned long long>(seed));

  TempDir dir;
  auto vault_clock = std::make_shared<ShiftingClock>();
  auto state = std::make_shared<AppState>(dir.path() / "local", dir.path() / "roaming" / "witness",
                                          fast_vault_service_factory(vault_clock));
  auto app = std::make_shared<FakeApp>();
  Tracker tracker;
  std::atomic<bool> finished{false};

  // The watchdog: a call open too long means a deadlock or a lost answer; the process ends with
  // the list of open calls rather than hang until the test's time-out.
  std::thread watchdog([&] {
    const auto give_up = Steady::now() + run_for + stall + 300s;
    while (!finished.load()) {
      std::this_thread::sleep_for(500ms);
      const auto late = tracker.overdue(stall);
      if (late.empty() && Steady::now() < give_up) continue;
      std::fprintf(stderr, "load run: stalled (a deadlock or a lost answer)\n");
      for (const auto& line : late) std::fprintf(stderr, "  %s\n", line.c_str());
      std::fflush(stderr);
      std::abort();
    }
  });

  {
    Dispatcher dispatcher(state, app, all_bodies());
    MainLoop main_loop;
    const auto call = [&](const std::string& command, const std::string& args) {
      const std::int64_t id = tracker.begin(command, args);
      main_loop.post([&dispatcher, &tracker, id, command, args] {
        dispatcher.dispatch_command(test::call(command, args), tracker.reply(id));
      });
      return tracker.wait(id);
    };

    // The vault, a backup folder, and the patients the clients open.
    ASSERT_NE(call("create_demo_vault", "{}").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(call("unlock", R"({"username":"admin.tkachuk","passphrase":"trial-boss"})")
                  .find("\"ok\":true"),
              std::string::npos);
    const fs::path usb = dir.path() / "usb";
    fs::create_directories(usb);
    app->scripted.push(DialogLocation{DialogLocation::Kind::Path, usb.native()});
    ASSERT_NE(call("add_backup_destination", "{}").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(call("unlock", R"({"username":"dr.koval","passphrase":"trial-medic1"})")
                  .find("\"ok\":true"),
              std::string::npos);
    std::vector<std::string> patients;
    const std::string page = value_of(call("list_patients", R"({"query":{"limit":8}})"));
    for (auto at = page.find(R"("id":")"); at != std::string::npos;
         at = page.find(R"("id":")", at + 1))
      patients.push_back(page.substr(at + 6, 36));
    ASSERT_FALSE(patients.empty()) << page;

    const auto patient = [&](std::mt19937_64& rng) {
      return R"("patientId":")" + patients[rng() % patients.size()] + "\"";
    };
    // A sign-in as one of the four members (it closes the open session first).
    const Pick sign_in = [](std::mt19937_64& rng) {
      const Account& a = kAccounts[rng() % std::size(kAccounts)];
      return std::make_pair(std::string("unlock"), std::string(R"({"username":")") + a.username +
                                                       R"(","passphrase":")" + a.passphrase +
                                                       "\"}");
    };
    // Weights: a sign-in or a lock about once in 200 calls (a sign-in over the demo vault takes
    // seconds, and the slot is empty meanwhile).
    const std::vector<std::pair<int, Pick>> picks = {
        {1, sign_in},
        {1,
         [](std::mt19937_64&) { return std::make_pair(std::string("lock"), std::string("{}")); }},
        {30,
         [&](std::mt19937_64& rng) {
           static const char* const kPlain[] = {"session",      "vault_status",  "app_info",
                                                "touch",        "get_settings",  "sync_status",
                                                "code_catalog", "update_status", "recovery_status",
                                                "list_staff",   "backup_status"};
           return std::make_pair(std::string(kPlain[rng() % std::size(kPlain)]), std::string("{}"));
         }},
        {20,
         [](std::mt19937_64&) {
           return std::make_pair(std::string("list_patients"),
                                 std::string(R"({"query":{"limit":5}})"));
         }},
        {40,
         [&](std::mt19937_64& rng) {
           static const char* const kChart[] = {"open_chart", "emergency_card", "log_print"};
           return std::make_pair(std::string(kChart[rng() % std::size(kChart)]),
                                 "{" + patient(rng) + "}");
         }},
        {10,
         [&](std::mt19937_64& rng) {
           return std::make_pair(std::string("patient_summary"),
                                 "{" + patient(rng) + R"(,"language":"en"})");
         }},
        {30,
         [&](std::mt19937_64& rng) {
           return std::make_pair(
               std::string("add_record"),
               "{" + patient(rng) +
                   R"(,"record":{"kind":"note","noteType":"progress","title":"Огляд","text":"Стан стабільний )" +
                   std::to_string(rng() % 1000) + "\"}}");
         }},
        {10,
         [](std::mt19937_64&) {
           return std::make_pair(std::string("audit_page"), std::string(R"({"limit":20})"));
         }},
        {10,
         [](std::mt19937_64&) {
           return std::make_pair(std::string("verify_audit"), std::string("{}"));
         }},
        {10,
         [](std::mt19937_64&) {
           return std::make_pair(std::string("backup_now"), std::string("{}"));
         }},
        {5,
         [](std::mt19937_64& rng) {
           const auto minutes = 1 + rng() % 60;
           return std::make_pair(
               std::string("save_settings"),
               R"({"settings":{"language":"uk","theme":"system","autoLockMinutes":)" +
                   std::to_string(minutes) + R"(,"contentProtection":)" +
                   (rng() % 2 ? "true" : "false") + "}}");
         }},
        {5,
         [](std::mt19937_64& rng) {
           return std::make_pair(std::string("set_update_settings"),
                                 std::string(R"({"settings":{"channel":")") +
                                     (rng() % 2 ? "beta" : "alpha") + R"(","autoCheck":false}})");
         }},
    };
    int total_weight = 0;
    for (const auto& p : picks) total_weight += p.first;

    // The two idle threads, on short clocks.
    std::atomic<bool> stop{false};
    std::atomic<int> auto_locks{0};
    std::atomic<int> scheduled_backups{0};
    std::atomic<int> scheduler_passes{0};
    std::thread auto_lock([&] {
      bool idle = false;
      for (int pass = 1; !stop.load(); ++pass) {
        std::this_thread::sleep_for(250ms);
        ActivityStamp now{Steady::now(), std::chrono::system_clock::now()};
        if (pass % 20 == 0) idle = true;
        if (idle) {
          now.monotonic += 2h;
          now.wall += 2h;
        }
        if (auto_lock_pass(*state, *app, now)) {
          ++auto_locks;
          idle = false;
        }
      }
    });
    std::thread scheduler([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(300ms);
        vault_clock->advance(25h);
        const ActivityStamp now{Steady::now() + 1h, std::chrono::system_clock::now() + 1h};
        if (backup_scheduler_pass(*state, now) == SchedulerPass::Ran) ++scheduled_backups;
        ++scheduler_passes;
      }
    });

    // A client whose call finds no session signs in again, one client at a time (as the page
    // does after the auto-lock); the others wait a moment.
    std::atomic<bool> signing_in{false};
    std::vector<std::thread> clients;
    const auto until = Steady::now() + run_for;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937_64 rng(seed + static_cast<std::uint64_t>(t));
        while (Steady::now() < until) {
          int r = static_cast<int>(rng() % static_cast<std::uint64_t>(total_weight));
          std::size_t i = 0;
          while (r >= picks[i].first) r -= picks[i++].first;
          const auto [command, args] = picks[i].second(rng);
          const std::string answer = call(command, args);
          if (answer.find(R"("code":"locked")") == std::string::npos) continue;
          if (signing_in.exchange(true)) {
            std::this_thread::sleep_for(20ms);  // another client is signing in
            continue;
          }
          const auto [again, credentials] = sign_in(rng);
          (void)call(again, credentials);
          signing_in = false;
        }
      });
    }
    for (std::thread& c : clients) c.join();
    stop = true;
    auto_lock.join();
    scheduler.join();

    // Afterwards the vault is whole: an administrator verifies the audit chain.
    ASSERT_NE(call("unlock", R"({"username":"admin.tkachuk","passphrase":"trial-boss"})")
                  .find("\"ok\":true"),
              std::string::npos);
    const std::string verified = call("verify_audit", "{}");
    EXPECT_NE(verified.find(R"("ok":true)"), std::string::npos) << verified;

    const Tracker::Totals totals = tracker.totals();
    std::printf(
        "load run: %lld calls, %d closed by the auto-lock, %d automatic backups in %d "
        "scheduler passes\n",
        static_cast<long long>(totals.calls), auto_locks.load(), scheduled_backups.load(),
        scheduler_passes.load());
    for (const auto& [command, counts] : totals.per_command)
      std::printf("  %-26s %6d ok %6d refused %8.1f ms on average\n", command.c_str(), counts.first,
                  counts.second, totals.total_ms.at(command) / (counts.first + counts.second));
    for (const auto& [what, n] : totals.refusals)
      std::printf("  refused %-40s %6d\n", what.c_str(), n);
    // An integrity answer over a vault nobody tampered with is a false alarm or a race (two
    // overlapping sign-ins once left a session loaded before the other's writes in the slot).
    for (const auto& i : totals.integrity) ADD_FAILURE() << "integrity answer: " << i;
    EXPECT_EQ(totals.unanswered, 0);
    for (const auto& p : totals.problems) ADD_FAILURE() << p;
    EXPECT_GT(auto_locks.load(), 0) << "the auto-lock never closed a session";
    EXPECT_GT(scheduled_backups.load(), 0) << "the scheduler never backed up";
  }
  finished = true;
  watchdog.join();
}

}  // namespace
}  // namespace hv::shell
