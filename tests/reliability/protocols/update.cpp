// Update install: an administrator installs a signed release from a loopback
// HTTPS release site with the real install command (check again, download,
// verify, save the update settings, log app.update_started and lock the
// vault, write the program file through its temporary file), killed at any
// of its steps. The restart of the new program is where the old process
// would end; here it is only noted.
//
// After the crash: the program file is the old one or the new one, byte for
// byte, never torn; the new one only once the install was
// logged; the update settings read back as they were and a new update state
// shows no install running; every member signs in; and installing again over
// whatever the crash left goes through.

#include <hv/app/session/settings_log.hpp>

#include "../harness.hpp"
#include "backup_world.hpp"
#include "hv/shell/updates/update_commands.hpp"
#include "hv/shell/updates/update_install.hpp"
#include "hv/shell/updates/update_settings.hpp"
#include "hv/shell/updates/update_state.hpp"
#include "update_test_support.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::reliability {
namespace {

using namespace backup_world;
using shell::UpdateChannel;
using shell::UpdateCommandError;
using shell::UpdateCommandResult;

constexpr std::uint64_t kRunLater = 3'600'000;
constexpr std::uint64_t kCheckLater = 7'200'000;
constexpr std::string_view kVersion = "1.2.0";
constexpr shell::UpdateSettings kSettings{UpdateChannel::alpha, true};

// Programs large enough that a torn write would show.
std::string old_program() { return "#!/bin/sh\necho old\n#" + std::string(300'000, 'o') + "\n"; }
std::string new_program() { return "#!/bin/sh\necho new\n#" + std::string(300'000, 'n') + "\n"; }

fs::path program_path(const fs::path& dir) { return dir / "app" / "halvorium"; }
fs::path settings_path(const fs::path& dir) { return dir / "config" / "updates.json"; }
fs::path keys(const fs::path& dir) { return dir / "keys"; }
fs::path site_root(const fs::path& dir) { return dir / "www"; }

// The release site of update_site.py over the world's folder, ended with the
// process that started it (the run is killed, and takes its site along).
class Site {
 public:
  explicit Site(const fs::path& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script =
          std::string(HV_SOURCE_DIR) + "/apps/desktop/shell/tests/update_site.py";
      const std::string cert = (keys(dir) / "site.pem").string();
      const std::string key = (keys(dir) / "site.key").string();
      const std::string root = site_root(dir).string();
      const std::string python = read_text(keys(dir) / "python");
      ::execl(python.c_str(), python.c_str(), script.c_str(), cert.c_str(), key.c_str(),
              root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    m_port = std::atoi(line.c_str());
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  int port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

shell::UpdateSite update_site(const fs::path& dir, int port) {
  shell::UpdateSite s;
  s.base_url = "https://127.0.0.1:" + std::to_string(port) + "/";
  s.public_key = read_text(keys(dir) / "configured-key");
  s.ca_file = (keys(dir) / "ca.pem").string();
  return s;
}

// The interpreter itself: a version manager's launcher in front of it can
// take seconds to start, on every run.
std::string python_interpreter() {
  std::string out;
  const std::string cmd = std::string(HV_PYTHON3) + " -c 'import sys; print(sys.executable)'";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? std::string(HV_PYTHON3) : out;
}

// A demo vault, the old program, the update settings, a release key and the
// site's certificates, and release 1.2.0 published on the alpha channel.
void setup(const fs::path& dir) {
  create_demo_vault(dir);
  fs::create_directories(program_path(dir).parent_path());
  write_text(program_path(dir), old_program());
  fs::permissions(program_path(dir), fs::perms(0755));
  fs::create_directories(keys(dir));
  write_text(keys(dir) / "python", python_interpreter());
  const shell::test::MinisignKeyPair key = shell::test::make_minisign_key(keys(dir), "release");
  write_text(keys(dir) / "configured-key", key.configured_key());
  (void)shell::test::make_test_certificates(keys(dir));
  if (!shell::write_update_settings(kSettings, settings_path(dir)))
    throw std::runtime_error("the update settings cannot be written");

  const fs::path www = site_root(dir);
  fs::create_directories(www / "updates" / "alpha");
  write_text(www / "installer.bin", new_program());
  const std::string version(kVersion);
  shell::test::minisign_sign(
      key, www / "installer.bin", keys(dir) / "installer.minisig",
      "timestamp:1\tfile:Halvorium_" + version + "_amd64.AppImage\tversion:" + version);
  // The installer's address holds the site's port, known only when it runs:
  // the description is written by the run.
  write_text(keys(dir) / "signature",
             hv::base64_encode(read_text(keys(dir) / "installer.minisig")));
}

void publish(const fs::path& dir, int port) {
  write_text(site_root(dir) / "updates" / "alpha" / "linux.json",
             R"({"version":")" + std::string(kVersion) +
                 R"(","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:)" +
                 std::to_string(port) + R"(/installer.bin","signature":")" +
                 read_text(keys(dir) / "signature") + R"("}}})");
}

// The host of the install command over a real session of the vault, as the
// program's own host is (the slot, its serial, the audit entry and the lock).
struct Host {
  std::mutex slot_mutex;
  std::optional<app::Session> slot;
  shell::UpdateCommandHost host;
  bool restarted = false;

  Host(const fs::path& program, Run& run) {
    host.require_manage_vault_serial = [this]() -> UpdateCommandResult<std::uint64_t> {
      std::lock_guard<std::mutex> g(slot_mutex);
      if (!slot) return hv::fail(UpdateCommandError::of("locked"));
      return slot->serial();
    };
    host.touch_activity = [] {};
    host.log_settings_changed = [](const std::optional<std::string>&) -> UpdateCommandResult<void> {
      return {};
    };
    host.backup_running = [] { return false; };
    host.log_update_started_and_close_session =
        [this](std::uint64_t serial, std::string_view from, std::string_view to,
               std::string_view channel) -> UpdateCommandResult<void> {
      std::optional<app::Session> taken;
      {
        std::lock_guard<std::mutex> g(slot_mutex);
        if (!slot || slot->serial() != serial) return hv::fail(UpdateCommandError::of("locked"));
        auto logged = app::log_update_started(*slot, from, to, channel);
        if (!logged)
          return hv::fail(UpdateCommandError::of(app::error_code(logged.error().kind())));
        taken.emplace(std::move(*slot));
        slot.reset();
      }
      (void)app::lock_session(std::move(*taken));
      return {};
    };
    host.wait_for_witness_writes = [] { app::wait_for_witness_writes(std::chrono::seconds(3)); };
    host.reload_main_window = [] {};
    host.run_blocking = [](const std::function<void()>& job) {
      job();
      return true;
    };
    // The new program would replace this process here.
    host.restart = [this, &run](const fs::path&) {
      restarted = true;
      run.ack("installed");
    };
    host.program = program;
  }
};

void run(const fs::path& dir, Run& run) {
  Site site(dir);
  if (site.port() <= 0) world::die("the release site", "did not start");
  publish(dir, site.port());
  shell::UpdateState state(settings_path(dir), update_site(dir, site.port()));
  auto service = world::open(dir, kRunLater);
  auto session = world::must(app::sign_in(*service, admin().username, admin().passphrase),
                             "the administrator's sign-in");
  Host host(program_path(dir), run);
  host.slot.emplace(std::move(*session));
  run.begin();
  auto answer = shell::install_update(host.host, state, kVersion);
  if (!host.restarted)
    run.ack("failed " + (answer ? std::string("without a code") : answer.error().code));
}

Verdict check(const fs::path& dir, const std::vector<std::string>& acks) {
  Verdict v;
  const auto violation = [&](std::string text) { v.violations.push_back(std::move(text)); };
  const bool acked_install = std::find(acks.begin(), acks.end(), "installed") != acks.end();

  // The program file: old or new, whole, executable.
  const std::string now = read_text(program_path(dir));
  const bool is_new = now == new_program();
  if (!is_new && now != old_program())
    violation("the program file is torn (" + std::to_string(now.size()) + " bytes)");
  // (Its mode is checked by the shell's own test of a kill at every step of
  // the replacement; a folder rebuilt after a simulated power cut does not
  // keep modes.)
  if (acked_install && !is_new) violation("the new program started, yet the old one is in place");

  // The install state: the settings as they were, no install running.
  const auto text = read_text(settings_path(dir));
  auto settings = shell::decode_update_settings_file(text);
  if (!settings) {
    violation("updates.json does not read: " + settings.error());
  } else if (*settings != kSettings) {
    violation("updates.json changed");
  }
  {
    shell::UpdateState state(settings_path(dir), update_site(dir, 1));
    if (state.installing()) violation("a new update state shows an install running");
    if (state.install_error()) violation("a new update state shows an install error");
    if (state.settings() != kSettings) violation("the update state reads other settings");
  }

  // The vault: whole, every member signs in; the new program only once the
  // install was logged.
  std::string why;
  auto service = world::try_open(dir, kCheckLater, &why);
  bool logged = false;
  if (!service) {
    violation("the vault service does not open: " + why);
  } else {
    const AuditRows log = read_rows(*service, admin());
    if (!log.failure.empty()) {
      violation("the vault: " + log.failure);
    } else {
      for (const store::AuditRow& r : log.rows) logged = logged || r.action == "app.update_started";
    }
    if (is_new && !logged) violation("the new program is in place but the install is not logged");
    if (std::string bad = slot_checks(*service); !bad.empty()) violation("sign-in checks: " + bad);
    add_all(v.violations, world::sign_in_all(*service, members()));
  }

  // Installing again goes through over whatever the crash left.
  if (!shell::install_update_blocking(program_path(dir), new_program()))
    violation("installing again fails");
  else if (read_text(program_path(dir)) != new_program())
    violation("installing again leaves another program");
  v.outcome = is_new ? "new program" : logged ? "old program, install logged" : "old program";
  return v;
}

HV_RELIABILITY_PROTOCOL(Protocol{
    .name = "update_install",
    .steps = "update",
    .setup = setup,
    .run = run,
    .check = check,
    .sample = 4,
});

}  // namespace
}  // namespace hv::reliability
