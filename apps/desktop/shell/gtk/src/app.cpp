#include "hv/shell/gtk/app.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <hv/app/audit/witness.hpp>

#include "callback_guard.hpp"
#include "hv/shell/app_state.hpp"
#include "hv/shell/demo_command.hpp"
#include "hv/shell/dispatcher.hpp"
#include "hv/shell/embedded_assets.hpp"
#include "hv/shell/environment.hpp"
#include "hv/shell/folders.hpp"
#include "hv/shell/gtk/dialogs_gtk.hpp"
#include "hv/shell/threads.hpp"
#include "hv/shell/update_bodies.hpp"

namespace hv::shell {
namespace {

// The window as the command bodies reach it. Window work is handed to the main loop.
class GtkAppHandle final : public AppHandle {
 public:
  GtkAppHandle(Application& app, std::unique_ptr<NativeDialogs> dialogs)
      : m_app(app), m_dialogs(std::move(dialogs)) {}
  NativeDialogs& dialogs() override { return *m_dialogs; }
  bool has_main_window() override { return m_app.window(kMainWindowLabel) != nullptr; }
  bool set_content_protection(bool on) override {
    Application* app = &m_app;
    run_on_main_thread([app, on] {
      if (AppWindow* w = app->window(kMainWindowLabel)) shell::set_content_protection(*w, on);
    });
    return true;
  }
  void reload_main_window() override {
    Application* app = &m_app;
    run_on_main_thread([app] { shell::reload_main_window(*app); });
  }

 private:
  Application& m_app;
  std::unique_ptr<NativeDialogs> m_dialogs;
};

std::unique_ptr<NativeDialogs> make_dialogs(Application& app) {
#ifdef HV_SHELL_TEST_BUILD
  // The test build answers the dialogs from a script file when one is named.
  if (const char* script = std::getenv("HV_E2E_DIALOGS"); script != nullptr && *script != '\0')
    return std::make_unique<FileScriptedDialogs>(script);
#endif
  return std::make_unique<GtkDialogs>(app);
}

// Where updates come from: the built-in site and key. The test build alone may be pointed at a
// loopback release site instead: HV_E2E_UPDATE_SITE (its base URL), HV_E2E_UPDATE_KEY (the public
// key, as the build would configure it) and HV_E2E_UPDATE_CA (the CA file its certificate chains
// to).
UpdateSite update_site() {
  UpdateSite site = UpdateSite::built_in();
#ifdef HV_SHELL_TEST_BUILD
  const auto set = [](const char* name, std::string& into) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') into = value;
  };
  set("HV_E2E_UPDATE_SITE", site.base_url);
  set("HV_E2E_UPDATE_KEY", site.public_key);
  set("HV_E2E_UPDATE_CA", site.ca_file);
#endif
  return site;
}

// The application state of the running program, kept for the exit handler.
std::shared_ptr<AppState> g_state;

struct ContextJob {
  std::optional<AppContext> context;
  std::string reason;  // why there is no context
};

void* context_thread(void* data) noexcept {
  auto* job = static_cast<ContextJob*>(data);
  guard_c_callback(
      [job] {
        auto built =
            create_context(generated::embedded_assets(), generated::embedded_window_icon());
        if (built)
          job->context.emplace(std::move(*built));
        else
          job->reason = std::string(describe_context_error(built.error()));
      },
      [job] { job->reason = "an unexpected exception during construction"; });
  return nullptr;
}

}  // namespace

hv::Result<AppContext, int> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 std::generic_category().message(rc).c_str());
    return hv::fail(kExitContextFailed);
  }
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "%s\nreason: %s\n", kContextFailedMessage, job.reason.c_str());
    return hv::fail(kExitContextFailed);
  }
  return std::move(*job.context);
}

hv::Result<void, std::string> setup_app(Application& app, const StartHooks& hooks) {
  HV_TRY(const DataFolders folders, resolve_data_folders(app.context().config.identifier));
  HV_TRY_VOID(create_private_dirs(folders.local));
  HV_TRY_VOID(create_private_dirs(folders.roaming));
  // The witness folder (folders.witness()) is created by the witness store on its first write.
  HV_TRY(AppWindow* const window, create_main_window(app));
  // Closing the main window ends the event loop (when one is running).
  g_signal_connect(window->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) noexcept {
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);
  // Windows are created protected; the settings, once read, may switch protection off.
  set_content_protection(*window, true);
  auto state = std::make_shared<AppState>(folders.local, folders.witness(),
                                          default_vault_service_factory(), update_site());
  if (!state->read_current_settings().content_protection) set_content_protection(*window, false);
  CommandBodies bodies = builtin_command_bodies();
  add_update_command_bodies(bodies);
  add_demo_command_body(bodies);
  if (hooks.commands) hooks.commands(bodies);
  auto handle = std::make_shared<GtkAppHandle>(app, make_dialogs(app));
  app.bridge().set_dispatcher(std::make_shared<Dispatcher>(state, handle, std::move(bodies)));
  // The background threads run for as long as the program does; they are never joined.
  spawn_thread([handle, state] {
    SystemLoopClock clock;
    auto_lock_loop(handle, state, clock);
  }).detach();
#ifndef HV_SHELL_TEST_BUILD
  // The daily update check (not in the automation build, whose tests never reach the network).
  spawn_thread([state] { update_check_loop(state->updates()); }).detach();
#endif
  spawn_thread([state] {
    SystemLoopClock clock;
    backup_scheduler_loop(state, clock);
  }).detach();
  g_state = std::move(state);
  return {};
}

void handle_app_exit(Application& /*app*/) {
  if (g_state) (void)g_state->close_session();
  app::wait_for_witness_writes(std::chrono::seconds(3));
}

int run_app(const StartHooks& hooks) {
  auto context = build_context_on_thread();
  if (!context) return context.error();

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Halvorium failed to start: cannot open the display\n");
    return kExitBuildFailed;
  }
  // How a desktop session ends a program: through the main loop, as closing the window does. A
  // signal that comes before the loop runs is handled as soon as it does.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        signal_number,
        [](gpointer) noexcept -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  auto app = Application::build(std::move(*context), std::make_shared<UnknownCommandDispatcher>());
  if (!app) {
    std::fprintf(stderr, "Halvorium failed to start: %s\n", app.error().c_str());
    return kExitBuildFailed;
  }
  if (hooks.built) hooks.built(**app);
  if (auto setup = setup_app(**app, hooks); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return kExitSetupFailed;
  }
  gtk_main();
  handle_app_exit(**app);
  // The background threads still hold the application; it stays until the process ends.
  (void)app->release();
  return 0;
}

void leave_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void sanitize_environment_and_run() {
  EnvironmentFailure failure;
  if (!sanitize_environment(nullptr, &failure)) {
    std::fprintf(stderr, "cannot remove the environment variable %s: %s\n", failure.name.c_str(),
                 failure.error.c_str());
    leave_process(kExitContextFailed);
  }
  leave_process(run_app());
}

}  // namespace hv::shell
