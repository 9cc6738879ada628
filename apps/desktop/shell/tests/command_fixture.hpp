#pragma once
// What the command tests share: an application state in a temporary folder, a window stand-in
// with scripted dialogs, a collector of the answers, and an open session over the backup test
// vault (a real keyed database with its audit log) for the commands that back up.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <hv/app/audit/witness.hpp>
#include <hv/mock/summary.hpp>

#include "backup_fixture.hpp"
#include "fake_app.hpp"
#include "hv/shell/app_state.hpp"
#include "hv/shell/demo_command.hpp"
#include "hv/shell/dialogs.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/update_bodies.hpp"

namespace hv::shell::test {

namespace fs = std::filesystem;
using app::testing::TempDir;

// Collects the answers of the calls; waits for the ones that come from other threads.
inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class Answers {
 public:
  Reply reply(std::int64_t id) {
    return Reply(id, [this, id](std::string envelope) {
      const std::lock_guard lock(m_mutex);
      m_by_id[id] = std::move(envelope);
      m_threads[id] = current_thread_name();
      m_changed.notify_all();
    });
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
  // The envelope of call `id`, waiting for it up to 60 s.
  std::string of(std::int64_t id) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_by_id.count(id) != 0; });
    auto it = m_by_id.find(id);
    return it == m_by_id.end() ? std::string("<no answer>") : it->second;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::int64_t, std::string> m_by_id;
  std::map<std::int64_t, std::string> m_threads;
};

inline CommandCall call(std::string name, std::string args = "{}") {
  return {std::move(name), std::move(args), "main"};
}
inline std::string ok(std::int64_t id, std::string_view value) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + std::string(value) + "}";
}
inline std::string err(std::int64_t id, std::string_view code) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":{\"code\":\"" +
         std::string(code) + "\",\"field\":null,\"reason\":null,\"retryAfterSecs\":null}}";
}
inline std::string err_full(std::int64_t id, std::string_view error_json) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" + std::string(error_json) +
         "}";
}

// The value (`ok`) or the error (not `ok`) that call `id` of command `name` answered. An answer of
// the other kind fails the test and gives an empty value, or the whole answer in place of the
// error.
inline std::string answer_part(const std::string& got, std::int64_t id, bool ok,
                               const std::string& name) {
  const std::string head = "{\"id\":" + std::to_string(id) +
                           (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  EXPECT_EQ(got.rfind(head, 0), 0u) << name << ": " << got;
  if (got.rfind(head, 0) != 0) return ok ? std::string() : got;
  return got.substr(head.size(), got.size() - head.size() - 1);
}

// Calls commands one at a time on the owner's `dispatcher`, numbering them from 1, and reads each
// answer. A base of the test fixture, so that its answers outlive the dispatcher.
template <class Owner>
struct CommandCalls {
  Answers answers;
  std::int64_t id = 0;

  // The whole answer of the next call.
  std::string run(std::string name, std::string args = "{}") {
    static_cast<Owner&>(*this).dispatcher.dispatch_command(call(std::move(name), std::move(args)),
                                                           answers.reply(++id));
    return answers.of(id);
  }
  // The value of a call that must succeed.
  std::string value(const std::string& name, std::string args = "{}") {
    const std::string got = run(name, std::move(args));  // numbers the call
    return answer_part(got, id, true, name);
  }
  // The command error of a call that must fail.
  std::string error(const std::string& name, std::string args = "{}") {
    const std::string got = run(name, std::move(args));  // numbers the call
    return answer_part(got, id, false, name);
  }
};

// An open session over the backup test vault: what the backups ask of a session, with the
// permissions of an administrator or of a doctor.
class BackupOpenSession final : public OpenSession {
 public:
  BackupOpenSession(app::testing::BackupVault& vault,
                    std::shared_ptr<app::testing::FakeClock> clock, std::uint64_t serial,
                    bool admin, std::atomic<int>* locks = nullptr)
      : session(vault, std::move(clock), serial, admin), m_admin(admin), m_locks(locks) {}
  std::uint64_t serial() const override { return session.serial(); }
  app::SessionInfo info() const override {
    app::SessionInfo s;
    s.user.username = m_admin ? "admin" : "dr.koval";
    s.user.role = m_admin ? domain::Role::Admin : domain::Role::Doctor;
    s.permissions.manage_vault = m_admin;
    s.permissions.view_audit = m_admin;
    return s;
  }
  app::AppResult<void> lock_session() override {
    if (m_locks != nullptr) ++*m_locks;
    return {};
  }
  app::BackupSession* backup_session() noexcept override { return &session; }

  app::testing::FakeSession session;

 private:
  bool m_admin;
  std::atomic<int>* m_locks;
};

// The smallest costs Argon2id accepts: the tests derive slot keys in microseconds.
inline constexpr app::SlotKdfPolicy kFastPolicy{
    crypto::SlotKdf{8, 1, 1},
    crypto::SlotKdf{1048576, 10, 8},
    crypto::SlotKdf{8, 1, 1},
};

// The system clock, noting the names of the threads that read it: the vault work of the long
// commands reads it on the blocking pool.
class PlacementClock final : public app::Clock {
 public:
  hv::Timestamp now() const override {
    note();
    return m_clock.now();
  }
  std::uint64_t now_ms() const override {
    note();
    return m_clock.now_ms();
  }
  std::set<std::string> threads() const {
    const std::lock_guard lock(m_mutex);
    return m_threads;
  }
  void reset() {
    const std::lock_guard lock(m_mutex);
    m_threads.clear();
  }

 private:
  void note() const {
    const std::lock_guard lock(m_mutex);
    m_threads.insert(current_thread_name());
  }
  app::SystemClock m_clock;
  mutable std::mutex m_mutex;
  mutable std::set<std::string> m_threads;
};

// The program's vault service with the fast key-slot policy (and `clock`, when given).
inline VaultServiceFactory fast_vault_service_factory(
    std::shared_ptr<const app::Clock> clock = nullptr) {
  return [clock](const fs::path& vault_folder, const fs::path& witness_folder) {
    return app::open_vault_service(vault_folder, kFastPolicy,
                                   clock ? clock : std::make_shared<app::SystemClock>(),
                                   std::make_shared<mock::RuleSummarizer>(),
                                   std::make_shared<app::FileWitnessStore>(witness_folder));
  };
}

// Every command body the program registers: the built-in ones, the demo vault and the updates.
inline CommandBodies all_command_bodies() {
  CommandBodies bodies = builtin_command_bodies();
  add_demo_command_body(bodies);
  add_update_command_bodies(bodies);
  return bodies;
}

struct CommandFixture {
  TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>(
      dir.path() / "local", dir.path() / "roaming" / "witness", fast_vault_service_factory());
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

}  // namespace hv::shell::test
